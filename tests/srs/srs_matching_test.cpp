/*
 * Tests the evaluation of SRS rule files against one query, an address or a domain. The helpers
 * assemble rule bytes by hand, wrap them as a file and pass them to match_srs with the parsed
 * query, so each test also runs the binary reader. Domain sets are built and searched directly
 * too, without a rule around them. The last tests give hostile input and check that nesting,
 * claimed counts and wildcard searches end in an error or an answer after limited work.
 */
#include "commands/srs/srs_matching.h"

#include <gtest/gtest.h>

#include "commands/srs/succinct_domain_set.h"
#include "srs_builder.h"

namespace quelvarin::srs {
namespace {

using test::Builder;
using test::Bytes;
using test::srs_file;
using test::v4;

// The body is the number of rules followed by the rules back to back, with no length in front of
// each. A reader finds the next rule only by reading the one before it to its end.
Bytes rules_file(std::initializer_list<Bytes> rules) {
  Builder body;
  body.uvarint(rules.size());
  for (const Bytes& rule : rules) body.raw(rule);
  return srs_file(body.bytes());
}

// A plain rule is a 0 tag, its items, 255 as the end of the items, then the invert byte. Nothing
// inside checks the items, which lets a test pass in a damaged one.
Bytes default_rule(Builder items, std::uint8_t invert = 0) {
  return Builder().byte(0).raw(items.bytes()).byte(255).byte(invert).bytes();
}

// For cases where evaluation must succeed: an error is reported as a test failure and then counts
// as no match. The message may call error() because gtest evaluates the streamed part only when
// the expectation fails.
bool matches(const Bytes& file, std::string_view query) {
  auto result = match_srs(file, parse_srs_query(query));
  EXPECT_TRUE(result.has_value()) << query << ": " << result.error();
  return result.value_or(false);
}

// Keys are spelled backwards, as they are stored: "e.d" stands for the domain d.e. The set is
// written out and read back, so lookups run on what the reader produces.
SuccinctDomainSet domain_set(const std::vector<std::string>& keys) {
  Builder b;
  b.domain_set(keys);
  SrsCursor cursor(b.bytes());
  return *read_succinct_set(cursor);
}

// Text that is not exactly an address becomes a domain: a leading space or brackets are enough,
// and the space is kept. A mapped address stays IPv6, which is why it later fails to match an IPv4
// range.
TEST(SrsQuery, ParsesAddressesAndLowerCasesDomains) {
  const SrsQuery v4q = parse_srs_query("10.0.0.1");
  EXPECT_EQ(v4q.kind, SrsQuery::Kind::kAddress);
  EXPECT_EQ(v4q.family, SrsQuery::Family::kIpv4);
  EXPECT_EQ(v4q.address[0], 10);
  EXPECT_EQ(v4q.address[3], 1);
  const SrsQuery mapped = parse_srs_query("::ffff:10.0.0.1");
  EXPECT_EQ(mapped.kind, SrsQuery::Kind::kAddress);
  EXPECT_EQ(mapped.family, SrsQuery::Family::kIpv6);
  EXPECT_EQ(parse_srs_query(" 10.0.0.1").kind, SrsQuery::Kind::kDomain);
  EXPECT_EQ(parse_srs_query(" 10.0.0.1").domain, " 10.0.0.1");
  EXPECT_EQ(parse_srs_query("Mixed.Case.TEST").domain, "mixed.case.test");
  EXPECT_EQ(parse_srs_query("ÄÖ.DE").domain, "äö.de");
  // Full case mapping: the capital dotted I becomes i followed by a combining dot.
  EXPECT_EQ(parse_srs_query("\u0130").domain, "i\u0307");
  EXPECT_EQ(parse_srs_query("[::1]").kind, SrsQuery::Kind::kDomain);
}

TEST(SrsMatching, DomainSetLookup) {
  // The last byte of a key decides its reach. With 0x0A, b.c matches itself and names below it,
  // but not xb.c; with 0x0D only names that end in ".f" match, not f itself; with neither, d.e
  // matches alone.
  const auto set = domain_set({"c.b\x0A", "e.d", "f.\x0D"});
  for (const char* yes : {"b.c", "x.b.c", "d.e", "g.f", ".f"}) {
    EXPECT_TRUE(match_domain_set(set, yes)) << yes;
  }
  for (const char* no : {"xb.c", "x.d.e", "f", "e", ""}) {
    EXPECT_FALSE(match_domain_set(set, no)) << no;
  }
}

TEST(SrsMatching, PatternSetWildcards) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<const char*> yes, no;
  };
  // A key "tset.*" needs the dot, so .test matches while test and atest do not. The last two rows
  // fix the limit on wildcards: 100 in a row still match even the empty name, 101 match nothing.
  const Case cases[] = {
      {{"tset.*"}, {"a.test", "a.b.test", ".test"}, {"test", "atest"}},
      {{"\x08tset"}, {"test"}, {"a.test"}},
      {{"tset.\x08"}, {"a.test", "b.a.test", ".test"}, {"test"}},
      {{std::string(100, '*')}, {"anything.example", ""}, {}},
      {{std::string(101, '*')}, {}, {"anything.example", ""}},
  };
  for (const Case& c : cases) {
    const auto set = domain_set(c.keys);
    for (const char* yes : c.yes) EXPECT_TRUE(match_domain_pattern_set(set, yes)) << yes;
    for (const char* no : c.no) EXPECT_FALSE(match_domain_pattern_set(set, no)) << no;
  }
}

TEST(SrsMatching, RuleSemantics) {
  // A query carries no port, so a port item cannot match it and the rule is false; the same rule
  // inverted is true for domains and addresses alike.
  const Bytes port_only = default_rule(Builder().byte(9).u16s({443}));
  const Bytes inverted_port = default_rule(Builder().byte(9).u16s({443}), 1);
  const Bytes keyword_and_cidr = default_rule(
      Builder().byte(3).strings({"goo"}).byte(6).ip_set({{v4(10, 0, 0, 0), v4(10, 0, 0, 255)}}));
  const Bytes empty_keyword = default_rule(Builder().byte(3).strings({""}));
  // A regex item counts as no match even for ".*", so only the inverted rule comes out true.
  const Bytes regex_only = default_rule(Builder().byte(4).strings({".*"}));
  const Bytes inverted_regex = default_rule(Builder().byte(4).strings({".*"}), 1);
  // Builds a rule that combines others: mode 0 needs all of them, mode 1 needs one. With no
  // sub-rules, mode 0 is therefore true and mode 1 false, before invert is applied.
  const auto logical = [](std::uint8_t mode, std::uint8_t invert, std::vector<Bytes> subs) {
    Builder b;
    b.byte(1).byte(mode).uvarint(subs.size());
    for (auto& s : subs) b.raw(s);
    return b.byte(invert).bytes();
  };
  struct Case {
    Bytes file;
    const char* query;
    bool want;
  };
  const Case cases[] = {
      {rules_file({port_only}), "example.com", false},
      {rules_file({port_only}), "10.0.0.1", false},
      {rules_file({inverted_port}), "example.com", true},
      {rules_file({inverted_port}), "2001:db8::1", true},
      {rules_file({keyword_and_cidr}), "google.com", true},
      {rules_file({keyword_and_cidr}), "example.com", false},
      {rules_file({keyword_and_cidr}), "10.0.0.7", true},
      {rules_file({keyword_and_cidr}), "10.0.1.7", false},
      {rules_file({keyword_and_cidr}), "::ffff:10.0.0.7", false},
      {rules_file({empty_keyword}), "x", true},
      {rules_file({regex_only}), "anything", false},
      {rules_file({inverted_regex}), "anything", true},
      {rules_file({logical(0, 0, {})}), "a", true},
      {rules_file({logical(1, 0, {})}), "a", false},
      {rules_file({logical(0, 1, {})}), "a", false},
      {rules_file({logical(1, 1, {})}), "a", true},
      {rules_file({logical(0, 0, {keyword_and_cidr, empty_keyword})}), "goo.gl", true},
      {rules_file({logical(0, 0, {keyword_and_cidr, regex_only})}), "goo.gl", false},
      {rules_file({logical(1, 0, {regex_only, keyword_and_cidr})}), "goo.gl", true},
      // A later item of the same kind matches when any one does.
      {rules_file({default_rule(Builder().byte(3).strings({"zzz"}).byte(3).strings({"oo"}))}),
       "goo.gl", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.file, c.query), c.want) << c.query;
}

TEST(SrsMatching, DamageIsSeenOnlyAsFarAsTheEvaluationReads) {
  // The first rule decides goo.gl, so the damaged second one is never reached; x.org misses the
  // first and runs into the damage.
  const Bytes hit = default_rule(Builder().byte(3).strings({"goo"}));
  const Bytes damaged = default_rule(Builder().byte(0x17));
  EXPECT_TRUE(matches(rules_file({hit, damaged}), "goo.gl"));
  EXPECT_EQ(match_srs(rules_file({hit, damaged}), parse_srs_query("x.org")).error(),
            "rule[1]: unknown item type: 0x17");
  // Every sub-rule of a logical rule is read, even once an "or" is decided.
  const Bytes logical = Builder().byte(1).byte(1).uvarint(2).raw(hit).raw(damaged).byte(0).bytes();
  EXPECT_EQ(match_srs(rules_file({logical}), parse_srs_query("goo.gl")).error(),
            "rule[0]: unknown item type: 0x17");
  EXPECT_EQ(match_srs(Bytes{'S', 'R', 'X', 1}, parse_srs_query("a")).error(), "invalid SRS magic");
}

TEST(SrsMatchingHostile, BoundedWork) {
  Builder nested;
  nested.uvarint(1);
  // A million logical rules, each holding the next. The depth limit must stop the descent long
  // before recursion could exhaust the stack.
  for (int i = 0; i < 1'000'000; ++i) nested.byte(1).byte(0).uvarint(1);
  EXPECT_EQ(match_srs(srs_file(nested.bytes()), parse_srs_query("a")).error(),
            "rule[0]: logical rules nested deeper than 64 levels");
  // The rule claims 2^60 sub-rules and supplies none. The error must come from the missing bytes,
  // not from an attempt to reserve room for the claimed count.
  EXPECT_EQ(
      match_srs(rules_file({Builder().byte(1).byte(0).uvarint(std::uint64_t{1} << 60).bytes()}),
                parse_srs_query("a"))
          .error(),
      "rule[0]: failed to fill whole buffer");
  // Many wildcards against a long domain that never matches: without remembering failed
  // positions the search tries every way to split the domain among them.
  const auto set = domain_set({std::string(60, '*') + "z"});
  EXPECT_FALSE(match_domain_pattern_set(set, std::string(200, 'a')));
}

TEST(SrsMatchingHostile, WildcardChainsMeetABudget) {
  // Chains of wildcards between dots, against a name of 127 labels: every wildcard may take any
  // part of the name, and the open-end search repeats for every label.
  std::vector<std::string> keys;
  // Every third character is a dot, so i = 4 gives "**.*". Each length is added with two endings,
  // which makes 80 keys for the set to try.
  for (int i = 1; i <= 40; ++i) {
    std::string key;
    for (int k = 0; k < i; ++k) key += k % 3 == 2 ? "." : "*";
    keys.push_back(key + "\x08q");
    keys.push_back(key + "z");
  }
  const auto set = domain_set(keys);
  // 127 labels of one letter with 126 dots make a name of 253 characters.
  std::string name = "a";
  for (int i = 1; i < 127; ++i) name += ".a";
  MatchBudget budget;
  auto matched = match_domain_pattern_set(set, name, budget);
  // An answer or the budget's error, and soon either way.
  EXPECT_TRUE(matched || matched.error() == pattern_budget_error());

  // A search past its budget is a clear error, through the whole match as well.
  MatchBudget small(50);
  EXPECT_EQ(match_domain_pattern_set(domain_set({std::string(30, '*') + "z"}),
                                     std::string(100, 'a'), small)
                .error(),
            pattern_budget_error());
  EXPECT_EQ(pattern_budget_error(), "wildcard patterns too costly to match (over 2000000 steps)");
}

}  // namespace
}  // namespace quelvarin::srs
