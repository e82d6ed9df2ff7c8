#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A network namespace of the test's own, with its loopback up; deleted (with
// any firewall state inside it) on destruction. Never touches the host's.
class NetNs {
 public:
  explicit NetNs(const std::string& tag);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // argv prefix that runs a program inside the namespace.
  std::vector<std::string> exec_prefix() const { return {"ip", "netns", "exec", name_}; }
  // Runs a shell command inside the namespace; returns its exit status.
  int sh(const std::string& command) const;
  // Runs a shell command inside the namespace and returns its standard output.
  std::string sh_output(const std::string& command) const;
  // Runs `fn` on a thread that has entered the namespace (sockets it opens
  // live there).
  void run_inside(const std::function<void()>& fn) const;

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace testsupport
