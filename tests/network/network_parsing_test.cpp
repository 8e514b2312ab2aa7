#include <gtest/gtest.h>

#include "commands/network/dns_query.h"
#include "commands/network/dns_server.h"
#include "commands/network/http_client.h"
#include "commands/network/system_http_proxy.h"
#include "platform/dns_configuration.h"

namespace quelvarin::network {
namespace {

using Maybe = std::optional<std::string>;

TEST(ScutilHttpProxy, ReadsOnlyAnEnabledWebProxyWithAHost) {
  struct Case {
    const char* output;
    Maybe expected;
  };
  // The enable value must be exactly 1, so 10 counts as off. The order of the host and port lines
  // does not matter, and an empty host gives no proxy even when the switch is on.
  const Case cases[] = {
      {"<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 3128\n  HTTPProxy : 10.0.0.1\n}\n",
       "http://10.0.0.1:3128"},
      // Indented with tabs, Windows line ends.
      {"\tHTTPEnable : 1\r\n\tHTTPProxy : proxy.lan\r\n\tHTTPPort : 8080\r\n",
       "http://proxy.lan:8080"},
      // No port line: the URL parser later takes the scheme's default port.
      {"HTTPEnable : 1\nHTTPProxy : proxy.lan\n", "http://proxy.lan:"},
      // A later enable line overrides an earlier one, in both directions.
      {"HTTPEnable : 0\nHTTPEnable : 1\nHTTPProxy : h\nHTTPPort : 1\n", "http://h:1"},
      {"HTTPEnable : 1\nHTTPEnable : 0\nHTTPProxy : h\nHTTPPort : 1\n", std::nullopt},
      {"HTTPEnable : 10\nHTTPProxy : h\nHTTPPort : 1\n", std::nullopt},
      {"HTTPEnable : 1\nHTTPProxy : \nHTTPPort : 1\n", std::nullopt},
      // Only the web proxy counts, not the secure web or SOCKS proxy.
      {"HTTPSEnable : 1\nHTTPSProxy : h\nHTTPSPort : 1\nSOCKSEnable : 1\n", std::nullopt},
      // A key line without ':' ends the reading with no proxy.
      {"HTTPEnable : 1\nHTTPProxy : h\nHTTPPort 8080\n", std::nullopt},
      // The value ends at the second ':'.
      {"HTTPEnable : 1\nHTTPProxy : h:junk\nHTTPPort : 81\n", "http://h:81"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // The streamed input names the failing row, since one loop runs them all.
    EXPECT_EQ(parse_scutil_http_proxy(c.output), c.expected) << c.output;
  }
}

TEST(ProxyAddress, FillsDefaultPortsAndRejectsWhatTheClientCannotUse) {
  struct Case {
    const char* text;
    Maybe expected;
  };
  // The port comes from the scheme when the text has none: 80 for http, 443 for https and 1080 for
  // socks5h. Text without a scheme is taken as http, and each accepted result ends in a slash.
  // Port 65536 is one past the largest, and ftp is refused even with a well-formed host and port.
  const Case cases[] = {
      {"socks5h://127.0.0.1:7890", "socks5h://127.0.0.1:7890/"},
      {"http://proxy.lan:", "http://proxy.lan:80/"},
      {"http://proxy.lan", "http://proxy.lan:80/"},
      {"https://proxy.lan", "https://proxy.lan:443/"},
      {"socks5h://127.0.0.1", "socks5h://127.0.0.1:1080/"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128/"},
      {"", std::nullopt},
      {"not a proxy", std::nullopt},
      {"socks5h://127.0.0.1:65536", std::nullopt},
      {"ftp://proxy.lan:21", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_proxy_address(c.text), c.expected) << c.text;
  }
}

TEST(DnsServerText, ParsesAddressesAndPorts) {
  struct Case {
    const char* text;
    const char* address;  // or the error text
    int port;             // -1 for an error
  };
  // A bare IPv6 address is taken whole with port 53, so its last group is not mistaken for a port;
  // giving a port needs brackets, and brackets without a port are refused. A leading plus and port
  // 0 are accepted. The address is judged first, so "dns.google:53" gets the address error
  // although its port is fine.
  const Case cases[] = {
      {"1.1.1.1", "1.1.1.1", 53},
      {"1.1.1.1:853", "1.1.1.1", 853},
      {"2001:db8::53", "2001:db8::53", 53},
      {"[2001:db8::53]:5353", "2001:db8::53", 5353},
      {"1.1.1.1:+53", "1.1.1.1", 53},
      {"1.1.1.1:0", "1.1.1.1", 0},
      {"[2001:db8::53]", "DNS server must be an IP address", -1},
      {"dns.google", "DNS server must be an IP address", -1},
      {"dns.google:53", "DNS server must be an IP address", -1},
      {"1.1.1", "DNS server must be an IP address", -1},
      {"1.1.1.1:", "DNS server port is invalid", -1},
      {"1.1.1.1:+", "DNS server port is invalid", -1},
      {"1.1.1.1:-1", "DNS server port is invalid", -1},
      {"1.1.1.1:65536", "DNS server port is invalid", -1},
      {"1.1.1.1:53x", "DNS server port is invalid", -1},
  };
  for (const Case& c : cases) {
    auto server = parse_dns_server(c.text);
    if (c.port < 0) {
      // ASSERT ends the test here, so the error is read only from a failed result.
      ASSERT_FALSE(server) << c.text;
      EXPECT_EQ(server.error(), c.address) << c.text;
    } else {
      // The message is evaluated only when the assertion fails, which is when there is an error to
      // read.
      ASSERT_TRUE(server) << c.text << ": " << server.error();
      EXPECT_EQ(server->address.text, c.address) << c.text;
      EXPECT_EQ(server->port, c.port) << c.text;
    }
  }
}

TEST(DnsQuestion, ChecksArgumentsInOrder) {
  struct Case {
    const char* domain;
    const char* type;
    Maybe server;
    const char* error;
  };
  // The first failing check decides the error: an empty name is reported before the empty type
  // beside it, and a type must pass before the server text is looked at. A name made only of
  // spaces and dots counts as empty. The type is trimmed and put in upper case before it is
  // quoted, so " spf " is reported as SPF.
  const Case cases[] = {
      {"", "", std::nullopt, "domain is empty"},
      {" ... ", "A", std::nullopt, "domain is empty"},
      {"   ", "A", std::nullopt, "domain is empty"},
      {"example.com", "  ", std::nullopt, "DNS record type is empty"},
      {"example.com", " spf ", std::nullopt, "unsupported DNS record type: SPF"},
      {"example.com", "opt", std::nullopt, "unsupported DNS record type: OPT"},
      {"example.com", "ixfr", std::nullopt, "unsupported DNS record type: IXFR"},
      {"example.com", "65280", std::nullopt, "unsupported DNS record type: 65280"},
      {"example.com", "a", "dns.google", "DNS server must be an IP address"},
      {"example.com", "a", "1.1.1.1:99999", "DNS server port is invalid"},
  };
  for (const Case& c : cases) {
    auto question = check_dns_question(c.domain, c.type, c.server);
    ASSERT_FALSE(question) << c.domain << " " << c.type;
    EXPECT_EQ(question.error(), c.error);
  }

  // Arguments are trimmed, and trailing dots shrink to the single one of a fully qualified name: "
  // example.com... " becomes "example.com.". MX is record type 15.
  auto question = check_dns_question(" example.com... ", " mx ", " 1.1.1.1:853 ");
  ASSERT_TRUE(question) << question.error();
  EXPECT_EQ(question->name, "example.com.");
  EXPECT_EQ(question->type, 15);
  EXPECT_EQ(question->server_text, "1.1.1.1:853");
  EXPECT_EQ(question->server->port, 853);

  // "*" asks for type 255, and a server text of spaces counts as no server given.
  auto any = check_dns_question("example.com", "*", "   ");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->type, 255);
  EXPECT_FALSE(any->server_text);
}

TEST(DnsResult, WritesFieldsInDeclaredOrder) {
  DnsQueryResult result{"custom", "1.1.1.1", {{"A", "a.example.", 60, "192.0.2.1", "192.0.2.1"}}};
  // Comparing the dumped text, not parsed JSON, is what makes the field order part of the check.
  EXPECT_EQ(to_json(result).dump(),
            R"({"source":"custom","server":"1.1.1.1","records":[{"record_type":"A",)"
            R"("name":"a.example.","ttl":60,"value":"192.0.2.1","ip":"192.0.2.1"}]})");
  // A missing server is written as null instead of being left out, and no records give an empty
  // array.
  EXPECT_EQ(to_json(DnsQueryResult{"system", std::nullopt, {}}).dump(),
            R"({"source":"system","server":null,"records":[]})");
}

TEST(ResolvConf, ReadsServersAndTheLastSearchLine) {
  auto config = platform::parse_resolv_conf(
      "# comment\nnameserver 192.0.2.53\r\nsearch a.example b.example ; tail\n"
      "nameserver 2001:db8::53\ndomain c.example\noptions ndots:2\n");
  ASSERT_TRUE(config);
  // The carriage return after the first address must not end up in it, and servers keep the order
  // of the file.
  EXPECT_EQ(config->server_addresses, (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  // A domain line counts as a search line too, so the later "c.example" replaces both earlier
  // names.
  EXPECT_EQ(config->search_domains, (std::vector<std::string>{"c.example"}));
  EXPECT_EQ(config->server_port, 53);

  // A commented-out nameserver does not count, and a search list alone is an error, not an empty
  // configuration.
  auto none = platform::parse_resolv_conf("search a.example\n#nameserver 192.0.2.1\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no ServerAddresses key in DNS info");
}

}  // namespace
}  // namespace quelvarin::network
