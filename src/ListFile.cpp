#include "ListFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "SafeText.h"

namespace {
constexpr const char* kBlanks = " \t\r\n";
}

bool ListFile::read(const std::string& path, Trim trim, const std::function<void(std::string&&)>& sink) {
  std::ifstream in(path);
  if (!in.is_open()) return false;
  std::string line;
  while (std::getline(in, line)) {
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return AppendResult::kOpenFailed;
  std::string line;
  line.reserve(entry.size() + 1);
  line.append(entry);
  line += '\n';
  // A short write is not retried: a second write could land after another
  // writer's line. Errors after a successful open are not reported.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return AppendResult::kWritten;
}
