/*
 * Ties a temporary working directory, a port and one ServiceProcess together. The constructors
 * prepare the directory, and start() launches the binary there. The child methods only forward to
 * the process, so they need start() to have run first.
 */
#include "RunningService.h"

#include <signal.h>

#include <filesystem>

namespace testsupport {

namespace {

// The config carries the chosen port with firewall sync off, and the caller's list files go under
// config/.
WorkDirSpec usual_spec(const ServiceSettings& settings, int port) {
  WorkDirSpec spec;
  spec.config_json = service_config(port, settings.features, settings.extra);
  spec.lists = settings.lists;
  return spec;
}

}  // namespace

RunningService::RunningService(const ServiceSettings& settings, const std::vector<std::string>& prefix)
    : port_(free_port()) {
  prepare_workdir(dir_, usual_spec(settings, port_));
  start(prefix);
  ready_ = wait_for_port();
}

RunningService::RunningService(const WorkDirSpec& spec, int port) : port_(port) { prepare_workdir(dir_, spec); }

void RunningService::start(const std::vector<std::string>& prefix) {
  // Resetting destroys the earlier ChildProcess first, which kills and reaps a child still
  // running, before the new one forks.
  process_.reset();
  process_ = std::make_unique<ServiceProcess>(dir_.path(), prefix);
}

bool RunningService::wait_for_port(std::chrono::milliseconds timeout) {
  return process_->wait_for_port(port_, timeout);
}

std::string RunningService::out() const { return process_->out(); }
std::string RunningService::err() const { return process_->err(); }

bool RunningService::wait_for_output(const std::string& text, std::chrono::milliseconds timeout, bool stderr_stream) {
  return process_->wait_for_output(text, timeout, stderr_stream);
}

void RunningService::signal(int sig) { process_->signal(sig); }
int RunningService::wait(std::chrono::milliseconds timeout) { return process_->wait(timeout); }
bool RunningService::running() { return process_->running(); }
pid_t RunningService::pid() const { return process_->pid(); }

bool RunningService::stop() {
  signal(SIGTERM);
  // A death by signal makes wait() return 128+signal, and a time-out makes it return -1, so both
  // count as failure.
  return wait() == 0;
}

HttpResponse RunningService::check(const std::string& ip, const std::string& uri, const std::string& agent,
                                   const std::string& method, const std::string& target) {
  return http_get(port_, target, {"X-Real-IP: " + ip, "X-Original-URI: " + uri, "User-Agent: " + agent}, method);
}

std::vector<std::string> RunningService::log_lines() const {
  std::vector<std::string> lines;
  std::error_code ec;
  // With no logs directory yet, the result is empty; files are read in directory order, which is
  // unspecified.
  if (!std::filesystem::is_directory(dir_ / "logs", ec)) return lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs")) {
    for (auto& line : read_lines(entry.path())) lines.push_back(line);
  }
  return lines;
}

}  // namespace testsupport
