#pragma once

#include <functional>
#include <string>
#include <string_view>

// The list files of the configuration directory: one entry per line.
class ListFile {
 public:
  enum class Trim {
    kEnd,   // remove trailing blanks, tabs, CRs and LFs
    kBoth,  // remove them at both ends
  };

  enum class AppendResult {
    kWritten,
    kOpenFailed,      // the file could not be opened (e.g. missing directory)
    kControlRefused,  // the entry holds a control byte and was not written
    kWriteFailed,     // the write failed or was cut short (a full disk); the
                      // file is left as it was, without a partial line, unless
                      // another writer appended after the partial line
  };

  // What an append does about the file's last line: list files may lack the
  // final line feed after an operator's edit, so each append looks (two system
  // calls); the decision log, which only the service writes, is trusted.
  enum class LastLine {
    kEnd,    // end an unended last line first
    kTrust,  // the file ends in a line feed, or is empty
  };

  // Reads `path` line by line (a last line without a line feed counts), trims
  // each line as `trim` says and hands every line left non-empty to `sink`, in
  // file order. A UTF-8 byte-order mark at the very start of the file is
  // dropped; one anywhere else stays part of its line. False when the file
  // can't be opened (nothing is read then) or a read fails part-way (the whole
  // lines before the failure have been handed out).
  static bool read(const std::string& path, Trim trim, const std::function<void(std::string&&)>& sink);

  // Appends `entry` and a line feed to `path` (created when missing, mode 0666
  // less the umask) in one write in append mode, so concurrent appends never
  // split or interleave lines; with LastLine::kEnd a last line lacking its
  // line feed gets it first, in the same write. An entry holding a control
  // byte (0x00-0x1F, 0x7F) is never written: it could split or forge a line. A short write is taken back
  // while it still ends the file, so no fragment is left for the next append.
  // Racy against other processes only: a fragment one leaves between the look
  // at our file's last byte and our write is joined, and a line one appends
  // between our size check and the take-back is cut. A file that may be
  // written but not read is appended to without the look.
  static AppendResult append_line(const std::string& path, std::string_view entry, LastLine last_line = LastLine::kEnd);

  // ---- Testing only ----
  // Runs under the append lock after a short write, before the take-back is
  // decided; empty (the default) in the service. Set only while no append runs.
  static void set_short_write_hook_for_testing(std::function<void()> hook);
};
