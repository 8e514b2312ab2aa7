// Administrator command lines: hostile paths reach the commands as single words and run nothing
// else, checked by running the lines through the osascript stand-in and /bin/sh with recording
// stubs in place of cp, chown, chmod and launchctl.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/helper_protocol.h"
#include "common/process.h"
#include "service/scm/admin_command.h"
#include "service/scm/daemon_installer.h"

namespace quelvarin::scm {
namespace {

namespace fs = std::filesystem;

const char* const kHostile[] = {
    "/Apps/x'$(touch pwned)'z/MacOS", "/Apps/a\"b\\c`touch pwned`/d", "/Apps/semi; touch pwned #",
    "/Apps/$HOME & | > pwned < * ?",  "/Apps/中文 空格/'\"'\"",       "/Apps/trailing\\",
};

class AdminLine : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the osascript stand-in runs lines as root only for root";
    char pattern[] = "/tmp/scm-admin-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "stubs");
    fs::create_directories(root_ / "cwd");
    for (const char* tool :
         {"cp", "chown", "chmod", "launchctl", "printf-args", "quelvarin-helper", "sudo", "mv"}) {
      std::ofstream stub(root_ / "stubs" / tool);
      stub << "#!/usr/bin/python3\nimport json, os, sys\n"
           << "with open(os.environ['STUB_LOG'], 'a') as f:\n"
           << "    f.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + '\\n')\n";
      stub.close();
      fs::permissions(root_ / "stubs" / tool, fs::perms::owner_all);
    }
    old_path_ = std::getenv("PATH");
    setenv("PATH", (root_.string() + "/stubs:" + QUELVARIN_STANDINS_BIN + ":/usr/bin:/bin").c_str(),
           1);
    setenv("STUB_LOG", (root_ / "calls.jsonl").c_str(), 1);
    setenv("QUELVARIN_STANDIN_STATE", (root_ / "state").c_str(), 1);
  }
  void TearDown() override {
    if (root_.empty()) return;
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("STUB_LOG");
    unsetenv("QUELVARIN_STANDIN_STATE");
    unsetenv("QUELVARIN_STANDIN_OSASCRIPT_CANCEL");
    unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  std::vector<nlohmann::json> calls() {
    std::vector<nlohmann::json> out;
    std::ifstream in(root_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    fs::remove(root_ / "calls.jsonl");
    return out;
  }
  // Nothing named by a hostile path was created anywhere the line could have run.
  bool pwned() { return fs::exists("/pwned") || fs::exists(root_ / "cwd/pwned"); }

  fs::path root_;
  std::string old_path_;
};

TEST_F(AdminLine, HostileValuesReachTheCommandUnchanged) {
  for (const char* value : kHostile) {
    SCOPED_TRACE(value);
    std::string line = "printf-args " + shell_quote(value) + " \"\\\\\"";
    ASSERT_TRUE(run_as_admin(line));
    auto seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (nlohmann::json{"printf-args", value, "\\"}));
    EXPECT_FALSE(pwned());
  }
}

TEST_F(AdminLine, DaemonInstallLineRunsOnlyItsOwnSteps) {
  // No program of the bundle runs: root's copy of the daemon copies (when there is one) and
  // writes the daemon's job; on a first installation the caller's rights read the programs.
  const std::string daemon = (root_ / "stubs" / "printf-args").string();
  const std::string plist(helper::kDaemonPlistPath);
  for (const char* value : kHostile) {
    SCOPED_TRACE(value);
    std::string tools = (root_ / "tools").string();
    fs::create_directories(tools);
    for (bool root_copy : {false, true}) {
      for (bool replace : {false, true}) {
        auto line = daemon_install_line({.bundle_dir = value,
                                         .caller_uid = 501,
                                         .daemon_executable = daemon,
                                         .root_copy_present = root_copy,
                                         .tools_dir = tools,
                                         .replace_existing = replace});
        ASSERT_TRUE(line);
        ASSERT_TRUE(run_as_admin(*line, std::string("安装“") + value + "”"));
        std::vector<nlohmann::json> expected;
        if (replace) expected.push_back({"launchctl", "bootout", "system/com.quelvarin.helper"});
        if (root_copy) {
          expected.push_back({"printf-args", "install-tools", value, "501"});
        } else {
          for (const char* name : {"quelvarin-helper", "quelvarin"}) {
            std::string staged = tools + (std::string_view(name) == "quelvarin"
                                              ? "/com.quelvarin.service.new"
                                              : "/com.quelvarin.helper.new");
            expected.push_back({"sudo", "-u", "#501", "/bin/cat", std::string(value) + "/" + name});
            expected.push_back({"chown", "root:wheel", staged});
            expected.push_back({"chmod", "755", staged});
          }
          expected.push_back({"mv", "-f", tools + "/com.quelvarin.helper.new",
                              tools + "/com.quelvarin.helper"});
          expected.push_back({"mv", "-f", tools + "/com.quelvarin.service.new",
                              tools + "/com.quelvarin.service"});
        }
        expected.push_back({"printf-args", "install-daemon-job", "501"});
        expected.push_back({"launchctl", "bootstrap", "system", plist});
        EXPECT_EQ(calls(), expected);
        EXPECT_FALSE(pwned());
      }
    }
    fs::remove_all(tools);
  }
  ASSERT_TRUE(run_as_admin(daemon_removal_line()));
  std::vector<nlohmann::json> removal{{"launchctl", "bootout", "system/com.quelvarin.helper"}};
  EXPECT_EQ(calls(), removal);  // rm is the system's own
}

TEST_F(AdminLine, CoreApprovalLineHandsTheDaemonItsValuesUnchanged) {
  const std::string daemon = (root_ / "stubs" / "printf-args").string();
  for (const char* value : kHostile) {
    SCOPED_TRACE(value);
    auto line = core_approval_line(daemon, value, std::string(value) + "/sing-box");
    ASSERT_TRUE(line);
    ASSERT_TRUE(run_as_admin(*line));
    std::vector<nlohmann::json> expected{
        {"printf-args", "approve-core", value, std::string(value) + "/sing-box"}};
    EXPECT_EQ(calls(), expected);
    EXPECT_FALSE(pwned());
  }
  EXPECT_FALSE(core_approval_line(daemon, "sing-box", "/x/sing\nbox"));
}

TEST_F(AdminLine, FailuresAndCancelsCarryOsascriptsText) {
  auto failed = run_as_admin("echo 'no such plist' >&2; exit 5");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("管理员权限操作失败: 0:")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(": execution error: no such plist (5)")) << failed.error();
  setenv("QUELVARIN_STANDIN_OSASCRIPT_CANCEL", "1", 1);
  auto cancelled = run_as_admin("printf-args never");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().starts_with("管理员权限操作失败: 0:"));
  EXPECT_TRUE(cancelled.error().ends_with("User canceled. (-128)"));
  EXPECT_TRUE(calls().empty());
}

TEST(AdminScript, EscapesBackslashesThenQuotes) {
  EXPECT_EQ(admin_script(R"(a\"b)"), R"(do shell script "a\\\"b" with administrator privileges)");
  EXPECT_EQ(admin_script("ls", R"(core "/x\y")"),
            R"(do shell script "ls" with prompt "core \"/x\\y\"" with administrator privileges)");
  EXPECT_EQ(shell_quote("it's"), R"('it'\''s')");
}

TEST(AdminScript, RefusesControlCharactersInPaths) {
  EXPECT_FALSE(daemon_install_line({.bundle_dir = "/x\n/MacOS"}));
  EXPECT_FALSE(daemon_install_line({.bundle_dir = "/x", .daemon_executable = "/x\t/helper"}));
  EXPECT_FALSE(daemon_install_line({.bundle_dir = "/x", .tools_dir = "/t\x7f"}));
}

TEST(AdminScript, ThePromptNamesWhatBecomesRoots) {
  EXPECT_EQ(admin_prompt("sing-box", std::nullopt), "Quelvarin 要安装服务“sing-box”的后台程序。");
  EXPECT_EQ(admin_prompt("sing-box", "/opt/sing-box"),
            "Quelvarin 要安装服务“sing-box”，并批准以 root 身份运行 sing-box 内核 /opt/sing-box。");
  EXPECT_EQ(admin_prompt("sing-box", std::nullopt, "/Users/a/Q.app/Contents/MacOS"),
            "Quelvarin 要安装服务“sing-box”，以 root 身份运行 /Users/a/Q.app/Contents/MacOS "
            "中程序的副本。");
  EXPECT_EQ(admin_prompt("sing-box", "/opt/sing-box", "/Q.app/Contents/MacOS"),
            "Quelvarin 要安装服务“sing-box”，以 root 身份运行 /Q.app/Contents/MacOS 中程序的副本，"
            "并批准以 root 身份运行 sing-box 内核 /opt/sing-box。");
}

TEST(DaemonPlist, IsWellFormedForAnyFolder) {
  std::string text = daemon_job_plist("/Apps/A&B <x>/quelvarin-helper", 501);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n"
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n<key>Label</key>\n"
            "<string>com.quelvarin.helper</string>\n<key>ProgramArguments</key>\n<array>\n"
            "<string>/Apps/A&amp;B &lt;x&gt;/quelvarin-helper</string>\n</array>\n"
            "<key>RunAtLoad</key>\n<true/>\n<key>KeepAlive</key>\n<true/>\n"
            "<key>StandardErrorPath</key>\n<string>/var/log/quelvarin-helper.log</string>\n"
            "<key>EnvironmentVariables</key>\n<dict>\n<key>QUELVARIN_CALLER_UID</key>\n"
            "<string>501</string>\n</dict>\n</dict>\n</plist>\n");
  // An independent reader agrees.
  Command python;
  python.program = "/usr/bin/python3";
  python.args = {"-c",
                 "import plistlib,sys,json; d=plistlib.loads(sys.stdin.buffer.read()); "
                 "print(json.dumps(d, sort_keys=True))"};
  python.stdin_mode = Stdio::kPipe;
  auto out = run_process(python, text);
  ASSERT_TRUE(out);
  EXPECT_EQ(nlohmann::json::parse(out->stdout_data),
            (nlohmann::json{{"Label", "com.quelvarin.helper"},
                            {"ProgramArguments", {"/Apps/A&B <x>/quelvarin-helper"}},
                            {"RunAtLoad", true},
                            {"KeepAlive", true},
                            {"StandardErrorPath", "/var/log/quelvarin-helper.log"},
                            {"EnvironmentVariables", {{"QUELVARIN_CALLER_UID", "501"}}}}));
}

}  // namespace
}  // namespace quelvarin::scm
