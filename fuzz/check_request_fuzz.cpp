// The request path: the input is the raw bytes a client sends on one
// connection to the real HTTP server (GatewayServer with the /check pipeline
// and the error handler), listening on loopback in this process. For every
// input the working directory's list files are put back and the components
// are built afresh, so each input runs alike. Checked:
//  - every answer is 200 "OK" or 401 "Blocked By Error Handler", whole
//    whatever Range the request sent (a HEAD answer has no body; a "100
//    Continue" may come first), a 401 closes the connection, and the
//    connection ends within a bounded time;
//  - no console line, and no line of BadIPs.txt, GoodIPs.txt or the decision
//    log, holds a raw control byte or is torn.
// The working directory is a scratch directory while an input runs; crash
// files still go to the directory the fuzzer was started in.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/decode.h>

#include "AppConfig.h"
#include "BotGuard.h"
#include "CheckHandler.h"
#include "DynamiceShield.h"
#include "FPCheck.h"
#include "FuzzSupport.h"
#include "ServerThread.h"
#include "TestSupport.h"
#include "base/Resolver.h"
#include "http/GatewayServer.h"

namespace fs = std::filesystem;

namespace {

// Larger inputs are skipped: the whole input must fit the socket buffers.
constexpr size_t kMaxInput = 64 * 1024;
constexpr auto kConnectionDeadline = std::chrono::seconds(10);
constexpr size_t kMaxAnswers = 100;  // the server's requests per connection

// A low score threshold and rate limit, so that a few requests from one
// address reach the shield's blocking within one input.
constexpr const char* kSettings = R"({
  "server": {"host": "127.0.0.1", "port": 0},
  "features": {"enable_dynamic_shield": true, "enable_firewall_sync": false, "enable_console_log": true},
  "shield": {"score_threshold": 40, "limit_qps": 3, "limit_burst_1min": 20}
})";

struct ListSeed {
  const char* name;
  const char* content;
};
const ListSeed kLists[] = {
    {"BadUrlKeyWord.txt", "wp-admin\n.env\nphpmyadmin\n"},
    {"NotAllowed.txt", "curl\npython-requests\nsqlmap\n"},
    {"BadIPs.txt", "203.0.113.9\n"},
    {"GoodIPs.txt", "198.51.100.7\n"},
    {"GoodSpiderDomainKey.txt", "googlebot.com\n"},
    {"ForeignIps.txt", ""},
};

// Answers at once and without the network: 66.249.66.1 is a genuine crawler,
// 66.249.66.2 has a name without a crawler key, 66.249.66.3 gets no answer,
// every other address has no name.
class FakeResolver : public Resolver {
 public:
  int name_of(const Address& address, std::string* name) override {
    if (address == parsed("66.249.66.1")) {
      *name = kCrawlerName;
      return 0;
    }
    if (address == parsed("66.249.66.2")) {
      *name = "host.example.net";
      return 0;
    }
    if (address == parsed("66.249.66.3")) return EAI_AGAIN;
    return EAI_NONAME;
  }

  int addresses_of(const std::string& name, int family, std::vector<Address>* out) override {
    if (name != kCrawlerName || family != AF_INET) return EAI_NONAME;
    out->push_back(parsed("66.249.66.1"));
    return 0;
  }

 private:
  static constexpr const char* kCrawlerName = "crawl-66-249-66-1.googlebot.com";

  static Address parsed(const char* text) {
    Address address;
    Resolver::parse(text, &address);
    return address;
  }
};

// The server, started once, and the scratch working directory.
class Service {
 public:
  Service() {
    fs::create_directory(dir_ / "config");
    testsupport::write_file(dir_ / "config.json", kSettings);
    if (!AppConfig::getInstance().load(dir_ / "config.json")) fuzz::fail("the fuzz settings did not load");

    server_.Get("/check", [this](const httplib::Request& req, httplib::Response& res) {
      const CheckHandler* handler = handler_.load();
      if (handler == nullptr) fuzz::fail("a request arrived outside an input");
      (*handler)(req, res);
    });
    server_.set_error_handler(CheckHandler::on_error);
    try {
      serving_.emplace(server_);
    } catch (const std::exception& e) {
      fuzz::fail(e.what());
    }
  }

  const testsupport::TempDir& dir() const { return dir_; }
  int port() const { return serving_->port(); }
  void set_handler(const CheckHandler* handler) { handler_.store(handler); }

 private:
  testsupport::TempDir dir_;
  GatewayServer server_;
  std::atomic<const CheckHandler*> handler_{nullptr};
  std::optional<testsupport::ServerThread> serving_;  // stops first: declared last
};

Service& service() {
  static Service instance;
  return instance;
}

// Makes `dir` the working directory until destroyed.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Puts the list files back and removes the decision logs.
void reset_files() {
  for (const ListSeed& list : kLists) testsupport::write_file("config/" + std::string(list.name), list.content);
  std::error_code ec;
  fs::remove_all("logs", ec);
}

// True when a connect that failed with `error` goes on to succeed: one cut
// short by a signal (libFuzzer's timers raise some) completes by itself.
bool connected_after(int error, int fd) {
  if (error != EINTR) return false;
  pollfd pfd{fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&pfd, 1, 5000);
  } while (r < 0 && errno == EINTR);
  int result = 0;
  socklen_t len = sizeof(result);
  if (r <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &len) != 0) return false;
  errno = result;
  return result == 0;
}

// Sends `input`, ends the sending side and returns everything the server
// sent until it closed the connection.
std::string exchange(int port, std::string_view input) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::fail("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && !connected_after(errno, fd)) {
    fuzz::fail("connect: " + std::string(std::strerror(errno)));
  }

  // The server may close early (after a refusal); the rest is then unsent.
  size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + kConnectionDeadline;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) == 0) {
      fuzz::fail("the connection did not end within the deadline; received: " + received);
    }
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed, or reset after an early close
    received.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return received;
}

std::string header(std::string_view head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    if (head.compare(pos, name.size(), name) == 0 && head.compare(pos + name.size(), 2, ": ") == 0) {
      const size_t start = pos + name.size() + 2;
      return std::string(head.substr(start, head.find("\r\n", start) - start));
    }
  }
  return std::string();
}

// The body of an answer, decoded; `status` says which codings it may use.
std::string decoded_body(int status, const std::string& coding, std::string_view body) {
  if (coding.empty()) return std::string(body);
  uint8_t out[256];
  if (coding == "br") {
    size_t out_size = sizeof(out);
    if (BrotliDecoderDecompress(body.size(), reinterpret_cast<const uint8_t*>(body.data()), &out_size, out) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
      fuzz::fail("undecodable brotli body");
    }
    return std::string(reinterpret_cast<const char*>(out), out_size);
  }
  fuzz::fail("answer " + std::to_string(status) + " coded with " + coding);
}

// Splits what the server sent into answers and checks each.
void check_answers(std::string_view bytes) {
  size_t pos = 0;
  size_t answers = 0;
  while (pos < bytes.size()) {
    const size_t head_end = bytes.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) fuzz::fail("partial answer head: " + std::string(bytes.substr(pos)));
    const std::string_view head = bytes.substr(pos, head_end + 2 - pos);
    pos = head_end + 4;
    if (head == "HTTP/1.1 100 Continue\r\n") continue;

    int status = 0;
    if (head.compare(0, 9, "HTTP/1.1 ") == 0 && head.size() >= 12)
      status = std::atoi(std::string(head.substr(9, 3)).c_str());
    if (status != 200 && status != 401) fuzz::fail("answer other than 200 or 401: " + std::string(head));
    if (!header(head, "Content-Range").empty()) fuzz::fail("a partial answer: " + std::string(head));
    if (++answers > kMaxAnswers) fuzz::fail("more answers than one connection serves");

    const std::string length_text = header(head, "Content-Length");
    if (length_text.empty()) fuzz::fail("answer without Content-Length: " + std::string(head));
    const size_t length = std::stoul(length_text);
    // An answer to HEAD has no body: the next answer or the end follows.
    const bool head_only = pos == bytes.size() || bytes.compare(pos, 9, "HTTP/1.1 ") == 0;
    if (!head_only) {
      if (bytes.size() - pos < length) fuzz::fail("partial answer body");
      const std::string body = decoded_body(status, header(head, "Content-Encoding"), bytes.substr(pos, length));
      pos += length;
      const char* want = status == 200 ? "OK" : "Blocked By Error Handler";
      if (body != want) fuzz::fail("answer " + std::to_string(status) + " with body: " + body);
    }
    if (status == 401) {
      if (header(head, "Connection") != "close") fuzz::fail("a refusal without Connection: close");
      if (pos != bytes.size()) fuzz::fail("the connection went on after a refusal");
    }
  }
}

// Fails the run on a raw control byte or a torn line in a written file.
void check_written_files() {
  for (const char* list : {"config/BadIPs.txt", "config/GoodIPs.txt"}) {
    fuzz::check_lines(list, testsupport::read_file(list));
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("logs", ec)) {
    fuzz::check_lines(entry.path().string(), testsupport::read_file(entry.path().string()));
  }
}

// Sends crash files to the directory the fuzzer was started in, unless the
// command line says where: while an input runs the working directory is the
// scratch directory.
void default_artifact_prefix(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = (*argv)[i];
    if (arg.rfind("-artifact_prefix=", 0) == 0 || arg.rfind("-exact_artifact_path=", 0) == 0) return;
  }
  static std::string flag = "-artifact_prefix=" + fs::current_path().string() + "/";
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.push_back(flag.data());
  args.push_back(nullptr);
  *argv = args.data();
  ++*argc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  default_artifact_prefix(argc, argv);
  fuzz::check_console();
  service();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  Service& svc = service();
  WorkingDirectory in_scratch(svc.dir().path());
  reset_files();

  std::string received;
  {
    static FakeResolver resolver;
    FPCheck fpcheck("config");
    BotGuard bot_guard(&fpcheck, "config", resolver);
    DynamicShield shield("config", AppConfig::getInstance());
    const CheckHandler handler(&AppConfig::getInstance(), &bot_guard, &fpcheck, &shield);
    svc.set_handler(&handler);
    received = exchange(svc.port(), std::string_view(reinterpret_cast<const char*>(data), size));
    svc.set_handler(nullptr);
  }  // the verifier has finished its queue here

  check_written_files();
  check_answers(received);
  return 0;
}
