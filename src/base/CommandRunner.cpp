#include "base/CommandRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Starts argv[0] (looked up on PATH) with `stdin_fd` as its standard input
// when not -1, and waits for it: the wait status, or -1 when it could not be
// started. The child starts with no blocked signals and the default
// disposition of the ones this process blocks (the stop signals) or ignores
// (SIGPIPE), as a program run from a shell expects.
int spawn_and_wait(const std::vector<std::string>& argv, int stdin_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

class SystemRunner final : public CommandRunner {
 public:
  // As std::system(), but the shell starts with the default signal dispositions.
  int run_shell(const std::string& command_line) override {
    return spawn_and_wait({"/bin/sh", "-c", command_line}, -1);
  }

  int run_with_input(const std::vector<std::string>& argv, const std::string& input) override {
    if (argv.empty()) return -1;
    // The input goes through an in-memory file rather than a pipe: the child
    // reads it at its own pace, and a child that stops reading early can
    // neither block us nor raise SIGPIPE here.
    const int fd = ::memfd_create("veltrap-command-input", MFD_CLOEXEC);
    if (fd < 0) return -1;
    int status = -1;
    if (write_all(fd, input) && ::lseek(fd, 0, SEEK_SET) == 0) status = spawn_and_wait(argv, fd);
    ::close(fd);
    return status;
  }
};

}  // namespace

CommandRunner& CommandRunner::Default() {
  static SystemRunner runner;
  return runner;
}
