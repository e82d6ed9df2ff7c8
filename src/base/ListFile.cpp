#include "base/ListFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/SafeText.h"

namespace {
constexpr const char* kBlanks = " \t\r\n";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Serialises this process's appends around the look at the last byte, the
// write and its possible take-back, so a truncation only ever removes the
// caller's own fragment and two appends never both see an unended line.
std::mutex& append_mutex() {
  static std::mutex m;
  return m;
}

std::function<void()>& short_write_hook() {
  static std::function<void()> hook;
  return hook;
}

// False when the file of `fd` ends in a byte other than a line feed. An empty
// file, or one whose last byte can't be read, counts as ended.
bool ends_with_line_feed(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last;
  return ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

// Cuts the `written` bytes of a short append off the file of `fd` only while
// they still end it: a line another writer appended after them stays whole.
void take_back(int fd, ssize_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);  // just past our bytes (append mode)
  struct stat st;
  if (end < written || ::fstat(fd, &st) != 0 || st.st_size != end) return;
  if (::ftruncate(fd, end - written) != 0) {
    // Nothing more can be done; the caller reports the failure.
  }
}
}  // namespace

bool ListFile::read(const std::string& path, Trim trim, const std::function<void(std::string&&)>& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A directory opens, but reading it fails: it is no list.
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  bool first = true;
  const auto take = [&](std::string&& line) {
    if (first && line.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) line.erase(0, kByteOrderMark.size());
    first = false;
    const size_t last = line.find_last_not_of(kBlanks);
    if (last == std::string::npos) return;
    line.erase(last + 1);
    if (trim == Trim::kBoth) line.erase(0, line.find_first_not_of(kBlanks));
    sink(std::move(line));
  };
  std::string line;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The lines before the failure have been handed out; the rest is unknown.
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    const char* p = buf;
    const char* const end = buf + n;
    while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
      line.append(p, lf);
      take(std::move(line));
      line.clear();
      p = lf + 1;
    }
    line.append(p, end);
  }
  ::close(fd);
  if (!line.empty()) take(std::move(line));
  return true;
}

ListFile::AppendResult ListFile::append_line(const std::string& path, std::string_view entry, LastLine last_line) {
  if (SafeText::has_control(entry)) return AppendResult::kControlRefused;
  // Read access only serves the look at the last byte.
  const int access = last_line == LastLine::kEnd ? O_RDWR : O_WRONLY;
  int fd = ::open(path.c_str(), access | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EACCES && access == O_RDWR) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) return AppendResult::kOpenFailed;
  std::string line;
  line.reserve(entry.size() + 2);
  AppendResult result = AppendResult::kWritten;
  {
    // The look at the last byte is made under the lock too: a write of ours
    // still under way can show a file whose last byte is not yet its line feed.
    std::lock_guard<std::mutex> lock(append_mutex());
    if (last_line == LastLine::kEnd && !ends_with_line_feed(fd)) line += '\n';
    line.append(entry);
    line += '\n';
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size())) {
      // A short write is not continued (a second write could land after
      // another process's line): the fragment at the end is cut off instead.
      if (n > 0) {
        if (short_write_hook()) short_write_hook()();
        take_back(fd, n);
      }
      result = AppendResult::kWriteFailed;
    }
  }
  ::close(fd);
  return result;
}

void ListFile::set_short_write_hook_for_testing(std::function<void()> hook) { short_write_hook() = std::move(hook); }
