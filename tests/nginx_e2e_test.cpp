#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "RunningService.h"
#include "ServerThread.h"
#include "TestSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const char kNginx[] = "/usr/sbin/nginx";
const std::string kSnippet = std::string(VELTRAP_SOURCE_DIR) + "/deploy/nginx/veltrap-check.conf";

// The site behind nginx: answers every GET with a page of its own, ranges
// included (the library's plain server, not the service's HTTP layer).
class Upstream {
 public:
  Upstream() {
    server_.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("upstream page for " + req.path + std::string(200, '.'), "text/plain");
    });
    serving_.emplace(server_);
  }
  int port() const { return serving_->port(); }

 private:
  httplib::Server server_;
  std::optional<ServerThread> serving_;  // stops first: declared last
};

// nginx in the foreground with `snippet` (the project's, or a variant) in its
// one server block, in a directory of its own.
struct Nginx {
  Nginx(const std::string& snippet, int service_port, int upstream_port) : port(free_port()) {
    fs::create_directories(dir / "tmp");
    const std::string d = dir.path();
    // clang-format off
    write_file(dir / "nginx.conf",
               "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                   "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                   "  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d + "/tmp/proxy;\n"
                   "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
                   "  scgi_temp_path " + d + "/tmp/scgi;\n"
                   "  upstream veltrap { server 127.0.0.1:" + std::to_string(service_port) + "; keepalive 8; keepalive_timeout 4s; }\n"
                   "  upstream app { server 127.0.0.1:" + std::to_string(upstream_port) + "; }\n"
                   "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n"
                   "    include " + snippet + ";\n    location / { proxy_pass http://app; }\n  }\n}\n");
    // clang-format on
    process.emplace(d, std::vector<std::string>{kNginx, "-e", dir / "error.log", "-p", d, "-c", dir / "nginx.conf"});
  }

  bool started() { return process->wait_for_port(port); }
  std::string error_log() const { return read_file(dir / "error.log"); }

  TempDir dir;
  int port;
  std::optional<ChildProcess> process;
};

}  // namespace

TEST(NginxE2ETest, ReadmeShowsTheSnippetInUse) {
  const std::string readme = read_file(std::string(VELTRAP_SOURCE_DIR) + "/README.md");
  const std::string snippet = read_file(kSnippet);
  ASSERT_FALSE(snippet.empty());
  EXPECT_NE(readme.find(snippet), std::string::npos) << "README must quote deploy/nginx/veltrap-check.conf";
}

TEST(NginxE2ETest, DecidesVisitorsBehindAuthRequest) {
  if (!file_exists(kNginx)) GTEST_SKIP() << "nginx is not installed";
  Upstream upstream;
  RunningService service({"", "", {{"BadUrlKeyWord.txt", "wp-login\n"}, {"GoodIPs.txt", "127.0.0.4\n"}}});
  ASSERT_TRUE(service.ready()) << service.err();
  Nginx front(kSnippet, service.port(), upstream.port());
  ASSERT_TRUE(front.started()) << front.error_log();
  const int nginx_port = front.port;

  // A clean visitor gets the site's page.
  HttpResponse clean = http_get_from("127.0.0.2", nginx_port, "/page", {"User-Agent: Mozilla/5.0"});
  EXPECT_EQ(clean.status, 200);
  EXPECT_EQ(clean.body.rfind("upstream page for /page", 0), 0u) << clean.body;

  // A bad URL keyword is refused and blacklists the visitor, whose clean
  // requests are refused from then on.
  HttpResponse bad = http_get_from("127.0.0.3", nginx_port, "/wp-login.php", {"User-Agent: Mozilla/5.0"});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(http_get_from("127.0.0.3", nginx_port, "/page", {"User-Agent: Mozilla/5.0"}).status, 401);

  // An always-allowed address passes whatever it asks for.
  HttpResponse allowed = http_get_from("127.0.0.4", nginx_port, "/wp-login.php");
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body.rfind("upstream page for /wp-login.php", 0), 0u);

  // The visitor's Range and Accept-Encoding never reach the service.
  HttpResponse ranged = http_get_from("127.0.0.5", nginx_port, "/page",
                                      {"Range: bytes=100-", "Accept-Encoding: gzip, br", "User-Agent: Mozilla/5.0"});
  EXPECT_TRUE(ranged.status == 200 || ranged.status == 206) << ranged.status;

  front.process->signal(SIGTERM);
  front.process->wait();
  service.signal(SIGTERM);
  ASSERT_EQ(service.wait(), 0);
  EXPECT_EQ(read_lines(service.path("config/BadIPs.txt")), std::vector<std::string>{"127.0.0.3"});
  const std::string out = service.out();
  EXPECT_NE(out.find("[当前请求] IP:127.0.0.2 URL:/page\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[恶意访问]:Bad IP 127.0.0.3 containing URLkeyword: wp-login\n"), std::string::npos) << out;
}

// Behind an auth location that passes the visitor's Range and If-Range on, the
// decision is the same: an allowed visitor resuming a download gets the page,
// a refused one 401.
TEST(NginxE2ETest, DecidesAlikeWhenTheVisitorsRangeReachesTheService) {
  if (!file_exists(kNginx)) GTEST_SKIP() << "nginx is not installed";
  Upstream upstream;
  RunningService service({"", "", {{"BadIPs.txt", "127.0.0.3\n"}}});
  ASSERT_TRUE(service.ready()) << service.err();

  TempDir variant_dir;
  std::string variant;
  size_t cleared = 0;
  for (const std::string& line : read_lines(kSnippet)) {
    if (line.find("proxy_set_header Range") != std::string::npos ||
        line.find("proxy_set_header If-Range") != std::string::npos) {
      ++cleared;
      continue;
    }
    variant += line + "\n";
  }
  ASSERT_EQ(cleared, 2u) << "the snippet no longer clears Range and If-Range";
  write_file(variant_dir / "veltrap-check.conf", variant);
  Nginx front(variant_dir / "veltrap-check.conf", service.port(), upstream.port());
  ASSERT_TRUE(front.started()) << front.error_log();

  const std::string page = "upstream page for /video" + std::string(200, '.');
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{"Range: bytes=5-"}, {"Range: bytes=5-", "If-Range: \"etag\""}}) {
    HttpResponse allowed = http_get_from("127.0.0.2", front.port, "/video", headers);
    EXPECT_EQ(allowed.status, 206) << testing::PrintToString(headers);
    EXPECT_EQ(allowed.body, page.substr(5)) << testing::PrintToString(headers);
    EXPECT_EQ(http_get_from("127.0.0.3", front.port, "/video", headers).status, 401) << testing::PrintToString(headers);
  }
}
