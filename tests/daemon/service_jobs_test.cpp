// The service jobs: the property list, the install checks and the launchctl sequences.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "fake_tools.h"
#include "install_checks.h"
#include "launchctl_print.h"
#include "service_job_plist.h"
#include "service_jobs.h"

namespace quelvarin::helper {
namespace {

namespace fs = std::filesystem;
using testing::exited;
using testing::FakeTools;
using testing::LogCapture;
using testing::ToolCall;

// A missing file gives an empty string, so a comparison with the expected job text fails instead
// of stopping the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ServiceJobPlistTest, IsTheExactTextWithEscapedValues) {
  // The values are, in order, the service name, the program, the working folder, the error log,
  // the core, the configuration and the caller's id. Some contain "&", "<" and ">" so that
  // escaping is put to the test.
  ServiceJobPlist job{"sing-box",
                      "/Applications/Q.app/Contents/MacOS/quelvarin",
                      "/Users/a/b&c",
                      "/Users/a/log/singbox_last_error.log",
                      "/usr/local/bin/sing-box",
                      "/Users/a/b&c/<x>.json",
                      501};
  // The working folder appears twice, as launchd's own key and as a variable for the service. With
  // RunAtLoad and KeepAlive false, launchd neither starts the job on loading nor restarts it after
  // it ends, so starting remains an explicit step. The job's standard error goes to /var/log,
  // apart from the user's error log, which is passed on as a variable.
  EXPECT_EQ(service_job_plist_text(job),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n"
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "<key>Label</key>\n"
            "<string>com.quelvarin.sing-box</string>\n"
            "<key>ProgramArguments</key>\n"
            "<array>\n"
            "<string>/Applications/Q.app/Contents/MacOS/quelvarin</string>\n"
            "<string>service</string>\n"
            "<string>sing-box</string>\n"
            "</array>\n"
            "<key>WorkingDirectory</key>\n"
            "<string>/Users/a/b&amp;c</string>\n"
            "<key>RunAtLoad</key>\n"
            "<false/>\n"
            "<key>KeepAlive</key>\n"
            "<false/>\n"
            "<key>StandardErrorPath</key>\n"
            "<string>/var/log/com.quelvarin.sing-box.log</string>\n"
            "<key>EnvironmentVariables</key>\n"
            "<dict>\n"
            "<key>QUELVARIN_SINGBOX_PATH</key>\n"
            "<string>/usr/local/bin/sing-box</string>\n"
            "<key>QUELVARIN_CONFIG_PATH</key>\n"
            "<string>/Users/a/b&amp;c/&lt;x&gt;.json</string>\n"
            "<key>QUELVARIN_WORKING_DIR</key>\n"
            "<string>/Users/a/b&amp;c</string>\n"
            "<key>QUELVARIN_ERROR_LOG</key>\n"
            "<string>/Users/a/log/singbox_last_error.log</string>\n"
            "<key>QUELVARIN_CALLER_UID</key>\n"
            "<string>501</string>\n"
            "</dict>\n"
            "</dict>\n"
            "</plist>\n");
  // File name and launchctl target are derived from the service name with the same prefix as the
  // Label above. They have to agree, because launchctl finds a loaded job by its label.
  EXPECT_EQ(service_plist_path("/Library/LaunchDaemons", "sing-box"),
            "/Library/LaunchDaemons/com.quelvarin.sing-box.plist");
  EXPECT_EQ(service_target("x"), "system/com.quelvarin.x");
}

TEST(ServiceJobPlistTest, ChoosesTheWorkingFolder) {
  // A working folder that is not blank wins after trimming; otherwise the folder of the
  // configuration is used. "x.json" has no folder and gives ".", as does "/" alone, while
  // "/x.json" gives "/". A trailing slash is ignored, so "/a/b/" gives "/a".
  struct Case {
    const char* working_dir;
    const char* config_path;
    const char* expected;
  } cases[] = {
      {"/w", "/Users/a/conf/x.json", "/w"},
      {"  /w \t", "/Users/a/conf/x.json", "/w"},
      {"   ", "/Users/a/conf/x.json", "/Users/a/conf"},
      {"", "/x.json", "/"},
      {"", "x.json", "."},
      {"", "", "."},
      {"", "/", "."},
      {"", "/a/b/", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(job_working_dir(c.working_dir, c.config_path), c.expected) << c.config_path;
  }
}

TEST(LaunchctlPrintTest, FindsThePidOfARunningJob) {
  // A line counts when its key is exactly "pid", so "pids" is passed over. The value ends at a
  // second "=", which makes "5 = 6" read as 5. An unreadable value does not end the search: after
  // "abc" the next line still supplies 77. A negative number, or one too large for 32 bits such as
  // 99999999999, gives no pid.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"system/com.quelvarin.x = {\n\tstate = running\n\tpid = 812\n}", 812},
      {"\tpid = abc\r\n\tpid = 77\n", 77},
      {"pid = 5 = 6\n", 5},
      {"\tpid = +9\n", 9},
      {"\tpid = -9\n", std::nullopt},
      {"\tpid = 99999999999\n", std::nullopt},
      {"\tstate = not running\n", std::nullopt},
      {"Could not find service \"com.quelvarin.x\" in domain for system", std::nullopt},
      {"\tpids = 4\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pid_from_launchctl_print(c.text), c.pid) << c.text;
}

TEST(InstallChecksTest, RefusesPathsThatAreNotPlainAbsolutePaths) {
  // The first argument merely names the field in the message; the same rule applies to whichever
  // path is passed.
  EXPECT_EQ(path_field_refusal("config_path", "/a/b.json"), std::nullopt);
  EXPECT_EQ(path_field_refusal("config_path", "b.json"),
            "invalid config_path: not an absolute path");
  EXPECT_EQ(path_field_refusal("exe_path", ""), "invalid exe_path: not an absolute path");
  // The second path carries its length so that the NUL stays inside; without it the text would be
  // the acceptable "/a".
  for (std::string bad : {std::string("/a\nb"), std::string("/a\0b", 4), std::string("/a\x7f"),
                          std::string("/a\tb")}) {
    EXPECT_EQ(path_field_refusal("working_dir", bad),
              "invalid working_dir: control character in path");
  }
  EXPECT_EQ(error_log_name_refusal("/x/singbox_last_error.log"), std::nullopt);
  EXPECT_TRUE(error_log_name_refusal("/x/other.log"));
  // With a trailing slash the last component is empty, so the required file name is not matched.
  EXPECT_TRUE(error_log_name_refusal("/x/singbox_last_error.log/"));
  EXPECT_TRUE(error_log_name_refusal("/etc/sudoers"));
}

// Lays out a miniature system in a temporary folder: a folder for the jobs, an application bundle
// and a user's folder with a configuration and a log folder. Tests get a ServiceJobs from
// make_jobs(), decide with script() how the tools answer, and read the recorded calls from tools_.
class ServiceJobsTest : public ::testing::Test {
 protected:
  ServiceJobsTest()
      : root_(fs::temp_directory_path() / ("helper-jobs-" + std::to_string(getpid()))) {
    // The folder name has the process id but no test name, so tests in one program use the same
    // path one after another and each must begin with it empty.
    fs::remove_all(root_);
    fs::create_directories(jobs_dir());
    fs::create_directories(bundle());
    fs::create_directories(root_ / "user/log");
    std::ofstream(bundle() / "quelvarin") << "#!/bin/sh\n";
    std::ofstream(root_ / "user/config.json")
        << R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"]}]})";
  }
  ~ServiceJobsTest() override { fs::remove_all(root_); }

  fs::path jobs_dir() const { return root_ / "LaunchDaemons"; }
  fs::path bundle() const { return root_ / "Quelvarin.app/Contents/MacOS"; }
  fs::path plist() const { return jobs_dir() / "com.quelvarin.sing-box.plist"; }

  ServiceJobs make_jobs(uid_t caller = getuid()) {
    HelperTimings timings;
    timings.start_poll_interval = timings.stop_poll_interval = std::chrono::milliseconds(1);
    timings.dns_delay = timings.restart_pause = std::chrono::milliseconds(1);
    // Resolved here because installation resolves the requested program too; a temporary folder
    // reached through a link would otherwise never compare equal.
    ServiceJobsSetup setup{jobs_dir(), fs::canonical(bundle() / "quelvarin"), caller, timings};
    // The approval records are root's, outside the test: here a core is approved when the test
    // says so.
    setup.check_core = [this](std::string_view,
                              std::string_view core) -> std::expected<std::string, std::string> {
      // The flag is read at the time of the check, so a test can withdraw the approval after the
      // jobs object was made. An empty core path stands for /usr/bin/sing-box.
      if (!core_approved_) return std::unexpected(std::string(kCoreNotApproved));
      return core.empty() ? std::string("/usr/bin/sing-box") : std::string(core);
    };
    // Root's copy of the application is root's alone when the test says so.
    setup.program_protected = [this](const fs::path&) { return program_protected_; };
    // Neither folder is created here; a test that needs files in them makes the folders itself.
    setup.runtime_dir = root_ / "runtime";
    setup.job_logs_dir = root_ / "log";
    return ServiceJobs(tools_, dns_, std::move(setup));
  }

  // The service's job as this daemon writes it, for the given caller.
  void write_job(uid_t caller = getuid()) {
    // Puts a startable job in place without going through install(), so that no tool calls are
    // recorded before the test begins.
    ServiceJobPlist job{"sing-box",
                        fs::canonical(bundle() / "quelvarin").string(),
                        (root_ / "user").string(),
                        (root_ / "user/log/singbox_last_error.log").string(),
                        "/usr/bin/sing-box",
                        (root_ / "user/config.json").string(),
                        caller};
    std::ofstream(plist(), std::ios::trunc) << service_job_plist_text(job);
  }

  // A request that is accepted as it stands; tests change one field to obtain one refusal. The
  // empty working_dir lets the folder of the configuration be chosen.
  DaemonRequest install_request() {
    DaemonRequest request;
    request.cmd = "install";
    request.service = "sing-box";
    request.exe_path = (bundle() / "quelvarin").string();
    request.singbox_path = "/usr/bin/sing-box";
    request.config_path = (root_ / "user/config.json").string();
    request.working_dir = "";
    request.error_log = (root_ / "user/log/singbox_last_error.log").string();
    return request;
  }

  // launchctl prints the given states in turn (the last one repeats); networksetup lists one
  // enabled service.
  void script(std::deque<std::string> prints, int kickstart_code = 0, int bootstrap_code = 0) {
    // The list of states is copied into the function and used up there, hence mutable. Calling
    // script() again replaces the answers but leaves the calls recorded so far. The list must hold
    // at least one state, since its front is read on each print.
    tools_.set_script(
        [prints, kickstart_code,
         bootstrap_code](const ToolCall& call) mutable -> std::expected<ProcessOutput, SpawnError> {
          if (call.program == "networksetup" && call.args[0] == "-listallnetworkservices") {
            // The first line is a heading and the asterisk marks a disabled service, so Wi-Fi is
            // the one service whose DNS may be changed.
            return exited(
                0, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Off\n");
          }
          if (call.program != "launchctl") return exited(0);
          // The error text is present even with exit code 0, so success must be judged by the
          // code. Its surrounding spaces check that the text is trimmed before it is reported.
          if (call.args[0] == "kickstart")
            return exited(kickstart_code, "", "  Could not find service  \n");
          if (call.args[0] == "bootstrap")
            return exited(bootstrap_code, "", "Bootstrap failed: 5: Input/output error\n");
          if (call.args[0] != "print") return exited(0);
          std::string state = prints.front();
          // The last state is kept, so {"running", "stopped"} answers running once and stopped
          // from then on.
          if (prints.size() > 1) prints.pop_front();
          if (state == "running") return exited(0, "\tstate = running\n\tpid = 4242\n");
          return exited(113, "", "Could not find service");
        });
  }

  // Both switches start in the permitting position; a test turns one off to see the refusal, and
  // the functions set in make_jobs() notice it at once.
  bool core_approved_ = true;
  bool program_protected_ = true;
  fs::path root_;
  FakeTools tools_;
  // Uses tools_, which therefore has to be declared before it.
  SystemDns dns_{tools_};
};

TEST_F(ServiceJobsTest, InstallWritesTheJobOfOurOwnApplicationAndLoadsIt) {
  script({"stopped"});
  auto jobs = make_jobs();
  DaemonRequest request = install_request();
  fs::create_directories(root_ / "user/link.app/Contents/MacOS");
  // The request names the program through a link in the user's folder, while the expected job
  // holds the resolved path, so the job does not depend on a link that the user can change later.
  fs::create_symlink(bundle() / "quelvarin", root_ / "user/link.app/Contents/MacOS/quelvarin");
  request.exe_path = (root_ / "user/link.app/Contents/MacOS/quelvarin").string();

  EXPECT_EQ(jobs.install(request), ok_reply());
  ServiceJobPlist expected{"sing-box",
                           fs::canonical(bundle() / "quelvarin").string(),
                           (root_ / "user").string(),
                           request.error_log,
                           "/usr/bin/sing-box",
                           request.config_path,
                           getuid()};
  // With no working folder in the request, the job gets the one that holds the configuration,
  // root_/user.
  EXPECT_EQ(read_file(plist()), service_job_plist_text(expected));
  struct stat info {};
  ASSERT_EQ(stat(plist().c_str(), &info), 0);
  // Owner and mode are set before loading, since launchd does not accept a system job that others
  // own or may write. The bootout clears a job loaded earlier under the same label, and the
  // bootstrap then reads the new file. No kickstart appears: installing does not start the
  // service.
  EXPECT_EQ(tools_.lines(), (std::vector<std::string>{
                                "chown root:wheel " + plist().string(),
                                "chmod 644 " + plist().string(),
                                "launchctl bootout system/com.quelvarin.sing-box",
                                "launchctl bootstrap system " + plist().string(),
                            }));
}

TEST_F(ServiceJobsTest, InstallKeepsGoingWhenBootstrapFails) {
  // The third argument makes bootstrap fail with code 5. The reply is still a success, and the
  // failure is visible just as a warning in the log.
  script({"stopped"}, 0, 5);
  LogCapture log;
  auto jobs = make_jobs();
  EXPECT_EQ(jobs.install(install_request()), ok_reply());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[helper] bootstrap 警告: Bootstrap failed: 5: Input/output error\n"});
}

TEST_F(ServiceJobsTest, InstallRefusalsWriteAndRunNothing) {
  fs::create_directories(root_ / "other.app/Contents/MacOS");
  std::ofstream(root_ / "other.app/Contents/MacOS/quelvarin") << "#!/bin/sh\n";
  fs::create_directories(root_ / "foreign");
  // Changing a file's owner needs root, so the cases with foreign folders are added just for such
  // a run.
  bool root = getuid() == 0;
  if (root) {
    // This id is neither the caller's 1000 nor root's 0, so the folder belongs to a third party.
    ASSERT_EQ(chown((root_ / "foreign").c_str(), 65534, 65534), 0);
  }

  using Change = std::function<void(DaemonRequest&)>;
  // The different faults of the program path share one reply, which does not tell the caller which
  // check failed.
  const std::string invalid_exe = "unauthorized: invalid exe_path";
  // Each entry spoils one field of a good request. The very long path with a control character is
  // answered with the character as the reason, so that check comes before the path is compared
  // with the application.
  std::vector<std::pair<Change, std::string>> cases = {
      {[](DaemonRequest& r) { r.exe_path = "/usr/bin/id"; }, invalid_exe},
      {[&](DaemonRequest& r) {
         r.exe_path = (root_ / "other.app/Contents/MacOS/quelvarin").string();
       },
       invalid_exe},
      {[&](DaemonRequest& r) { r.exe_path += "/../quelvarin-helper.app/Contents/MacOS/x"; },
       invalid_exe},
      {[](DaemonRequest& r) { r.config_path = "config.json"; },
       "invalid config_path: not an absolute path"},
      {[&](DaemonRequest& r) { r.exe_path = std::string(20000, '/') + "x\x1b[2J"; },
       "invalid exe_path: control character in path"},
      {[](DaemonRequest& r) { r.singbox_path = "/usr/bin/sing-box\n<key>x</key>"; },
       "invalid singbox_path: control character in path"},
      {[](DaemonRequest& r) { r.working_dir = "relative/dir"; },
       "invalid working_dir: not an absolute path"},
      {[](DaemonRequest& r) { r.error_log = "/etc/cron.d/x"; },
       "invalid error_log: the file must be named singbox_last_error.log"},
      {[&](DaemonRequest& r) { r.error_log = (root_ / "missing/singbox_last_error.log").string(); },
       "invalid error_log: its folder must exist and belong to the caller or root"},
  };
  if (root) {
    // A folder of root's is no folder of the caller's.
    cases.push_back({[](DaemonRequest& r) { r.error_log = "/etc/singbox_last_error.log"; },
                     "invalid error_log: its folder must belong to the caller"});
    cases.push_back({[&](DaemonRequest& r) {
                       r.error_log = (root_ / "foreign/singbox_last_error.log").string();
                     },
                     "invalid error_log: its folder must exist and belong to the caller or root"});
  }
  script({"stopped"});
  // As root the jobs object acts for user 1000 and not for root itself, otherwise the case of
  // root's own folder would not be refused.
  auto jobs = make_jobs(root ? 1000 : getuid());
  if (root) {
    // Gives the log folder to that caller, so that the unchanged request passes and a refusal can
    // be put down to the change alone.
    ASSERT_EQ(chown((root_ / "user/log").c_str(), 1000, 1000), 0);
  }
  for (const auto& [change, text] : cases) {
    // Taken anew for each case, so one change does not carry over to the next.
    DaemonRequest request = install_request();
    change(request);
    EXPECT_EQ(jobs.install(request), error_reply(text)) << request.exe_path;
  }
  // Root's copy of the application is the one program, but only while nobody else can change it.
  program_protected_ = false;
  EXPECT_EQ(jobs.install(install_request()), error_reply(invalid_exe));
  program_protected_ = true;
  EXPECT_TRUE(fs::is_empty(jobs_dir()));
  EXPECT_TRUE(tools_.lines().empty());
  // The same request with nothing changed is accepted (the caller owns the log folder).
  EXPECT_EQ(jobs.install(install_request()), ok_reply());
}

TEST_F(ServiceJobsTest, ACoreNobodyApprovedIsNeitherInstalledNorStarted) {
  script({"running"});
  auto jobs = make_jobs();
  core_approved_ = false;
  LogCapture log;
  const std::string config = (root_ / "user/config.json").string();
  EXPECT_EQ(jobs.install(install_request()), error_reply(kCoreNotApproved));
  EXPECT_TRUE(fs::is_empty(jobs_dir()));
  // The installation was refused, so the job has to be written by hand for start and restart to
  // get as far as the core check.
  write_job();
  EXPECT_EQ(jobs.start_service_job("sing-box", config), error_reply(kCoreNotApproved));
  EXPECT_EQ(jobs.restart("sing-box", config), error_reply(kCoreNotApproved));
  // Restart must refuse before its stop step; otherwise a running service would be ended and not
  // come back.
  EXPECT_TRUE(tools_.lines().empty());  // nothing started, nothing stopped
  // One line for each of the three refusals: install, start and restart.
  EXPECT_EQ(log.lines().size(), 3u);
  core_approved_ = true;
  // The same job starts once the core is approved, so the approval was the single obstacle. The
  // empty configuration path leaves out the DNS step.
  EXPECT_EQ(jobs.start_service_job("sing-box", ""), ok_reply());
}

TEST_F(ServiceJobsTest, AJobOfAnOlderInstallationOrAnUnprotectedProgramNeverStarts) {
  script({"running"});
  auto jobs = make_jobs();
  const std::string config = (root_ / "user/config.json").string();
  ServiceJobPlist bundle_job{"sing-box",
                             "/Users/me/Quelvarin.app/Contents/MacOS/quelvarin",
                             (root_ / "user").string(),
                             (root_ / "user/log/singbox_last_error.log").string(),
                             "/usr/bin/sing-box",
                             config,
                             getuid()};
  std::string no_user = service_job_plist_text(ServiceJobPlist{
      "sing-box", fs::canonical(bundle() / "quelvarin").string(), (root_ / "user").string(),
      bundle_job.error_log, "/usr/bin/sing-box", config, getuid()});
  auto at = no_user.find("<key>QUELVARIN_CALLER_UID</key>");
  // Cuts from the key to the end of the variables' dictionary, which removes the key together with
  // its value and leaves the rest of the list well formed.
  no_user.erase(at, no_user.find("</dict>", at) - at);
  // The four ways in which an existing job fails to fit: another program path, no user recorded, a
  // user other than the caller, and a fitting job whose program is not protected.
  struct Case {
    std::string what;
    std::function<void()> arrange;
  } cases[] = {
      {"the bundle's program",
       [&] { std::ofstream(plist(), std::ios::trunc) << service_job_plist_text(bundle_job); }},
      {"no installing user", [&] { std::ofstream(plist(), std::ios::trunc) << no_user; }},
      {"another user", [&] { write_job(getuid() + 1); }},
      {"a program others can change",
       [&] {
         write_job();
         program_protected_ = false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set back before each case, because the last one turns it off and the job file alone should
    // decide in the others.
    program_protected_ = true;
    c.arrange();
    // New in each round, so the count of two covers just this case's start and restart.
    LogCapture log;
    EXPECT_EQ(jobs.start_service_job("sing-box", config), error_reply(kJobOutdated));
    EXPECT_EQ(jobs.restart("sing-box", config), error_reply(kJobOutdated));
    EXPECT_EQ(log.lines().size(), 2u);
  }
  EXPECT_TRUE(tools_.lines().empty());  // nothing started, nothing stopped
  program_protected_ = true;
  write_job();
  // A job written for this caller and program starts, which shows that the refusals came from the
  // arranged differences.
  EXPECT_EQ(jobs.start_service_job("sing-box", ""), ok_reply());
}

TEST_F(ServiceJobsTest, StatusReadsThePlistAndLaunchctl) {
  script({"running"});
  auto jobs = make_jobs();
  // Without a job file the answer is "not installed", and launchctl is not asked.
  EXPECT_EQ(jobs.query_service_state("sing-box"),
            status_reply({ServiceState::kNotInstalled, std::nullopt}));
  EXPECT_TRUE(tools_.lines().empty());
  // The content is no property list; for the status it is enough that the file exists.
  std::ofstream(plist()) << "x";
  EXPECT_EQ(jobs.query_service_state("sing-box"), status_reply({ServiceState::kRunning, 4242u}));
  script({"stopped"});
  EXPECT_EQ(jobs.query_service_state("sing-box"),
            status_reply({ServiceState::kStopped, std::nullopt}));
}

TEST_F(ServiceJobsTest, StartRunsTheJobAndPointsTheDnsAtTheTunInbound) {
  write_job();
  auto jobs = make_jobs();
  const std::string config = (root_ / "user/config.json").string();

  script({"running"});
  EXPECT_EQ(jobs.start_service_job("sing-box", config), ok_reply());
  // The job is read until it has kept running past the service mode's start check.
  std::vector<std::string> expected = {
      "launchctl bootstrap system " + plist().string(),
      "launchctl kickstart -k system/com.quelvarin.sing-box",
  };
  const int settle = HelperTimings{}.start_settle_polls;
  // Counts from 0 up to and including settle, so settle + 1 prints are expected: the first that
  // finds the job running and settle more to confirm it.
  for (int i = 0; i <= settle; ++i)
    expected.push_back("launchctl print system/com.quelvarin.sing-box");
  // The servers are set first; flushing the cache and signalling the resolver then drop answers
  // obtained from the old ones.
  for (const char* line : {"networksetup -listallnetworkservices",
                           "networksetup -setdnsservers Wi-Fi 172.19.0.1 fdfe:dcba:9876::1",
                           "dscacheutil -flushcache", "killall -HUP mDNSResponder"}) {
    expected.push_back(line);
  }
  EXPECT_EQ(tools_.lines(), expected);
  // The addresses are kept without their prefix lengths, in the order of the configuration.
  EXPECT_EQ(dns_.remembered_dns_servers(),
            (std::vector<std::string>{"172.19.0.1", "fdfe:dcba:9876::1"}));

  {
    // A configuration that is not the caller's own is not read for the DNS step.
    LogCapture log;
    auto others = make_jobs(getuid() + 4321);
    // The job has to name the same caller as the new object, or the start would be refused as
    // outdated before reaching the DNS step.
    write_job(getuid() + 4321);
    auto before = tools_.lines().size();
    // Leaving the DNS alone does not make the start fail; it is reported in the log.
    EXPECT_EQ(others.start_service_job("sing-box", config), ok_reply());
    // Puts back the job of the real caller, which the cases below need for the first jobs object.
    write_job();
    for (auto i = before; i < tools_.lines().size(); ++i) {
      EXPECT_EQ(tools_.lines()[i].find("networksetup"), std::string::npos);
    }
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[helper] 配置文件不属于安装用户，不修改 DNS\n"});
  }

  // A job that reads "running" and ends within the settle (a service mode whose core died at
  // once ends after its start check) failed to start; one still running after it has started.
  auto running_then_stopped = [](int running) {
    // With settle answers of "running" the stop falls on the last of the settle + 1 prints and the
    // start fails; with one more, all prints read running and it succeeds.
    std::deque<std::string> prints(running, "running");
    prints.push_back("stopped");
    return prints;
  };
  struct Case {
    std::deque<std::string> prints;
    int kickstart_code;
    nlohmann::json reply;
  } cases[] = {
      {{"running"}, 0, ok_reply()},
      {{"stopped"}, 0, error_reply(kExitedAtOnce)},
      {running_then_stopped(settle), 0, error_reply(kExitedAtOnce)},
      {running_then_stopped(settle + 1), 0, ok_reply()},
      {{"running"}, 113, error_reply("启动失败: Could not find service")},
  };
  // In the last case launchctl would report a running job, yet the failed kickstart decides, and
  // its trimmed error text is passed on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prints.size());
    script(c.prints, c.kickstart_code);
    // The recorded calls are not cleared between cases, so the search for networksetup begins
    // where this case begins.
    auto before = tools_.lines().size();
    // An empty configuration path skips the DNS step.
    EXPECT_EQ(jobs.start_service_job("sing-box", ""), c.reply);
    for (auto i = before; i < tools_.lines().size(); ++i) {
      EXPECT_EQ(tools_.lines()[i].find("networksetup"), std::string::npos);
    }
  }
  fs::remove(plist());
  auto before = tools_.lines().size();
  EXPECT_EQ(jobs.start_service_job("sing-box", config), error_reply(kServiceNotFound));
  // A missing job file is noticed before any tool is run.
  EXPECT_EQ(tools_.lines().size(), before);
}

TEST_F(ServiceJobsTest, StopAndUninstallClearTheDnsAndToleratesAMissingJob) {
  std::ofstream(plist()) << "x";
  auto jobs = make_jobs();
  // The first print still shows the job running, so stopping has to ask a second time before it
  // goes on to the DNS.
  script({"running", "stopped"});
  EXPECT_EQ(jobs.stop_service_job("sing-box"), ok_reply());
  // The job is asked to end with TERM, and the DNS is cleared after it has stopped, so the
  // tunnel's servers are not taken away while the service still runs. "Empty" is networksetup's
  // word for having no servers set.
  EXPECT_EQ(tools_.lines(), (std::vector<std::string>{
                                "launchctl kill TERM system/com.quelvarin.sing-box",
                                "launchctl print system/com.quelvarin.sing-box",
                                "launchctl print system/com.quelvarin.sing-box",
                                "networksetup -listallnetworkservices",
                                "networksetup -setdnsservers Wi-Fi Empty",
                                "dscacheutil -flushcache",
                                "killall -HUP mDNSResponder",
                            }));
  // Root's runtime copies and the job's log go with the job; another service's stay.
  const fs::path root_files[] = {root_ / "runtime/sing-box_runtime.json",
                                 root_ / "runtime/sing-box_core",
                                 root_ / "log/com.quelvarin.sing-box.log"};
  // Names of another service in the same folders, to show that removal goes by service name and
  // does not empty the folder.
  const fs::path others[] = {root_ / "runtime/other_runtime.json",
                             root_ / "log/com.quelvarin.other.log"};
  fs::create_directories(root_ / "runtime");
  fs::create_directories(root_ / "log");
  for (const auto& path : root_files) std::ofstream(path) << "secret";
  for (const auto& path : others) std::ofstream(path) << "kept";
  EXPECT_EQ(jobs.uninstall("sing-box"), ok_reply());
  EXPECT_FALSE(fs::exists(plist()));
  for (const auto& path : root_files) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : others) EXPECT_TRUE(fs::exists(path)) << path;
  // The job file and the copies are gone by now; uninstalling again still succeeds, so a caller
  // may repeat it.
  EXPECT_EQ(jobs.uninstall("sing-box"), ok_reply());
  // A missing job is not waited for, and still cleared.
  auto lines = tools_.lines();
  // One TERM from the stop and one from each of the two uninstalls; the last is sent although no
  // job file is left.
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "launchctl kill TERM system/com.quelvarin.sing-box"),
      3);
  // The DNS is cleared three times for the same reason, so settings left behind by a job that has
  // vanished are removed too.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "networksetup -setdnsservers Wi-Fi Empty"), 3);
}

}  // namespace
}  // namespace quelvarin::helper
