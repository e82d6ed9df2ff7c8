/*
 * Makes reads of one file fail with EIO from a byte offset on. The constructor records the file's
 * device and inode and arms a flag. With -Wl,--wrap=read the linker routes every read() here and
 * __real_read to the ordinary read, so any descriptor on that file is affected, whatever its name.
 */
#include "ReadFault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

extern "C" ssize_t __real_read(int fd, void* buf, size_t count);

namespace {

struct Fault {
  dev_t dev;
  ino_t ino;
  off_t from;
};
Fault fault;
std::atomic<bool> armed{false};

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
  struct stat st;
  if (armed.load() && ::fstat(fd, &st) == 0 && st.st_dev == fault.dev && st.st_ino == fault.ino) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= fault.from) {
      errno = EIO;
      return -1;
    }
    // A read that would cross the offset is cut short: at position 100 with from 120 and count 50,
    // only 20 bytes are read, so the next read starts at 120 and fails.
    if (at >= 0 && static_cast<off_t>(count) > fault.from - at) count = static_cast<size_t>(fault.from - at);
  }
  return __real_read(fd, buf, count);
}

namespace testsupport {

ScopedReadFault::ScopedReadFault(const std::string& path, off_t from) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no file to fail reads of: " + path);
  fault = Fault{st.st_dev, st.st_ino, from};
  armed.store(true);
}

ScopedReadFault::~ScopedReadFault() { armed.store(false); }

}  // namespace testsupport
