// The result records of `dns_query`, written field by field in their declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct ldns_struct_rr;

namespace quelvarin::network {

struct DnsAnswer {
  std::string record_type;  // the mnemonic, "Unknown" for a type without a name
  std::string name;         // fully qualified, with its trailing dot
  std::uint32_t ttl = 0;
  std::string value;              // presentation form; TXT strings joined, lossily decoded
  std::optional<std::string> ip;  // A and AAAA only
};

struct DnsQueryResult {
  std::string source;                 // "custom" or "system"
  std::optional<std::string> server;  // the trimmed text as typed
  std::vector<DnsAnswer> records;
};

DnsAnswer dns_record_to_result(const ldns_struct_rr* record);

nlohmann::ordered_json to_json(const DnsAnswer& answer);
nlohmann::ordered_json to_json(const DnsQueryResult& result);

}  // namespace quelvarin::network
