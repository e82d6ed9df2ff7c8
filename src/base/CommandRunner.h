#pragma once

#include <string>
#include <vector>

// Runs the external commands of the firewall synchroniser. The real runner
// (Default()) starts real processes; tests substitute a recorder so that
// no firewall is touched. Implementations must allow calls from any thread.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs `command_line` with the system shell, as std::system() does, and
  // waits for it; returns the wait status (0 means success), -1 when no shell
  // could be started. Both calls start the child with no signal blocked and
  // the default disposition of every signal this process blocks or ignores.
  virtual int run_shell(const std::string& command_line) = 0;

  // Runs the program argv[0] (looked up on PATH) with `argv`, no shell
  // involved, `input` as its whole standard input and this process's output
  // and error streams; waits for it. Returns the wait status (0 means
  // success), or -1 when the program could not be started.
  virtual int run_with_input(const std::vector<std::string>& argv, const std::string& input) = 0;

  // The process-wide real runner.
  static CommandRunner& Default();
};
