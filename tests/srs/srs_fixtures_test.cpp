// Rule sets compiled by the proxy core's own tools, checked against the sources they were
// compiled from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "commands/srs/srs_listing.h"
#include "commands/srs/srs_matching.h"
#include "commands/srs/whole_file.h"
#include "common/sha256.h"

namespace quelvarin::srs {
namespace {

namespace fs = std::filesystem;
const fs::path kDir = fs::path(QUELVARIN_FIXTURES_DIR) / "srs";

// A macro rather than a function, because GTEST_SKIP returns from the function it is written in:
// inside a helper it would leave only the helper, and the test would go on to open missing files.
#define REQUIRE_FIXTURES() \
  if (!fs::is_directory(kDir)) GTEST_SKIP() << "no rule-set fixtures at " << kDir

// value() throws when the read failed, so an unreadable fixture fails the test instead of going on
// as empty bytes.
std::vector<std::uint8_t> read(const fs::path& path) {
  return read_whole_file(path).value();
}

// A query that ends in an error fails the test here, so the false returned for it cannot quietly
// satisfy a caller's EXPECT_FALSE.
bool matches(const std::vector<std::uint8_t>& file, const std::string& query) {
  auto result = match_srs(file, parse_srs_query(query));
  EXPECT_TRUE(result.has_value()) << query << ": " << result.error();
  return result.value_or(false);
}

using Pair = std::pair<std::string, std::string>;

// Flattens a source rule into (type, value) pairs. The set drops order and duplicates, and how a
// logical rule combines its parts is lost, so only the values are compared. Keys outside these
// five are ignored.
void collect(const nlohmann::json& rule, std::set<Pair>& out) {
  for (const char* key : {"domain", "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr"}) {
    auto it = rule.find(key);
    if (it == rule.end()) continue;
    // A source may give a single value as a bare string instead of an array of one.
    if (it->is_string()) out.emplace(key, it->get<std::string>());
    if (it->is_array()) {
      for (const auto& v : *it) out.emplace(key, v.get<std::string>());
    }
  }
  // Logical rules hold further rules, to any depth, and their values land in the same flat set.
  if (auto sub = rule.find("rules"); sub != rule.end()) {
    for (const auto& r : *sub) collect(r, out);
  }
}

TEST(SrsFixtures, ListingEqualsTheSource) {
  REQUIRE_FIXTURES();
  for (const char* name : {"ad", "ai", "apple_cdn", "cdn", "lan", "stream_biliintl"}) {
    SCOPED_TRACE(name);
    std::ifstream source(kDir / (std::string(name) + ".json"));
    std::set<Pair> want;
    const nlohmann::json parsed = nlohmann::json::parse(source);
    for (const auto& rule : parsed["rules"]) collect(rule, want);
    // A domain that is also a suffix is listed once, as the suffix.
    std::erase_if(want, [&](const Pair& p) {
      // Looking into the set while it is being erased from is sound: only "domain" pairs go, never
      // the "domain_suffix" pair looked up, so the outcome does not depend on the order of visits.
      return p.first == "domain" && want.contains({"domain_suffix", p.second});
    });

    auto listed = list_srs(read(kDir / (std::string(name) + ".srs")));
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::set<Pair> got;
    for (const RuleSetEntry& e : *listed) {
      // Keeps the same five types that collect() gathers, the prefix covering all four domain
      // kinds; an entry of another type would have no counterpart in want.
      if (e.type.starts_with("domain") || e.type == "ip_cidr") got.emplace(e.type, e.value);
    }
    EXPECT_EQ(got, want);

    const auto file = read(kDir / (std::string(name) + ".srs"));
    std::size_t i = 0;
    for (const auto& [type, value] : want) {
      // The count runs across all types in the set's sorted order, so entries 0, 5, 10 and so on
      // are tried, and regexes and address blocks use up places without being matched.
      if (i++ % 5 != 0) continue;  // a sample keeps the run short
      if (type == "domain") {
        EXPECT_TRUE(matches(file, value)) << value;
      }
      if (type == "domain_suffix") {
        EXPECT_TRUE(matches(file, value)) << value;
        EXPECT_TRUE(matches(file, "x." + value)) << value;
      }
      if (type == "domain_keyword") {
        // Letters on both sides make sure the keyword is found inside a name, not just as a whole
        // one: "ads" is asked as "aadsb".
        EXPECT_TRUE(matches(file, "a" + value + "b")) << value;
      }
    }
    // Guards against a matcher that says yes to everything, which the checks above would not
    // notice.
    EXPECT_FALSE(matches(file, "qzxj-unlisted-7f3k.invalid"));
  }
}

// The listing's text, written without a tree, is byte for byte the dump of the tree the
// entries make, for every real rule set.
TEST(SrsFixtures, ListingTextIsTheTreesDump) {
  REQUIRE_FIXTURES();
  int files = 0;
  for (const auto& entry : fs::directory_iterator(kDir)) {
    if (entry.path().extension() != ".srs") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    const auto file = read(entry.path());
    auto text = list_srs_text(file);
    auto entries = list_srs(file);
    ASSERT_TRUE(text.has_value()) << text.error();
    ASSERT_TRUE(entries.has_value()) << entries.error();
    // Indent -1 gives the compact one-line form, and the replace handler writes U+FFFD for invalid
    // UTF-8 where the default would throw.
    EXPECT_EQ(text->view(), rule_set_entries_to_json(*entries).dump(
                                -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Without a floor, an empty directory would pass with nothing compared. Nine is the number of
  // sets the next test names.
  EXPECT_GE(files, 9);
}

// The listing's text of every real rule set, byte for byte as the page has always had it: its
// size and digest, taken when the listing was first checked against the sources.
TEST(SrsFixtures, ListingTextsStayTheSame) {
  REQUIRE_FIXTURES();
  // Keyed by file name without its extension; each pair is the text's length in bytes and its
  // SHA-256 in hex. Replacing a fixture changes these as surely as changing the writer does.
  const std::map<std::string, std::pair<std::size_t, std::string>> kept = {
      {"ad", {44390, "b5b507188d743a022d1118fc0e6f787d689a1cff8e7cb431a6a3fe3243ebbca2"}},
      {"adguard-dns-filter",
       {50663, "bc6d3c4b6eee5edb6a0afc40e829f6d3ab1352c573389e3ce6ac712781784ab0"}},
      {"ai", {2502, "e3112e25f3b1b3acf00a06bf7dd4f46b00ac6ddbcc1db1741f3d80fb5b8b6ade"}},
      {"apple_cdn", {10631, "01f413241a17bbc2549aad75514f7f5e9d63f610bb3e428e06e24862bd7db887"}},
      {"cdn", {217042, "57c780d036f22f6296b97796cad896ac57cdc1ca8328bf7116605ee21da97570"}},
      {"geoip-cn", {351038, "03119ad8e1dc74ad332f729d901b3b685dd074e07ef5f4c6b914636e936d53e1"}},
      {"geosite-google",
       {90771, "1a5291f4fdab66c3f2cccf685ff5d5136ee5d6b8de8b7f8f14ca1af571a90582"}},
      {"lan", {2611, "541936a81380d40ccac94cac69de4637278e4014f2a061b443e38ea6d6a60a7d"}},
      {"stream_biliintl",
       {400, "12e65318df01ed6bd2f3b02db229d03a348a08352e5cd009b2455586727edfab"}},
  };
  for (const auto& [name, size_and_digest] : kept) {
    SCOPED_TRACE(name);
    auto text = list_srs_text(read(kDir / (name + ".srs")));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(text->view().size(), size_and_digest.first);
    EXPECT_EQ(sha256_hex(text->view()), size_and_digest.second);
  }
}

TEST(SrsFixtures, OtherRealRuleSets) {
  REQUIRE_FIXTURES();
  const auto geoip = read(kDir / "geoip-cn.srs");
  auto listed = list_srs(geoip);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_GT(listed->size(), 1000u);
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const RuleSetEntry& e) {
    // Only IPv6 text has a colon, so this shows that blocks of that family are listed too.
    return e.value.find(':') != std::string::npos;
  }));
  EXPECT_TRUE(matches(geoip, "114.114.114.114"));
  EXPECT_FALSE(matches(geoip, "8.8.8.8"));
  // A domain asked of an address set must be a plain no; an error would fail inside matches().
  EXPECT_FALSE(matches(geoip, "example.com"));
  // Every listed block's first address is in the set.
  for (std::size_t i = 0; i < listed->size(); i += 97) {
    const std::string& cidr = (*listed)[i].value;
    EXPECT_TRUE(matches(geoip, cidr.substr(0, cidr.find('/')))) << cidr;
  }

  const auto google = read(kDir / "geosite-google.srs");
  ASSERT_TRUE(list_srs(google).has_value());
  EXPECT_TRUE(matches(google, "www.google.com"));
  // Mixed case in the query must not matter.
  EXPECT_TRUE(matches(google, "WWW.YouTube.com"));
  EXPECT_FALSE(matches(google, "example.com"));
}

TEST(SrsFixtures, PatternSetFromAFilterList) {
  REQUIRE_FIXTURES();
  const auto file = read(kDir / "adguard-dns-filter.srs");
  ASSERT_TRUE(list_srs(file).has_value());
  std::ifstream list(kDir / "adguard-dns-filter.txt");
  // Takes only bare domain rules: "||example.org^" yields "example.org", while comments, "@@"
  // exceptions, wildcards and rules with "$" options do not match and are skipped.
  const std::regex plain(R"(^\|\|([a-z0-9.-]+)\^$)");
  std::string line;
  int checked = 0;
  for (int i = 0; std::getline(list, line); ++i) {
    std::smatch m;
    // Every fourth line of the file counts, matching or not, and the cheap test comes first so the
    // regex runs only on those lines.
    if (i % 4 != 0 || !std::regex_match(line, m, plain)) continue;
    EXPECT_TRUE(matches(file, m[1].str())) << line;
    // A "||" rule covers the domain and everything below it.
    EXPECT_TRUE(matches(file, "sub." + m[1].str())) << line;
    ++checked;
  }
  // A list that failed to open gives no lines, and the loop would then pass without checking
  // anything.
  EXPECT_GT(checked, 100);
  EXPECT_FALSE(matches(file, "example.org"));
}

}  // namespace
}  // namespace quelvarin::srs
