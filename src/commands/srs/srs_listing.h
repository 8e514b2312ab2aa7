// The listing of a rule set: every condition of every rule as one flat list of entries, for
// the rules page.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/srs/srs_cursor.h"
#include "common/json_text.h"

namespace quelvarin::srs {

struct RuleSetEntry {
  std::string type;
  std::string value;
  bool operator==(const RuleSetEntry&) const = default;
};

// Logical rules may nest; deeper files are refused rather than risking the stack.
inline constexpr int kMaxRuleNesting = 64;
// The listing of a small hostile file can grow quadratically (long shared keys); its text is
// capped well above any real rule set.
inline constexpr std::size_t kMaxListingBytes = std::size_t{256} << 20;

enum SrsItemType : std::uint8_t {
  kQueryType = 0,
  kNetwork = 1,
  kDomainSet = 2,
  kDomainKeyword = 3,
  kDomainRegex = 4,
  kSourceIpCidr = 5,
  kIpCidr = 6,
  kSourcePort = 7,
  kSourcePortRange = 8,
  kPort = 9,
  kPortRange = 10,
  kProcessName = 11,
  kProcessPath = 12,
  kPackageName = 13,
  kWifiSsid = 14,
  kWifiBssid = 15,
  kDomainPatternSet = 16,
  kProcessPathRegex = 17,
  kNetworkType = 18,
  kNetworkIsExpensive = 19,
  kNetworkIsConstrained = 20,
  kInterfacePrefixesByType = 21,
  kDefaultInterfacePrefixes = 22,
  kRuleEnd = 255,
};

enum SrsRuleKind : std::uint8_t { kDefaultRule = 0, kLogicalRule = 1 };

// Reads one rule with all its nested rules.
SrsResult<std::vector<RuleSetEntry>> read_srs_rule(SrsCursor& cursor);
SrsResult<std::vector<RuleSetEntry>> list_srs(std::span<const std::uint8_t> file);
// The same entries written straight into the command's answer text,
// [{"type":...,"value":...}, ...]: the text rule_set_entries_to_json(list) dumps to, without
// the list or the tree.
SrsResult<JsonText> list_srs_text(std::span<const std::uint8_t> file);
// The room a listing's text is written into: the cap and the one entry that may cross it.
inline constexpr std::size_t kListingTextRoom = kMaxListingBytes + 64;
// The same from a body open_srs_body() inflated, so that the file need not be kept meanwhile;
// the text goes into `text`, an empty buffer with kListingTextRoom bytes of room (the file's
// own, whose pages are already there), of which the first `mapped` bytes are already mapped.
// Once the text is dropped, its buffer goes to `recycle` (see JsonText).
SrsResult<JsonText> list_srs_body_text(SrsCursor& body, ReservedBuffer text, std::size_t mapped,
                                       JsonText::Recycler recycle = nullptr);

// Error texts shared with the matcher.
std::string unknown_item_type(std::uint8_t type);
std::string unknown_rule_type(std::uint8_t kind);
std::string nesting_too_deep();
// Consumes the payload of items 21 and 22.
SrsResult<void> skip_interface_prefixes(SrsCursor& cursor, std::uint8_t type);

// The reply of the listing command: [{"type":...,"value":...}, ...] in listing order.
nlohmann::ordered_json rule_set_entries_to_json(const std::vector<RuleSetEntry>& entries);

}  // namespace quelvarin::srs
