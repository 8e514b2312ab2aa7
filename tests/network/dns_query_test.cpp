/*
 * Runs dns_query against a real name server on the loopback address and compares its records with
 * another library's reading of the same zone. The suite starts nsd once, and the fixture's tests
 * share its directory and port, or are skipped with the recorded reason if it could not start.
 * Further tests cover text decoding, the errors for missing names and empty answers, the system's
 * configuration in place of a named server, and the text that leaves the dispatcher.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "commands/network/dns_query.h"
#include "headless_app.h"
#include "local_servers.h"
#include "main/dispatcher.h"
#include "platform/dns_configuration_testing.h"

namespace quelvarin::network {
namespace {

using quelvarin::testing::Server;
using quelvarin::testing::TempDir;

// Debian installs nsd for administrators, in /usr/sbin, which an ordinary user's PATH lacks: the
// DNS tests find it there all the same, and do not skip as if it were not installed.
TEST(DnsServerLookup, FindsNsdOffAnOrdinaryUsersPath) {
  if (!std::filesystem::exists("/usr/sbin/nsd"))
    GTEST_SKIP() << "nsd is not installed (tools/deps installs it)";
  const char* path = std::getenv("PATH");
  // The value is copied because setenv may overwrite or free the memory that getenv points to.
  const std::string kept = path != nullptr ? path : "";
  setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  const auto found = quelvarin::testing::find_program("nsd");
  // PATH is put back before the check, so its outcome cannot affect the tests that follow.
  setenv("PATH", kept.c_str(), 1);
  EXPECT_EQ(found, std::filesystem::path("/usr/sbin/nsd"));
}

// nsd serves tests/network/fixtures/example.test.zone on a free port of 127.0.0.1.
class DnsQueryTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Trouble is not reported here but stored in skip_reason_, which SetUp
  // turns into a skip for each test. The early return leaves the pointers null.
  static void SetUpTestSuite() {
    const auto nsd = quelvarin::testing::find_program("nsd");
    if (!nsd) {
      skip_reason_ = "nsd is not installed (tools/deps installs it)";
      return;
    }
    dir_ = new TempDir();
    const auto& dir = dir_->path();
    // One port serves throughout: nsd listens on it, server() names it, and both the reference
    // script and the test configuration are given it.
    port_ = quelvarin::testing::free_port();
    const std::string d = dir.string();
    const std::string zone =
        (quelvarin::testing::network_test_dir() / "fixtures/example.test.zone").string();
    quelvarin::testing::write_file(
        dir / "nsd.conf",
        "server:\n  ip-address: 127.0.0.1@" + std::to_string(port_) +
            "\n  port: " + std::to_string(port_) + "\n  username: \"\"\n  chroot: \"\"\n" +
            "  zonesdir: \"" + d + "\"\n  database: \"\"\n  pidfile: \"" + d + "/nsd.pid\"\n" +
            "  logfile: \"" + d + "/nsd.log\"\n  xfrdfile: \"" + d + "/xfrd.state\"\n" +
            "  zonelistfile: \"" + d + "/zone.list\"\n  xfrdir: \"" + d + "\"\n" +
            "  server-count: 1\n  verbosity: 1\n" + "remote-control:\n  control-enable: no\n" +
            "zone:\n  name: example.test\n  zonefile: \"" + zone + "\"\n");
    // With -d nsd stays in the foreground, so the process started here is the server itself and
    // not a parent that exits at once.
    nsd_ = new Server(
        quelvarin::testing::start_server({.program = nsd->string(),
                                          .args = {"-d", "-c", (dir / "nsd.conf").string()},
                                          .stdout_mode = Stdio::kNull,
                                          .stderr_mode = Stdio::kNull},
                                         port_));
    if (!nsd_->ready)
      skip_reason_ = "nsd did not start: " + quelvarin::testing::read_file(dir / "nsd.log");
  }

  static void TearDownTestSuite() {
    // The server goes before the directory that holds its files. Both pointers are null when nsd
    // was not found, which delete accepts.
    delete nsd_;
    delete dir_;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  static std::string server() { return "127.0.0.1:" + std::to_string(port_); }

  // dnspython's reading of the same questions: {"NAME TYPE": [[type, name, ttl, value], ...]}.
  static nlohmann::json reference(const std::vector<std::pair<std::string, std::string>>& qs) {
    Command command{.program = "/usr/bin/python3",
                    .args = {(quelvarin::testing::network_test_dir() / "dns_reference.py").string(),
                             std::to_string(port_)}};
    for (const auto& [name, type] : qs) {
      command.args.push_back(name);
      command.args.push_back(type);
    }
    auto output = run_process(std::move(command));
    if (!output || !output->status.success()) {
      // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
      // and an empty object handed back.
      ADD_FAILURE() << "dns_reference.py failed: " << (output ? output->stderr_data : "");
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(output->stdout_data);
  }

  static inline std::string skip_reason_;
  static inline TempDir* dir_ = nullptr;
  static inline Server* nsd_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(DnsQueryTest, EveryRecordTypeMatchesAnIndependentPresentation) {
  const std::vector<std::pair<std::string, std::string>> questions = {
      {"www.example.test.", "A"},
      {"www.example.test.", "AAAA"},
      {"alias.example.test.", "A"},  // a CNAME chain, then the addresses
      {"example.test.", "SOA"},
      {"example.test.", "NS"},
      {"mail.example.test.", "MX"},
      {"txt.example.test.", "TXT"},
      {"bigtxt.example.test.", "TXT"},  // over 512 bytes: only TCP carries it
      {"_sip._tcp.example.test.", "SRV"},
      {"ptr.example.test.", "PTR"},
      {"caa.example.test.", "CAA"},
      {"hinfo.example.test.", "HINFO"},
      {"naptr.example.test.", "NAPTR"},
      {"sshfp.example.test.", "SSHFP"},
      {"tlsa.example.test.", "TLSA"},
      {"smimea.example.test.", "SMIMEA"},
      {"svc.example.test.", "SVCB"},
      {"web.example.test.", "HTTPS"},
      {"example.test.", "DNSKEY"},
      {"example.test.", "CDNSKEY"},
      {"ds.example.test.", "DS"},
      {"ds.example.test.", "CDS"},
      {"signed.example.test.", "RRSIG"},
      {"nsec.example.test.", "NSEC"},
      {"nsec3p.example.test.", "NSEC3PARAM"},
      {"cert.example.test.", "CERT"},
      {"openpgp.example.test.", "OPENPGPKEY"},
      {"csync.example.test.", "CSYNC"},
      {"null.example.test.", "NULL"},
      {"unknown.example.test.", "ANY"},
      {"unassigned.example.test.", "ANY"},  // a gap in the resolver's table of type names
  };
  const nlohmann::json expected_all = reference(questions);
  for (const auto& [name, type] : questions) {
    SCOPED_TRACE(name + " " + type);
    auto result = dns_query(name, type, server());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->source, "custom");
    EXPECT_EQ(result->server, server());
    const nlohmann::json& expected = expected_all[name + " " + type];
    ASSERT_TRUE(expected.is_array()) << expected;
    // The counts must agree before the loop indexes both lists by the same position. Records are
    // compared in order, so the right records in another order fail too.
    ASSERT_EQ(result->records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const DnsAnswer& got = result->records[i];
      std::string value = expected[i][3];
      if (type == "SVCB" || type == "HTTPS") {
        // dnspython quotes every parameter value; the library prints plain ones bare.
        std::erase(value, '"');
      }
      EXPECT_EQ(got.record_type, expected[i][0]);
      EXPECT_EQ(got.name, expected[i][1]);
      EXPECT_EQ(got.ttl, expected[i][2]);
      EXPECT_EQ(got.value, value);
      // The record's own type decides, not the question's: asking for the A records of
      // alias.example.test. also yields a CNAME, whose ip must be unset.
      const bool address = got.record_type == "A" || got.record_type == "AAAA";
      EXPECT_EQ(got.ip, address ? std::optional(got.value) : std::nullopt);
    }
  }
}

TEST_F(DnsQueryTest, TextStringsAreJoinedAndDecodedLossily) {
  auto txt = dns_query("txt.example.test", "txt", server());
  ASSERT_TRUE(txt) << txt.error();
  ASSERT_EQ(txt->records.size(), 1u);
  // The record's strings are joined without a separator, and a byte that is not valid UTF-8 shows
  // as U+FFFD instead of failing the query.
  EXPECT_EQ(txt->records[0].value, "hello w\u00F6rldbad\uFFFDbyte");

  auto big = dns_query("bigtxt.example.test", "TXT", server());
  ASSERT_TRUE(big) << big.error();
  EXPECT_GT(big->records.at(0).value.size(), 512u);

  // dnspython does not know KEY; the zone's own text is the reference.
  auto key = dns_query("key.example.test", "KEY", server());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->records.at(0).value,
            "256 3 13 gzX6VtSHVi3iSPR778cnQzNAUd3/zCwJJ19mVFSZAxdZR0XuF8CPeYzX3OC6gVXc2hT2OYwdFUUR"
            "ZSChMwF8CQ==");
}

TEST_F(DnsQueryTest, NoSuchNameAndEmptyAnswersAreErrors) {
  // This name does not exist at all, which is NXDOMAIN. The name mail.example.test below does
  // exist but has no A record, so that error has to say something else.
  auto missing = dns_query("nope.example.test", "A", server());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("NXDOMAIN"), std::string::npos) << missing.error();
  auto empty = dns_query("mail.example.test", "A", server());
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("no records"), std::string::npos) << empty.error();
  // A DNS label holds at most 63 bytes, and this one has 64.
  auto bad_name = dns_query(std::string(64, 'a') + ".example.test", "A", server());
  ASSERT_FALSE(bad_name);
}

TEST_F(DnsQueryTest, SystemConfigurationWithoutItsSearchList) {
  const auto resolv = dir_->path() / "resolv.conf";
  quelvarin::testing::write_file(resolv, "search example.test\nnameserver 127.0.0.1\n");
  // A nameserver line here gives only an address, so nsd's port is passed beside the file to bring
  // the query to the test server.
  platform::set_dns_configuration_for_tests(resolv.string(), port_);

  // Without a server argument the configuration decides. The surplus dots at the end of the name
  // do not prevent the answer.
  auto result = dns_query("www.example.test...", "A", std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->source, "system");
  EXPECT_EQ(result->server, std::nullopt);
  EXPECT_EQ(result->records.size(), 2u);
  // A server made of blanks counts as none given.
  EXPECT_EQ(dns_query("www.example.test", "A", "  ")->source, "system");
  // "www" is asked as "www." only: the search domain would have found it.
  EXPECT_FALSE(dns_query("www", "A", std::nullopt));

  // Only the file changes here, not the hook, so the new error shows that the configuration is
  // read again for a later query. A host name is refused because a nameserver must be an address.
  quelvarin::testing::write_file(resolv, "nameserver dns.example\n");
  EXPECT_EQ(dns_query("www.example.test", "A", std::nullopt).error(),
            "protocol error: failed to parse nameserver address: invalid IP address syntax");
  platform::set_dns_configuration_for_tests((dir_->path() / "missing.conf").string(), port_);
  EXPECT_EQ(dns_query("www.example.test", "A", std::nullopt).error(),
            "protocol error: no DNS information in System Configuration");
}

// The page reads the records in their declared key order: the answer's text, as the bridge
// writes it for the page, keeps that order from the command through the dispatcher.
TEST_F(DnsQueryTest, TheAnswerTextKeepsTheRecordsKeyOrder) {
  auto app = std::make_shared<quelvarin::testing::HeadlessApp>();
  std::promise<shell::Answer> answered;
  auto future = answered.get_future();
  ASSERT_TRUE(dispatch_command(shell::Invocation{
      "dns_query", nlohmann::json{{"domain", "www.example.test"}, {"recordType", "A"},
                                  {"server", server()}},
      app, shell::Responder([&](shell::Answer a) { answered.set_value(std::move(a)); })}));
  // The limit turns an answer that never comes into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  shell::Answer answer = future.get();
  ASSERT_TRUE(answer) << answer.error();
  // The text is compared, not a parsed value, since equality of plain json objects ignores key
  // order. Sorted keys would put "ip" first in each record and fail here.
  EXPECT_EQ(
      answer->dump(),
      R"({"source":"custom","server":")" + server() +
          R"(","records":[)"
          R"({"record_type":"A","name":"www.example.test.","ttl":300,"value":"192.0.2.10","ip":"192.0.2.10"},)"
          R"({"record_type":"A","name":"www.example.test.","ttl":300,"value":"192.0.2.11","ip":"192.0.2.11"}]})");
}

}  // namespace
}  // namespace quelvarin::network
