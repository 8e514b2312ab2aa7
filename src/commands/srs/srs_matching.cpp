/*
 * Decides whether a binary rule set matches a domain or an IP address by walking the serialized
 * rules in place, without building a rule tree. A query text is first classed as an address or a
 * lower-cased domain; then the rules are read one after another, the items of a default rule
 * gather hits in a small state, and logical rules combine the results of their sub-rules. An item
 * must consume exactly its own payload even when it cannot affect the answer, because the next
 * type byte is found only where it stopped. Decoded sets are kept by body offset for later
 * matches, so matching changes the DecodedRuleSet, and concurrent calls on one object need a lock.
 */
#include "commands/srs/srs_matching.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>
#include <optional>
#include <unordered_map>

#include "commands/srs/ip_range_set.h"
#include "commands/srs/srs_body.h"
#include "commands/srs/srs_listing.h"
#include "commands/srs/succinct_domain_set.h"

namespace quelvarin::srs {
namespace {

// Full Unicode lower-casing of UTF-8 text with the root locale; text ICU cannot take is
// lower-cased in its ASCII letters only.
std::string unicode_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           ucasemap_close);
  std::string out;
  if (U_SUCCESS(status)) {
    // Lower-casing can lengthen UTF-8 text, so the first try gets ample room: a 10-byte text gets
    // 46 bytes.
    out.resize(text.size() * 3 + 16);
    int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                          text.data(), static_cast<int32_t>(text.size()), &status);
    // On overflow ICU reports the full length it needs, so one retry at that size is enough. The
    // status must be reset first, since ICU calls do nothing when handed a failure. The retry has
    // no room for a terminator, which is only a warning that U_SUCCESS accepts.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      out.resize(static_cast<std::size_t>(length));
      length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                    text.data(), static_cast<int32_t>(text.size()), &status);
    }
    if (U_SUCCESS(status)) {
      out.resize(static_cast<std::size_t>(length));
      return out;
    }
  }
  // A failed conversion may have left partial output in `out`, so it is filled afresh from the
  // input.
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The sets decoded from one body, by the body offset their payload starts at, with the offset
// just past it: matching the same body again skips their bytes and uses them as they are.
struct DecodedSets {
  struct Domain {
    std::size_t end;
    SuccinctDomainSet set;
  };
  struct Range {
    std::size_t end;
    IpRangeSet set;
  };
  // decoded() returns pointers into these maps. An unordered_map leaves its elements in place when
  // it grows, so the pointers survive later insertions.
  std::unordered_map<std::size_t, Domain> domains;
  std::unordered_map<std::size_t, Range> ranges;
};

namespace {

// What the items of one default rule have found so far. Items of the same kind are alternatives:
// one hit sets the matched flag and nothing clears it.
struct RuleMatchState {
  bool has_domain_item = false;
  bool domain_matched = false;
  bool has_ip_item = false;
  bool ip_matched = false;
};

bool contains_address(const IpRangeSet& set, const SrsQuery& query) {
  if (query.family == SrsQuery::Family::kIpv4) {
    std::uint32_t a = 0;
    for (int i = 0; i < 4; ++i) a = (a << 8) | query.address[i];
    for (auto [from, to] : set.v4) {
      if (from <= a && a <= to) return true;
    }
    return false;
  }
  Uint128 a = 0;
  for (std::uint8_t b : query.address) a = (a << 8) | b;
  for (auto [from, to] : set.v6) {
    if (from <= a && a <= to) return true;
  }
  return false;
}

// The set whose payload starts at the cursor, decoded once per body when `memo` keeps them.
template <class Set, class Map, class Read>
SrsResult<const Set*> decoded(SrsCursor& cursor, DecodedSets* memo, Map DecodedSets::*map,
                              std::optional<Set>& local, Read read) {
  const std::size_t at = cursor.position();
  if (memo) {
    auto it = (memo->*map).find(at);
    if (it != (memo->*map).end()) {
      // The cursor must still pass the payload: a set stored for offset 40 with end 100 skips 60
      // bytes.
      if (auto skipped = skip_bytes(cursor, it->second.end - at); !skipped) {
        return std::unexpected(std::move(skipped.error()));
      }
      return &it->second.set;
    }
  }
  auto set = read(cursor);
  if (!set) return std::unexpected(std::move(set.error()));
  // Without a memo the set lives in the caller's `local`, and the pointer is good only as long as
  // that is.
  if (!memo) return &local.emplace(std::move(*set));
  // The cursor now stands just past the payload, which is the `end` to store. A failed read has
  // already returned, so only fully decoded sets are kept.
  auto [it, added] = (memo->*map).try_emplace(at, cursor.position(), std::move(*set));
  return &it->second.set;
}

// Reads the payload that follows a type byte and leaves the cursor at the next type byte. An error
// ends the whole match, as the cursor's place is then unknown.
SrsResult<void> match_item(SrsCursor& cursor, std::uint8_t type, const SrsQuery& query,
                           RuleMatchState& state, DecodedSets* memo, MatchBudget& budget) {
  const bool domain_query = query.kind == SrsQuery::Kind::kDomain;
  switch (type) {
    case kQueryType:
    case kSourcePort:
    case kPort:
      return skip_u16_list(cursor);
    case kNetwork:
    case kSourcePortRange:
    case kPortRange:
    case kProcessName:
    case kProcessPath:
    case kPackageName:
    case kWifiSsid:
    case kWifiBssid:
    case kProcessPathRegex:
      return skip_string_list(cursor);
    case kDomainSet:
    case kDomainPatternSet: {
      std::optional<SuccinctDomainSet> local;
      auto set = decoded(cursor, memo, &DecodedSets::domains, local,
                         [](SrsCursor& c) { return read_succinct_set(c); });
      if (!set) return std::unexpected(std::move(set.error()));
      state.has_domain_item = true;
      // After a hit, further sets are still read to move the cursor, but no longer searched.
      if (domain_query && !state.domain_matched) {
        if (type == kDomainSet) {
          state.domain_matched = match_domain_set(**set, query.domain);
        } else {
          // A failed pattern search is passed on as an error and not taken for "no match".
          auto matched = match_domain_pattern_set(**set, query.domain, budget);
          if (!matched) return std::unexpected(std::move(matched.error()));
          state.domain_matched = *matched;
        }
      }
      return {};
    }
    case kDomainKeyword: {
      // Each keyword is looked at where it lies: a list of many tiny keywords is never built.
      auto count = read_list_count(cursor, 1);
      if (!count) return std::unexpected(std::move(count.error()));
      state.has_domain_item = true;
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto keyword = read_byte_string(cursor);
        if (!keyword) return std::unexpected(std::move(keyword.error()));
        if (domain_query && !state.domain_matched) {
          std::string_view k(reinterpret_cast<const char*>(keyword->data()), keyword->size());
          // A plain substring test that ignores label borders: "ads" is found in "loads.example".
          // An empty keyword is found in every domain.
          if (query.domain.find(k) != std::string::npos) state.domain_matched = true;
        }
      }
      return {};
    }
    case kDomainRegex:
      // The patterns are passed over unevaluated, so this item cannot set domain_matched.
      if (domain_query) state.has_domain_item = true;
      return skip_string_list(cursor);
    case kSourceIpCidr:
      return skip_ip_set(cursor);
    case kIpCidr: {
      std::optional<IpRangeSet> local;
      auto set = decoded(cursor, memo, &DecodedSets::ranges, local,
                         [](SrsCursor& c) { return read_ip_set(c); });
      if (!set) return std::unexpected(std::move(set.error()));
      state.has_ip_item = true;
      if (!domain_query && contains_address(**set, query)) state.ip_matched = true;
      return {};
    }
    case kNetworkType: {
      // The count is also the payload's length, as each value takes one byte.
      auto count = read_uvarint(cursor);
      if (!count) return std::unexpected(std::move(count.error()));
      return skip_bytes(cursor, *count);
    }
    case kNetworkIsExpensive:
    case kNetworkIsConstrained:
      // These items have no payload, so the cursor already stands at the next type byte.
      return {};
    case kInterfacePrefixesByType:
    case kDefaultInterfacePrefixes:
      return skip_interface_prefixes(cursor, type);
    default:
      return std::unexpected(unknown_item_type(type));
  }
}

SrsResult<bool> match_rule(SrsCursor& cursor, const SrsQuery& query, int depth, DecodedSets* memo,
                           MatchBudget& budget) {
  auto kind = cursor.read_u8();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == kDefaultRule) {
    RuleMatchState state;
    while (true) {
      auto type = cursor.read_u8();
      if (!type) return std::unexpected(std::move(type.error()));
      if (*type == kRuleEnd) break;
      if (auto matched = match_item(cursor, *type, query, state, memo, budget); !matched) {
        return std::unexpected(std::move(matched.error()));
      }
    }
    auto invert = cursor.read_u8();
    if (!invert) return std::unexpected(std::move(invert.error()));
    // Only items of the query's own kind count. A rule without one is false before inversion, so
    // an inverted rule holding only ports matches every query.
    const bool value = query.kind == SrsQuery::Kind::kDomain
                           ? state.has_domain_item && state.domain_matched
                           : state.has_ip_item && state.ip_matched;
    // Acts as an exclusive or: any non-zero invert byte flips the result.
    return value != (*invert != 0);
  }
  if (*kind == kLogicalRule) {
    // Top-level rules have depth 0, so 64 logical rules may enclose one another. At depth 64 a
    // default rule is still read, but a logical one is refused.
    if (depth >= kMaxRuleNesting) return std::unexpected(nesting_too_deep());
    auto mode = cursor.read_u8();
    if (!mode) return std::unexpected(std::move(mode.error()));
    auto count = read_uvarint(cursor);
    if (!count) return std::unexpected(std::move(count.error()));
    // A rule takes at least one byte, so a count of 1000 with 10 bytes left is refused before the
    // loop.
    if (*count > cursor.remaining()) return std::unexpected(std::string(kFillError));
    // Every sub-rule is read and evaluated, also after the outcome is known, so damage anywhere
    // in the rule is reported.
    bool all = true, any = false;
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto sub = match_rule(cursor, query, depth + 1, memo, budget);
      if (!sub) return sub;
      all = all && *sub;
      any = any || *sub;
    }
    auto invert = cursor.read_u8();
    if (!invert) return std::unexpected(std::move(invert.error()));
    // Mode 0 means all sub-rules must hold, any other value that one is enough. With no sub-rules,
    // the first gives true and the second false.
    const bool value = *mode == 0 ? all : any;
    return value != (*invert != 0);
  }
  return std::unexpected(unknown_rule_type(*kind));
}

}  // namespace

SrsQuery parse_srs_query(std::string_view text) {
  SrsQuery query;
  const std::string terminated(text);
  // inet_pton stops at a NUL, so a text holding one must not parse as an address.
  if (terminated.find('\0') == std::string::npos) {
    // Only a complete address literal is accepted: "1.2.3" and "[::1]" fall through and become
    // domains.
    if (inet_pton(AF_INET, terminated.c_str(), query.address.data()) == 1) {
      query.kind = SrsQuery::Kind::kAddress;
      query.family = SrsQuery::Family::kIpv4;
      return query;
    }
    if (inet_pton(AF_INET6, terminated.c_str(), query.address.data()) == 1) {
      query.kind = SrsQuery::Kind::kAddress;
      query.family = SrsQuery::Family::kIpv6;
      return query;
    }
  }
  query.address = {};
  query.domain = unicode_lower(text);
  return query;
}

// Matches the single rule at the cursor and, on success, leaves the cursor just past it. No sets
// are kept, since their offsets would mean nothing for another body.
SrsResult<bool> match_srs_rule(SrsCursor& cursor, const SrsQuery& query) {
  MatchBudget budget;
  return match_rule(cursor, query, 0, nullptr, budget);
}

DecodedRuleSet::DecodedRuleSet(SrsCursor body)
    : body_(std::move(body)), sets_(std::make_unique<DecodedSets>()) {}
// Defined here, where DecodedSets is a complete type, as unique_ptr needs in order to destroy it.
DecodedRuleSet::DecodedRuleSet(DecodedRuleSet&&) noexcept = default;
DecodedRuleSet& DecodedRuleSet::operator=(DecodedRuleSet&&) noexcept = default;
DecodedRuleSet::~DecodedRuleSet() = default;

SrsResult<DecodedRuleSet> DecodedRuleSet::open(std::span<const std::uint8_t> file) {
  auto cursor = open_srs_body(file);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return DecodedRuleSet(std::move(*cursor));
}

// Rewinding makes each call meet the sets at the same offsets, which is what lets the stored ones
// be found again. All rules of one call share one budget. The first matching rule ends the walk,
// so damage in later rules is reported only when no earlier rule matches.
SrsResult<bool> DecodedRuleSet::match(const SrsQuery& query) {
  body_.rewind();
  auto count = read_uvarint(body_);
  if (!count) return std::unexpected(fmt::format("read rule count: {}", count.error()));
  MatchBudget budget;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto matched = match_rule(body_, query, 0, sets_.get(), budget);
    if (!matched) return std::unexpected(fmt::format("rule[{}]: {}", i, matched.error()));
    if (*matched) return true;
  }
  return false;
}

// The sum is the same wherever the last match left the cursor: 40 read and 60 remaining give 100.
std::size_t DecodedRuleSet::body_size() const { return body_.position() + body_.remaining(); }

// The decoded sets are dropped on return; for several queries on one file, keep a DecodedRuleSet
// instead.
SrsResult<bool> match_srs(std::span<const std::uint8_t> file, const SrsQuery& query) {
  auto decoded = DecodedRuleSet::open(file);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return decoded->match(query);
}

}  // namespace quelvarin::srs
