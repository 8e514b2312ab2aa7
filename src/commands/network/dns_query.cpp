/*
 * Sends one DNS question through ldns and turns the answer section into result records. dns_query
 * runs its stages in a fixed order: check_dns_question validates the text arguments without
 * touching the network, build_resolver prepares a resolver for the given server or the system's
 * configuration, and the reply is then judged by query status, response code and record count. The
 * first failing stage ends the call with its error text, so a returned result holds at least one
 * record.
 */
#include "commands/network/dns_query.h"

#include <fmt/format.h>
#include <ldns/ldns.h>

#include <memory>

#include "commands/network/dns_record_types.h"
#include "common/whitespace.h"
#include "platform/dns_configuration.h"

namespace quelvarin::network {
namespace {

// The limit covers one wait for a server, not the whole call, so retries and further name servers
// can stretch a query past it.
constexpr int kTimeoutSeconds = 5;
constexpr std::uint8_t kAttempts = 2;

// The pointer type picks the overload. The deep variants also free what the object holds, such as
// the resolver's name servers.
struct LdnsDeleter {
  void operator()(ldns_resolver* resolver) const { ldns_resolver_deep_free(resolver); }
  void operator()(ldns_rdf* rdf) const { ldns_rdf_deep_free(rdf); }
  void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};
template <class T>
using LdnsPtr = std::unique_ptr<T, LdnsDeleter>;

std::string status_text(ldns_status status) {
  const char* text = ldns_get_errorstr_by_id(status);
  return text != nullptr ? text : fmt::format("DNS error {}", static_cast<int>(status));
}

std::expected<void, std::string> add_name_server(ldns_resolver* resolver,
                                                 const IpAddress& address) {
  // The rdf type must match the address family, since ldns parses the text according to it. The
  // resolver stores its own clone, so this one is released on return.
  LdnsPtr<ldns_rdf> rdf(ldns_rdf_new_frm_str(address.v6 ? LDNS_RDF_TYPE_AAAA : LDNS_RDF_TYPE_A,
                                             address.text.c_str()));
  if (!rdf) return std::unexpected(fmt::format("invalid name server address: {}", address.text));
  const ldns_status status = ldns_resolver_push_nameserver(resolver, rdf.get());
  if (status != LDNS_STATUS_OK) return std::unexpected(status_text(status));
  return {};
}

// A fresh resolver per call, so nothing is cached between calls.
std::expected<LdnsPtr<ldns_resolver>, std::string> build_resolver(const DnsQuestion& question) {
  LdnsPtr<ldns_resolver> resolver(ldns_resolver_new());
  if (!resolver) return std::unexpected("failed to create the DNS resolver");
  ldns_resolver* r = resolver.get();
  ldns_resolver_set_timeout(r, timeval{kTimeoutSeconds, 0});
  ldns_resolver_set_retry(r, kAttempts);
  // Name servers are asked in the order they were added.
  ldns_resolver_set_random(r, false);
  ldns_resolver_set_recursive(r, true);
  // UDP first; a truncated answer is asked again over TCP.
  ldns_resolver_set_usevc(r, false);
  ldns_resolver_set_fallback(r, true);
  ldns_resolver_set_defnames(r, false);
  ldns_resolver_set_dnsrch(r, false);

  if (question.server) {
    // The port belongs to the resolver, so it applies to every name server added to it.
    ldns_resolver_set_port(r, question.server->port);
    if (auto added = add_name_server(r, question.server->address); !added) {
      return std::unexpected(std::move(added.error()));
    }
    return resolver;
  }

  auto config = platform::read_dns_configuration();
  if (!config) return std::unexpected(fmt::format("protocol error: {}", config.error()));
  ldns_resolver_set_port(r, config->server_port);
  for (const std::string& text : config->server_addresses) {
    auto address = parse_ip_address(text);
    if (!address) {
      return std::unexpected(
          "protocol error: failed to parse nameserver address: invalid IP address syntax");
    }
    if (auto added = add_name_server(r, *address); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  // Kept for completeness of the configuration; the name asked is always fully qualified, so
  // the search list never applies.
  for (const std::string& domain : config->search_domains) {
    // A search domain that ldns cannot parse is skipped, while a bad name server address above
    // fails the call.
    if (LdnsPtr<ldns_rdf> rdf(ldns_dname_new_frm_str(domain.c_str())); rdf) {
      ldns_resolver_push_searchlist(r, rdf.get());
    }
  }
  return resolver;
}

std::string type_text(std::uint16_t type) {
  if (auto name = accepted_record_type_name(type)) return std::string(*name);
  return fmt::format("TYPE{}", type);
}

}  // namespace

std::expected<DnsQuestion, std::string> check_dns_question(
    std::string_view domain, std::string_view record_type,
    const std::optional<std::string>& server) {
  DnsQuestion question;
  // All trailing dots go and exactly one comes back: "example.com.." becomes "example.com.". A
  // lone "." is left empty and refused.
  std::string_view name = trim_ascii(domain);
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return std::unexpected("domain is empty");
  question.name = fmt::format("{}.", name);

  std::string type(trim_ascii(record_type));
  if (type.empty()) return std::unexpected("DNS record type is empty");
  // The table lookup is case-sensitive, so "aaaa" has to become "AAAA" first; the error below
  // shows the capitals too.
  for (char& c : type) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto number = accepted_record_type(type);
  if (!number) return std::unexpected(fmt::format("unsupported DNS record type: {}", type));
  question.type = *number;

  if (server) {
    std::string_view text = trim_ascii(*server);
    // Blank server text counts as none given: server and server_text stay unset together, which
    // sends the question to the system's servers.
    if (!text.empty()) {
      auto parsed = parse_dns_server(text);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      question.server_text = std::string(text);
      question.server = *parsed;
    }
  }
  return question;
}

std::expected<DnsQueryResult, std::string> dns_query(std::string_view domain,
                                                     std::string_view record_type,
                                                     const std::optional<std::string>& server) {
  auto question = check_dns_question(domain, record_type, server);
  if (!question) return std::unexpected(std::move(question.error()));
  auto resolver = build_resolver(*question);
  if (!resolver) return std::unexpected(std::move(resolver.error()));

  ldns_rdf* name_rdf = nullptr;
  if (ldns_status status = ldns_str2rdf_dname(&name_rdf, question->name.c_str());
      status != LDNS_STATUS_OK) {
    return std::unexpected(
        fmt::format("invalid domain name {}: {}", question->name, status_text(status)));
  }
  LdnsPtr<ldns_rdf> name(name_rdf);

  ldns_pkt* packet_raw = nullptr;
  const ldns_status status = ldns_resolver_query_status(&packet_raw, resolver->get(), name.get(),
                                                        static_cast<ldns_rr_type>(question->type),
                                                        LDNS_RR_CLASS_IN, LDNS_RD);
  // Owned before the status is checked, so a packet that came with a failure is freed too.
  LdnsPtr<ldns_pkt> packet(packet_raw);
  if (status != LDNS_STATUS_OK || !packet) {
    return std::unexpected(fmt::format("DNS query for {} {} failed: {}", question->name,
                                       type_text(question->type), status_text(status)));
  }
  // A reply that arrives can still carry an error: NXDOMAIN, for example, ends here under its
  // name, and a code missing from the table is shown as a number.
  if (const ldns_pkt_rcode rcode = ldns_pkt_get_rcode(packet.get()); rcode != LDNS_RCODE_NOERROR) {
    const ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, rcode);
    return std::unexpected(fmt::format("DNS server answered {} for {} {}",
                                       entry != nullptr ? entry->name : std::to_string(rcode),
                                       question->name, type_text(question->type)));
  }
  const ldns_rr_list* answers = ldns_pkt_answer(packet.get());
  const std::size_t count = answers != nullptr ? ldns_rr_list_rr_count(answers) : 0;
  // NOERROR with an empty answer section, as for an existing name without that record type, is
  // reported as a failure.
  if (count == 0) {
    return std::unexpected(
        fmt::format("no records found for {} {}", question->name, type_text(question->type)));
  }

  DnsQueryResult result;
  result.source = question->server ? "custom" : "system";
  result.server = question->server_text;
  // Every answer record is kept in the reply's order, including a CNAME that leads to the
  // requested type. The results own their text, so they outlive the packet.
  for (std::size_t i = 0; i < count; ++i) {
    result.records.push_back(dns_record_to_result(ldns_rr_list_rr(answers, i)));
  }
  return result;
}

}  // namespace quelvarin::network
