// The domain-set payload: a trie of reversed domains stored in level order as two bit vectors
// and a label string.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/srs/bit_vector.h"
#include "commands/srs/srs_cursor.h"

namespace quelvarin::srs {

inline constexpr std::uint8_t kSubdomainMarker = 0x0A;
inline constexpr std::uint8_t kPrefixMarker = 0x0D;
inline constexpr std::uint8_t kWildcardLabel = 0x2A;
inline constexpr std::uint8_t kOpenEndLabel = 0x08;

struct SuccinctDomainSet {
  BitVector leaves;
  BitVector label_bitmap;
  std::vector<std::uint8_t> labels;
};

SrsResult<SuccinctDomainSet> read_succinct_set(SrsCursor& cursor);

// The same set read in place, for one walk over it while the cursor's body lives.
struct SuccinctSetView {
  BigEndianBits leaves;
  BigEndianBits label_bitmap;
  std::span<const std::uint8_t> labels;
};

SrsResult<SuccinctSetView> read_succinct_set_view(SrsCursor& cursor);

// Receives the listing's entries; an error stops the walk (the listing's size limit).
class DomainEntrySink {
 public:
  virtual ~DomainEntrySink() = default;
  // `value` lasts only for the call.
  virtual SrsResult<void> add(std::string_view type, std::string_view value) = 0;
  // The walk's own two types, known where it emits them: a sink that writes text need not
  // look the type up for each of its many entries. `plain`: the value is valid UTF-8 with
  // nothing a JSON string escapes, which the walk knows from the labels it took.
  virtual SrsResult<void> add_domain(std::string_view value, bool /*plain*/) {
    return add("domain", value);
  }
  virtual SrsResult<void> add_domain_suffix(std::string_view value, bool /*plain*/) {
    return add("domain_suffix", value);
  }
};

// "domain" and "domain_suffix" entries, depth first, children in descending label order.
SrsResult<void> list_succinct_set(const SuccinctSetView& set, DomainEntrySink& sink);

bool match_domain_set(const SuccinctDomainSet& set, std::string_view domain);

// How many steps of wildcard search one match may take, over all the pattern sets it meets. A
// real pattern set needs a few hundred per domain; a crafted one could otherwise hold the caller
// for minutes.
inline constexpr std::uint64_t kMaxPatternSteps = 2'000'000;

class MatchBudget {
 public:
  explicit MatchBudget(std::uint64_t steps = kMaxPatternSteps) : left_(steps) {}
  // False once the budget is spent.
  bool spend() {
    if (left_ == 0) return false;
    --left_;
    return true;
  }
  bool spent() const { return left_ == 0; }

 private:
  std::uint64_t left_;
};

std::string pattern_budget_error();

// The wildcard search of a pattern set ("*" and the open-end label), for a lower-cased domain;
// pattern_budget_error() when the search needs more steps than the budget has left.
SrsResult<bool> match_domain_pattern_set(const SuccinctDomainSet& set, std::string_view domain,
                                         MatchBudget& budget);
// The same with a budget of its own; a search that runs out of it answers false.
bool match_domain_pattern_set(const SuccinctDomainSet& set, std::string_view domain);

}  // namespace quelvarin::srs
