// Administrator command lines: hostile paths reach the commands as single words and run nothing
// else, checked by running the lines through the osascript stand-in and /bin/sh with recording
// stubs in place of cp, chown, chmod and launchctl.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/helper_protocol.h"
#include "common/process.h"
#include "platform/current_exe.h"
#include "service/scm/admin_command.h"
#include "service/scm/daemon_installer.h"
#include "service/scm/helper_client.h"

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
         {"cp", "chown", "chmod", "launchctl", "printf-args", "quelvarin-helper"}) {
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
  for (const char* value : kHostile) {
    SCOPED_TRACE(value);
    std::string temp = std::string(value) + "/quelvarin-helper.plist.tmp";
    std::string daemon = (root_ / "stubs" / "printf-args").string();
    for (bool replace : {false, true}) {
      auto line = daemon_install_line(temp, daemon, value, replace);
      ASSERT_TRUE(line);
      ASSERT_TRUE(run_as_admin(*line, std::string("安装“") + value + "”"));
      std::string plist(helper::kDaemonPlistPath);
      std::vector<nlohmann::json> expected{{"printf-args", "install-tools", value},
                                           {"cp", temp, plist},
                                           {"chown", "root:wheel", plist},
                                           {"chmod", "644", plist},
                                           {"launchctl", "bootstrap", "system", plist}};
      if (replace) {
        expected.insert(expected.begin(), nlohmann::json::array({"launchctl", "bootout",
                                                                 "system/com.quelvarin.helper"}));
      }
      EXPECT_EQ(calls(), expected);
      EXPECT_FALSE(pwned());
    }
  }
  ASSERT_TRUE(run_as_admin(daemon_removal_line()));
  std::vector<nlohmann::json> removal{{"launchctl", "bootout", "system/com.quelvarin.helper"}};
  EXPECT_EQ(calls(), removal);  // rm is the system's own
}

TEST_F(AdminLine, TemporaryPlistIsGoneBeforeTheWaitForTheDaemon) {
  if (helper_ping()) GTEST_SKIP() << "a daemon answers here; the wait would end at once";
  setenv("TMPDIR", root_.c_str(), 1);
  // The bundle's daemon is a recording stub here: its copies of the programs are not made.
  platform::detail::set_current_exe_for_tests(root_ / "stubs" / "quelvarin");
  auto installing = std::async(std::launch::async, [] { return install_daemon(); });
  // The copy is the line's first step; its source is the temporary property list.
  std::string temp;
  for (int i = 0; i < 500 && temp.empty(); ++i) {
    std::ifstream in(root_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto call = nlohmann::json::parse(line);
      if (call[0] == "cp") temp = call[1];
    }
    if (temp.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(temp.empty());
  EXPECT_TRUE(temp.ends_with("/quelvarin-helper.plist.tmp")) << temp;
  for (int i = 0; i < 200 && fs::exists(temp); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(fs::path(temp).parent_path()));
  // Still waiting for the daemon (20 pings, 250 ms apart) while the file is already gone.
  EXPECT_EQ(installing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto installed = installing.get();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Helper 启动超时，请重试");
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
  EXPECT_FALSE(daemon_install_line("/tmp/a\nb", "/x/quelvarin-helper", "/x", false));
  EXPECT_FALSE(daemon_install_line("/tmp/a", "/x\t/quelvarin-helper", "/x", true));
  EXPECT_FALSE(daemon_install_line("/tmp/a", "/x/quelvarin-helper", "/x\n", true));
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
