/*
 * Checks that launches sharing one folder end up with a single primary instance, and that window
 * geometry survives on disk. The instance tests acquire a guard on the fixture's folder: the first
 * acquire becomes primary, and a later one passes its arguments and working folder to the first
 * one's listener. The window test saves and loads one JSON file there and expects damaged contents
 * to read as no state.
 */
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "shell/single_instance.h"
#include "shell/window_state.h"

namespace quelvarin::shell {
namespace {

namespace fs = std::filesystem;

class ShellCore : public testing::Test {
 protected:
  // The folder is removed but not created, so acquire and save have to work where it does not
  // exist yet.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("shell-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ShellCore, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
  auto first = SingleInstanceGuard::acquire(dir_, {{"quelvarin"}, "/first"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->first, SingleInstanceGuard::Outcome::kPrimary);
  std::promise<SecondLaunch> received;
  first->second->listen([&](SecondLaunch launch) { received.set_value(std::move(launch)); });

  auto second = SingleInstanceGuard::acquire(dir_, {{"quelvarin", "--x", "ü"}, "/second"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, SingleInstanceGuard::Outcome::kHandedOver);
  auto future = received.get_future();
  // The wait is bounded so that a launch that never arrives fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  SecondLaunch launch = future.get();
  EXPECT_EQ(launch.args, (std::vector<std::string>{"quelvarin", "--x", "ü"}));
  EXPECT_EQ(launch.working_dir, "/second");
}

TEST_F(ShellCore, ALaunchHandsOverItsOwnArgumentsAndFolder) {
  // What a second launch sends: the arguments it was started with, as they were passed.
  SecondLaunch self = this_launch();
  EXPECT_EQ(self.args, ::testing::internal::GetArgvs());
  EXPECT_FALSE(self.args.empty());
  EXPECT_EQ(self.working_dir, fs::current_path().string());
}

TEST_F(ShellCore, AStaleSocketIsTakenOver) {
  fs::create_directories(dir_);
  // A socket file left behind by an instance that died: nobody listens on it.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (dir_ / "instance.sock").string();
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing the descriptor leaves the socket file in place, since only an unlink removes it; the
  // acquire below meets a path that exists but refuses connections.
  close(fd);

  auto guard = SingleInstanceGuard::acquire(dir_, {{"quelvarin"}, "/"});
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_EQ(guard->first, SingleInstanceGuard::Outcome::kPrimary);
}

TEST_F(ShellCore, WindowStateRoundTripsAndIgnoresDamage) {
  WindowStateStore store(dir_ / "window-state.json");
  EXPECT_TRUE(store.load().empty());
  store.save({{"main", {1200, 800, 10, 20, true, false, false}}});
  auto loaded = store.load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded["main"].width, 1200);
  EXPECT_EQ(loaded["main"].y, 20);
  EXPECT_TRUE(loaded["main"].maximized);

  // The last text is valid JSON with fields of the right types, so load has to judge the values as
  // well as the syntax.
  for (const char* damaged : {"", "{", "[]", R"({"main": {"width": "x"}})",
                              R"({"main": {"width": 0, "height": 0, "x": 0, "y": 0,
                                 "maximized": false, "decorated": false, "fullscreen": false}})"}) {
    std::ofstream(dir_ / "window-state.json") << damaged;
    EXPECT_TRUE(store.load().empty()) << damaged;
  }
}

}  // namespace
}  // namespace quelvarin::shell
