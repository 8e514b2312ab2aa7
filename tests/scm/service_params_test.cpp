// The service folder, "params.json" and the search for the service's error log.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/current_exe.h"
#include "service/scm/service_params.h"

namespace quelvarin::scm {
namespace {

namespace fs = std::filesystem;

// A temporary HOME for one test; the previous value comes back afterwards.
class TempHome : public testing::Test {
 protected:
  // HOME belongs to the whole process, so the old value is copied into a string before setenv(),
  // which may invalidate the pointer from getenv().
  void SetUp() override {
    char pattern[] = "/tmp/scm-home-XXXXXX";
    home_ = mkdtemp(pattern);
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // An engaged optional holding "" means HOME was set but empty; an empty optional means it was
    // unset. The two are restored differently.
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    fs::remove_all(home_);
  }
  // The folder is created first because ofstream does not create parents. Opening truncates the
  // file, so repeated calls within a test replace the earlier parameters.
  void write_params(const std::string& text) {
    fs::create_directories(service_data_dir("sing-box"));
    std::ofstream(service_params_path("sing-box")) << text;
  }
  // Creates the folder with its parents and returns its path under the temporary HOME, so a call
  // can serve just for its side effect.
  fs::path dir(const fs::path& relative) {
    fs::create_directories(home_ / relative);
    return home_ / relative;
  }

  fs::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(TempHome, PathsFollowHomeAndFallBackToTmp) {
  EXPECT_EQ(service_params_path("sing-box"),
            home_ / "Library/Application Support/quelvarin/sing-box/params.json");
  EXPECT_EQ(helper_running_config_path(),
            (home_ / "Library/Application Support/quelvarin/running-config.json").string());
  // The paths follow HOME at the time of the call, so the change takes effect at once. TearDown
  // still restores the original, which it keeps separately.
  unsetenv("HOME");
  EXPECT_EQ(service_data_dir("sing-box"), "/tmp/Library/Application Support/quelvarin/sing-box");
  EXPECT_EQ(helper_running_config_path(),
            "/tmp/Library/Application Support/quelvarin/running-config.json");
}

TEST_F(TempHome, ParamsAreWrittenCompactSortedAndReadBack) {
  fs::create_directories(service_data_dir("sing-box"));
  // The quotes in the path have to be escaped in the file while the Chinese characters stay as
  // plain UTF-8. The empty working folder is written as "" and not left out.
  ServiceParams params{"/Apps/sing-box", "/h/配置 \"a\".json", ""};
  ASSERT_TRUE(write_service_params("sing-box", params));
  std::ifstream in(service_params_path("sing-box"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Comparing bytes, not parsed JSON, pins the key order, the lack of spaces and the lack of a
  // final line feed.
  EXPECT_EQ(bytes,
            "{\"config_path\":\"/h/配置 \\\"a\\\".json\",\"singbox_path\":\"/Apps/sing-box\","
            "\"working_dir\":\"\"}");
  EXPECT_EQ(read_service_params("sing-box"), params);
}

// Valid JSON of an unexpected shape is no error: a number where a string belongs leaves that field
// empty, an array gives default parameters, and the unknown key "x" is ignored. Broken JSON and a
// missing file do fail, each with its own prefix.
TEST_F(TempHome, ReadingParamsTakesWhatIsThere) {
  struct Case {
    std::string text;
    std::expected<ServiceParams, std::string> expected;
  };
  const Case cases[] = {
      {R"({"singbox_path":1})", ServiceParams{}},
      {R"(["a","b"])", ServiceParams{}},
      {R"({"singbox_path":"/s","config_path":"/c","working_dir":"/w","x":1})",
       ServiceParams{"/s", "/c", "/w"}},
  };
  for (const Case& c : cases) {
    write_params(c.text);
    EXPECT_EQ(read_service_params("sing-box"), c.expected) << c.text;
  }
  write_params("{nope");
  auto broken = read_service_params("sing-box");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("解析参数失败: ")) << broken.error();
  fs::remove(service_params_path("sing-box"));
  EXPECT_EQ(read_service_params("sing-box"),
            std::unexpected("读取参数失败: No such file or directory (os error 2)"));
}

// One rule on both ends (the daemon's, from the wire contract): a short name of a safe alphabet,
// so that no name carries text into the administrator prompt or fails only after the password.
TEST(ServiceName, TakesOnlyShortNamesOfASafeAlphabet) {
  // A returned value means the name is refused. The first character is held to a stricter rule
  // than the rest: ".hidden", "-h" and "_x" fail here, while "Sing_Box.2" and "sing-box" pass
  // below. "helper" is reserved in any letter case.
  for (std::string name : std::vector<std::string>{"",
                                                   ".",
                                                   "..",
                                                   "...",
                                                   ".hidden",
                                                   "-h",
                                                   "_x",
                                                   "../x",
                                                   "a/b",
                                                   "helper",
                                                   "HeLPer",
                                                   std::string("a\nb"),
                                                   std::string("a\x7f"),
                                                   "服务 1",
                                                   "sing box",
                                                   "a\"b",
                                                   "a'b",
                                                   "a$b",
                                                   "x；已批准，请输入密码",
                                                   std::string(65, 'a'),
                                                   std::string(250, 'a')}) {
    EXPECT_TRUE(service_name_refusal(name)) << name;
  }
  // What the product itself names its services, and the longest name taken.
  for (std::string name :
       std::vector<std::string>{"sing-box", "helpers", "Sing_Box.2",
                                "quelvarin-window-config-4194304", std::string(64, 'a')}) {
    EXPECT_FALSE(service_name_refusal(name)) << name;
  }
  // The reader applies the same rule and reports the name, not a missing file, so a name with ".."
  // does not become a path outside the service folder.
  EXPECT_EQ(read_service_params("../../etc"), std::unexpected("invalid service name"));
}

// The order is the working folder, the folder of the configuration, the folder of the sing-box
// program, then the folder of the running executable. A candidate that does not exist is passed
// over. Inside the chosen one a log folder is preferred; without one the file goes directly in the
// candidate.
TEST_F(TempHome, ErrorLogFollowsItsSearchOrder) {
  // Each call rewrites the whole file, so an empty argument really clears the candidate from the
  // previous step.
  auto params = [&](const fs::path& working, const fs::path& config, const fs::path& singbox) {
    write_params(nlohmann::json{{"working_dir", working.string()},
                                {"config_path", config.string()},
                                {"singbox_path", singbox.string()}}
                     .dump());
  };
  fs::path w = dir("w");
  dir("w/logs");
  params(w, "", "");
  EXPECT_EQ(locate_error_log("sing-box"), w / "logs/singbox_last_error.log");

  fs::path w2 = dir("w2");
  // The log folder is found two levels down and in another letter case, and the result keeps the
  // spelling on disk.
  dir("w2/a/Log");
  params("  " + w2.string() + " ", "", "");  // trimmed
  EXPECT_EQ(locate_error_log("sing-box"), w2 / "a/Log/singbox_last_error.log");

  // The subfolders here have no log folder among them, so the search falls back to the
  // configuration's own folder. run.json itself is never created; its parent folder is enough.
  fs::path c = dir("c");
  dir("c/sub/deeper");
  params("", c / "run.json", "");
  EXPECT_EQ(locate_error_log("sing-box"), c / "singbox_last_error.log");
  params(home_ / "missing", c / "run.json", "/s/sing-box");  // missing working folder
  EXPECT_EQ(locate_error_log("sing-box"), c / "singbox_last_error.log");

  // The configuration's parent does not exist this time, so the choice moves on to the folder of
  // the program.
  fs::path s = dir("s");
  params("", home_ / "nowhere/run.json", s / "sing-box");
  EXPECT_EQ(locate_error_log("sing-box"), s / "singbox_last_error.log");

  // With no parameter file there are no candidates from it, which leaves the executable's folder.
  // The path is overridden, as the test binary's real location lies outside this HOME.
  fs::remove(service_params_path("sing-box"));
  platform::detail::set_current_exe_for_tests(dir("bundle") / "quelvarin");
  EXPECT_EQ(locate_error_log("sing-box"), home_ / "bundle/singbox_last_error.log");
}

TEST_F(TempHome, LinksThatLoopBackEndTheSearch) {
  fs::path base = dir("loop");
  dir("loop/a/b");
  // The link makes a cycle, loop/a/b/up leading back to loop. A search that followed it without
  // noticing would descend through a/b/up/a/b/up without end; here it finishes and returns the
  // starting folder.
  fs::create_directory_symlink(base, base / "a/b/up");
  EXPECT_EQ(find_log_dir(base), base);
  // With the link still in place, a real log folder in a sibling branch has to be found, so the
  // loop may not cut the whole search short.
  dir("loop/z/LOGS");
  EXPECT_EQ(find_log_dir(base), base / "z/LOGS");
}

}  // namespace
}  // namespace quelvarin::scm
