#include "ListFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "SafeText.h"

namespace {
constexpr const char* kBlanks = " \t\r\n";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Serialises this process's appends around the write and its possible
// take-back, so a truncation only ever removes the caller's own fragment.
std::mutex& append_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

bool ListFile::read(const std::string& path, Trim trim, const std::function<void(std::string&&)>& sink) {
  std::ifstream in(path);
  if (!in.is_open()) return false;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && line.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) line.erase(0, kByteOrderMark.size());
    first = false;
    const size_t last = line.find_last_not_of(kBlanks);
    if (last == std::string::npos) continue;
    line.erase(last + 1);
    if (trim == Trim::kBoth) line.erase(0, line.find_first_not_of(kBlanks));
    sink(std::move(line));
    line.clear();
  }
  return true;
}

ListFile::AppendResult ListFile::append_line(const std::string& path, std::string_view entry) {
  if (SafeText::has_control(entry)) return AppendResult::kControlRefused;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return AppendResult::kOpenFailed;
  std::string line;
  line.reserve(entry.size() + 1);
  line.append(entry);
  line += '\n';
  AppendResult result = AppendResult::kWritten;
  {
    std::lock_guard<std::mutex> lock(append_mutex());
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size())) {
      // A short write is not continued (a second write could land after
      // another process's line): the fragment at the end is cut off instead.
      if (n > 0) {
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end >= n && ::ftruncate(fd, end - n) != 0) {
          // Nothing more can be done; the caller reports the failure.
        }
      }
      result = AppendResult::kWriteFailed;
    }
  }
  ::close(fd);
  return result;
}
