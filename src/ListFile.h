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
                      // file is left as it was, without a partial line
  };

  // Reads `path` line by line (a last line without a line feed counts), trims
  // each line as `trim` says and hands every line left non-empty to `sink`, in
  // file order. A UTF-8 byte-order mark at the very start of the file is
  // dropped; one anywhere else stays part of its line. False when the file
  // can't be opened; nothing is read then.
  static bool read(const std::string& path, Trim trim, const std::function<void(std::string&&)>& sink);

  // Appends `entry` and a line feed to `path` (created when missing, with mode
  // 0666 less the umask) in one write in append mode, so concurrent appends
  // from any thread or process never split or interleave lines. When the file
  // ends in a line without its line feed, that line feed leads the same write,
  // so the entry never joins the line before it. An entry holding a control
  // byte (0x00-0x1F, 0x7F) is never written: it could split or forge a line. A
  // line that can't be written whole is taken back, so the file never ends in
  // a fragment that the next append would join.
  // Within this process the look at the last byte and the write are one step.
  // Against another process a window remains: a fragment it leaves between the
  // look and the write is joined (a whole line there only makes an empty line,
  // which readers skip). A file that can be written but not read is appended
  // to without the look.
  static AppendResult append_line(const std::string& path, std::string_view entry);
};
