// The network watcher against the real kernel, inside a private network namespace so that the
// changes made here touch nothing else.
#include "platform/network_watcher.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/os_error.h"
#include "common/process.h"

namespace quelvarin::platform {
namespace {

using namespace std::chrono_literals;

// Generous against a slow machine, so that one burst is never taken for two.
constexpr auto kQuiet = 400ms;
// Long enough for a late notification to show; not a speed limit.
constexpr auto kSettle = 900ms;

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Enters a fresh network namespace; as an ordinary user through a user namespace of its own.
std::string enter_private_network() {
  if (unshare(CLONE_NEWNET) == 0) return {};
  std::string first = os_error_text(errno);
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return first + "; " + os_error_text(errno);
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "cannot map the user into its namespace";
  }
  return {};
}

// Runs a program; its error output when it fails.
std::optional<std::string> run(std::string program, std::initializer_list<std::string> args) {
  Command command{.program = std::move(program), .args = args, .stdout_mode = Stdio::kNull};
  auto child = ChildProcess::spawn(command);
  if (!child) return child.error().message;
  std::string errors;
  UniqueFd err = child->take_stderr();
  char buffer[512];
  for (ssize_t n; (n = read(err.get(), buffer, sizeof buffer)) > 0;) errors.append(buffer, n);
  if (!child->wait().success()) return errors.empty() ? std::string("failed") : errors;
  return std::nullopt;
}

std::optional<std::string> ip(std::initializer_list<std::string> args) {
  return run("ip", args);
}

class NetworkWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = enter_private_network(); !why.empty()) {
      GTEST_SKIP() << "network namespaces are unavailable here: " << why;
    }
    if (auto failed = ip({"link", "set", "lo", "up"})) {
      GTEST_SKIP() << "cannot configure the private network with ip: " << *failed;
    }
    watcher_ = make_network_watcher(kQuiet);
    auto started = watcher_->start([this] {
      {
        std::lock_guard lock(mutex_);
        ++calls_;
        changed_.notify_all();
      }
      std::this_thread::sleep_for(hold_.load());
    });
    ASSERT_TRUE(started) << started.error();
  }

  void TearDown() override {
    if (watcher_) watcher_->stop();
  }

  void run_ip(std::initializer_list<std::string> args) {
    auto failed = ip(args);
    ASSERT_FALSE(failed) << *failed;
  }

  // Waits until `expected` calls came (or a generous time passed), then a little longer so that
  // a surplus call would show, and answers the count.
  int calls_after_settling(int expected) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return calls_ >= expected; });
    lock.unlock();
    std::this_thread::sleep_for(kSettle);
    lock.lock();
    return calls_;
  }

  std::unique_ptr<NetworkWatcher> watcher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  // How long each call takes, as a re-apply of the DNS servers does.
  std::atomic<std::chrono::milliseconds> hold_{0ms};
};

TEST_F(NetworkWatcherTest, OneBurstOfAddressChangesIsOneNotification) {
  run_ip({"addr", "add", "10.203.0.1/24", "dev", "lo"});
  EXPECT_EQ(calls_after_settling(1), 1);

  // Several changes close together, as when an interface comes up with its addresses: each
  // gap is shorter than the quiet time, so they make one burst.
  auto spread = run("sh", {"-c",
                           "ip addr add 10.203.1.1/24 dev lo && sleep 0.05 && "
                           "ip addr add 10.203.2.1/24 dev lo && sleep 0.05 && "
                           "ip addr del 10.203.0.1/24 dev lo"});
  ASSERT_FALSE(spread) << *spread;
  EXPECT_EQ(calls_after_settling(2), 2);
}

TEST_F(NetworkWatcherTest, ChangesDuringACallAreOneMoreCall) {
  // The re-apply sets the same servers whatever changed: bursts that come while one runs are
  // served by one more run after it, which sees the latest state.
  hold_ = 2500ms;
  run_ip({"addr", "add", "10.206.0.1/24", "dev", "lo"});
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return calls_ >= 1; }));
  }
  run_ip({"addr", "add", "10.206.1.1/24", "dev", "lo"});
  std::this_thread::sleep_for(kQuiet * 2);
  run_ip({"addr", "add", "10.206.2.1/24", "dev", "lo"});
  hold_ = 0ms;
  EXPECT_EQ(calls_after_settling(2), 2);
}

TEST_F(NetworkWatcherTest, DefaultRouteChangesCountAndOtherRoutesDoNot) {
  run_ip({"addr", "add", "10.204.0.1/24", "dev", "lo"});
  ASSERT_EQ(calls_after_settling(1), 1);

  run_ip({"route", "add", "10.77.0.0/16", "dev", "lo"});
  // An IPv6 address is no IPv4 change (where IPv6 is switched off this adds nothing).
  (void)ip({"-6", "addr", "add", "fd00:77::1/64", "dev", "lo"});
  EXPECT_EQ(calls_after_settling(1), 1);

  run_ip({"route", "add", "default", "via", "10.204.0.2", "dev", "lo"});
  EXPECT_EQ(calls_after_settling(2), 2);
  run_ip({"route", "del", "default"});
  EXPECT_EQ(calls_after_settling(3), 3);
}

TEST_F(NetworkWatcherTest, NothingIsReportedAfterStop) {
  watcher_->stop();
  watcher_->stop();
  run_ip({"addr", "add", "10.205.0.1/24", "dev", "lo"});
  EXPECT_EQ(calls_after_settling(0), 0);
  EXPECT_FALSE(watcher_->start([] {})) << "a watcher starts once";
}

}  // namespace
}  // namespace quelvarin::platform
