// Rule sets compiled by the proxy core's own tools, checked against the sources they were
// compiled from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "commands/srs/srs_listing.h"
#include "commands/srs/srs_matching.h"
#include "commands/srs/whole_file.h"

namespace quelvarin::srs {
namespace {

namespace fs = std::filesystem;
const fs::path kDir = fs::path(QUELVARIN_FIXTURES_DIR) / "srs";

#define REQUIRE_FIXTURES() \
  if (!fs::is_directory(kDir)) GTEST_SKIP() << "no rule-set fixtures at " << kDir

std::vector<std::uint8_t> read(const fs::path& path) {
  return read_whole_file(path).value();
}

bool matches(const std::vector<std::uint8_t>& file, const std::string& query) {
  auto result = match_srs(file, parse_srs_query(query));
  EXPECT_TRUE(result.has_value()) << query << ": " << result.error();
  return result.value_or(false);
}

using Pair = std::pair<std::string, std::string>;

void collect(const nlohmann::json& rule, std::set<Pair>& out) {
  for (const char* key : {"domain", "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr"}) {
    auto it = rule.find(key);
    if (it == rule.end()) continue;
    if (it->is_string()) out.emplace(key, it->get<std::string>());
    if (it->is_array()) {
      for (const auto& v : *it) out.emplace(key, v.get<std::string>());
    }
  }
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
      return p.first == "domain" && want.contains({"domain_suffix", p.second});
    });

    auto listed = list_srs(read(kDir / (std::string(name) + ".srs")));
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::set<Pair> got;
    for (const RuleSetEntry& e : *listed) {
      if (e.type.starts_with("domain") || e.type == "ip_cidr") got.emplace(e.type, e.value);
    }
    EXPECT_EQ(got, want);

    const auto file = read(kDir / (std::string(name) + ".srs"));
    std::size_t i = 0;
    for (const auto& [type, value] : want) {
      if (i++ % 5 != 0) continue;  // a sample keeps the run short
      if (type == "domain") EXPECT_TRUE(matches(file, value)) << value;
      if (type == "domain_suffix") {
        EXPECT_TRUE(matches(file, value)) << value;
        EXPECT_TRUE(matches(file, "x." + value)) << value;
      }
      if (type == "domain_keyword") EXPECT_TRUE(matches(file, "a" + value + "b")) << value;
    }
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
    EXPECT_EQ(text->view(), rule_set_entries_to_json(*entries).dump(
                                -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  EXPECT_GE(files, 9);
}

TEST(SrsFixtures, OtherRealRuleSets) {
  REQUIRE_FIXTURES();
  const auto geoip = read(kDir / "geoip-cn.srs");
  auto listed = list_srs(geoip);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_GT(listed->size(), 1000u);
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const RuleSetEntry& e) {
    return e.value.find(':') != std::string::npos;
  }));
  EXPECT_TRUE(matches(geoip, "114.114.114.114"));
  EXPECT_FALSE(matches(geoip, "8.8.8.8"));
  EXPECT_FALSE(matches(geoip, "example.com"));
  // Every listed block's first address is in the set.
  for (std::size_t i = 0; i < listed->size(); i += 97) {
    const std::string& cidr = (*listed)[i].value;
    EXPECT_TRUE(matches(geoip, cidr.substr(0, cidr.find('/')))) << cidr;
  }

  const auto google = read(kDir / "geosite-google.srs");
  ASSERT_TRUE(list_srs(google).has_value());
  EXPECT_TRUE(matches(google, "www.google.com"));
  EXPECT_TRUE(matches(google, "WWW.YouTube.com"));
  EXPECT_FALSE(matches(google, "example.com"));
}

TEST(SrsFixtures, PatternSetFromAFilterList) {
  REQUIRE_FIXTURES();
  const auto file = read(kDir / "adguard-dns-filter.srs");
  ASSERT_TRUE(list_srs(file).has_value());
  std::ifstream list(kDir / "adguard-dns-filter.txt");
  const std::regex plain(R"(^\|\|([a-z0-9.-]+)\^$)");
  std::string line;
  int checked = 0;
  for (int i = 0; std::getline(list, line); ++i) {
    std::smatch m;
    if (i % 4 != 0 || !std::regex_match(line, m, plain)) continue;
    EXPECT_TRUE(matches(file, m[1].str())) << line;
    EXPECT_TRUE(matches(file, "sub." + m[1].str())) << line;
    ++checked;
  }
  EXPECT_GT(checked, 100);
  EXPECT_FALSE(matches(file, "example.org"));
}

}  // namespace
}  // namespace quelvarin::srs
