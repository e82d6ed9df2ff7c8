#include "LoadSupport.h"

#include <cstdlib>

namespace testsupport {

long status_field(pid_t pid, const std::string& field) {
  for (const auto& line : read_lines("/proc/" + std::to_string(pid) + "/status")) {
    if (line.compare(0, field.size(), field) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

long resident_kib(pid_t pid) { return status_field(pid, "VmRSS:"); }

RssMonitor::RssMonitor(pid_t pid, std::chrono::milliseconds period) : pid_(pid) {
  thread_ = std::thread([this, period] {
    while (!stop_.load()) {
      const long now = resident_kib(pid_);
      long seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(period);
    }
  });
}

RssMonitor::~RssMonitor() {
  stop_.store(true);
  thread_.join();
}

std::string check_request(const std::string& ip, const std::string& uri, const std::string& agent, bool close) {
  return "GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Real-IP: " + ip + "\r\nX-Original-URI: " + uri +
         "\r\nUser-Agent: " + agent + (close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
}

CheckClient::CheckClient(int port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}

CheckClient::~CheckClient() = default;

HttpResponse CheckClient::check(const std::string& ip, const std::string& uri, const std::string& agent) {
  if (!conn_) {
    conn_ = std::make_unique<Connection>(port_);
    ++connections_;
  }
  HttpResponse res;
  if (conn_->send(check_request(ip, uri, agent))) res = conn_->read_response(timeout_);
  if (!res.complete || res.header("connection") == "close") conn_.reset();
  return res;
}

std::string last_chars(const std::string& text, size_t n) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

std::vector<int> response_statuses(const std::string& bytes) {
  static const std::string kStart = "HTTP/1.1 ";
  std::vector<int> statuses;
  for (size_t pos = bytes.find(kStart); pos != std::string::npos; pos = bytes.find(kStart, pos + kStart.size())) {
    statuses.push_back(std::atoi(bytes.c_str() + pos + kStart.size()));
  }
  return statuses;
}

}  // namespace testsupport
