/*
 * Maps between record type names and their numbers by scanning one fixed table in both directions,
 * so the names accepted in a question and the names shown for a number cannot drift apart.
 */
#include "commands/network/dns_record_types.h"

#include <array>
#include <utility>

namespace quelvarin::network {
namespace {

// ANAME has no number from IANA; 65305 is the private-use value DNS software agrees on.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 35> kAccepted{{
    {"A", 1},      {"AAAA", 28},       {"ANAME", 65305}, {"ANY", 255},       {"AXFR", 252},
    {"CAA", 257},  {"CDNSKEY", 60},    {"CDS", 59},      {"CERT", 37},       {"CNAME", 5},
    {"CSYNC", 62}, {"DNSKEY", 48},     {"DS", 43},       {"HINFO", 13},      {"HTTPS", 65},
    {"KEY", 25},   {"MX", 15},         {"NAPTR", 35},    {"NS", 2},          {"NSEC", 47},
    {"NSEC3", 50}, {"NSEC3PARAM", 51}, {"NULL", 10},     {"OPENPGPKEY", 61}, {"PTR", 12},
    {"RRSIG", 46}, {"SIG", 24},        {"SMIMEA", 53},   {"SOA", 6},         {"SRV", 33},
    {"SSHFP", 44}, {"SVCB", 64},       {"TLSA", 52},     {"TSIG", 250},      {"TXT", 16},
}};

}  // namespace

std::optional<std::uint16_t> accepted_record_type(std::string_view name) {
  // The wildcard is handled outside the table, so the reverse lookup of 255 gives "ANY" and not
  // "*".
  if (name == "*") return 255;
  for (const auto& [accepted, type] : kAccepted) {
    // Exact, case-sensitive match: "mx" finds nothing, so callers capitalize first.
    if (accepted == name) return type;
  }
  return std::nullopt;
}

std::optional<std::string_view> accepted_record_type_name(std::uint16_t type) {
  for (const auto& [accepted, number] : kAccepted) {
    if (number == type) return accepted;
  }
  return std::nullopt;
}

}  // namespace quelvarin::network
