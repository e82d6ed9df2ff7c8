/*
 * Helpers for tests that run the service as a real process and talk HTTP to it. They cover
 * temporary directories and file I/O, picking loopback ports, setting up the working directory,
 * and a forking child runner whose output goes to files in its directory. They also hold a
 * raw-socket HTTP/1.1 client with its own response parser. Waiting is done by polling through
 * wait_until, so every timeout is in real time. Child status comes through running(), which reaps
 * the child once and caches the status that wait() decodes.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces the six X's in place, so pattern becomes the
  // created path.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/veltrap-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a directory from " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may leave a directory without permissions behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const std::string& path, std::string_view content) {
  // A new file rather than a truncated one: ext4 flushes a file truncated to
  // zero to disk when it is closed, which slows down a test or fuzz target that
  // rewrites a file for every input.
  std::error_code ec;
  // symlink_status does not follow links, so only a plain file is removed; for a link or a device,
  // the ofstream writes through to its target.
  if (fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string content = read_file(path);
  size_t start = 0;
  // A trailing newline adds no empty last line: "a\nb\n" gives a and b, while "a\n\nb" keeps the
  // empty line in the middle.
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for any free port, which getsockname reads back; the socket is closed
  // at once, so another process may take the port before the caller binds it.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

PortHolder::PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Listening keeps the port taken until destruction, unlike free_port; a failure of bind, listen
  // or getsockname closes the socket and throws.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot hold a loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() { ::close(fd_); }

void prepare_workdir(const TempDir& dir, const WorkDirSpec& spec) {
  if (spec.write_config_json) write_file(dir / "config.json", spec.config_json);
  if (!spec.make_config_dir) return;
  fs::create_directories(dir / "config");
  // Each of these six files is written, from spec.lists or from a default, so all of them exist
  // even when the test gives none.
  for (const char* name : {"NotAllowed.txt", "BadUrlKeyWord.txt", "BadIPs.txt", "ForeignIps.txt", "GoodIPs.txt",
                           "GoodSpiderDomainKey.txt"}) {
    auto it = spec.lists.find(name);
    // A deployment names its crawlers' domains; without a key the service
    // warns at start.
    const char* fallback = std::string_view(name) == "GoodSpiderDomainKey.txt" ? "googlebot.com\n" : "";
    write_file(dir / (std::string("config/") + name), it == spec.lists.end() ? fallback : it->second);
  }
  for (const auto& [name, content] : spec.lists) {
    // The other names in spec.lists are added as well; the six above already exist and are
    // skipped.
    if (!file_exists(dir / ("config/" + name))) write_file(dir / ("config/" + name), content);
  }
}

std::string service_config(int port, const std::string& features, const std::string& extra) {
  std::string json = "{\n  \"server\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(port) + "},\n";
  json += "  \"features\": {\"enable_firewall_sync\": false";
  if (!features.empty()) json += ", " + features;
  json += "}";
  if (!extra.empty()) json += ",\n  " + extra;
  json += "\n}\n";
  return json;
}

namespace {
std::vector<std::string> with_binary(std::vector<std::string> prefix) {
  prefix.push_back(VELTRAP_BINARY);
  return prefix;
}
}  // namespace

ServiceProcess::ServiceProcess(const std::string& workdir, const std::vector<std::string>& prefix_argv)
    : ChildProcess(workdir, with_binary(prefix_argv)) {}

ChildProcess::ChildProcess(const std::string& workdir, const std::vector<std::string>& argv) : workdir_(workdir) {
  const std::vector<std::string>& args = argv;
  const std::string out_path = workdir + "/stdout.txt";
  const std::string err_path = workdir + "/stderr.txt";
  // After the fork only the child runs the branch below; the parent returns at once without
  // waiting for exec. A failed fork leaves pid_ at -1, which the destructor skips.
  pid_ = fork();
  if (pid_ == 0) {
    // Exit 126 marks a failed chdir and 127 a failed exec, and wait() returns either as the exit
    // status.
    if (chdir(workdir.c_str()) != 0) _exit(126);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The test runner may block signals; the service must see the defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // args aliases the parameter because the local name argv shadows it; the pointers stay valid
    // until execvp replaces the process image.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // A child already reaped by running() is not signalled again, because its pid may have been
  // reused.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::running() {
  if (reaped_) return false;
  int status;
  // With WNOHANG, waitpid returns 0 while the child still runs; once reaped, the status is cached
  // because a second waitpid could not get it again.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

bool ChildProcess::wait_for_port(int port, std::chrono::milliseconds timeout) {
  bool accepted = false;
  wait_until(
      [&] {
        // A child that has exited ends the polling early with accepted still false, so a crashed
        // service is reported without waiting out the timeout.
        if (!running()) return true;
        const int fd = connect_loopback(port);
        if (fd >= 0) ::close(fd);
        return accepted = fd >= 0;
      },
      timeout);
  return accepted;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout, bool stderr_stream) {
  return wait_until([&] { return (stderr_stream ? err() : out()).find(text) != std::string::npos; }, timeout);
}

void ChildProcess::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  // running() fills status_; a child killed by SIGTERM gives 128 + 15 = 143.
  if (!wait_until([&] { return !running(); }, timeout)) return -1;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

std::string ChildProcess::out() const { return read_file(workdir_ + "/stdout.txt"); }
std::string ChildProcess::err() const { return read_file(workdir_ + "/stderr.txt"); }

std::string HttpResponse::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

size_t HttpResponse::header_count(const std::string& lower_name) const { return headers.count(lower_name); }

int connect_loopback(int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Parses one response at the start of `bytes`; returns bytes consumed or 0
// when incomplete.
size_t parse_one(const std::string& bytes, bool head, HttpResponse& res) {
  // The head ends at the first blank line, and the status is the number after the first space:
  // "HTTP/1.1 404 Not Found" gives 404.
  size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::istringstream lines(bytes.substr(0, head_end));
  std::string line;
  std::getline(lines, line);
  // Bytes that don't start with a status line are treated as incomplete, which also stops
  // parse_responses.
  if (line.compare(0, 5, "HTTP/") != 0) return 0;
  res.status = std::atoi(line.c_str() + line.find(' ') + 1);
  res.headers.clear();
  while (std::getline(lines, line)) {
    // getline splits only at \n, so the \r of each header line is dropped here; repeated headers
    // all stay in the multimap.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    res.headers.emplace(name, line.substr(v));
  }
  // With the blank line at offset 40 and Content-Length 5, the response needs 40 + 4 + 5 = 49
  // bytes; fewer bytes return 0 so the caller reads more. A missing Content-Length gives an empty
  // body.
  size_t body_len = head ? 0 : static_cast<size_t>(std::atoll(res.header("content-length").c_str()));
  size_t total = head_end + 4 + body_len;
  if (bytes.size() < total) return 0;
  res.body = bytes.substr(head_end + 4, body_len);
  res.complete = true;
  return total;
}

}  // namespace

std::string raw_exchange(int port, const std::string& request, std::chrono::milliseconds timeout,
                         const std::string& source) {
  int fd = connect_loopback(port, source);
  if (fd < 0) return std::string();
  send_all(fd, request);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    // The loop ends when the deadline passes, when poll fails or times out, or when recv reports a
    // close or an error.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return received;
}

std::vector<HttpResponse> parse_responses(const std::string& bytes, bool head) {
  std::vector<HttpResponse> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    HttpResponse res;
    size_t used = parse_one(bytes.substr(pos), head, res);
    if (used == 0) break;
    out.push_back(res);
    pos += used;
  }
  return out;
}

std::string get_request(const std::string& target, const std::vector<std::string>& headers, const std::string& method) {
  // Connection: close asks the peer to close after answering, so raw_exchange can read to the end
  // of the stream instead of waiting out the timeout.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Connection: close\r\n\r\n";
  return req;
}

HttpResponse http_get(int port, const std::string& target, const std::vector<std::string>& headers,
                      const std::string& method) {
  // HEAD is passed on so that a Content-Length in the answer does not make the parser wait for a
  // body; with no response the result has status 0 and complete false.
  auto responses = parse_responses(raw_exchange(port, get_request(target, headers, method)), method == "HEAD");
  return responses.empty() ? HttpResponse{} : responses.front();
}

HttpResponse http_get_from(const std::string& source, int port, const std::string& target,
                           const std::vector<std::string>& headers) {
  auto responses = parse_responses(raw_exchange(port, get_request(target, headers), std::chrono::seconds(5), source));
  return responses.empty() ? HttpResponse{} : responses.front();
}

// A failed connect leaves fd_ at -1, and every method checks for that.
Connection::Connection(int port) : fd_(connect_loopback(port)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(const std::string& bytes) { return fd_ >= 0 && send_all(fd_, bytes); }

void Connection::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

HttpResponse Connection::read_response(std::chrono::milliseconds timeout, bool head) {
  HttpResponse res;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // Bytes left over from an earlier read, such as a pipelined second response, are parsed before
    // more are read.
    size_t used = parse_one(pending_, head, res);
    if (used > 0) {
      pending_.erase(0, used);
      return res;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return HttpResponse{};
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return HttpResponse{};
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return HttpResponse{};
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool Connection::closed_by_peer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // MSG_PEEK leaves any data unread; a recv of 0 means end of stream, while readable data means
  // the peer is still open.
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

size_t count_of(const std::string& hay, const std::string& needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  // The search resumes after each match, so "aaaa" holds "aa" twice, not three times.
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

bool can_use_namespaces() {
  if (geteuid() != 0) return false;
  // std::system returns 0 only when the shell command exited with 0, so both ip netns and unshare
  // must be available.
  return std::system("ip netns list >/dev/null 2>&1") == 0 && std::system("command -v unshare >/dev/null 2>&1") == 0;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (done()) return true;
    // One last check after the deadline catches a condition that became true during the final
    // sleep.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8 and 16 ms, then stay at 20 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
