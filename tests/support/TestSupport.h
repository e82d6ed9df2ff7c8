#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` joined with a relative name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces the file at `path` with a new one holding `content` (through a
// symbolic link or into a device, the target is written); throws when it can't.
void write_file(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);  // "" when missing
bool file_exists(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);  // split at '\n'

// A loopback TCP port that was free a moment ago.
int free_port();

// Holds a loopback port with a listening socket that has no SO_REUSEPORT, so
// that a server's bind to it fails. Throws std::runtime_error when it can't.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A working directory for the service: config.json and config/ with the six
// list files (empty unless given, but for one crawler domain key).
struct WorkDirSpec {
  std::string config_json;  // written verbatim when not empty
  bool write_config_json = true;
  bool make_config_dir = true;
  std::map<std::string, std::string> lists;  // file name in config/ -> content
};
void prepare_workdir(const TempDir& dir, const WorkDirSpec& spec);

// config.json text for the given port with firewall sync off; `extra` holds
// further sections' JSON members, e.g. R"("shield": {"limit_qps": 5})".
std::string service_config(int port, const std::string& features = "", const std::string& extra = "");

// A program run as a child in a working directory, with its standard output
// and error captured in stdout.txt and stderr.txt there.
class ChildProcess {
 public:
  ChildProcess(const std::string& workdir, const std::vector<std::string>& argv);
  virtual ~ChildProcess();  // kills the child if still running

  // Polls until 127.0.0.1:port accepts a connection; false on time-out or exit.
  bool wait_for_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Polls until the captured standard output/error contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       bool stderr_stream = false);
  void signal(int sig);
  // Waits for the exit; returns the exit status, 128+signal when killed, or
  // -1 on time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running();

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  std::string workdir_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// The real service binary as a child, run through `prefix_argv` when given
// (e.g. "ip netns exec NAME").
class ServiceProcess : public ChildProcess {
 public:
  ServiceProcess(const std::string& workdir, const std::vector<std::string>& prefix_argv = {});
};

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool complete = false;

  std::string header(const std::string& lower_name) const;
  size_t header_count(const std::string& lower_name) const;
};

// A blocking connection to 127.0.0.1:port, from the loopback address `source`
// when given; -1 on failure.
int connect_loopback(int port, const std::string& source = "");

// Sends `request` bytes to 127.0.0.1:port (from the loopback address `source`
// when given) and reads until the peer closes or `timeout` passes; returns
// every byte received.
std::string raw_exchange(int port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5), const std::string& source = "");

// Parses consecutive HTTP/1.1 responses from `bytes`. HEAD answers carry no
// body whatever their Content-Length: pass `head` for them.
std::vector<HttpResponse> parse_responses(const std::string& bytes, bool head = false);

// One GET of `target` with the given extra header lines ("Name: value").
HttpResponse http_get(int port, const std::string& target, const std::vector<std::string>& headers = {},
                      const std::string& method = "GET");

// One request from the loopback address `source` (e.g. "127.0.0.5"), so that
// a front server sees that as the visitor's address.
HttpResponse http_get_from(const std::string& source, int port, const std::string& target,
                           const std::vector<std::string>& headers = {});

// A kept-alive client connection for several requests in turn.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(const std::string& bytes);
  // Ends the sending side: the peer reads the end of the stream.
  void shutdown_write();
  // Reads one response; `complete` false on time-out or close.
  HttpResponse read_response(std::chrono::milliseconds timeout = std::chrono::seconds(5), bool head = false);
  // True when the peer has closed (reads EOF) within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(2));

 private:
  int fd_ = -1;
  std::string pending_;
};

std::string get_request(const std::string& target, const std::vector<std::string>& headers = {},
                        const std::string& method = "GET");

// Counts non-overlapping occurrences of `needle` in `hay`.
size_t count_of(const std::string& hay, const std::string& needle);

// True when running as root with network namespaces available.
bool can_use_namespaces();

// Polls `done` (every millisecond at first, then less often) until it is true
// or `timeout` of real time has passed; returns its last answer. For what
// other threads or processes do; simulated time needs no polling.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
