#include "commands/srs/srs_listing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "commands/srs/ip_range_set.h"
#include "commands/srs/latin1.h"
#include "commands/srs/srs_body.h"
#include "commands/srs/succinct_domain_set.h"
#include "srs_builder.h"

namespace quelvarin::srs {
namespace {

using test::Builder;
using test::Bytes;
using test::srs_file;
using test::v4;

using Entries = std::vector<RuleSetEntry>;

std::string tree_text(const nlohmann::ordered_json& tree) {
  return tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A file with the given rules; each rule's bytes start with its kind.
Bytes rules_file(std::initializer_list<Bytes> rules) {
  Builder body;
  body.uvarint(rules.size());
  for (const Bytes& rule : rules) body.raw(rule);
  return srs_file(body.bytes());
}

Bytes default_rule(Builder items, std::uint8_t invert = 0) {
  return Builder().byte(0).raw(items.bytes()).byte(255).byte(invert).bytes();
}

TEST(SrsCursor, UvarintEdges) {
  struct Case {
    Bytes bytes;
    std::expected<std::uint64_t, std::string> want;
  };
  const Case cases[] = {
      {{0x00}, 0},
      {{0x96, 0x01}, 150},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ~std::uint64_t{0}},
      // Only bit 0 of a tenth byte lands in the value.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, ~std::uint64_t{0}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80},
       std::unexpected("uvarint overflow")},
      {{0x80, 0x80}, std::unexpected("failed to fill whole buffer")},
      {{}, std::unexpected("failed to fill whole buffer")},
  };
  for (const Case& c : cases) {
    SrsCursor cursor(c.bytes);
    EXPECT_EQ(read_uvarint(cursor), c.want);
    std::size_t pos = 0;
    EXPECT_EQ(read_uvarint(std::span(c.bytes), pos), c.want);
  }
}

TEST(SrsListing, FrameErrors) {
  const Bytes good = rules_file({});
  Bytes wrong_magic = good;
  wrong_magic[1] = 'X';
  Bytes other_version = good;
  other_version[3] = 0xEE;
  Bytes corrupt = good;
  corrupt[5] ^= 0xFF;
  Bytes bad_checksum = good;
  bad_checksum.back() ^= 0x01;
  Bytes truncated(good.begin(), good.end() - 6);
  Bytes trailing = good;
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});

  EXPECT_EQ(list_srs(Bytes{'S', 'R', 'S'}).error(), "invalid SRS magic");
  EXPECT_EQ(list_srs(wrong_magic).error(), "invalid SRS magic");
  EXPECT_EQ(list_srs(other_version), Entries{});
  EXPECT_EQ(list_srs(trailing), Entries{});
  EXPECT_EQ(list_srs(corrupt).error(), "decompress: corrupt deflate stream");
  EXPECT_EQ(list_srs(bad_checksum).error(), "decompress: corrupt deflate stream");
  EXPECT_TRUE(list_srs(truncated).error().starts_with("decompress: "));
  EXPECT_EQ(list_srs(srs_file({})).error(), "read rule count: failed to fill whole buffer");
}

TEST(SrsListing, RuleErrorsNameTheTopLevelRule) {
  const Bytes ok = default_rule(Builder().byte(19));
  EXPECT_EQ(list_srs(rules_file({default_rule(Builder().byte(0x17))})).error(),
            "rule[0]: unknown item type: 0x17");
  EXPECT_EQ(list_srs(rules_file({default_rule(Builder().byte(0xFE))})).error(),
            "rule[0]: unknown item type: 0xfe");
  EXPECT_EQ(list_srs(rules_file({ok, ok, ok, Bytes{2}})).error(), "rule[3]: unknown rule type: 2");
  // Missing invert byte at the very end.
  EXPECT_EQ(list_srs(srs_file(Builder().uvarint(1).byte(0).byte(19).byte(255).bytes())).error(),
            "rule[0]: failed to fill whole buffer");
  // A nested failure keeps the index of its top-level rule.
  const Bytes logical = Builder().byte(1).byte(1).uvarint(1).byte(9).byte(0).bytes();
  EXPECT_EQ(list_srs(rules_file({ok, logical})).error(), "rule[1]: unknown rule type: 9");
}

TEST(SrsListing, ItemsInStoredOrder) {
  const Bytes logical = Builder()
                            .byte(1)
                            .byte(1)
                            .uvarint(2)
                            .raw(default_rule(Builder().byte(3).strings({"goo", "ads"})))
                            .raw(default_rule(Builder().byte(9).u16s({443, 80})))
                            .byte(1)
                            .bytes();
  const Bytes items = default_rule(Builder()
                                       .byte(0)
                                       .u16s({28})
                                       .byte(1)
                                       .strings({"tcp"})
                                       .byte(19)
                                       .byte(21)
                                       .uvarint(1)
                                       .byte(1)
                                       .uvarint(1)
                                       .str("en")
                                       .byte(0)
                                       .byte(22)
                                       .uvarint(1)
                                       .str(std::string(4, '\0'))
                                       .byte(24)
                                       .byte(18)
                                       .uvarint(2)
                                       .byte(0)
                                       .byte(255)
                                       .byte(20)
                                       .byte(4)
                                       .strings({"^a.*$", "f\xFF"}));
  const Entries want{{"domain_keyword", "goo"},
                     {"domain_keyword", "ads"},
                     {"port", "443"},
                     {"port", "80"},
                     {"query_type", "28"},
                     {"network", "tcp"},
                     {"network_is_expensive", "true"},
                     {"network_type", "0"},
                     {"network_type", "255"},
                     {"network_is_constrained", "true"},
                     {"domain_regex", "^a.*$"},
                     {"domain_regex", "f\xEF\xBF\xBD"}};
  EXPECT_EQ(list_srs(rules_file({logical, items})), want);
}

TEST(SrsListing, DomainSetOrder) {
  // Keys are reversed domains: c.b + subdomain marker, e.d, f. + prefix marker.
  const Entries want{{"domain_suffix", ".f"}, {"domain", "d.e"}, {"domain_suffix", "b.c"}};
  EXPECT_EQ(list_srs(rules_file(
                {default_rule(Builder().byte(2).domain_set({"c.b\x0A", "e.d", "f.\x0D"}))})),
            want);
  // c.b as a key of its own changes nothing: the node with the marker only names the suffix.
  EXPECT_EQ(list_srs(rules_file({default_rule(
                Builder().byte(16).domain_set({"c.b\x0A", "c.b", "e.d", "f.\x0D"}))})),
            want);
  // Bytes above 0x7F are taken as the code points of the same value.
  EXPECT_EQ(list_srs(rules_file({default_rule(Builder().byte(2).domain_set({"\xE9"}))})),
            (Entries{{"domain", "\xC3\xA9"}}));
}

// The listing of a well-formed set, worked out on a tree of the same keys: each node's key is
// its labels back to front (markers left out), a node with a marker label lists its key as a
// suffix, any other leaf as a domain, unless it hangs off a subdomain marker; children go from
// the highest label down, and nothing below a prefix marker is listed.
Entries entries_of_keys(const std::vector<std::string>& keys) {
  struct Node {
    std::map<std::uint8_t, Node> children;
    bool leaf = false;
  };
  Node root;
  for (const std::string& key : keys) {
    Node* n = &root;
    for (char c : key) n = &n->children[static_cast<std::uint8_t>(c)];
    n->leaf = true;
  }
  Entries out;
  std::string text;
  auto visit = [&](auto& self, const Node& n, std::uint8_t label) -> void {
    const std::size_t length = text.size();
    if (label != kSubdomainMarker) {
      std::string added;
      append_latin1(added, label);
      text.insert(0, added);
    }
    const bool marker = n.children.contains(kSubdomainMarker) || n.children.contains(kPrefixMarker);
    if (!text.empty() && marker) {
      out.push_back({"domain_suffix", text});
    } else if (!text.empty() && n.leaf && label != kSubdomainMarker) {
      out.push_back({"domain", text});
    }
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
      if (it->first != kPrefixMarker) self(self, it->second, it->first);
    }
    text.erase(0, text.size() - length);
  };
  for (auto it = root.children.rbegin(); it != root.children.rend(); ++it) {
    if (it->first != kPrefixMarker) visit(visit, it->second, it->first);
  }
  return out;
}

// Random key sets of every shape the walk tells apart: long single-child chains (whose runs
// cross words of the bitmap), branching, both markers, labels above ASCII and labels to escape,
// next to plain ones, so keys with and without them follow each other. The text must also be
// the tree's dump: a key written as plain must need no escaping.
TEST(SrsListing, DomainSetsOfEveryShapeListAsTheirKeys) {
  const std::string alphabets[] = {"ab.", std::string("ab.\x0A\x0D", 5),
                                   std::string("a.\x0A\xE9\"\\\x01", 7), "abcdefghij.-0"};
  std::mt19937 rng(27);
  for (int round = 0; round < 300; ++round) {
    const std::string& alphabet = alphabets[round % std::size(alphabets)];
    std::vector<std::string> keys(1 + rng() % 200);
    const std::size_t longest = 1 + rng() % (round % 3 == 0 ? 200 : 20);
    for (std::string& key : keys) {
      for (std::size_t n = rng() % (longest + 1); n > 0; --n) {
        key.push_back(alphabet[rng() % alphabet.size()]);
      }
    }
    const Bytes file = rules_file({default_rule(Builder().byte(2).domain_set(keys))});
    auto entries = list_srs(file);
    auto text = list_srs_text(file);
    ASSERT_TRUE(entries && text);
    ASSERT_EQ(*entries, entries_of_keys(keys)) << "round " << round;
    ASSERT_EQ(text->view(), tree_text(rule_set_entries_to_json(*entries))) << "round " << round;
  }
}

TEST(SrsListing, IpRangesAsCidrs) {
  const Bytes v6_zero(16, 0);
  Bytes v6_ff = v6_zero;
  v6_ff[15] = 0xFF;
  const auto rule = [](std::vector<std::pair<Bytes, Bytes>> ranges) {
    return default_rule(Builder().byte(6).ip_set(ranges));
  };
  EXPECT_EQ(list_srs(rules_file({rule({{v6_zero, v6_ff},
                                       {v4(10, 0, 0, 0), v4(10, 0, 0, 255)},
                                       {v4(10, 0, 0, 1), v4(10, 0, 0, 6)},
                                       {v4(0, 0, 0, 0), v4(255, 255, 255, 255)},
                                       {v4(10, 0, 0, 9), v4(10, 0, 0, 8)},
                                       {v4(1, 2, 3, 4), v6_ff}})})),
            (Entries{{"ip_cidr", "10.0.0.0/24"},
                     {"ip_cidr", "10.0.0.1/32"},
                     {"ip_cidr", "10.0.0.2/31"},
                     {"ip_cidr", "10.0.0.4/31"},
                     {"ip_cidr", "10.0.0.6/32"},
                     {"ip_cidr", "0.0.0.0/0"},
                     {"ip_cidr", "::/120"}}));

  Bytes mapped = v6_zero;
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 10, mapped[15] = 1;
  Bytes doc = v6_zero;
  doc[0] = 0x20, doc[1] = 0x01, doc[2] = 0x0d, doc[3] = 0xb8, doc[15] = 1;
  Bytes all_ones(16, 0xFF);
  Bytes top_half = v6_zero;
  top_half[0] = 0x80;
  EXPECT_EQ(list_srs(rules_file({default_rule(
                Builder().byte(5).ip_set({{mapped, mapped}, {doc, doc}, {top_half, all_ones}}))})),
            (Entries{{"source_ip_cidr", "::ffff:10.0.0.1/128"},
                     {"source_ip_cidr", "2001:db8::1/128"},
                     {"source_ip_cidr", "8000::/1"}}));
}

// Blocks are written digit by digit: every octet and group value, zero runs of every length at
// every place and every prefix length read as the system's own address text reads them, but for
// its IPv4-compatible form ("::1.2.3.4"): outside ::ffff:0:0/96 every address is in groups.
// Nothing is written past a text's end (the listing's text is followed by zeros).
TEST(SrsListing, BlockTextsAreTheAddressesUsualText) {
  std::mt19937_64 rng(5);
  constexpr char kUntouched = '\x7f';
  char room[kMaxCidrText + 8];
  char* const text = room;
  std::fill(std::begin(room), std::end(room), kUntouched);
  char want[INET6_ADDRSTRLEN];
  const auto written = [&](char* end) {
    std::string out(text, end);
    if (std::any_of(end, std::end(room), [&](char c) { return c != kUntouched; })) {
      out += " and more after it";
    }
    std::fill(std::begin(room), std::end(room), kUntouched);
    return out;
  };
  for (int i = 0; i < 40'000; ++i) {
    // Each octet value at each place, then random ones.
    std::uint32_t a = static_cast<std::uint32_t>(rng());
    if (i < 1024)
      a = (a & ~(0xFFu << (8 * (i / 256)))) |
          (static_cast<std::uint32_t>(i % 256) << (8 * (i / 256)));
    const int prefix = i % 33;
    const std::uint32_t be = htonl(a);
    inet_ntop(AF_INET, &be, want, sizeof want);
    ASSERT_EQ(written(write_ipv4_cidr(text, a, prefix)),
              std::string(want) + "/" + std::to_string(prefix));
  }
  for (int zeros = 0; zeros < 256; ++zeros) {
    for (int round = 0; round < 40; ++round) {
      std::uint8_t bytes[16];
      Uint128 address = 0;
      for (int g = 0; g < 8; ++g) {
        // Groups of one to four digits, and zero where the pattern says.
        const auto group =
            zeros & (1 << g) ? 0 : static_cast<std::uint16_t>(rng() >> (rng() % 16 * 4 % 16 + 48));
        bytes[2 * g] = static_cast<std::uint8_t>(group >> 8);
        bytes[2 * g + 1] = static_cast<std::uint8_t>(group);
        address = (address << 16) | group;
      }
      if (round == 0 && zeros == 0x3F) {  // IPv4-mapped
        address |= Uint128{0xFFFF} << 32;
        bytes[10] = bytes[11] = 0xFF;
      }
      if (std::all_of(bytes, bytes + 12, [](std::uint8_t b) { return b == 0; }) &&
          (bytes[12] | bytes[13]) != 0) {
        continue;  // the system's IPv4-compatible form
      }
      const int prefix = static_cast<int>(rng() % 129);
      inet_ntop(AF_INET6, bytes, want, sizeof want);
      ASSERT_EQ(written(write_ipv6_cidr(text, address, prefix)),
                std::string(want) + "/" + std::to_string(prefix));
    }
  }
  EXPECT_EQ(written(write_ipv6_cidr(text, 0x01020304, 128)), "::102:304/128");
  EXPECT_EQ(written(write_ipv6_cidr(text, ~Uint128{0}, 128)),
            "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128");
  EXPECT_EQ(written(write_ipv6_cidr(text, Uint128{0xFFFF} << 32, 96)), "::ffff:0.0.0.0/96");
}

TEST(SrsListing, JsonFormTypeFirstAndCompact) {
  const Entries entries{{"domain", "a\"b"}, {"port", "1"}};
  EXPECT_EQ(rule_set_entries_to_json(entries).dump(),
            R"([{"type":"domain","value":"a\"b"},{"type":"port","value":"1"}])");
  EXPECT_EQ(rule_set_entries_to_json({}).dump(), "[]");
}

// The answer's text is written without the tree, and must be the tree's dump byte for byte:
// the page parses either the same way, and nothing shows which one it got.
TEST(SrsListingText, IsTheTreesDump) {
  const std::string hostile[] = {
      "",
      "plain.example.com",
      "a\"b\"",
      "back\\slash\\",
      std::string("nul\0inside", 10),
      "\x01\x07\x08\x09\x0A\x0B\x0C\x0D\x1B\x1F\x7F/",
      "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
      "\x80 lone continuation",
      "\xC0\xAF overlong",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 above U+10FFFF",
      "a\xE4\xB8"
      "b cut short",
      "ends cut short \xE4\xB8",
      "\xFF\xFE\xFD",
      "\xE4\xB8\xE4\xB8\xAD\x80",
  };
  for (const std::string& value : hostile) {
    ReservedBuffer out(16 + 6 * value.size());
    append_json_string(out, value);
    EXPECT_EQ(out.view(), tree_text(nlohmann::ordered_json(value)))
        << ::testing::PrintToString(value);
  }

  // And through the listing, every kind of entry: texts (decoded as the listing decodes them),
  // domain keys with bytes above ASCII, numbers and addresses.
  Builder items;
  items.byte(3).uvarint(std::size(hostile));
  for (const std::string& value : hostile) items.str(value);
  items.byte(2).domain_set({"moc.elpmaxe", "moc.elpmaxe.\x0A",
                            "\xE9\xFF"
                            "a.\x0A"});
  items.byte(9).u16s({0, 443, 65535});
  // IPv6 after IPv4, a pair of mixed lengths dropped.
  Bytes v6(16, 0);
  v6[0] = 0x20, v6[1] = 0x01;
  Bytes v6_end = v6;
  v6_end[15] = 0x2F;
  Builder ranges;
  ranges.byte(6).ip_set({{v4(10, 0, 0, 0), v4(10, 0, 0, 255)},
                         {v6, v6_end},
                         {v4(1, 2, 3, 4), v6},
                         {v4(1, 2, 3, 4), v4(1, 2, 3, 9)}});
  items.raw(ranges.bytes());
  items.byte(5).ip_set({{v4(10, 0, 0, 0), v4(10, 0, 0, 3)}, {v6, v6}});
  items.byte(19);
  const Bytes logical =
      Builder().byte(1).byte(0).uvarint(1).raw(default_rule(items)).byte(1).bytes();
  // A block can also be the listing's first entry.
  for (const Bytes& file : {rules_file({}), rules_file({default_rule(items), logical}),
                            rules_file({default_rule(ranges)})}) {
    auto text = list_srs_text(file);
    auto entries = list_srs(file);
    ASSERT_TRUE(text && entries);
    EXPECT_EQ(text->view(), tree_text(rule_set_entries_to_json(*entries)));
  }
}

// Values are scanned for bytes to escape a word at a time, the tail read on its own: a byte to
// escape, or one that is plain next to them, is found at every place in a word and its tail.
TEST(SrsListingText, EscapesAByteWhereverItSits) {
  Builder items;
  std::size_t count = 0;
  Builder texts;
  for (const char c : {'\x00', '\x1F', '"', '\\', '\x80', '\xFF', ' ', '\x7F'}) {
    for (std::size_t size = 1; size <= 17; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string value(size, 'a');
        value[at] = c;
        texts.str(value);
        ++count;
      }
    }
  }
  items.byte(3).uvarint(count).raw(texts.bytes());
  const Bytes file = rules_file({default_rule(items)});
  auto text = list_srs_text(file);
  auto entries = list_srs(file);
  ASSERT_TRUE(text && entries);
  ASSERT_EQ(entries->size(), count);
  EXPECT_EQ(text->view(), tree_text(rule_set_entries_to_json(*entries)));
}

TEST(SrsListingText, CapStopsTheTextAndErrorsPass) {
  // A chain of 24,000 one-letter labels, every node a leaf: a file of a few KiB whose keys grow
  // by one letter each, about 290 MB of text in all.
  constexpr std::uint64_t kDepth = 24'000;
  std::vector<std::uint64_t> leaves((kDepth + 1 + 63) / 64, ~std::uint64_t{0});
  leaves[0] &= ~std::uint64_t{1};
  // Node k's run is one label and its end: bits 2k (0) and 2k + 1 (1); the last node has none.
  std::vector<std::uint64_t> bitmap((2 * kDepth + 1 + 63) / 64, 0xAAAAAAAAAAAAAAAAull);
  Builder rule;
  rule.byte(0).byte(2).byte(1).u64s(leaves).u64s(bitmap).str(std::string(kDepth, 'a'));
  rule.byte(255).byte(0);
  EXPECT_EQ(list_srs_text(rules_file({rule.bytes()})).error(),
            "rule[0]: rule set listing larger than 256 MiB");
  EXPECT_EQ(list_srs_text(rules_file({default_rule(Builder().byte(0x17))})).error(),
            "rule[0]: unknown item type: 0x17");
}

// Counts a hostile file claims must fail before anything is reserved for them.
TEST(SrsListingHostile, HugeCountsFailWithoutAllocating) {
  const std::uint64_t huge = std::uint64_t{1} << 60;
  const Bytes cases[] = {
      default_rule(Builder().byte(0).uvarint(huge)),
      default_rule(Builder().byte(1).uvarint(huge)),
      default_rule(Builder().byte(2).byte(1).uvarint(huge)),
      default_rule(Builder().byte(2).byte(1).uvarint(0).uvarint(0).uvarint(huge)),
      default_rule(Builder().byte(6).byte(1).u64_be(huge)),
      default_rule(Builder().byte(18).uvarint(huge)),
      default_rule(Builder().byte(21).uvarint(huge)),
      default_rule(Builder().byte(22).uvarint(huge)),
      Builder().byte(1).byte(0).uvarint(huge).bytes(),
  };
  for (const Bytes& rule : cases) {
    EXPECT_EQ(list_srs(rules_file({rule})).error(), "rule[0]: failed to fill whole buffer");
  }
}

TEST(SrsListingHostile, DeepNestingIsRefused) {
  Builder body;
  body.uvarint(1);
  for (int i = 0; i < 1'000'000; ++i) body.byte(1).byte(0).uvarint(1);
  EXPECT_EQ(list_srs(srs_file(body.bytes())).error(),
            "rule[0]: logical rules nested deeper than 64 levels");
}

TEST(SrsListingHostile, MalformedTrieTerminates) {
  // The root has one edge but the bitmap closes only the root: the child lies outside the
  // trie, and following such edges would fan out without end over 4096 labels.
  Builder rule;
  rule.byte(0).byte(2).byte(1).u64s({~std::uint64_t{0}}).u64s({0b10}).str(std::string(4096, 'a'));
  rule.byte(255).byte(0);
  EXPECT_EQ(list_srs(rules_file({rule.bytes()})), Entries{});
}

TEST(SrsListingHostile, CidrBlocksStreamSoTheCapStopsEarly) {
  // ::1 to ffff:...:fffe splits into 254 blocks; a hostile set repeats such ranges by the
  // hundred thousand. The walk must stop at the first refusal, not build every block first.
  const Uint128 all = ~Uint128{0};
  IpRangeSet set;
  set.v6.assign(100000, {1, all - 1});
  int emitted = 0;
  auto done = for_each_cidr(set, [&](std::string) -> SrsResult<void> {
    if (++emitted == 300) return std::unexpected("cap reached");
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "cap reached");
  EXPECT_EQ(emitted, 300);
}

TEST(SrsListingHostile, ManyTinyEntriesMeetTheCapWhileBuilt) {
  // Three million one-byte keywords: short as text, but each entry costs far more in memory
  // than its text, and that is what the cap counts.
  constexpr std::size_t kCount = 3'000'000;
  Builder body;
  body.uvarint(1).byte(0).byte(3).uvarint(kCount);
  for (std::size_t i = 0; i < kCount; ++i) body.byte(1).byte('k');
  body.byte(255).byte(0);
  EXPECT_EQ(list_srs(srs_file(body.bytes())).error(),
            "rule[0]: rule set listing larger than 256 MiB");
}

TEST(SrsListingHostile, InflatedSizeIsCapped) {
  // About 300 MiB of zeros in a few hundred KiB.
  z_stream zs{};
  deflateInit(&zs, 9);
  Bytes zeros(1 << 20), out;
  Bytes chunk(1 << 16);
  for (int i = 0; i < 300; ++i) {
    zs.next_in = zeros.data();
    zs.avail_in = static_cast<uInt>(zeros.size());
    const int flush = i == 299 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(chunk.size());
      deflate(&zs, flush);
      out.insert(out.end(), chunk.begin(), chunk.end() - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  Bytes file{'S', 'R', 'S', 1};
  file.insert(file.end(), out.begin(), out.end());
  EXPECT_EQ(list_srs(file).error(), "decompress: body larger than 256 MiB");
}

}  // namespace
}  // namespace quelvarin::srs
