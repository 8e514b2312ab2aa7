#include "commands/srs/srs_listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "commands/srs/ip_range_set.h"
#include "commands/srs/prefault.h"
#include "commands/srs/srs_body.h"
#include "commands/srs/succinct_domain_set.h"
#include "common/utf8.h"

namespace quelvarin::srs {
namespace {

std::string listing_too_large() {
  return fmt::format("rule set listing larger than {} MiB", kMaxListingBytes >> 20);
}

constexpr const char* kItemNames[] = {"query_type",
                                      "network",
                                      "domain_set",
                                      "domain_keyword",
                                      "domain_regex",
                                      "source_ip_cidr",
                                      "ip_cidr",
                                      "source_port",
                                      "source_port_range",
                                      "port",
                                      "port_range",
                                      "process_name",
                                      "process_path",
                                      "package_name",
                                      "wifi_ssid",
                                      "wifi_bssid",
                                      "domain_pattern_set",
                                      "process_path_regex",
                                      "network_type",
                                      "network_is_expensive",
                                      "network_is_constrained"};
constexpr std::size_t kItemNameCount = std::size(kItemNames);

const char* item_name(std::uint8_t type) {
  return kItemNames[type];
}

// Where the listing's entries go; an error stops the walk (the listing's size cap).
class ListingSink : public DomainEntrySink {
 public:
  // An entry of the rule item `item`, whose type is the item's name.
  virtual SrsResult<void> add_item(std::uint8_t item, std::string_view value) = 0;
  // An entry of the CIDR item `item` for each block of `set`.
  virtual SrsResult<void> add_ip_set(std::uint8_t item, const IpRangeView& set) {
    return for_each_cidr(set, [&](std::string cidr) { return add_item(item, cidr); });
  }
};

// Counts what the list builds against its cap as it grows, so a small file that lists into
// many entries is stopped before their memory, not after.
class VectorSink final : public ListingSink {
 public:
  explicit VectorSink(std::vector<RuleSetEntry>& out) : out_(out) {}

  SrsResult<void> add(std::string_view type, std::string_view value) override {
    // Counted as the JSON text it becomes: {"type":"","value":""}, and its two strings.
    text_bytes_ += 24 + type.size() + value.size();
    // And as what it holds in memory: the entry's own structures, and its value's bytes when
    // they do not fit inside the string.
    memory_bytes_ += kEntryOverhead + (value.size() > 15 ? value.size() + 1 : 0);
    if (text_bytes_ > kMaxListingBytes || memory_bytes_ > kMaxListingBytes) {
      return std::unexpected(listing_too_large());
    }
    out_.push_back({std::string(type), std::string(value)});
    return {};
  }
  SrsResult<void> add_item(std::uint8_t item, std::string_view value) override {
    return add(item_name(item), value);
  }

 private:
  // An entry as the allocator hands it out, with room to grow; kept at what the answer tree
  // once cost, so the cap stops the same files.
  static constexpr std::size_t kEntryOverhead = 224;
  std::vector<RuleSetEntry>& out_;
  std::size_t text_bytes_ = 0;
  std::size_t memory_bytes_ = 0;
};

// Writes the answer's text entry by entry, with nothing in between: the text is all it holds.
// Each entry's type is settled where its run of entries begins, so an entry costs its lead's
// copy, one scan of its value and one check of room.
class TextSink final : public ListingSink {
 public:
  TextSink() : TextSink(ReservedBuffer(kListingTextRoom), 0) {}
  // Into an empty buffer with kListingTextRoom bytes of room, whose first `mapped` bytes are
  // mapped.
  TextSink(ReservedBuffer out, std::size_t mapped) : out_(std::move(out)), mapped_(mapped) {
    out_.push_back('[');
  }

  SrsResult<void> add(std::string_view type, std::string_view value) override {
    return write(lead_of(type), value);
  }
  SrsResult<void> add_item(std::uint8_t item, std::string_view value) override {
    return write(item_lead(item), value);
  }
  // Each block's text is written in place after its lead, digit by digit.
  SrsResult<void> add_ip_set(std::uint8_t item, const IpRangeView& set) override {
    if (item == kIpCidr) return write_blocks(R"(,{"type":"ip_cidr","value":")", set);
    if (item == kSourceIpCidr) {
      return write_blocks(R"(,{"type":"source_ip_cidr","value":")", set);
    }
    return ListingSink::add_ip_set(item, set);
  }
  SrsResult<void> add_domain(std::string_view value, bool plain) override {
    return plain ? write_plain(R"(,{"type":"domain","value":")", value) : write(domain_, value);
  }
  SrsResult<void> add_domain_suffix(std::string_view value, bool plain) override {
    return plain ? write_plain(R"(,{"type":"domain_suffix","value":")", value)
                 : write(domain_suffix_, value);
  }

  JsonText finish(JsonText::Recycler recycle = nullptr) && {
    out_.push_back(']');
    return JsonText(std::move(out_), recycle);
  }

 private:
  // `,{"type":"<type>","value":`.
  static std::string lead_text(std::string_view type) {
    return R"(,{"type":)" +
           nlohmann::json(std::string(type))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           R"(,"value":)";
  }

  const std::string& item_lead(std::uint8_t item) {
    std::string& lead = item_leads_[item];
    if (lead.empty()) lead = lead_text(item_name(item));
    return lead;
  }

  template <std::size_t N>
  SrsResult<void> write_blocks(const char (&lead)[N], const IpRangeView& set) {
    return for_each_cidr_block(
        set,
        [&](std::uint32_t first, int prefix) {
          return write_block(lead, [&](char* p) { return write_ipv4_cidr(p, first, prefix); });
        },
        [&](Uint128 first, int prefix) {
          return write_block(lead, [&](char* p) { return write_ipv6_cidr(p, first, prefix); });
        });
  }

  // A block's text, which needs no escaping, after a lead (with the value's opening quote) whose
  // length is known here: copied without a call.
  template <std::size_t N, class Write>
  SrsResult<void> write_block(const char (&lead)[N], Write write_text) {
    constexpr std::size_t kLead = N - 1;
    if (out_.size() + kLead + kMaxCidrText + 2 > unchecked_until_) {
      char text[kMaxCidrText];
      return write({lead, kLead - 1}, {text, write_text(text)});
    }
    char* const start = out_.tail();
    std::memcpy(start, lead, kLead);
    char* const end = write_text(start + kLead);
    end[0] = '"';
    end[1] = '}';
    out_.commit(static_cast<std::size_t>(end + 2 - start));
    return {};
  }

  // For a type named by its text, each of the few a listing has written once.
  std::string_view lead_of(std::string_view type) {
    for (const auto& [name, lead] : leads_) {
      if (name == type) return lead;
    }
    leads_.emplace_back(std::string(type), lead_text(type));
    return leads_.back().second;
  }

  // A value that needs no escaping and is valid UTF-8, as the caller knows, after a lead (with
  // the value's opening quote) whose length is known here: copied without a call.
  template <std::size_t N>
  SrsResult<void> write_plain(const char (&lead)[N], std::string_view value) {
    constexpr std::size_t kLead = N - 1;
    const std::size_t size = kLead + value.size() + 2;
    if (out_.size() + size > unchecked_until_) return write({lead, kLead - 1}, value);
    char* const p = out_.tail();
    std::memcpy(p, lead, kLead);
    std::memcpy(p + kLead, value.data(), value.size());
    p[kLead + value.size()] = '"';
    p[kLead + value.size() + 1] = '}';
    out_.commit(size);
    return {};
  }

  SrsResult<void> write(std::string_view lead, std::string_view value) {
    if (first_) {
      lead.remove_prefix(1);
      first_ = false;
      settle_unchecked_until();
    }
    // The lead, the value's quotes and the closing brace.
    const std::size_t size = lead.size() + value.size() + 3;
    if (out_.size() + size > mapped_) map_ahead(size);
    if (size <= out_.room() && is_plain_json_string(value)) {
      char* p = out_.tail();
      std::memcpy(p, lead.data(), lead.size());
      p += lead.size();
      *p++ = '"';
      std::memcpy(p, value.data(), value.size());
      p += value.size();
      p[0] = '"';
      p[1] = '}';
      out_.commit(size);
    } else {
      try {
        out_.append(lead);
        append_json_string(out_, value);
        out_.push_back('}');
      } catch (const std::length_error&) {
        return std::unexpected(listing_too_large());
      }
    }
    if (out_.size() > kMaxListingBytes) return std::unexpected(listing_too_large());
    return {};
  }

  // Maps the pages of the next stretch of text at once: the `size` bytes about to be written and
  // a sixteenth of the text so far beyond them, from 16 to 64 KiB. That is a call for every 64 KiB
  // of a long text, against a fault for every page, and little mapped but never written.
  [[gnu::noinline]] void map_ahead(std::size_t size) {
    const std::size_t from = std::max(mapped_, out_.size());
    const std::size_t ahead = std::clamp<std::size_t>(out_.size() / 16, 16 << 10, 64 << 10);
    const std::size_t until = out_.size() + std::min(size + ahead, out_.room());
    if (until <= from) return;
    prefault(out_.tail() + (from - out_.size()), until - from);
    mapped_ = until;
    settle_unchecked_until();
  }

  // Where an entry may end without the checks of write(): past the first entry (which has no
  // comma), within the mapped pages, the room and the cap.
  void settle_unchecked_until() {
    unchecked_until_ =
        first_ ? 0 : std::min({mapped_, kMaxListingBytes, out_.size() + out_.room()});
  }

  ReservedBuffer out_;
  // The text's pages up to this offset are mapped.
  std::size_t mapped_ = 0;
  bool first_ = true;
  std::size_t unchecked_until_ = 0;
  const std::string domain_ = lead_text("domain");
  const std::string domain_suffix_ = lead_text("domain_suffix");
  std::array<std::string, kItemNameCount> item_leads_;
  std::vector<std::pair<std::string, std::string>> leads_;
};

bool is_ascii(std::string_view text) {
  unsigned bits = 0;
  for (const char c : text) bits |= static_cast<unsigned char>(c);
  return bits < 0x80;
}

SrsResult<void> list_item(SrsCursor& cursor, std::uint8_t type, ListingSink& sink) {
  switch (type) {
    case kQueryType:
    case kSourcePort:
    case kPort: {
      auto values = read_u16_list(cursor);
      if (!values) return std::unexpected(std::move(values.error()));
      for (std::uint16_t v : *values) {
        if (auto added = sink.add_item(type, std::to_string(v)); !added) return added;
      }
      return {};
    }
    case kNetwork:
    case kDomainKeyword:
    case kDomainRegex:
    case kSourcePortRange:
    case kPortRange:
    case kProcessName:
    case kProcessPath:
    case kPackageName:
    case kWifiSsid:
    case kWifiBssid:
    case kProcessPathRegex: {
      // One text at a time: a list of many tiny texts must meet the cap before it is built.
      auto count = read_list_count(cursor, 1);
      if (!count) return std::unexpected(std::move(count.error()));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto text = read_byte_string(cursor);
        if (!text) return std::unexpected(std::move(text.error()));
        // ASCII, by far the most common text, decodes to itself: no copy to decode it.
        const std::string_view bytes(reinterpret_cast<const char*>(text->data()), text->size());
        auto added =
            is_ascii(bytes) ? sink.add_item(type, bytes) : sink.add_item(type, utf8_lossy(*text));
        if (!added) return added;
      }
      return {};
    }
    case kDomainSet:
    case kDomainPatternSet: {
      auto set = read_succinct_set_view(cursor);
      if (!set) return std::unexpected(std::move(set.error()));
      return list_succinct_set(*set, sink);
    }
    case kSourceIpCidr:
    case kIpCidr: {
      auto set = read_ip_set_view(cursor);
      if (!set) return std::unexpected(std::move(set.error()));
      return sink.add_ip_set(type, *set);
    }
    case kNetworkType: {
      auto count = read_uvarint(cursor);
      if (!count) return std::unexpected(std::move(count.error()));
      auto bytes = cursor.read_bytes(*count);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      for (std::uint8_t b : *bytes) {
        if (auto added = sink.add_item(type, std::to_string(b)); !added) return added;
      }
      return {};
    }
    case kNetworkIsExpensive:
    case kNetworkIsConstrained:
      return sink.add_item(type, "true");
    case kInterfacePrefixesByType:
    case kDefaultInterfacePrefixes:
      return skip_interface_prefixes(cursor, type);
    default:
      return std::unexpected(unknown_item_type(type));
  }
}

SrsResult<void> list_rule(SrsCursor& cursor, ListingSink& sink, int depth) {
  auto kind = cursor.read_u8();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == kDefaultRule) {
    while (true) {
      auto type = cursor.read_u8();
      if (!type) return std::unexpected(std::move(type.error()));
      if (*type == kRuleEnd) {
        if (auto invert = cursor.read_u8(); !invert) return std::unexpected(invert.error());
        return {};
      }
      if (auto listed = list_item(cursor, *type, sink); !listed) return listed;
    }
  }
  if (*kind == kLogicalRule) {
    if (depth >= kMaxRuleNesting) return std::unexpected(nesting_too_deep());
    if (auto mode = cursor.read_u8(); !mode) return std::unexpected(mode.error());
    auto count = read_uvarint(cursor);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count > cursor.remaining()) return std::unexpected(std::string(kFillError));
    for (std::uint64_t i = 0; i < *count; ++i) {
      if (auto listed = list_rule(cursor, sink, depth + 1); !listed) return listed;
    }
    if (auto invert = cursor.read_u8(); !invert) return std::unexpected(invert.error());
    return {};
  }
  return std::unexpected(unknown_rule_type(*kind));
}

}  // namespace

std::string unknown_item_type(std::uint8_t type) {
  return fmt::format("unknown item type: {:#x}", type);
}

std::string unknown_rule_type(std::uint8_t kind) {
  return fmt::format("unknown rule type: {}", kind);
}

std::string nesting_too_deep() {
  return fmt::format("logical rules nested deeper than {} levels", kMaxRuleNesting);
}

SrsResult<void> skip_interface_prefixes(SrsCursor& cursor, std::uint8_t type) {
  auto skip_prefixes = [&cursor]() -> SrsResult<void> {
    auto count = read_uvarint(cursor);
    if (!count) return std::unexpected(std::move(count.error()));
    // Each prefix is at least a length byte and a prefix-length byte.
    if (*count > cursor.remaining() / 2) return std::unexpected(std::string(kFillError));
    for (std::uint64_t i = 0; i < *count; ++i) {
      if (auto address = read_byte_string(cursor); !address) {
        return std::unexpected(address.error());
      }
      if (auto bits = cursor.read_u8(); !bits) return std::unexpected(bits.error());
    }
    return {};
  };
  if (type == kDefaultInterfacePrefixes) return skip_prefixes();
  auto count = read_uvarint(cursor);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count > cursor.remaining() / 2) return std::unexpected(std::string(kFillError));
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (auto network = cursor.read_u8(); !network) return std::unexpected(network.error());
    if (auto skipped = skip_prefixes(); !skipped) return skipped;
  }
  return {};
}

SrsResult<std::vector<RuleSetEntry>> read_srs_rule(SrsCursor& cursor) {
  std::vector<RuleSetEntry> entries;
  VectorSink sink(entries);
  if (auto listed = list_rule(cursor, sink, 0); !listed) return std::unexpected(listed.error());
  return entries;
}

namespace {

SrsResult<void> list_rules(SrsCursor& cursor, ListingSink& sink) {
  auto count = read_uvarint(cursor);
  if (!count) return std::unexpected(fmt::format("read rule count: {}", count.error()));
  // Every rule takes at least two bytes, so the count needs no check of its own: a count the
  // body cannot hold fails at the first rule past its end.
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (auto listed = list_rule(cursor, sink, 0); !listed) {
      return std::unexpected(fmt::format("rule[{}]: {}", i, listed.error()));
    }
  }
  return {};
}

SrsResult<void> list_body(std::span<const std::uint8_t> file, ListingSink& sink) {
  auto cursor = open_srs_body(file);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return list_rules(*cursor, sink);
}

}  // namespace

SrsResult<std::vector<RuleSetEntry>> list_srs(std::span<const std::uint8_t> file) {
  std::vector<RuleSetEntry> entries;
  VectorSink sink(entries);
  if (auto listed = list_body(file, sink); !listed) return std::unexpected(listed.error());
  return entries;
}

SrsResult<JsonText> list_srs_text(std::span<const std::uint8_t> file) {
  TextSink sink;
  if (auto listed = list_body(file, sink); !listed) return std::unexpected(listed.error());
  return std::move(sink).finish();
}

SrsResult<JsonText> list_srs_body_text(SrsCursor& body, ReservedBuffer text, std::size_t mapped,
                                       JsonText::Recycler recycle) {
  TextSink sink(std::move(text), mapped);
  if (auto listed = list_rules(body, sink); !listed) return std::unexpected(listed.error());
  return std::move(sink).finish(recycle);
}

nlohmann::ordered_json rule_set_entries_to_json(const std::vector<RuleSetEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RuleSetEntry& entry : entries) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["type"] = entry.type;
    object["value"] = entry.value;
    out.push_back(std::move(object));
  }
  return out;
}

}  // namespace quelvarin::srs
