#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// While it lives, reads of the file at `path` fail with EIO once they reach
// byte `from`; a read that would cross it stops there first. For what a reader
// does after a read error part-way through a file. Works only in executables
// linked with -Wl,--wrap=read (veltrap_test's WRAP_READ), where every read()
// of the project's code comes through it. One at a time.
class ScopedReadFault {
 public:
  ScopedReadFault(const std::string& path, off_t from);
  ~ScopedReadFault();
  ScopedReadFault(const ScopedReadFault&) = delete;
  ScopedReadFault& operator=(const ScopedReadFault&) = delete;
};

}  // namespace testsupport
