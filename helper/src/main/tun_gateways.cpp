#include "tun_gateways.h"

#include <arpa/inet.h>

#include <mutex>
#include <vector>

#include "common/bounded_json.h"
#include "common/core_interface.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "text_util.h"

namespace quelvarin::helper {
namespace {

bool is_ipv4(const std::string& text) {
  in_addr out{};
  return text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &out) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr out{};
  return inet_pton(AF_INET6, text.c_str(), &out) == 1;
}

// Reads a configuration's text once, front to back, keeping only what decides the gateways: the
// inbound being read (its type and the first addresses of each family) and the outcome so far.
// Nothing else of the text is stored, so the memory used stays the same for any text within the
// size limit, however many values it holds. The outcome is the one the whole value would give:
// a later duplicate member replaces an earlier one, and a text that is not JSON gives nothing.
class TunInboundScan {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(json::number_integer_t) { return scalar(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(nullptr); }
  bool string(json::string_t& text) { return scalar(&text); }
  bool binary(json::binary_t&) { return scalar(nullptr); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(json::string_t& name) {
    Frame& frame = frames_.back();
    frame.slot = Slot::kNone;
    if (frame.role == Role::kRoot && name == core::member::kInbounds) frame.slot = Slot::kInbounds;
    if (frame.role == Role::kInbound && name == core::member::kType) frame.slot = Slot::kType;
    if (frame.role == Role::kInbound && name == core::member::kAddress) frame.slot = Slot::kAddress;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  std::optional<TunGateways> outcome() const {
    if (outcome_ == Outcome::kFound) return found_;
    return std::nullopt;
  }

 private:
  enum class Role { kRoot, kInbounds, kInbound, kAddresses, kOther };
  enum class Slot { kNone, kInbounds, kType, kAddress };
  enum class Outcome { kNone, kUndecided, kFound };
  enum class Meaning { kIgnored, kRoot, kInbounds, kInbound, kType, kAddress, kAddressElement };
  struct Frame {
    Role role;
    Slot slot = Slot::kNone;
  };

  // What the value arriving now is, from the container holding it.
  Meaning meaning() const {
    if (frames_.empty()) return Meaning::kRoot;
    const Frame& parent = frames_.back();
    switch (parent.role) {
      case Role::kRoot:
        return parent.slot == Slot::kInbounds ? Meaning::kInbounds : Meaning::kIgnored;
      case Role::kInbounds:
        return outcome_ == Outcome::kUndecided ? Meaning::kInbound : Meaning::kIgnored;
      case Role::kInbound:
        return parent.slot == Slot::kType      ? Meaning::kType
               : parent.slot == Slot::kAddress ? Meaning::kAddress
                                               : Meaning::kIgnored;
      case Role::kAddresses:
        return Meaning::kAddressElement;
      case Role::kOther:
        return Meaning::kIgnored;
    }
    return Meaning::kIgnored;
  }

  bool scalar(const std::string* text) {
    switch (meaning()) {
      case Meaning::kRoot:
      case Meaning::kInbounds:
      case Meaning::kInbound:
        outcome_ = Outcome::kNone;
        break;
      case Meaning::kType:
        type_ = text ? std::optional<std::string>(*text) : std::nullopt;
        break;
      case Meaning::kAddress:
        address_ = text ? AddressKind::kUsable : AddressKind::kUnusable;
        address_found_ = {};
        if (text) take_address(*text);
        break;
      case Meaning::kAddressElement:
        if (text) take_address(*text);
        break;
      case Meaning::kIgnored:
        break;
    }
    return true;
  }

  bool open(bool object) {
    if (frames_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return false;
    Role role = Role::kOther;
    switch (meaning()) {
      case Meaning::kRoot:
        if (object) role = Role::kRoot;
        break;
      case Meaning::kInbounds:
        outcome_ = object ? Outcome::kNone : Outcome::kUndecided;
        if (!object) role = Role::kInbounds;
        break;
      case Meaning::kInbound:
        if (!object) outcome_ = Outcome::kNone;
        if (object) {
          role = Role::kInbound;
          type_.reset();
          address_ = AddressKind::kAbsent;
          address_found_ = {};
        }
        break;
      case Meaning::kType:
        type_.reset();
        break;
      case Meaning::kAddress:
        address_ = object ? AddressKind::kUnusable : AddressKind::kUsable;
        address_found_ = {};
        if (!object) role = Role::kAddresses;
        break;
      case Meaning::kAddressElement:
      case Meaning::kIgnored:
        break;
    }
    frames_.push_back(Frame{role});
    return true;
  }

  bool close() {
    Role role = frames_.back().role;
    frames_.pop_back();
    if (role == Role::kInbound && outcome_ == Outcome::kUndecided) judge_inbound();
    if (role == Role::kInbounds && outcome_ == Outcome::kUndecided) outcome_ = Outcome::kNone;
    return true;
  }

  // An inbound without a string type ends the search with nothing; a TUN inbound with a usable
  // address ends it with its gateways; any other is passed over.
  void judge_inbound() {
    if (!type_) {
      outcome_ = Outcome::kNone;
      return;
    }
    if (*type_ != core::kTunInboundType || address_ != AddressKind::kUsable) return;
    if (address_found_.ipv4 || address_found_.ipv6) {
      found_ = address_found_;
      outcome_ = Outcome::kFound;
    }
  }

  void take_address(std::string_view text) {
    std::string host(trim_ascii(text.substr(0, text.find('/'))));
    if (is_ipv4(host)) {
      if (!address_found_.ipv4) address_found_.ipv4 = host;
    } else if (is_ipv6(host)) {
      if (!address_found_.ipv6) address_found_.ipv6 = host;
    }
  }

  enum class AddressKind { kAbsent, kUsable, kUnusable };

  std::vector<Frame> frames_;
  Outcome outcome_ = Outcome::kNone;
  TunGateways found_;
  // The inbound being read.
  std::optional<std::string> type_;
  AddressKind address_ = AddressKind::kAbsent;
  TunGateways address_found_;
};

}  // namespace

std::optional<TunGateways> tun_gateways_in(std::string_view text) {
  if (json_text_flaw(text) || !is_valid_utf8(text)) return std::nullopt;
  TunInboundScan scan;
  bool parsed = nlohmann::json::sax_parse(text, &scan, nlohmann::json::input_format_t::json,
                                          /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed) return std::nullopt;
  return scan.outcome();
}

std::expected<std::optional<TunGateways>, NotCallersFile> detect_tun_gateways(
    const std::filesystem::path& config_path, uid_t owner) {
  // Opened once, the last part never through a link, and judged on the open descriptor: a link
  // flipped between a look by path and the read cannot hand root a file of someone else's.
  // One read at a time: each holds the whole file, up to the size limit, while it is scanned.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  auto content = read_file(
      config_path, FileRules{.max_size = kMaxConfigSize, .follow_links = false, .owner = owner});
  if (!content) {
    if (content.error().error_number == 0 && content.error().text == "not the caller's file") {
      return std::unexpected(NotCallersFile{});
    }
    return std::nullopt;
  }
  return tun_gateways_in(*content);
}

}  // namespace quelvarin::helper
