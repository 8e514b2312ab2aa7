#include "commands/network/dns_answer.h"

#include <ldns/ldns.h>

#include <memory>
#include <string_view>

#include "commands/network/dns_record_types.h"
#include "common/utf8.h"

namespace quelvarin::network {
namespace {

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

std::string rdf_text(const ldns_rdf* rdf) {
  std::unique_ptr<char, FreeDeleter> text(ldns_rdf2str(rdf));
  return text ? std::string(text.get()) : std::string();
}

// The library fills the gaps of its type table with placeholder names ("TYPE54"): those types
// have no mnemonic.
std::string type_name(ldns_rr_type type) {
  const ldns_rr_descriptor* descriptor = ldns_rr_descript(type);
  if (descriptor != nullptr && descriptor->_name != nullptr &&
      !std::string_view(descriptor->_name).starts_with("TYPE")) {
    return descriptor->_name;
  }
  if (auto name = accepted_record_type_name(type)) return std::string(*name);
  return "Unknown";
}

// The record as the library prints it is "owner TAB ttl TAB class TAB type TAB rdata"; the rdata
// part is the presentation form of the data, unknown types included ("\# n hex").
std::string presentation_of_data(const ldns_rr* record) {
  std::unique_ptr<char, FreeDeleter> text(ldns_rr2str_fmt(ldns_output_format_nocomments, record));
  if (!text) return {};
  std::string_view line(text.get());
  for (int field = 0; field < 4; ++field) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  return std::string(line);
}

// Each character string is its own length byte and bytes; they are joined with nothing between.
std::string txt_value(const ldns_rr* record) {
  std::string joined;
  for (std::size_t i = 0; i < ldns_rr_rd_count(record); ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(record, i);
    const std::size_t size = ldns_rdf_size(rdf);
    if (size == 0) continue;
    const auto* data = ldns_rdf_data(rdf);
    const std::size_t length = std::min<std::size_t>(data[0], size - 1);
    joined.append(reinterpret_cast<const char*>(data + 1), length);
  }
  return utf8_lossy(joined);
}

}  // namespace

DnsAnswer dns_record_to_result(const ldns_struct_rr* record) {
  DnsAnswer answer;
  const ldns_rr_type type = ldns_rr_get_type(record);
  answer.record_type = type_name(type);
  answer.name = rdf_text(ldns_rr_owner(record));
  answer.ttl = ldns_rr_ttl(record);
  answer.value = type == LDNS_RR_TYPE_TXT ? txt_value(record) : presentation_of_data(record);
  if ((type == LDNS_RR_TYPE_A || type == LDNS_RR_TYPE_AAAA) && ldns_rr_rd_count(record) == 1) {
    answer.ip = rdf_text(ldns_rr_rdf(record, 0));
  }
  return answer;
}

nlohmann::ordered_json to_json(const DnsAnswer& answer) {
  nlohmann::ordered_json json;
  json["record_type"] = answer.record_type;
  json["name"] = answer.name;
  json["ttl"] = answer.ttl;
  json["value"] = answer.value;
  json["ip"] = answer.ip ? nlohmann::ordered_json(*answer.ip) : nlohmann::ordered_json(nullptr);
  return json;
}

nlohmann::ordered_json to_json(const DnsQueryResult& result) {
  nlohmann::ordered_json json;
  json["source"] = result.source;
  json["server"] =
      result.server ? nlohmann::ordered_json(*result.server) : nlohmann::ordered_json(nullptr);
  json["records"] = nlohmann::ordered_json::array();
  for (const DnsAnswer& answer : result.records) json["records"].push_back(to_json(answer));
  return json;
}

}  // namespace quelvarin::network
