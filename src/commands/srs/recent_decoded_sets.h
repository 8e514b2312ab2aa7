#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/srs/srs_matching.h"
#include "commands/srs/whole_file.h"

namespace quelvarin::srs {

// Rule sets decoded for matching, kept while their file stays the same. The rules page tests one
// domain after another against the same set; with this, only the first test inflates it.
class RecentDecodedSets {
 public:
  // `load` gives the decoded set when it is not kept; the answer is its match of `query`.
  template <class Load>
  std::expected<bool, std::string> match(const FileIdentity& identity, std::string_view tag,
                                         const SrsQuery& query, Load&& load) {
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->identity == identity && it->tag == tag) {
        kept_.splice(kept_.begin(), kept_, it);
        return kept_.front().set.match(query);
      }
    }
    std::expected<DecodedRuleSet, std::string> set = load();
    if (!set) return std::unexpected(std::move(set.error()));
    ++decodes_;
    auto matched = set->match(query);
    const std::size_t size = set->body_size();
    if (size > kMaxKeptBodyBytes) return matched;
    kept_.push_front({identity, std::string(tag), std::move(*set)});
    kept_bytes_ += size;
    while (kept_.size() > kMaxKept || kept_bytes_ > kMaxKeptBodyBytes) {
      kept_bytes_ -= kept_.back().set.body_size();
      kept_.pop_back();
    }
    return matched;
  }

  std::uint64_t decodes() {
    std::lock_guard lock(mutex_);
    return decodes_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    kept_.clear();
    kept_bytes_ = 0;
  }

 private:
  // A few sets and their bodies within a bound: the decoded sets add a small multiple of that.
  static constexpr std::size_t kMaxKept = 4;
  static constexpr std::size_t kMaxKeptBodyBytes = std::size_t{64} << 20;

  struct Kept {
    FileIdentity identity;
    std::string tag;  // the set's tag inside a cache store; empty for a rule-set file
    DecodedRuleSet set;
  };
  std::mutex mutex_;
  std::list<Kept> kept_;  // most recently used first
  std::size_t kept_bytes_ = 0;
  std::uint64_t decodes_ = 0;
};

}  // namespace quelvarin::srs
