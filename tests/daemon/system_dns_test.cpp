// The system DNS: the TUN inbound's addresses, the service listing, and apply against clear.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_tools.h"
#include "system_dns.h"
#include "tun_gateways.h"

namespace quelvarin::helper {
namespace {

namespace fs = std::filesystem;
using testing::exited;
using testing::FakeTools;
using testing::LogCapture;
using testing::ToolCall;

// Exercises the path from a configuration file to the system's DNS settings, first piece by piece
// and then joined. Table-driven cases check which tunnel addresses are picked from a JSON text,
// and a scratch folder shows which files are read at all. Plain strings check the service listing
// and the printed server list. The fixture then runs a SystemDns against FakeTools, so the
// recorded command lines and captured log stand as evidence of what apply, re-apply and clear did,
// including when two threads overlap.
TEST(TunGatewaysTest, TakesTheFirstUsableTunInbound) {
  struct Case {
    const char* configuration;
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
    bool found = true;
  } cases[] = {
      {R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"]}]})",
       "172.19.0.1", "fdfe:dcba:9876::1"},
      {R"({"inbounds":[{"type":"tun","address":"172.19.0.1/30"}]})", "172.19.0.1", std::nullopt},
      {R"({"inbounds":[{"type":"tun","address":" 10.0.0.2 "}]})", "10.0.0.2", std::nullopt},
      {R"({"inbounds":[{"type":"tun","address":["10.0.0.1/8","10.0.0.9/8",5,"::1"]}]})", "10.0.0.1",
       "::1"},
      {R"({"inbounds":[{"type":"mixed"},{"type":"tun","address":["bad","[::1]","fe80::1%en0"]},
          {"type":"tun","address":["1.2.3.4/32"]}]})",
       "1.2.3.4", std::nullopt},
      {R"({"inbounds":[{"type":"tun","address":{"a":1}},{"type":"tun","address":"::2/64"}]})",
       std::nullopt, "::2"},
      {R"({"inbounds":[{"listen":"x"},{"type":"tun","address":"1.2.3.4"}]})", {}, {}, false},
      {R"({"inbounds":[{"type":5},{"type":"tun","address":"1.2.3.4"}]})", {}, {}, false},
      {R"({"inbounds":{"type":"tun","address":"1.2.3.4"}})", {}, {}, false},
      {R"({"inbounds":[{"type":"tun","address":"01.2.3.4"}]})", {}, {}, false},
      {R"({"outbounds":[]})", {}, {}, false},
      {R"([1])", {}, {}, false},
      // A later duplicate member replaces an earlier one, as in the value the text stands for.
      {R"({"inbounds":[{"type":"tun","address":"1.2.3.4"}],"inbounds":[]})", {}, {}, false},
      {R"({"inbounds":5,"inbounds":[{"type":"tun","address":"1.2.3.4"}]})", "1.2.3.4", {}},
      {R"({"inbounds":[{"type":"tun","address":"1.2.3.4","type":5}]})", {}, {}, false},
      {R"({"inbounds":[{"address":["::3"],"type":"tun","address":[["1.2.3.4"],{"a":"::4"}]},
          {"type":"tun","address":"::5"}]})",
       std::nullopt, "::5"},
      {R"({"x":{"inbounds":[{"type":"tun","address":"1.2.3.4"}]},"inbounds":[[]]})", {}, {},
       false},
      // Not JSON as a whole, even after the inbound that would have decided.
      {R"({"inbounds":[{"type":"tun","address":"1.2.3.4"}],)", {}, {}, false},
      {R"({"inbounds":[{"type":"tun","address":"1.2.3.4"}]} x)", {}, {}, false},
      {"\xEF\xBB\xBF{\"inbounds\":[{\"type\":\"tun\",\"address\":\"1.2.3.4\"}]}", {}, {}, false},
  };
  for (const auto& c : cases) {
    // The text is streamed into each check because it is what identifies the failing row.
    auto found = tun_gateways_in(c.configuration);
    ASSERT_EQ(found.has_value(), c.found) << c.configuration;
    if (!found) continue;
    EXPECT_EQ(found->ipv4, c.ipv4) << c.configuration;
    EXPECT_EQ(found->ipv6, c.ipv6) << c.configuration;
  }
}

TEST(TunGatewaysTest, ReadsOnlyABoundedRegularFile) {
  // The process id keeps concurrent runs apart. Leftovers under the same name must go first, since
  // mkfifo fails on an existing path.
  fs::path dir = fs::temp_directory_path() / ("helper-tun-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "good.json") << R"({"inbounds":[{"type":"tun","address":"1.2.3.4/30"}]})";
  std::ofstream(dir / "bad.json") << "{not json";
  // The lone byte 0xE9 followed by a quote is not valid UTF-8.
  std::ofstream(dir / "latin1.json") << "{\"inbounds\":[],\"x\":\"\xe9\"}";
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    // The inner scope closes the stream, so the whole file is on disk before it is read.
    std::ofstream huge(dir / "huge.json");
    huge << R"({"inbounds":[{"type":"tun","address":"1.2.3.4/30"}],"pad":")";
    // The padding alone is kMaxConfigSize bytes, so the file exceeds that size whatever the
    // constant is. The usable inbound at its front must not be reported from a partial read.
    huge << std::string(kMaxConfigSize, 'a') << "\"}";
  }
  // The brackets balance, so depth is the hazard here: a parser that recurses per level could
  // exhaust its stack.
  std::ofstream(dir / "deep.json") << std::string(100000, '[') << std::string(100000, ']');
  fs::create_symlink(dir / "good.json", dir / "link.json");
  EXPECT_EQ(detect_tun_gateways(dir / "good.json", getuid()).value()->ipv4, "1.2.3.4");
  // A FIFO with no writer would block a plain open: it is not read at all. A link as the last
  // part is not followed; a nesting beyond the cap is not parsed.
  for (const char* name : {"bad.json", "latin1.json", "fifo", "huge.json", "missing.json", ".",
                           "deep.json", "link.json"}) {
    // The result has two layers. The outer one fails for a file of the wrong owner; an unreadable,
    // missing or unsuitable file is an outer success holding no gateways.
    auto found = detect_tun_gateways(dir / name, getuid());
    ASSERT_TRUE(found) << name;
    EXPECT_FALSE(*found) << name;
  }
  // A file of anyone else is refused as such, judged on the open file.
  EXPECT_FALSE(detect_tun_gateways(dir / "good.json", getuid() + 1));
  fs::remove_all(dir);
}

TEST(NetworkServicesTest, ListsEnabledServicesAsPrinted) {
  // The first line is dropped as a heading, then starred and blank lines. A trailing carriage
  // return is removed, but the spaces around " USB LAN " stay because they are part of the name.
  // The last line counts without a newline.
  EXPECT_EQ(parse_network_services("An asterisk (*) denotes that a network service is disabled.\n"
                                   "Wi-Fi\r\n*Bluetooth PAN\n\n   \n USB LAN \nThunderbolt Bridge"),
            (std::vector<std::string>{"Wi-Fi", " USB LAN ", "Thunderbolt Bridge"}));
  EXPECT_TRUE(parse_network_services("heading only\n").empty());
  EXPECT_TRUE(parse_network_services("").empty());
  EXPECT_EQ(format_server_list({"172.19.0.1", "fdfe::1"}), R"(["172.19.0.1", "fdfe::1"])");
  EXPECT_EQ(format_server_list({"a\"b\\"}), R"(["a\"b\\"])");
}

// Gives each test a configuration file with one address per family and two enabled services, so
// one apply or clear makes two setting calls.
class SystemDnsTest : public ::testing::Test {
 protected:
  SystemDnsTest()
      : config_(fs::temp_directory_path() / ("helper-dns-" + std::to_string(getpid()) + ".json")) {
    std::ofstream(config_)
        << R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30","fd00::1/126"]}]})";
  }
  ~SystemDnsTest() override { fs::remove(config_); }

  static std::expected<ProcessOutput, SpawnError> listing(const ToolCall& call) {
    if (call.program == "networksetup" && call.args[0] == "-listallnetworkservices") {
      // The heading line is needed: the parser discards the first line, so without it Wi-Fi would
      // vanish.
      return exited(0, "heading\nWi-Fi\nEthernet\n");
    }
    return exited(0);
  }
  std::vector<std::string> dns_settings() {
    std::vector<std::string> out;
    for (const auto& line : tools_.lines()) {
      if (line.starts_with("networksetup -setdnsservers")) out.push_back(line);
    }
    return out;
  }

  fs::path config_;
  // Must stay above dns_, which is built from it: members are constructed in declaration order and
  // destroyed in reverse.
  FakeTools tools_{listing};
  SystemDns dns_{tools_};
};

TEST_F(SystemDnsTest, AppliesLogsAndReappliesOnlyWhileRemembered) {
  LogCapture log;
  dns_.apply_tun_dns(config_, getuid());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[helper] TUN IPv4 网关: 172.19.0.1\n",
                             "[helper] TUN IPv6 网关: fd00::1\n",
                             "[helper] 设置 DNS: [\"172.19.0.1\", \"fd00::1\"]\n",
                             "[helper] DNS 已设置: Wi-Fi → 172.19.0.1, fd00::1\n",
                             "[helper] DNS 已设置: Ethernet → 172.19.0.1, fd00::1\n",
                             "[helper] DNS 缓存已刷新\n",
                         }));
  dns_.on_network_change(std::chrono::milliseconds(0));
  dns_.clear();
  // After the clear nothing is remembered, so this call sets no servers. It still logs the network
  // change, which is why that line is counted twice below while the settings stop at six: two
  // services for apply, re-apply and clear.
  dns_.on_network_change(std::chrono::milliseconds(0));
  const std::string set = " 172.19.0.1 fd00::1";
  EXPECT_EQ(dns_settings(), (std::vector<std::string>{
                                "networksetup -setdnsservers Wi-Fi" + set,
                                "networksetup -setdnsservers Ethernet" + set,
                                "networksetup -setdnsservers Wi-Fi" + set,
                                "networksetup -setdnsservers Ethernet" + set,
                                "networksetup -setdnsservers Wi-Fi Empty",
                                "networksetup -setdnsservers Ethernet Empty",
                            }));
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[helper] 检测到网络变化，重新应用 DNS...\n"),
            2);

  // A configuration without a TUN inbound leaves everything as it was.
  std::ofstream(config_) << R"({"inbounds":[{"type":"mixed"}]})";
  dns_.apply_tun_dns(config_, getuid());
  EXPECT_EQ(log.lines().back(), "[helper] 未检测到 TUN 入站，不修改 DNS\n");
  // Still the six calls from before, so neither a new setting nor a clearing was issued.
  EXPECT_EQ(dns_settings().size(), 6u);
}

TEST_F(SystemDnsTest, AClearDuringAReapplyLeavesTheServersCleared) {
  dns_.apply_tun_dns(config_, getuid());
  // Both are atomic because the script runs on the re-apply thread as well as on this one.
  std::atomic<int> listings{0};
  std::atomic<bool> reapply_listing{false};
  tools_.set_script([&](const ToolCall& call) {
    // The script is installed after the first apply, and the clear waits for the flag, so listing
    // number one belongs to the re-apply.
    if (call.args[0] == "-listallnetworkservices" && ++listings == 1) {
      // The re-apply has copied the servers; the stop's clearing arrives now.
      reapply_listing = true;
      // Holds the re-apply between copying the servers and setting them, long enough for the clear
      // to start.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return listing(call);
  });
  std::thread reapply([&] { dns_.on_network_change(std::chrono::milliseconds(0)); });
  while (!reapply_listing) std::this_thread::yield();
  dns_.clear();
  reapply.join();
  auto settings = dns_settings();
  // Guards the index below, as size() - 2 would wrap around on a shorter list.
  ASSERT_GE(settings.size(), 2u);
  // Only the final two calls are checked: whatever the re-apply managed to set, the clearing must
  // come last for both services.
  EXPECT_EQ(settings[settings.size() - 2], "networksetup -setdnsservers Wi-Fi Empty");
  EXPECT_EQ(settings.back(), "networksetup -setdnsservers Ethernet Empty");
  // The memory must be gone too, or the next network change would bring the servers back.
  EXPECT_FALSE(dns_.remembered_dns_servers());
}

}  // namespace
}  // namespace quelvarin::helper
