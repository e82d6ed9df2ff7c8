#include "FPCheck.h"

#include <ctime>
#include <exception>
#include <sstream>

#include <httplib.h>

#include "base/Ascii.h"
#include "base/ConsoleLine.h"
#include "base/ListFile.h"
#include "base/Resolver.h"
#include "base/SafeText.h"

namespace fs = std::filesystem;

namespace {

// `ip` as one path segment: anything but unreserved characters and ':' is
// percent-encoded, so no address can add a segment, a query or a header line
// to the geolocation request.
std::string encode_segment(const std::string& ip) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(ip.size());
  for (unsigned char c : ip) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// The decision log's file name and line stamp for one second of local time.
struct LogTime {
  std::time_t second = -1;
  char name[64];
  char stamp[20];
};

// Formatted once per second on each thread: the local time of a second never
// changes while the process runs (the time zone is read once).
const LogTime& log_time(std::time_t now) {
  thread_local LogTime cached;
  if (cached.second != now) {
    std::tm local{};
    localtime_r(&now, &local);
    if (std::strftime(cached.name, sizeof cached.name, "logs/allowed_ips_%Y-%m-%d.log", &local) == 0) {
      cached.name[0] = '\0';
    }
    if (std::strftime(cached.stamp, sizeof cached.stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) cached.stamp[0] = '\0';
    cached.second = now;
  }
  return cached;
}

}  // namespace

FPCheck::FPCheck(const std::string& config_dir, Clock& clock) : config_dir(config_dir), clock(clock) {
  // An existence test that fails (e.g. no search permission) counts as missing.
  std::error_code ec;
  if (!fs::exists(this->config_dir, ec)) {
    std::error_code abs_ec;
    fs::path shown = fs::absolute(this->config_dir, abs_ec);
    if (abs_ec) shown = this->config_dir;
    std::ostringstream quoted;  // the path type's own quoting, as std::quoted writes it
    quoted << shown;
    ConsoleLine::err("[FPCheck Error] Config directory not found at: ", Untrusted{quoted.str()});
    ConsoleLine::err("Please ensure 'config' folder is copied to the executable directory.");
  }
  ConsoleLine::out("反爬静态防护已开启...working.... ");

  load_not_allowed_keywords("NotAllowed.txt");
  load_manual_black_ips("BadIPs.txt");
  load_foreign_ips("ForeignIps.txt");
  load_bad_url_keywords("BadUrlKeyWord.txt");
}

FPCheck::~FPCheck() {
  stop_requested = true;
  if (diagnose_thread.joinable()) diagnose_thread.join();
}

std::string FPCheck::get_config_file_path(const std::string& filename) const {
  return (config_dir / filename).string();
}

void FPCheck::load_not_allowed_keywords(const std::string& filename) {
  const std::string path = get_config_file_path(filename);
  if (!ListFile::read(path, ListFile::Trim::kEnd,
                      [this](std::string&& entry) { not_allowed_keywords.push_back(std::move(entry)); })) {
    ConsoleLine::err("Failed to open ", Untrusted{path});
  }
}

void FPCheck::load_manual_black_ips(const std::string& filename) {
  const std::string path = get_config_file_path(filename);
  if (!ListFile::read(path, ListFile::Trim::kEnd, [this](std::string&& entry) { bad_ips.insert(std::move(entry)); })) {
    ConsoleLine::err("Failed to open ", Untrusted{path});
  }
}

void FPCheck::load_foreign_ips(const std::string& filename) {
  const std::string path = get_config_file_path(filename);
  bool opened;
  {
    std::lock_guard<std::mutex> lock(foreign_mutex);
    opened = ListFile::read(path, ListFile::Trim::kEnd,
                            [this](std::string&& entry) { foreign_ips.insert(std::move(entry)); });
  }
  if (!opened) ConsoleLine::err("Warning: failed to open ", Untrusted{path}, " for loading foreign IPs.");
}

void FPCheck::load_bad_url_keywords(const std::string& filename) {
  const std::string path = get_config_file_path(filename);
  if (!ListFile::read(path, ListFile::Trim::kEnd,
                      [this](std::string&& entry) { bad_url_keywords.push_back(std::move(entry)); })) {
    ConsoleLine::err("Failed to open ", Untrusted{path}, " for loading bad URL keywords.");
  }
}

void FPCheck::append_to_file(const std::string& filename, const std::string& content) {
  const std::string path = get_config_file_path(filename);
  switch (ListFile::append_line(path, content)) {
    case ListFile::AppendResult::kWritten:
      break;
    case ListFile::AppendResult::kOpenFailed:
    case ListFile::AppendResult::kWriteFailed:
      ConsoleLine::err("[Error] Failed to write to file: ", Untrusted{path});
      break;
    case ListFile::AppendResult::kControlRefused:
      ConsoleLine::err("[Error] Refused to write an entry holding a control byte to ", Untrusted{path}, ": ",
                       Untrusted{content});
      break;
  }
}

bool FPCheck::contains_ignore_case(const std::string& text, const std::string& pattern) const {
  return Ascii::contains_ignore_case(text, pattern);
}

bool FPCheck::check_agent(const std::string& user_agent) {
  for (const auto& keyword : not_allowed_keywords) {
    if (contains_ignore_case(user_agent, keyword)) return false;
  }
  return true;
}

bool FPCheck::check_and_block_by_url(const std::string& ip, const std::string& uri) {
  const std::string* matched = nullptr;
  for (const auto& keyword : bad_url_keywords) {
    if (contains_ignore_case(uri, keyword)) {
      matched = &keyword;
      break;
    }
  }
  if (matched == nullptr) return false;
  if (!insert_bad_ip(ip)) return true;
  append_to_file("BadIPs.txt", ip);
  ConsoleLine::out("[恶意访问]:Bad IP ", Untrusted{ip}, " containing URLkeyword: ", Untrusted{*matched});
  return true;
}

bool FPCheck::is_bad_ip(const std::string& ip) {
  std::lock_guard<std::mutex> lock(blacklist_mutex);
  return bad_ips.count(ip) != 0;
}

bool FPCheck::insert_bad_ip(const std::string& ip) {
  // The empty address stands for every request without X-Real-IP: listing it
  // would refuse them all.
  if (ip.empty()) return false;
  std::lock_guard<std::mutex> lock(blacklist_mutex);
  return bad_ips.insert(ip).second;
}

void FPCheck::add_to_blacklist(const std::string& ip) {
  if (!insert_bad_ip(ip)) return;
  append_to_file("BadIPs.txt", ip);
  ConsoleLine::out("[FPCheck] IP added to blacklist: ", Untrusted{ip});
}

bool FPCheck::check_ip(const std::string& ip) {
  if (ip.empty()) return false;
  return !is_bad_ip(ip);
}

bool FPCheck::check_request(const std::string& ip, const std::string& user_agent) {
  if (!check_agent(user_agent)) return false;
  return check_ip(ip);
}

bool FPCheck::is_foreign_ip(const std::string& ip) {
  std::lock_guard<std::mutex> lock(foreign_mutex);
  return foreign_ips.count(ip) != 0;
}

void ensure_logs_directory() {
  if (fs::exists("logs")) return;
  try {
    fs::create_directories("logs");
  } catch (const std::exception& e) {
    ConsoleLine::err("Error creating logs directory: ", Untrusted{e.what()});
  }
}

void FPCheck::log_allowed_ip(const std::string& ip, const std::string& tag, const std::string& user_agent) {
  // Only addresses are kept (as received): any other header value, of any
  // length, would stay in memory for a check that has nothing to ask about it.
  Resolver::Address parsed;
  if (Resolver::parse(ip, &parsed)) {
    std::lock_guard<std::mutex> lock(data_mutex);
    if (ips_to_check.size() < kMaxIpsToCheck) ips_to_check.insert(ip);
  }
  ensure_logs_directory();

  const LogTime& time = log_time(std::chrono::system_clock::to_time_t(clock.calendar_now()));
  const char* name = time.name;
  const char* stamp = time.stamp;

  // Every request-derived part is escaped, so the line holds no control byte
  // and goes out as one append write: concurrent callers' lines never mix.
  std::string line;
  line.reserve(64 + ip.size() + tag.size() + user_agent.size());
  line += stamp;
  line += " IP: ";
  SafeText::append_escaped(line, ip);
  line += ' ';
  SafeText::append_escaped(line, tag);
  line += " User-Agent: ";
  SafeText::append_escaped(line, user_agent);
  switch (ListFile::append_line(name, line, ListFile::LastLine::kTrust)) {
    case ListFile::AppendResult::kWritten:
      break;
    case ListFile::AppendResult::kWriteFailed:
      // Opened, but the line could not be written whole (a full disk): it
      // was taken back rather than left as a fragment.
      ConsoleLine::err("Failed to write to ", name, ".");
      break;
    default:
      ConsoleLine::err("Failed to open ", name, " for writing.");
      break;
  }
}

std::pair<bool, std::string> FPCheck::detect_ip_country(const std::string& ip) {
  httplib::Client client(geo_base_url);
  client.set_connection_timeout(3, 0);
  client.set_read_timeout(3, 0);
  auto res = client.Get("/json/" + encode_segment(ip));
  if (!res || res->status != 200) return {false, "Unknown"};

  const std::string& body = res->body;
  if (body.find("\"countryCode\":\"CN\"") != std::string::npos) return {false, "CN"};
  static const std::string kCountry = "\"country\":\"";
  const size_t key = body.find(kCountry);
  if (key != std::string::npos) {
    const size_t start = key + kCountry.size();
    const size_t end = body.find('"', start);
    if (end != std::string::npos) return {true, body.substr(start, end - start)};
  }
  return {true, "Foreign"};
}

void FPCheck::diagnose_ips_background() {
  if (stop_requested) return;
  while (true) {
    clock.sleep_for(kCheckInterval);

    std::string ip;
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(data_mutex);
      if (!ips_to_check.empty()) {
        ip = *ips_to_check.begin();
        taken = true;
        // The empty address (requests without X-Real-IP) has no country to ask for.
        if (ip.empty()) ips_to_check.erase(ips_to_check.begin());
      }
    }
    if (!taken || ip.empty()) {
      if (stop_requested) return;
      continue;
    }

    const auto answer = detect_ip_country(ip);
    if (answer.first) {
      std::lock_guard<std::mutex> lock(foreign_mutex);
      if (foreign_ips.insert(ip).second) append_to_file("ForeignIps.txt", ip);
    }
    {
      std::lock_guard<std::mutex> lock(data_mutex);
      ips_to_check.erase(ip);
    }
    ConsoleLine::out("[Check] ", Untrusted{ip}, answer.first ? " is Foreign - " : " is Domestic - ",
                     Untrusted{answer.second});

    if (stop_requested) return;
  }
}
