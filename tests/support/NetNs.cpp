/*
 * Manages a named network namespace through the ip command, with the pid in the name so concurrent
 * test runs don't clash. Shell commands run inside it through "ip netns exec". C++ code runs
 * inside it on a separate thread that enters the namespace with setns.
 */
#include "NetNs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace testsupport {

NetNs::NetNs(const std::string& tag) : name_("veltrap-" + tag + "-" + std::to_string(getpid())) {
  // This removes a leftover namespace of the same name before adding it again.
  std::system(("ip netns delete " + name_ + " 2>/dev/null").c_str());
  ok_ = std::system(("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up").c_str()) == 0;
}

NetNs::~NetNs() { std::system(("ip netns delete " + name_ + " 2>/dev/null").c_str()); }

int NetNs::sh(const std::string& command) const {
  // The command is wrapped in single quotes, so a single quote inside it ends the quoting.
  const std::string full = "ip netns exec " + name_ + " sh -c '" + command + "'";
  const int status = std::system(full.c_str());
  // A shell killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string NetNs::sh_output(const std::string& command) const {
  const std::string full = "ip netns exec " + name_ + " sh -c '" + command + "'";
  std::string out;
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

void NetNs::run_inside(const std::function<void()>& fn) const {
  // setns changes only the calling thread's namespace, so the test's own thread stays where it
  // was.
  std::thread t([&] {
    const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + name_);
    close(fd);
    fn();
  });
  t.join();
}

}  // namespace testsupport
