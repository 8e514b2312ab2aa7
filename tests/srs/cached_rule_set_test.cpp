/*
 * Tests the path from the bytes of a cache store to a decoded rule set: choosing the meta page,
 * walking branch and leaf pages to the "rule_set" bucket, finding a tag in it and unpacking the
 * saved value. Database files written by bbolt pin down the normal layout, while pages built by
 * hand supply the damage. Lookups run with one of two error wordings, one for the matcher and one
 * for the listing, and the tests compare the exact texts.
 */
#include "commands/srs/cached_rule_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "bolt_builder.h"
#include "commands/srs/bolt_reader.h"
#include "commands/srs/srs_listing.h"
#include "commands/srs/srs_matching.h"
#include "commands/srs/whole_file.h"

namespace quelvarin::srs {
namespace {

namespace fs = std::filesystem;
using namespace test;

using Entries = std::vector<RuleSetEntry>;

const fs::path kBoltDir = SRS_BOLT_DIR;

// A failed read is recorded and yields empty bytes, so the caller goes on; a fatal assertion
// cannot be used in a function that returns a value.
Bytes read(const fs::path& path) {
  auto bytes = read_whole_file(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.value_or(Bytes{});
}

// Passing true selects the listing's error wording. Lookup errors are handed on unchanged, so
// callers can compare either stage's text.
SrsResult<Entries> list_cached(const Bytes& file, std::string_view tag) {
  auto rule_set = read_cached_rule_set(file, tag, true);
  if (!rule_set) return std::unexpected(rule_set.error());
  return list_srs(*rule_set);
}

// Builds one rule with one keyword. For "k" the body is 1, 0, item type 3 (listed as
// domain_keyword), a string count of 1, length 1, 'k', then 255 and 0; srs_file compresses it and
// puts the header in front.
Bytes keyword_rule_set(std::string_view keyword) {
  Builder body;
  body.uvarint(1).byte(0).byte(3).uvarint(1).str(keyword).byte(255).byte(0);
  return srs_file(body.bytes());
}

// Files written by the bbolt library itself (see bolt/generate.go).
TEST(CachedRuleSet, FilesWrittenByBbolt) {
  const Bytes inline_db = read(kBoltDir / "inline.db");
  EXPECT_EQ(list_cached(inline_db, "small"), (Entries{{"domain_keyword", "small"}}));
  // "smal" is a prefix of the stored "small", so the lookup must compare whole keys. The flag
  // changes only the wording of the error.
  EXPECT_EQ(list_cached(inline_db, "smal").error(), "tag 'smal' not found");
  EXPECT_EQ(read_cached_rule_set(inline_db, "smal", false).error(),
            "tag 'smal' not found in cache.db");

  const Bytes large = read(kBoltDir / "large.db");
  EXPECT_EQ(read_bolt_meta(large).page_size, 16384u);
  // Tags across several leaves under a branch page, in both value layouts.
  for (const char* tag : {"tag-000", "tag-001", "tag-123", "tag-254", "tag-399"}) {
    EXPECT_EQ(list_cached(large, tag), (Entries{{"domain_keyword", tag}})) << tag;
  }
  // The second transaction's meta page wins.
  EXPECT_EQ(list_cached(large, "changing"), (Entries{{"domain_keyword", "new"}}));
  // A value that spans overflow pages.
  auto big = list_cached(large, "big");
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->size(), 4000u);
  EXPECT_EQ(list_cached(large, "tag-400").error(), "tag 'tag-400' not found");
  auto matched =
      match_srs(*read_cached_rule_set(large, "tag-042", false), parse_srs_query("x.tag-042.y"));
  EXPECT_EQ(matched, true);
}

TEST(CachedRuleSet, GeneratorStillWritesTheCommittedFiles) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "go is not installed; the committed files are used as they are";
  }
  const fs::path out = fs::temp_directory_path() / ("srs-bolt-" + std::to_string(getpid()));
  fs::create_directories(out);
  // With modules off, imports are resolved from GOPATH. The build cache sits inside the output
  // folder, so the final remove_all takes it away too.
  const std::string command = "cd '" + kBoltDir.string() +
                              "' && GOPATH=/usr/share/gocode GO111MODULE=off "
                              "GOCACHE='" +
                              (out / "cache").string() + "' go run generate.go '" + out.string() +
                              "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read(out / "inline.db"), read(kBoltDir / "inline.db"));
  EXPECT_EQ(read(out / "large.db"), read(kBoltDir / "large.db"));
  fs::remove_all(out);
}

// Meta 0 carries root 10 and meta 1 root 11, so the root that comes back tells which page won.
// Meta 1 is placed at the page size the reader should settle on: a field of 1000 is rejected in
// favour of 4096, so the second root is written at 4096 + 32.
TEST(BoltReader, MetaChoice) {
  struct Case {
    std::uint32_t page_size_field;
    std::uint64_t txid0, txid1;
    std::uint64_t want_page_size, want_root;
  };
  const Case cases[] = {
      {4096, 5, 5, 4096, 11},                          // equal: meta 1
      {4096, 6, 5, 4096, 10},                          // meta 0 only when strictly newer
      {4096, 4, 5, 4096, 11}, {1000, 0, 1, 4096, 11},  // not a power of two
      {256, 0, 1, 4096, 11},                           // below 512
      {8192, 0, 1, 8192, 11},
  };
  for (const Case& c : cases) {
    Bytes file(3 * 8192);
    put_le(file, 24, c.page_size_field, 4);
    put_le(file, 32, 10, 8);
    put_le(file, 64, c.txid0, 8);
    put_le(file, c.want_page_size + 32, 11, 8);
    put_le(file, c.want_page_size + 64, c.txid1, 8);
    const BoltMeta meta = read_bolt_meta(file);
    EXPECT_EQ(meta.page_size, c.want_page_size);
    EXPECT_EQ(meta.root, c.want_root);
  }
  // Twenty bytes end before the page size field at offset 24, so the defaults apply.
  EXPECT_EQ(read_bolt_meta(Bytes(20)).page_size, 4096u);
  EXPECT_EQ(read_bolt_meta(Bytes(20)).root, 0u);
}

TEST(BoltReader, WalkFailures) {
  const auto lookup_error = [](const Bytes& file) {
    auto rule_set = read_cached_rule_set(file, "t", false);
    return rule_set ? std::string("(found)") : rule_set.error();
  };
  // Both files fall back to root page 0. Twenty bytes hold its 16-byte header but not a whole
  // page; ten do not even hold the header, which gives the other error.
  EXPECT_EQ(lookup_error(Bytes(20)), "lookup rule_set bucket: overflow page extends beyond file");
  EXPECT_EQ(lookup_error(Bytes(10)), "lookup rule_set bucket: page 0 out of bounds (file size 10)");

  BoltFile empty_branch;
  // With no element to follow, the descent ends up at page 0, a meta page whose flags are 0x4.
  empty_branch.meta(1, 2, 1).page(2, branch_page({}));
  EXPECT_EQ(lookup_error(empty_branch.data()),
            "lookup rule_set bucket: unexpected page flags 0x4 at pgid 0");

  // A page id whose offset does not fit in 64 bits.
  BoltFile wrapping;
  // 2^62 times 4096 is 2^74, which wraps to 0 in 64 bits. An unchecked product would point at page
  // 0 instead of being refused.
  wrapping.meta(1, 2, 1).page(2, branch_page({{"a", std::uint64_t{1} << 62}}));
  EXPECT_EQ(lookup_error(wrapping.data()),
            "lookup rule_set bucket: page 4611686018427387904 out of bounds (file size 12288)");

  BoltFile cycle;
  cycle.meta(1, 2, 1).page(2, branch_page({{"a", 3}})).page(3, branch_page({{"a", 2}}));
  EXPECT_EQ(lookup_error(cycle.data()),
            "lookup rule_set bucket: page 2 is reached twice (the tree has a cycle)");

  BoltFile overflow;
  Bytes leaf = leaf_page({});
  // Offset 12 of the page header is the overflow count. Page 2 with 5 more pages would end at 8 *
  // 4096 = 32768, but the file has 12288 bytes.
  put_le(leaf, 12, 5, 4);
  overflow.meta(1, 2, 1).page(2, leaf);
  EXPECT_EQ(lookup_error(overflow.data()),
            "lookup rule_set bucket: overflow page extends beyond file");
}

TEST(BoltReader, BranchDescent) {
  // Keys between stored keys go to the smaller one's child; keys below all to element 0's.
  BoltFile file;
  file.meta(1, 2, 1)
      .page(2, branch_page({{"b", 3}, {"m", 4}}))
      .page(3, leaf_page({{"a", {1}}, {"c", {2}}}))
      .page(4, leaf_page({{"m", {3}}, {"z", {4}}}));
  // Gives the first byte of the value, 0 for an empty value, and -1 for both an error and a
  // missing key.
  const auto value_of = [&](std::string_view key) -> int {
    auto found =
        bolt_lookup(file.data(), 4096, 2,
                    std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    if (!found || !*found) return -1;
    return (*found)->value.empty() ? 0 : (*found)->value[0];
  };
  EXPECT_EQ(value_of("a"), 1);
  EXPECT_EQ(value_of("c"), 2);
  EXPECT_EQ(value_of("m"), 3);
  EXPECT_EQ(value_of("z"), 4);
  // "d" lies between "b" and "m", so the search goes to page 3, which holds only "a" and "c".
  EXPECT_EQ(value_of("d"), -1);
}

TEST(BoltReader, BucketAndValueShapes) {
  const Bytes good = core_saved(keyword_rule_set("k"));
  struct Case {
    Bytes file;
    std::string matcher_error, listing_error;
  };
  BoltFile no_bucket;
  no_bucket.meta(1, 2, 1).page(2, leaf_page({{"other", bucket_value(0), true}}));
  BoltFile not_bucket;
  not_bucket.meta(1, 2, 1).page(2, leaf_page({{"rule_set", bucket_value(0), false}}));
  BoltFile small_inline;
  // An inline bucket needs 16 bytes of bucket header and 16 of page header; 31 is one short.
  small_inline.meta(1, 2, 1).page(2, leaf_page({{"rule_set", Bytes(31), true}}));
  // A leaf element whose value runs past its page is found with an empty value.
  Bytes past_end = leaf_page({{"t", good}});
  // Element 0 starts at byte 16 and keeps its value length 12 bytes in.
  put_le(past_end, 16 + 12, 100000, 4);
  BoltFile separate;
  separate.meta(1, 2, 1)
      .page(2, leaf_page({{"rule_set", bucket_value(3), true}}))
      .page(3, past_end);
  // The order matters: the check after the loop picks the entry without the magic as cases[5].
  const Case cases[] = {
      {no_bucket.data(), "rule_set bucket not found in cache.db", "rule_set bucket not found"},
      {not_bucket.data(), "rule_set is not a valid bucket entry", "rule_set is not a valid bucket"},
      {small_inline.data(), "tag 't' not found (inline bucket too small)", "tag 't' not found"},
      {separate.data(), "parse SavedBinary for 't': failed to fill whole buffer",
       "parse SavedBinary 't': failed to fill whole buffer"},
      {cache_with({{"t", Bytes{2, 0}}}),
       "parse SavedBinary for 't': unexpected SavedBinary version: 2",
       "parse SavedBinary 't': unexpected SavedBinary version: 2"},
      {cache_with({{"t", core_saved(Bytes{'x', 'y', 'z', 'w'})}}), "(found)",
       "cache.db 't': invalid SRS content"},
  };
  for (const Case& c : cases) {
    auto for_matcher = read_cached_rule_set(c.file, "t", false);
    auto for_listing = read_cached_rule_set(c.file, "t", true);
    EXPECT_EQ(for_matcher ? "(found)" : for_matcher.error(), c.matcher_error);
    EXPECT_EQ(for_listing ? "(found)" : for_listing.error(), c.listing_error);
  }
  // The matcher passes content without the magic on, and the rule-set reader refuses it.
  auto raw = read_cached_rule_set(cases[5].file, "t", false);
  EXPECT_EQ(match_srs(*raw, parse_srs_query("a")).error(), "invalid SRS magic");
  EXPECT_EQ(list_cached(cache_with({{"t", good}}), "t"), (Entries{{"domain_keyword", "k"}}));
}

TEST(SavedBinary, FieldChoice) {
  const auto decode = [](const Bytes& value) -> std::string {
    auto out = decode_saved_binary(value);
    return out ? std::string(out->begin(), out->end()) : "error: " + out.error();
  };
  // After version 1 come a 2-byte field "ab" and a 5-byte field "12345"; the second is returned
  // and the trailing 'x' ignored.
  EXPECT_EQ(decode({1, 2, 'a', 'b', 5, '1', '2', '3', '4', '5', 'x'}), "12345");
  EXPECT_EQ(decode({1, 4, 'S', 'R', 'S', 1, 0, 0, 0}), "SRS\x01");  // the core's own layout
  EXPECT_EQ(decode({2, 0}), "error: unexpected SavedBinary version: 2");
  EXPECT_EQ(decode({1}), "error: failed to fill whole buffer");
  EXPECT_EQ(decode({}), "error: failed to fill whole buffer");
  // The second length decodes to 2^42 + 5 with nothing behind it, and has to be reported as
  // missing bytes.
  EXPECT_EQ(decode({1, 0, 0x85, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
            "error: failed to fill whole buffer");
  // Nine bytes already carry 63 bits, so a tenth may add only one more; 0xFF there exceeds 64
  // bits.
  EXPECT_EQ(decode({1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
            "error: uvarint overflow");
}

}  // namespace
}  // namespace quelvarin::srs
