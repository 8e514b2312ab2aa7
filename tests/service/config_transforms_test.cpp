// The configuration changes of the service mode, and the written form checked against Python's
// json.dumps(indent=2, sort_keys=True, ensure_ascii=False).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "service/wrapper/config_transforms.h"

namespace quelvarin::wrapper {
namespace {

using nlohmann::json;

// One configuration and what the functions make of it: adds_api is the expected result of
// add_clash_api(), to_file that of logs_to_file().
struct Case {
  const char* name;
  const char* input;
  bool adds_api;
  bool to_file;
  const char* runtime;  // after both changes (the file-logging cases get no runtime copy)
};

// The runtime patch forces "disabled", "level" and "output" but treats "timestamp" differently: an
// existing false is kept, an existing log object without the key stays without it, and true
// appears only where "log" was missing or not an object. For file logging, "disabled" has to be a
// real true to switch it off, so "yes" still counts as logging to a file.
const Case kCases[] = {
    {"no experimental, no log", R"({"inbounds":[]})", true, false,
     R"({"inbounds":[],"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090",
         "external_ui":"ui"}},"log":{"disabled":false,"level":"trace","output":"","timestamp":true}})"},
    {"experimental without clash_api", R"({"experimental":{"cache_file":{"enabled":true}},
       "log":{"level":"warn","timestamp":false}})",
     true, false,
     R"({"experimental":{"cache_file":{"enabled":true},"clash_api":{
         "external_controller":"127.0.0.1:9090","external_ui":"ui"}},
         "log":{"level":"trace","timestamp":false,"disabled":false,"output":""}})"},
    {"clash_api null is left alone", R"({"experimental":{"clash_api":null},"log":"x"})", false,
     false,
     R"({"experimental":{"clash_api":null},"log":{"disabled":false,"level":"trace","output":"",
         "timestamp":true}})"},
    {"experimental not an object is replaced", R"({"experimental":[1]})", true, false,
     R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","external_ui":"ui"}},
         "log":{"disabled":false,"level":"trace","output":"","timestamp":true}})"},
    {"disabled file logging", R"({"log":{"output":"/var/log/x","disabled":true}})", true, false,
     R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","external_ui":"ui"}},
         "log":{"disabled":false,"level":"trace","output":""}})"},
    {"blank output", R"({"log":{"output":" \t\u3000"}})", true, false,
     R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","external_ui":"ui"}},
         "log":{"disabled":false,"level":"trace","output":""}})"},
    {"logs to a file", R"({"log":{"output":"box.log","disabled":"yes"},
       "experimental":{"clash_api":{"external_controller":"0.0.0.0:1"}}})",
     false, true, nullptr},
};

TEST(ConfigTransforms, CompleteTheConfiguration) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    json config = json::parse(c.input);
    // Asked before the changes, because the runtime patch empties "output" and would erase the
    // answer.
    EXPECT_EQ(logs_to_file(config), c.to_file);
    EXPECT_EQ(add_clash_api(config), c.adds_api);
    if (c.runtime == nullptr) continue;
    apply_runtime_log_patch(config);
    // JSON objects compare by content, so the key order and line breaks of the expected texts do
    // not matter.
    EXPECT_EQ(config, json::parse(c.runtime));
  }
}

TEST(ConfigTransforms, WrittenFormMatchesPython) {
  std::vector<json> values;
  for (const Case& c : kCases) values.push_back(json::parse(c.input));
  // Values where two JSON writers easily differ: empty containers at several depths, negative
  // zero, exponents, the largest unsigned and smallest signed 64-bit integers, control characters,
  // and keys whose byte order puts "B" and "Zeta" before "_" and "alpha".
  values.push_back(json::parse(R"({
    "Zeta": 1, "alpha": {"b": [], "a": {}, "c": [1, 2.5, -0.0, 1e+20, 0.1, 12345678901234567]},
    "unicode": "中文 ✓ é \u0001 \u007f \u2028 \"q\" \\ /", "_": null, "B": [true, false, {"y": 1, "x": [[]]}],
    "emoji": "😀", "big": 18446744073709551615, "neg": -9223372036854775808
  })"));
  values.push_back(json::object());
  values.push_back(json::array());

  std::string input;
  // Compact output escapes line feeds inside strings, so one line holds one value. The script
  // splits on "\n" alone, since Python's splitlines() would also break at the raw U+2028, and
  // [:-1] drops the empty piece after the last line feed.
  for (const json& v : values) input += v.dump(-1, ' ', false) + "\n";
  Command python;
  python.program = "/usr/bin/python3";
  python.args = {"-c",
                 "import json,sys\n"
                 "out=[json.dumps(json.loads(l), indent=2, sort_keys=True, ensure_ascii=False) "
                 "for l in sys.stdin.read().split(\"\\n\")[:-1]]\n"
                 "sys.stdout.write(json.dumps(out))"};
  python.stdin_mode = Stdio::kPipe;
  auto ran = run_process(python, input);
  ASSERT_TRUE(ran);
  ASSERT_TRUE(ran->status.success()) << ran->stderr_data;
  auto expected = json::parse(ran->stdout_data);
  // Has to stop the test on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The texts are compared as strings, so indentation, key order and the spelling of numbers all
    // count.
    EXPECT_EQ(format_config(values[i], SIZE_MAX), expected[i].get<std::string>()) << i;
  }
}

}  // namespace
}  // namespace quelvarin::wrapper
