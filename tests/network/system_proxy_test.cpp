/*
 * Checks how the system proxy is detected and switched off, without touching the machine's real
 * settings. Two tests feed listings straight to the parsers. The others put shell scripts named
 * scutil and networksetup first on PATH, call the real entry points, and compare the argument log
 * those scripts leave, which shows both which commands ran and in what order.
 */
#include "commands/network/system_proxy.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace quelvarin::network {
namespace {

namespace fs = std::filesystem;

TEST(SystemProxy, ProxyListingTable) {
  struct Case {
    const char* listing;
    bool on;
  };
  // One of the three switches set to exactly 1 is enough. A proxy host that happens to be 1 is no
  // switch, and automatic configuration does not count.
  const Case cases[] = {
      {"<dictionary> {\n  HTTPEnable : 0\n  HTTPSEnable : 0\n  SOCKSEnable : 1\n}\n", true},
      {"<dictionary> {\n  HTTPEnable : 0\n  HTTPSEnable : 0\n  SOCKSEnable : 0\n}\n", false},
      {"<dictionary> {\n  ExceptionsList : <array> {\n  }\n}\n", false},
      {"  HTTPEnable : 10\n", false},
      {"\tHTTPSEnable : 1\r\n", true},
      {"HTTPEnable : 1", true},  // last line without a line feed
      {"  HTTPProxy : 1\n  ProxyAutoConfigEnable : 1\n", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy_listing_has_enabled_proxy(c.listing), c.on) << c.listing;
}

TEST(SystemProxy, ServiceListingKeepsEnabledLinesAsPrinted) {
  // The heading, blank lines and lines starting with an asterisk are dropped. Names otherwise stay
  // as printed, because they are handed back to networksetup: "USB 10/100 LAN " loses its carriage
  // return but keeps its space, and an asterisk after a leading space is part of the name.
  const char* listing =
      "An asterisk (*) denotes that a network service is disabled.\n"
      "Wi-Fi\n"
      "*Bluetooth PAN\n"
      "\n"
      "   \n"
      "USB 10/100 LAN \r\n"
      " *Thunderbolt Bridge\n"
      "Last";
  EXPECT_EQ(enabled_services(listing),
            (std::vector<std::string>{"Wi-Fi", "USB 10/100 LAN ", " *Thunderbolt Bridge", "Last"}));
  EXPECT_TRUE(enabled_services("An asterisk (*) denotes ...\n").empty());
  EXPECT_TRUE(enabled_services("").empty());
}

// Fake tools on PATH that log their arguments, one line a run.
class SystemProxyTools : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("proxy-tools-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The old value must be saved before setenv replaces it, as TearDown puts it back.
    old_path_ = std::getenv("PATH");
    setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void tool(const std::string& name, const std::string& body) {
    fs::path path = dir_ / name;
    // printf repeats its format for each argument, so a run with the arguments a and b logs
    // "a|b|". The separators make spaces at the end of an argument visible.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << (dir_ / "log").string()
                        << "'; echo >> '" << (dir_ / "log").string() << "'\n"
                        << body << "\n";
    chmod(path.c_str(), 0755);
  }
  std::string log() {
    std::ifstream in(dir_ / "log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(SystemProxyTools, ClearSwitchesOffEachEnabledServiceInOrder) {
  // The script exits with 4 on each run, even after printing the listing, so success here also
  // shows that the exit status is ignored.
  tool("networksetup",
       "[ \"$1\" = -listallnetworkservices ] && printf 'An asterisk (*) denotes that a network "
       "service is disabled.\\nWi-Fi\\n*Off\\nMy LAN \\n'; exit 4");
  ASSERT_TRUE(clear_macos_system_proxy());
  EXPECT_EQ(log(),
            "-listallnetworkservices|\n"
            "-setwebproxystate|Wi-Fi|off|\n"
            "-setsecurewebproxystate|Wi-Fi|off|\n"
            "-setsocksfirewallproxystate|Wi-Fi|off|\n"
            "-setwebproxystate|My LAN |off|\n"
            "-setsecurewebproxystate|My LAN |off|\n"
            "-setsocksfirewallproxystate|My LAN |off|\n");
}

TEST_F(SystemProxyTools, CheckReadsScutilAndIgnoresItsExitStatus) {
  tool("scutil", "printf '<dictionary> {\\n  SOCKSEnable : 1\\n}\\n'; exit 1");
  auto on = check_system_proxy_inbound("");
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  EXPECT_EQ(log(), "--proxy|\n");
}

TEST_F(SystemProxyTools, MissingToolsGiveTheirTexts) {
  // PATH now holds only the empty test folder, so starting either tool fails with error 2, and
  // each entry point puts its own text before it.
  setenv("PATH", dir_.c_str(), 1);
  auto check = check_system_proxy_inbound("");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "scutil 执行失败: No such file or directory (os error 2)");
  auto clear = clear_macos_system_proxy();
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error(), "获取网络服务列表失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quelvarin::network
