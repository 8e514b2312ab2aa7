// Whether a domain or an address is matched by a rule set, decided from what a domain or an
// address alone can tell: domain sets, keywords, pattern sets and destination ranges.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commands/srs/srs_cursor.h"

namespace quelvarin::srs {

struct SrsQuery {
  enum class Kind { kDomain, kAddress };
  enum class Family { kIpv4, kIpv6 };
  Kind kind = Kind::kDomain;
  Family family = Family::kIpv4;
  // An IPv4 address fills the first 4 bytes, in network order.
  std::array<std::uint8_t, 16> address{};
  // Lower-cased by the Unicode default case mapping.
  std::string domain;
};

SrsQuery parse_srs_query(std::string_view text);

struct DecodedSets;

// An inflated rule set whose sets are decoded the first time a match reaches them and kept:
// matching it again costs only the walk over its rules and the lookups themselves.
class DecodedRuleSet {
 public:
  static SrsResult<DecodedRuleSet> open(std::span<const std::uint8_t> file);
  DecodedRuleSet(DecodedRuleSet&&) noexcept;
  DecodedRuleSet& operator=(DecodedRuleSet&&) noexcept;
  ~DecodedRuleSet();

  SrsResult<bool> match(const SrsQuery& query);
  std::size_t body_size() const;

 private:
  explicit DecodedRuleSet(SrsCursor body);
  SrsCursor body_;
  std::unique_ptr<DecodedSets> sets_;
};

SrsResult<bool> match_srs(std::span<const std::uint8_t> file, const SrsQuery& query);
// Reads one rule, with all its nested rules, and evaluates it.
SrsResult<bool> match_srs_rule(SrsCursor& cursor, const SrsQuery& query);

}  // namespace quelvarin::srs
