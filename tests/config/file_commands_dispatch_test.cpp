// One call of each configuration and core command through the dispatcher's test driver, with
// valid and with invalid arguments, over a private HOME and the stand-in core.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"

namespace quelvarin {
namespace {

namespace fs = std::filesystem;

// Starts the driver program as a child process for each call and compares its output line as text.
// The child gets its HOME through its own environment, so the test process keeps its environment
// unchanged.
class FileCommandsDispatch : public testing::Test {
 protected:
  void SetUp() override {
    home_ =
        fs::temp_directory_path() / ("dispatch-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    // The work folder starts with config.json as its single entry, which the count at the end of
    // ValidArguments relies on.
    fs::create_directories(home_ / "work");
    std::ofstream(home_ / "work" / "config.json") << "{}";
  }
  void TearDown() override { fs::remove_all(home_); }

  // The driver's one output line.
  std::string call(const std::string& command, const nlohmann::json& payload) {
    // Serializes the payload; call_raw() is used directly where the text is no JSON, such as
    // "@bytes", or where the exact input matters.
    return call_raw(command, payload.dump());
  }
  std::string call_raw(const std::string& command, const std::string& payload) {
    Command run{DISPATCH_DRIVER, {command, payload}};
    // The stand-in core logs its calls in a state folder: this test's own.
    run.environment = std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
                                               "QUELVARIN_STANDIN_STATE=" + (home_ / "state").string()};
    auto out = run_process(run);
    // A refused command still ends the driver with success, because the refusal is in its output
    // line. The check does not stop the test, hence the fallback to an empty line below.
    EXPECT_TRUE(out && out->status.success()) << command;
    std::string line = out ? out->stdout_data : "";
    // Removes a single line feed, so additional output would still make the comparison fail.
    if (line.ends_with('\n')) line.pop_back();
    return line;
  }
  // The ordered type keeps keys as inserted, whereas the plain json type sorts them. The
  // detect_runtime_files answer needs this: baseDir comes before singboxPath and configPath. A
  // command without a result is written as {"ok":null}.
  static std::string ok(const nlohmann::ordered_json& value) {
    return nlohmann::ordered_json{{"ok", value}}.dump();
  }
  static std::string error(const std::string& text) {
    return nlohmann::json{{"error", text}}.dump();
  }
  std::string at(const std::string& relative) const { return (home_ / relative).string(); }
  // The same application data folder as the driver derives from the HOME it is given.
  std::string data(const std::string& relative) const {
    return at("Library/Application Support/quelvarin/" + relative);
  }

  fs::path home_;
};

TEST_F(FileCommandsDispatch, ValidArguments) {
  const std::string core = STANDIN_CORE;
  const std::string config = at("work/config.json");
  struct Case {
    std::string command;
    nlohmann::json payload;
    std::string answer;
  };
  // The cases run from top to bottom and share the folder: write_config creates new.json and
  // delete_file then removes it. A null workingDir is accepted, and validate_config_content leaves
  // the key out altogether. The spaces around baseDir are trimmed from the answer, and found is
  // false there because no core was located although the configuration was.
  const Case cases[] = {
      {"read_config", {{"path", config}}, ok("{}")},
      {"write_config", {{"path", at("work/new.json")}, {"content", "{\"a\":1}"}}, ok(nullptr)},
      {"delete_file", {{"path", at("work/new.json")}}, ok(nullptr)},
      {"get_running_config_path", nlohmann::json::object(), ok(data("running-config.json"))},
      {"copy_to_running_config", {{"sourcePath", config}}, ok(data("running-config.json"))},
      {"get_remote_config_dir", nlohmann::json::object(), ok(data("Remote Config"))},
      {"get_remote_config_path", {{"profileId", "cfg_1"}}, ok(data("Remote Config/cfg_1.json"))},
      {"get_remote_config_path", {{"profileId", "../x"}}, error("Invalid profile id: ../x")},
      {"get_singbox_version", {{"singboxPath", core}}, ok("sing-box version 1.11.4")},
      {"validate_config",
       {{"singboxPath", core}, {"configPath", config}, {"workingDir", nullptr}},
       ok("Configuration is valid")},
      {"validate_config_content",
       {{"singboxPath", core}, {"configPath", config}, {"content", "{\"b\": 2}"}},
       ok("Configuration is valid")},
      {"detect_runtime_files",
       {{"baseDir", " " + at("work") + " "}},
       ok(nlohmann::ordered_json{{"baseDir", at("work")},
                                 {"singboxPath", nullptr},
                                 {"configPath", config},
                                 {"found", false}})},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.payload), c.answer) << c.command;
  // Shows that delete_file really removed the file that write_config had answered for.
  EXPECT_FALSE(fs::exists(at("work/new.json")));

  // The core's own complaint comes back as the error text; no temporary file stays behind.
  std::string invalid = call("validate_config_content",
                             {{"singboxPath", core}, {"configPath", config}, {"content", "{"}});
  // The reported path lies in the work folder, next to the given configPath, because the content
  // is checked from a temporary file there. Just the beginning is compared, as the rest of the
  // name varies.
  EXPECT_TRUE(invalid.starts_with(R"({"error":"FATAL[0000] decode config at )" + at("work/")))
      << invalid;
  // The one remaining entry is config.json; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "work"), {}), 1);
}

TEST_F(FileCommandsDispatch, InvalidArguments) {
  // Builds the outer text around the inner reason. For key path and command read_config it begins
  // "invalid args `path` for command `read_config`: ".
  auto rejected = [](const std::string& key, const std::string& command, const std::string& inner) {
    return error("invalid args `" + key + "` for command `" + command + "`: " + inner);
  };
  struct Case {
    std::string command;
    std::string payload;
    std::string answer;
  };
  // In each rejected case the other required keys are absent or hold strings, so the named key is
  // the one at fault. Paths such as "x" need not exist, because arguments are refused before the
  // command runs. workingDir may be null, as ValidArguments shows, but a number is still refused.
  const Case cases[] = {
      {"read_config", "{}",
       rejected("path", "read_config", "command read_config missing required key path")},
      {"write_config", R"({"path":"/x"})",
       rejected("content", "write_config", "command write_config missing required key content")},
      {"delete_file", R"({"path":null})",
       rejected("path", "delete_file", "invalid type: null, expected a string")},
      {"copy_to_running_config", "@bytes",
       rejected("sourcePath", "copy_to_running_config",
                "command copy_to_running_config expected a value for key sourcePath but the IPC "
                "call used a bytes payload")},
      {"get_remote_config_path", R"({"profileId":5})",
       rejected("profileId", "get_remote_config_path",
                "invalid type: integer `5`, expected a string")},
      {"get_singbox_version", R"({"singboxPath":[]})",
       rejected("singboxPath", "get_singbox_version", "invalid type: sequence, expected a string")},
      {"validate_config", R"({"singboxPath":"x","configPath":"y","workingDir":7})",
       rejected("workingDir", "validate_config", "invalid type: integer `7`, expected a string")},
      {"validate_config_content", R"({"singboxPath":"x","configPath":"y"})",
       rejected("content", "validate_config_content",
                "command validate_config_content missing required key content")},
      {"detect_runtime_files", R"({"baseDir":true})",
       rejected("baseDir", "detect_runtime_files",
                "invalid type: boolean `true`, expected a string")},
      // Commands without page arguments accept any payload.
      {"get_running_config_path", "@bytes", ok(data("running-config.json"))},
      {"get_remote_config_dir", "@bytes", ok(data("Remote Config"))},
  };
  for (const auto& c : cases) EXPECT_EQ(call_raw(c.command, c.payload), c.answer) << c.command;
}

TEST_F(FileCommandsDispatch, CommandFailuresAreTheirTexts) {
  EXPECT_EQ(call("read_config", {{"path", at("missing.json")}}),
            error("Failed to read config: No such file or directory (os error 2)"));
  // The core cannot be started at all here, so the text comes from the failed start and not from
  // the core's own output.
  EXPECT_EQ(call("get_singbox_version", {{"singboxPath", at("missing")}}),
            error("Failed to run sing-box version: No such file or directory (os error 2)"));
  // The path exists but is a file; the answer repeats it in full.
  EXPECT_EQ(call("detect_runtime_files", {{"baseDir", at("work/config.json")}}),
            error("Working directory is not a directory: " + at("work/config.json")));
}

}  // namespace
}  // namespace quelvarin
