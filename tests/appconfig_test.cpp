/*
 * Checks how AppConfig reads its JSON file: the defaults before any load, the shared instance, a
 * missing file, a table of file contents each with its expected return value, standard-error line
 * and resulting settings, malformed inputs that change nothing, and a second load over a first.
 * Every load goes into a fresh object from AppConfigTestPeer, reads a file written to a temporary
 * directory, and captures the console around the load.
 */
#include "AppConfig.h"

#include <climits>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "AppConfigTestPeer.h"
#include "ConsoleCapture.h"
#include "TestSupport.h"

using testsupport::ScopedConsoleCapture;
using testsupport::TempDir;

namespace {

// The values every setting holds without a load; each case starts from these and changes only what
// its file sets.
struct Settings {
  std::string host = "127.0.0.1";
  int port = 5000;
  bool shield = true;
  bool firewall = true;
  bool console = true;
  int threshold = 100;
  int qps = 10;
  int burst = 300;
  int interval = 300;
  std::string strategy = "ZedArAvIdu_Block";
};

// Aggregate initialisation fills fields in declaration order, so these getters must stay in the
// order of Settings' members.
Settings read_settings(const AppConfig& c) {
  return Settings{c.get_host(),
                  c.get_port(),
                  c.is_dynamic_shield_enabled(),
                  c.is_firewall_sync_enabled(),
                  c.is_console_log_enabled(),
                  c.get_score_threshold(),
                  c.get_limit_qps(),
                  c.get_limit_burst(),
                  c.get_firewall_sync_interval(),
                  c.get_firewall_strategy_name()};
}

// Compares field by field so a failure names the field, with `label` naming the case.
void expect_settings(const AppConfig& config, const Settings& want, const std::string& label) {
  Settings got = read_settings(config);
  EXPECT_EQ(got.host, want.host) << label;
  EXPECT_EQ(got.port, want.port) << label;
  EXPECT_EQ(got.shield, want.shield) << label;
  EXPECT_EQ(got.firewall, want.firewall) << label;
  EXPECT_EQ(got.console, want.console) << label;
  EXPECT_EQ(got.threshold, want.threshold) << label;
  EXPECT_EQ(got.qps, want.qps) << label;
  EXPECT_EQ(got.burst, want.burst) << label;
  EXPECT_EQ(got.interval, want.interval) << label;
  EXPECT_EQ(got.strategy, want.strategy) << label;
}

// One load of a file holding `content` into a settings object of the test's
// own, with what it printed.
struct Load {
  // A fresh object per load keeps one case's settings out of the next, which the shared instance
  // from getInstance() would not.
  std::unique_ptr<AppConfig> config = AppConfigTestPeer::fresh();
  bool result = false;
  std::string out, err;
  std::string path;  // of the file loaded
};

// The console is captured only around load(); the path is kept so a case's expected text can have
// {path} filled in.
Load load_text(const std::string& content) {
  TempDir dir;
  testsupport::write_file(dir / "config.json", content);
  Load load;
  ScopedConsoleCapture console;
  load.result = load.config->load(dir / "config.json");
  load.out = console.out();
  load.err = console.err();
  load.path = dir / "config.json";
  return load;
}

struct LoadCase {
  const char* name;
  std::string content;
  bool result;
  std::string error;  // the stderr line, "" for none; {path} stands for the file's path
  Settings want;
};

// Starts from the defaults and applies `change`, so a case states only the settings its file
// alters.
Settings with(std::function<void(Settings&)> change) {
  Settings s;
  change(s);
  return s;
}

std::vector<LoadCase> load_cases() {
  // Parse failures are reported as this prefix followed by the JSON library's exception text.
  const std::string parse = "[Config] JSON Parse error: ";
  const auto not_object = [](const std::string& kind) {
    return "[Config] Warning: {path} holds " + kind + ", not a JSON object: no setting is read from it.";
  };
  const std::string text_after =
      "[Config] Warning: {path} has text after its JSON object (a brace closed too early?); only the object is read.";
  // A root that is not an object still returns true with a warning, and text after the object
  // warns unless it is only whitespace.
  return {
      {"empty object", "{}", true, "", Settings{}},
      {"root array", "[1,2]", true, not_object("an array"), Settings{}},
      {"root string", "\"x\"", true, not_object("a string"), Settings{}},
      {"root number", "42", true, not_object("a number"), Settings{}},
      {"root true", "true", true, not_object("a boolean"), Settings{}},
      {"root null", "null", true, not_object("null"), Settings{}},
      {"port only", R"({"server":{"port":8080}})", true, "", with([](Settings& s) { s.port = 8080; })},
      {"every key",
       R"({"server":{"host":"0.0.0.0","port":1},"features":{"enable_dynamic_shield":false,
          "enable_firewall_sync":false,"enable_console_log":false},
          "shield":{"score_threshold":5,"limit_qps":6,"limit_burst_1min":7},
          "firewall":{"sync_interval_seconds":1,"strategy_name":"x y"}})",
       true, "", Settings{"0.0.0.0", 1, false, false, false, 5, 6, 7, 1, "x y"}},
      {"port as string keeps host read before", R"({"server":{"host":"10.0.0.1","port":"80"}})", false,
       parse + "[json.exception.type_error.302] type must be number, but is string",
       with([](Settings& s) { s.host = "10.0.0.1"; })},
      {"absent key takes default, 0 is not a boolean",
       R"({"features":{"enable_dynamic_shield":false,"enable_console_log":0}})", false,
       parse + "[json.exception.type_error.302] type must be boolean, but is number",
       with([](Settings& s) { s.shield = false; })},
      {"section not an object",
       R"({"server":{"port":81},"features":{"enable_console_log":false},"shield":7,"firewall":{"strategy_name":"f"}})",
       false, parse + "[json.exception.type_error.306] cannot use value() with number", with([](Settings& s) {
         // Sections read before the failing "shield" keep their values; "firewall" after it is not
         // applied, so the strategy stays at its default.
         s.port = 81;
         s.console = false;
       })},
      {"fractions and booleans as numbers",
       R"({"shield":{"limit_qps":9.9,"limit_burst_1min":-2.5,"score_threshold":true}})", true, "",
       with([](Settings& s) {
         // Fractions truncate toward zero, 9.9 to 9 and -2.5 to -2, and true is read as 1.
         s.qps = 9;
         s.burst = -2;
         s.threshold = 1;
       })},
      {"null value fails", R"({"firewall":{"sync_interval_seconds":null}})", false,
       parse + "[json.exception.type_error.302] type must be number, but is null", Settings{}},
      {"string key wrong type", R"({"firewall":{"sync_interval_seconds":20,"strategy_name":5}})", false,
       parse + "[json.exception.type_error.302] type must be string, but is number",
       with([](Settings& s) { s.interval = 20; })},
      {"trailing text ignored", "{\"server\":{\"port\":9}} trailing {", true, text_after,
       with([](Settings& s) { s.port = 9; })},
      {"brace closed too early", "{\"server\":{\"port\":5413}},\n\"features\":{\"enable_firewall_sync\":false}}", true,
       text_after, with([](Settings& s) { s.port = 5413; })},
      {"blank lines after the object", "{\"server\":{\"port\":9}}\n\n \t\r\n", true, "",
       with([](Settings& s) { s.port = 9; })},
      {"byte-order mark skipped", "\xEF\xBB\xBF{\"server\":{\"port\":10}}", true, "",
       with([](Settings& s) { s.port = 10; })},
      {"other case and unknown sections ignored", R"({"server":{"Port":1},"Server":{"port":2},"extra":[1]})", true, "",
       Settings{}},
      {"interval below the watcher's floor stored as is", R"({"firewall":{"sync_interval_seconds":1}})", true, "",
       with([](Settings& s) { s.interval = 1; })},
      {"numbers beyond the int range saturate",
       R"({"server":{"port":1e10},"shield":{"score_threshold":-1e300,"limit_qps":-3000000000,
          "limit_burst_1min":18446744073709551615},"firewall":{"sync_interval_seconds":2147483647.9}})",
       true, "", with([](Settings& s) {
         // 1e10 and 18446744073709551615 clamp to INT_MAX, -1e300 and -3000000000 to INT_MIN, and
         // 2147483647.9 truncates to INT_MAX.
         s.port = INT_MAX;
         s.threshold = INT_MIN;
         s.qps = INT_MIN;
         s.burst = INT_MAX;
         s.interval = INT_MAX;
       })},
      {"a control byte in the parser's text is escaped", "\x7f", false,
       parse + "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
               "invalid literal; last read: '\\x7f'",
       Settings{}},
  };
}

}  // namespace

// Without a load every getter returns the value in Settings{}.
TEST(AppConfigTest, DefaultsWithoutLoad) { expect_settings(*AppConfigTestPeer::fresh(), Settings{}, "defaults"); }

// getInstance() returns one shared object, not a new one per call.
TEST(AppConfigTest, SameInstanceEveryCall) { EXPECT_EQ(&AppConfig::getInstance(), &AppConfig::getInstance()); }

// A file that can't be opened makes load() return false with one line on standard error, nothing
// on standard output, and no setting changed.
TEST(AppConfigTest, MissingFileReportsAndKeepsDefaults) {
  TempDir dir;
  const std::string path = dir / "config.json";
  auto config = AppConfigTestPeer::fresh();
  ScopedConsoleCapture console;
  EXPECT_FALSE(config->load(path));
  EXPECT_EQ(console.err(), "[Config] Failed to open " + path + ". Using defaults.\n");
  EXPECT_EQ(console.out(), "");
  expect_settings(*config, Settings{}, "missing file");
}

// Each case loads into a settings object of its own.
class AppConfigLoadTest : public testing::TestWithParam<LoadCase> {};

// Every case must print nothing on standard output and is checked on its return value, its
// standard-error text and all ten settings.
TEST_P(AppConfigLoadTest, OverlaysAndReports) {
  const LoadCase& c = GetParam();
  const Load load = load_text(c.content);
  EXPECT_EQ(load.result, c.result);
  std::string error = c.error;
  // Only the first {path} is replaced, six characters long; a non-empty expected line gains the
  // trailing newline the output ends with.
  if (const size_t at = error.find("{path}"); at != std::string::npos) error.replace(at, 6, load.path);
  EXPECT_EQ(load.err, error.empty() ? "" : error + "\n");
  EXPECT_EQ(load.out, "");
  expect_settings(*load.config, c.want, c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppConfigLoadTest, testing::ValuesIn(load_cases()),
                         [](const testing::TestParamInfo<LoadCase>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so every
                           // other character of the case name becomes '_'; the unsigned char cast
                           // keeps isalnum defined for high bytes.
                           for (char ch : std::string(info.param.name))
                             name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

class AppConfigMalformedTest : public testing::TestWithParam<std::string> {};

// Parse errors change nothing: the library's parse_error text is reported.
TEST_P(AppConfigMalformedTest, FailsWithoutChangingAnything) {
  const Load load = load_text(GetParam());
  EXPECT_FALSE(load.result);
  // rfind from position 0 checks that the text begins with the parse_error prefix; the rest is the
  // library's message and is not fixed here.
  EXPECT_EQ(load.err.rfind("[Config] JSON Parse error: [json.exception.parse_error.", 0), 0u) << load.err;
  EXPECT_EQ(load.err.back(), '\n');
  expect_settings(*load.config, Settings{}, GetParam());
}

// Empty and blank input, a cut-off object, comments in either style and a string holding a stray
// high byte all fail to parse.
INSTANTIATE_TEST_SUITE_P(Inputs, AppConfigMalformedTest,
                         testing::Values("", "   \n", "{\"server\":", "// note\n{\"server\":{\"port\":1}}",
                                         "{\"server\":{\"port\":1} /* c */ }", "{\"server\":{\"host\":\"\xff\"}}"));

TEST(AppConfigTest, SecondLoadResetsAbsentKeysOfPresentSections) {
  TempDir dir;
  testsupport::write_file(dir / "a.json", R"({"server":{"host":"h","port":1},"shield":{"limit_qps":3}})");
  testsupport::write_file(dir / "b.json", R"({"server":{"port":2}})");
  auto config = AppConfigTestPeer::fresh();
  ASSERT_TRUE(config->load(dir / "a.json"));
  ASSERT_TRUE(config->load(dir / "b.json"));
  expect_settings(*config, with([](Settings& s) {
    s.port = 2;
    s.qps = 3;
  }),
                  "second load");
}
