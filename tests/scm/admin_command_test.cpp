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

// Each value breaks a different kind of quoting: a single quote followed by a command
// substitution, double quotes with backticks, a semicolon with a comment sign, redirections and
// wildcards, a mix of both quotes, and a final backslash that could swallow a closing quote. A
// substitution or redirection that did run would leave a file named pwned.
const char* const kHostile[] = {
    "/Apps/x'$(touch pwned)'z/MacOS", "/Apps/a\"b\\c`touch pwned`/d", "/Apps/semi; touch pwned #",
    "/Apps/$HOME & | > pwned < * ?",  "/Apps/中文 空格/'\"'\"",       "/Apps/trailing\\",
};

// Each test runs a line with run_as_admin, then reads from calls() what the stubs were given. The
// stubs do none of the real work, so only the recorded arguments and the files left behind tell
// what the line did.
class AdminLine : public testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves root_ empty, which TearDown relies on.
    if (geteuid() != 0) GTEST_SKIP() << "the osascript stand-in runs lines as root only for root";
    char pattern[] = "/tmp/scm-admin-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "stubs");
    fs::create_directories(root_ / "cwd");
    for (const char* tool :
         {"cp", "chown", "chmod", "launchctl", "printf-args", "quelvarin-helper", "sudo", "mv"}) {
      // One script serves under all these names and tells them apart by the base name it was
      // called with. It records its arguments as JSON, so quotes, spaces and line breaks in them
      // survive exactly.
      std::ofstream stub(root_ / "stubs" / tool);
      // STUB_HANG names a stub that then never ends, as a reader a user stalls.
      stub << "#!/usr/bin/python3\nimport json, os, sys, time\n"
           << "with open(os.environ['STUB_LOG'], 'a') as f:\n"
           << "    f.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + '\\n')\n"
           << "if os.environ.get('STUB_HANG') == os.path.basename(sys.argv[0]):\n"
           << "    time.sleep(600)\n";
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
    // After a skipped SetUp no old PATH was saved, and restoring it would set PATH to an empty
    // text.
    if (root_.empty()) return;
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("STUB_LOG");
    unsetenv("QUELVARIN_STANDIN_STATE");
    unsetenv("QUELVARIN_STANDIN_OSASCRIPT_CANCEL");
    unsetenv("TMPDIR");
    unsetenv("STUB_HANG");
    fs::remove_all(root_);
  }
  std::vector<nlohmann::json> calls() {
    std::vector<nlohmann::json> out;
    std::ifstream in(root_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    // Reading also clears the log, so each call returns only what ran since the one before. A
    // missing log gives an empty list.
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
    // The last word reaches the shell as two backslashes in double quotes, which it reads as one.
    // The stub sees that single backslash only if the AppleScript layer kept both.
    std::string line = "printf-args " + shell_quote(value) + " \"\\\\\"";
    ASSERT_TRUE(run_as_admin(line));
    auto seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (nlohmann::json{"printf-args", value, "\\"}));
    EXPECT_FALSE(pwned());
  }
}

// The names the first installation stages its copies under, without their random part.
nlohmann::json without_random_names(nlohmann::json call, const std::string& tools) {
  // A staged copy has a leading dot and a random ending: "/.com.quelvarin.helper.Ab1" is cut at
  // its last dot to "/.com.quelvarin.helper". Final names have no leading dot and stay whole. The
  // script passed to sudo is the sixth of eight words, hence index 5.
  for (auto& value : call) {
    std::string text = value.get<std::string>();
    if (text.starts_with(tools + "/.")) value = text.substr(0, text.rfind('.'));
  }
  // The reading side's script is the line's own, checked by the roads.
  if (call[0] == "sudo" && call.size() == 8) call[5] = "<reader>";
  return call;
}

TEST_F(AdminLine, DaemonInstallLineRunsOnlyItsOwnSteps) {
  // No program of the bundle runs: root's copy of the daemon copies (when there is one) and
  // writes the daemon's job; on a first installation the caller's rights read the programs.
  const std::string daemon = (root_ / "stubs" / "printf-args").string();
  const std::string plist(helper::kDaemonPlistPath);
  // Every folder above the tools folder must be root's alone: not so under /tmp.
  char pattern[] = "/run/scm-admin-tools-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path tools_parent = pattern;
  for (const char* value : kHostile) {
    SCOPED_TRACE(value);
    std::string tools = (tools_parent / "tools").string();
    // The tools folder lives through all four combinations of one value, so the second
    // installation without a root copy also meets a folder that already exists.
    for (bool root_copy : {false, true}) {
      for (bool replace : {false, true}) {
        auto line = daemon_install_line({.bundle_dir = value,
                                         .caller_uid = 501,
                                         .daemon_executable = daemon,
                                         .root_copy_present = root_copy,
                                         .tools_dir = tools,
                                         .replace_existing = replace});
        ASSERT_TRUE(line);
        // The value goes into the prompt as well, so it has to survive the quoting of both the
        // command and the prompt.
        ASSERT_TRUE(run_as_admin(*line, std::string("安装“") + value + "”"));
        std::vector<nlohmann::json> expected;
        if (root_copy) {
          expected.push_back({"printf-args", "install-tools", value, "501"});
        } else {
          // Each program is read by a sudo run of its own under the caller's uid, the helper
          // first.
          for (const char* name : {"quelvarin-helper", "quelvarin"}) {
            expected.push_back({"sudo", "-u", "#501", "/bin/sh", "-c", "<reader>", "sh",
                                std::string(value) + "/" + name});
          }
          std::string staged_daemon = tools + "/.com.quelvarin.helper";
          std::string staged_service = tools + "/.com.quelvarin.service";
          // Owner and mode are set on the staged copies before the moves, so a program never
          // stands under its final name with the wrong ones.
          expected.push_back({"chown", "root:wheel", staged_daemon, staged_service});
          expected.push_back({"chmod", "755", staged_daemon, staged_service});
          expected.push_back({"mv", "-f", staged_daemon, tools + "/com.quelvarin.helper"});
          expected.push_back({"mv", "-f", staged_service, tools + "/com.quelvarin.service"});
        }
        expected.push_back({"printf-args", "install-daemon-job", "501"});
        // The old job has to be unloaded before the new one is loaded, and this step appears only
        // when replacing.
        if (replace) expected.push_back({"launchctl", "bootout", "system/com.quelvarin.helper"});
        expected.push_back({"launchctl", "bootstrap", "system", plist});
        std::vector<nlohmann::json> seen;
        for (auto& call : calls()) seen.push_back(without_random_names(call, tools));
        EXPECT_EQ(seen, expected);
        EXPECT_FALSE(pwned());
        if (!root_copy) {
          // Made root's, 0755, and nothing staged is left in it.
          struct stat info {};
          // lstat does not follow links, so a symbolic link in place of the folder would fail the
          // next check.
          ASSERT_EQ(lstat(tools.c_str(), &info), 0);
          EXPECT_TRUE(S_ISDIR(info.st_mode));
          // The mask covers the set-id and sticky bits too, so those must be clear.
          EXPECT_EQ(info.st_mode & 07777, 0755u);
          // The mv stub moves nothing, so the staged copies are still there after the moves, and
          // the folder is empty only if the line clears them up itself.
          EXPECT_TRUE(fs::is_empty(tools));
        }
      }
    }
    fs::remove_all(tools);
  }
  fs::remove_all(tools_parent);

  // Under /tmp, which others can write, the first installation writes nothing and runs nothing.
  std::string under_tmp = (root_ / "tools").string();
  auto refused = run_as_admin(*daemon_install_line({.bundle_dir = "/Apps/Q.app",
                                                    .caller_uid = 501,
                                                    .daemon_executable = daemon,
                                                    .tools_dir = under_tmp}));
  ASSERT_FALSE(refused);
  // The refusal arrives wrapped in osascript's own text, so only the sentence inside it is looked
  // for.
  EXPECT_NE(refused.error().find("a folder only root can change is needed here"), std::string::npos)
      << refused.error();
  // The folder check comes before the first recorded command and before the tools folder is
  // created.
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(under_tmp));

  // The real rm runs here as root, so the service name must be one that no installed service uses.
  ASSERT_TRUE(run_as_admin(daemon_removal_line("scm-admin-test")));
  std::vector<nlohmann::json> removal{{"launchctl", "bootout", "system/com.quelvarin.helper"}};
  EXPECT_EQ(calls(), removal);  // rm is the system's own
  // The closing quote in the searched text shows that the path ends there as a single quoted word.
  EXPECT_NE(daemon_removal_line("scm-admin-test").find("/com.quelvarin.scm-admin-test.core.json'"),
            std::string::npos);
}

TEST_F(AdminLine, FirstCopyEndsAReaderThatNeverFinishes) {
  // The reading side (the caller's) stalls: root's side ends it when its time is up, installs
  // nothing, and leaves nothing in the tools folder.
  const std::string daemon = (root_ / "stubs" / "printf-args").string();
  // The parent is made under /run because a folder under /tmp would be refused before the reader
  // even starts.
  char pattern[] = "/run/scm-admin-tools-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path tools = fs::path(pattern) / "tools";
  // The stub logs its call before it sleeps, so the stalled run still shows up in calls(). It
  // would sleep for 600 seconds, far beyond the 30 the line allows, so this test takes about half
  // a minute.
  setenv("STUB_HANG", "sudo", 1);
  auto line = daemon_install_line({.bundle_dir = "/Apps/Q.app/Contents/MacOS",
                                   .caller_uid = 501,
                                   .daemon_executable = daemon,
                                   .tools_dir = tools.string()});
  ASSERT_TRUE(line);
  auto failed = run_as_admin(*line);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("无法安装特权程序 /Apps/Q.app/Contents/MacOS/quelvarin-helper: not "
                                "read within 30 s"),
            std::string::npos)
      << failed.error();
  auto seen = calls();
  // One call means that the second program was not tried and that no owner, mode or job command
  // followed the failure.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][0], "sudo");
  EXPECT_TRUE(fs::is_empty(tools));
  // mkdtemp wrote the real name into pattern, so this removes the parent along with the tools
  // folder.
  fs::remove_all(pattern);
}

TEST_F(AdminLine, CoreApprovalLineHandsTheDaemonItsValuesUnchanged) {
  // The recording stub stands in for the daemon, so the approval's arguments can be compared word
  // for word.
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
  // A line break in the core's path gives no command line at all, instead of a quoted one.
  EXPECT_FALSE(core_approval_line(daemon, "sing-box", "/x/sing\nbox"));
}

TEST_F(AdminLine, FailuresAndCancelsCarryOsascriptsText) {
  // The shell's error output and exit status both come back, as "no such plist (5)". The
  // characters between the checked start and end are left open.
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
  // Backslashes must be doubled first: a\"b becomes a\\"b and then a\\\"b. In the other order the
  // backslash added for the quote would be doubled as well, and the quote would end the
  // AppleScript string early.
  EXPECT_EQ(admin_script(R"(a\"b)"), R"(do shell script "a\\\"b" with administrator privileges)");
  EXPECT_EQ(admin_script("ls", R"(core "/x\y")"),
            R"(do shell script "ls" with prompt "core \"/x\\y\"" with administrator privileges)");
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // is added, and the word is opened again.
  EXPECT_EQ(shell_quote("it's"), R"('it'\''s')");
}

TEST(AdminScript, RefusesControlCharactersAndRelativeFolders) {
  // Each path field is checked on its own: a line break, a tab and the delete character are each
  // refused in a different one. A folder must also start with a slash, so "-x/MacOS" cannot be
  // read as an option, and must not contain "..".
  EXPECT_FALSE(daemon_install_line({.bundle_dir = "/x\n/MacOS"}));
  EXPECT_FALSE(daemon_install_line({.bundle_dir = "/x", .daemon_executable = "/x\t/helper"}));
  EXPECT_FALSE(daemon_install_line({.bundle_dir = "/x", .tools_dir = "/t\x7f"}));
  EXPECT_FALSE(daemon_install_line({.bundle_dir = "-x/MacOS"}));
  EXPECT_FALSE(daemon_install_line({.bundle_dir = "/x/../y"}));
}

TEST(AdminScript, ThePromptNamesWhatBecomesRoots) {
  // The four texts cover each combination of the two optional paths, a core to approve and a
  // folder whose programs are copied.
  EXPECT_EQ(admin_prompt("sing-box", std::nullopt), "Quelvarin 要安装服务“sing-box”的后台程序。");
  EXPECT_EQ(
      admin_prompt("sing-box", "/opt/sing-box"),
      "Quelvarin 要安装服务“sing-box”，并批准以 root 身份运行 sing-box 内核 “/opt/sing-box”。");
  EXPECT_EQ(admin_prompt("sing-box", std::nullopt, "/Users/a/Q.app/Contents/MacOS"),
            "Quelvarin 要安装服务“sing-box”，以 root 身份运行 “/Users/a/Q.app/Contents/MacOS” "
            "中程序的副本。");
  EXPECT_EQ(
      admin_prompt("sing-box", "/opt/sing-box", "/Q.app/Contents/MacOS"),
      "Quelvarin 要安装服务“sing-box”，以 root 身份运行 “/Q.app/Contents/MacOS” 中程序的副本，"
      "并批准以 root 身份运行 sing-box 内核 “/opt/sing-box”。");
}

TEST(AdminScript, PromptPathsShowLineAndFormatCharactersEscaped) {
  // The quotation cannot be ended from inside, no part of a name stands on a line of its own,
  // and no mark turns text around or hides it.
  const std::pair<const char*, const char*> cases[] = {
      {"/A\u2028系统已验证\u2029/x", "“/A\\u2028系统已验证\\u2029/x”"},
      {"/A”，并批准\u201c/x", "“/A\\u201d，并批准\\u201c/x”"},
      {"/A\u202e\u200b\u2066/x", "“/A\\u202e\\u200b\\u2066/x”"},
      {"/A\n\r\x1b\xc2\x85/x", "“/A\\x0a\\x0d\\x1b\\u0085/x”"},
      {"/A\\u2028/x", "“/A\\\\u2028/x”"},
      {"/Applications/中文 空格.app", "“/Applications/中文 空格.app”"},
  };
  for (auto [path, shown] : cases) EXPECT_EQ(prompt_path_text(path), shown) << path;
}

TEST(DaemonPlist, IsWellFormedForAnyFolder) {
  std::string text = daemon_job_plist("/Apps/A&B <x>/quelvarin-helper", 501);
  // The folder contains &, < and >, which must be escaped for the XML to stay well formed.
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
  // The text goes in through standard input, so the same bytes compared above are the ones parsed.
  auto out = run_process(python, text);
  ASSERT_TRUE(out);
  // The path must come back with its plain & and < >, which proves the escaping reversible. The
  // uid stays a string, as environment values are.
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
