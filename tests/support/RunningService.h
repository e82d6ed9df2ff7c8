#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

// The usual service under test: firewall sync off, on a free loopback port.
struct ServiceSettings {
  std::string features;                      // further "features" members, as for service_config()
  std::string extra;                         // further sections, as for service_config()
  std::map<std::string, std::string> lists;  // file name in config/ -> content
};

// The real service binary as a child process in a working directory of its
// own, removed with everything in it on destruction (the child is killed
// first if still running). One thread uses it.
class RunningService {
 public:
  // The usual service from `settings`, started through `prefix` when given
  // (e.g. a namespace's exec prefix) and waited for until its port accepts
  // connections or it ends; ready() tells which.
  explicit RunningService(const ServiceSettings& settings = {}, const std::vector<std::string>& prefix = {});
  // A working directory prepared from `spec` for a service that will listen
  // on `port` (which wait_for_port() and check() use); nothing runs until
  // start().
  RunningService(const WorkDirSpec& spec, int port);
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  // Runs the binary in the working directory, through `prefix` when given; a
  // child of an earlier start is killed first if still running.
  void start(const std::vector<std::string>& prefix = {});
  // Polls until the port accepts a connection; false on time-out or exit.
  bool wait_for_port(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the first constructor's wait succeeded.
  bool ready() const { return ready_; }

  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  // A path in the working directory, e.g. "config/BadIPs.txt".
  std::string path(const std::string& name) const { return dir_ / name; }

  // The child, as ChildProcess has it; start() must have been called.
  std::string out() const;
  std::string err() const;
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       bool stderr_stream = false);
  void signal(int sig);
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running();
  pid_t pid() const;

  // SIGTERM, then waits; true when the service exited with 0.
  bool stop();

  // GET (or `method`) of `target` with the three headers a front server sends.
  HttpResponse check(const std::string& ip, const std::string& uri, const std::string& agent,
                     const std::string& method = "GET", const std::string& target = "/check");
  // Every decision-log line written so far, of every date.
  std::vector<std::string> log_lines() const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ServiceProcess> process_;
  bool ready_ = false;
};

}  // namespace testsupport
