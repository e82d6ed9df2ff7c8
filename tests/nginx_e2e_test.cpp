#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "ServerThread.h"
#include "TestSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const char kNginx[] = "/usr/sbin/nginx";
const std::string kSnippet = std::string(VELTRAP_SOURCE_DIR) + "/deploy/nginx/veltrap-check.conf";

// The site behind nginx: answers every GET with a page of its own.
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
  std::optional<ServerThread> serving_;
};

// nginx in the foreground with the project's snippet in its one server block.
std::string nginx_conf(const TempDir& dir, int listen_port, int service_port, int upstream_port) {
  const std::string d = dir.path();
  return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
         "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
         "  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d + "/tmp/proxy;\n"
         "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
         "  scgi_temp_path " + d + "/tmp/scgi;\n"
         "  upstream veltrap { server 127.0.0.1:" + std::to_string(service_port) + "; keepalive 8; }\n"
         "  upstream app { server 127.0.0.1:" + std::to_string(upstream_port) + "; }\n"
         "  server {\n    listen 127.0.0.1:" + std::to_string(listen_port) + ";\n"
         "    include " + kSnippet + ";\n    location / { proxy_pass http://app; }\n  }\n}\n";
}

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

  TempDir service_dir;
  const int service_port = free_port();
  WorkDirSpec spec;
  spec.config_json = service_config(service_port);
  spec.lists = {{"BadUrlKeyWord.txt", "wp-login\n"}, {"GoodIPs.txt", "127.0.0.4\n"}};
  prepare_workdir(service_dir, spec);
  ServiceProcess service(service_dir.path());
  ASSERT_TRUE(service.wait_for_port(service_port)) << service.err();

  TempDir nginx_dir;
  fs::create_directories(nginx_dir / "tmp");
  const int nginx_port = free_port();
  write_file(nginx_dir / "nginx.conf", nginx_conf(nginx_dir, nginx_port, service_port, upstream.port()));
  ChildProcess nginx(nginx_dir.path(), {kNginx, "-e", nginx_dir / "error.log", "-p", nginx_dir.path(), "-c",
                                        nginx_dir / "nginx.conf"});
  ASSERT_TRUE(nginx.wait_for_port(nginx_port)) << read_file(nginx_dir / "error.log");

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

  nginx.signal(SIGTERM);
  nginx.wait();
  service.signal(SIGTERM);
  ASSERT_EQ(service.wait(), 0);
  EXPECT_EQ(read_lines(service_dir / "config/BadIPs.txt"), std::vector<std::string>{"127.0.0.3"});
  const std::string out = service.out();
  EXPECT_NE(out.find("[当前请求] IP:127.0.0.2 URL:/page\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[恶意访问]:Bad IP 127.0.0.3 containing URLkeyword: wp-login\n"), std::string::npos) << out;
}
