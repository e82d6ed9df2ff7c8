// The list files: the input is every list file of a configuration directory.
//  - ListFile::read, with both trim rules, gives exactly the lines a plain
//    reading gives (a byte-order mark at the start dropped, split at line
//    feeds, trimmed, empty ones skipped);
//  - append_line refuses exactly the entries holding a control byte, and the
//    ones it writes read back unchanged, each on its own line after a last
//    line that lacked its line feed;
//  - the screening object, the crawler verifier and the behaviour shield load
//    every entry (the shield's copy trimmed at both ends) and match them;
//  - no console line of theirs holds a raw control byte.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "AppConfigTestPeer.h"
#include "BotGuard.h"
#include "DynamiceShield.h"
#include "FPCheck.h"
#include "FuzzSupport.h"
#include "TestSupport.h"
#include "base/ListFile.h"
#include "base/SafeText.h"

namespace {

// Entries checked against the components at most; the rest only load.
constexpr size_t kMaxQueried = 32;

const char* const kListFiles[] = {"NotAllowed.txt", "BadUrlKeyWord.txt", "BadIPs.txt",
                                  "ForeignIps.txt", "GoodIPs.txt",       "GoodSpiderDomainKey.txt"};

std::vector<std::string> plain_reading(std::string_view text, bool both_ends) {
  constexpr std::string_view kBlanks = " \t\r\n";
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::vector<std::string> lines;
  size_t start = text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0 ? kByteOrderMark.size() : 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t last = line.find_last_not_of(kBlanks);
    if (last == std::string_view::npos) continue;
    line = line.substr(0, last + 1);
    if (both_ends) line.remove_prefix(line.find_first_not_of(kBlanks));
    lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> read_list(const std::string& path, ListFile::Trim trim) {
  std::vector<std::string> lines;
  if (!ListFile::read(path, trim, [&](std::string&& line) { lines.push_back(std::move(line)); })) {
    fuzz::fail("cannot read " + path);
  }
  return lines;
}

void check_list_file(const testsupport::TempDir& dir, std::string_view input, std::vector<std::string>& end_trimmed,
                     std::vector<std::string>& both_trimmed) {
  const std::string path = dir / "config/NotAllowed.txt";
  end_trimmed = read_list(path, ListFile::Trim::kEnd);
  both_trimmed = read_list(path, ListFile::Trim::kBoth);
  if (end_trimmed != plain_reading(input, false)) fuzz::fail("Trim::kEnd reading differs");
  if (both_trimmed != plain_reading(input, true)) fuzz::fail("Trim::kBoth reading differs");

  const std::string copy = dir / "appended.txt";
  testsupport::write_file(copy, "unended");
  std::vector<std::string> written = {"unended"};
  for (const std::string& entry : end_trimmed) {
    const ListFile::AppendResult result = ListFile::append_line(copy, entry);
    const bool refused = SafeText::has_control(entry);
    if (result != (refused ? ListFile::AppendResult::kControlRefused : ListFile::AppendResult::kWritten)) {
      fuzz::fail("append_line answered wrongly for: " + entry);
    }
    if (!refused) written.push_back(entry);
  }
  if (read_list(copy, ListFile::Trim::kEnd) != written) fuzz::fail("appended entries do not read back");
}

void check_components(const testsupport::TempDir& dir, const std::vector<std::string>& end_trimmed,
                      const std::vector<std::string>& both_trimmed) {
  const std::string config_dir = dir / "config";
  FPCheck fpcheck(config_dir);
  BotGuard bot_guard(&fpcheck, config_dir);
  const auto settings = AppConfigTestPeer::fresh();
  DynamicShield shield(config_dir, *settings);

  // A line feed never survives a line split, so it is in no list.
  if (fpcheck.is_bad_ip("\n") || bot_guard.is_whitelisted("\n") || shield.is_whitelisted("\n")) {
    fuzz::fail("an entry no list file can hold was loaded");
  }
  for (size_t i = 0; i < end_trimmed.size() && i < kMaxQueried; ++i) {
    const std::string& entry = end_trimmed[i];
    if (!fpcheck.is_bad_ip(entry)) fuzz::fail("BadIPs.txt entry not loaded: " + entry);
    if (!fpcheck.is_foreign_ip(entry)) fuzz::fail("ForeignIps.txt entry not loaded: " + entry);
    if (fpcheck.check_agent(entry)) fuzz::fail("NotAllowed.txt keyword not matched: " + entry);
    if (!fpcheck.check_and_block_by_url("192.0.2.1", entry))
      fuzz::fail("BadUrlKeyWord.txt keyword not matched: " + entry);
    if (!bot_guard.is_whitelisted(entry)) fuzz::fail("GoodIPs.txt entry not loaded by BotGuard: " + entry);
  }
  for (size_t i = 0; i < both_trimmed.size() && i < kMaxQueried; ++i) {
    if (!shield.is_whitelisted(both_trimmed[i]))
      fuzz::fail("GoodIPs.txt entry not loaded by the shield: " + both_trimmed[i]);
  }
}

// A scratch directory holding config/, made once.
const testsupport::TempDir& workdir() {
  static testsupport::TempDir dir;
  std::filesystem::create_directory(dir / "config");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::check_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const testsupport::TempDir& dir = workdir();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char* name : kListFiles) testsupport::write_file(dir / ("config/" + std::string(name)), input);

  std::vector<std::string> end_trimmed, both_trimmed;
  check_list_file(dir, input, end_trimmed, both_trimmed);
  check_components(dir, end_trimmed, both_trimmed);
  return 0;
}
