// How long kept-alive clients past the worker bound wait for their first
// answer. Starts BINARY (the service; default: this build's) on a free
// loopback port in a temporary working directory, with firewall sync, console
// log and the behaviour shield off (the shield would refuse such regular
// clients after about 20 checks, and each refusal closes a connection). Then
// CLIENTS kept-alive clients each send a /check from an address of their own
// about once a second for SECONDS, and up to 2 s more are given to the
// answers still due. A client whose connection was closed connects again for
// its next check. Prints the longest wait from a client's first check to its
// first answer (to the end of the run for a client never answered), the
// clients never answered, and the answers.
//
// Usage: keepalive_wait [BINARY] [CLIENTS=600] [SECONDS=30]
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "LoadSupport.h"
#include "TestSupport.h"

int main(int argc, char** argv) {
  using namespace testsupport;
  const std::string binary = argc > 1 ? argv[1] : VELTRAP_BINARY;
  const size_t clients = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 600;
  const long seconds = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 30;

  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  TempDir dir;
  const int port = free_port();
  WorkDirSpec spec;
  spec.config_json = service_config(port, R"("enable_console_log": false, "enable_dynamic_shield": false)");
  prepare_workdir(dir, spec);
  ChildProcess service(dir.path(), {binary});
  if (!service.wait_for_port(port)) {
    std::cerr << "the service did not start: " << service.err() << "\n";
    return 1;
  }

  const auto fig = run_kept_alive_clients(port, clients, std::chrono::seconds(1), std::chrono::seconds(seconds),
                                          std::chrono::seconds(2));
  const long threads = status_field(service.pid(), "Threads:");
  service.signal(SIGTERM);
  const int status = service.wait();

  std::cout << binary << ": " << clients << " kept-alive clients, one check a second each, " << seconds << " s\n"
            << "  longest wait for a first answer: " << fig.longest_first_wait << " s\n"
            << "  clients never answered:          " << fig.unanswered_clients << "\n"
            << "  answers:                         " << fig.answers << " of " << fig.checks << " checks (" << fig.not_ok
            << " not 200 OK, " << fig.cut << " cut, " << fig.resent << " checks sent again)\n"
            << "  connections opened:              " << fig.connections << " (" << fig.closes_announced
            << " closes announced, " << fig.closes_unannounced << " unannounced)\n"
            << "  service threads at the end:      " << threads << "; exit status " << status << "\n";
  return 0;
}
