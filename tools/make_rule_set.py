#!/usr/bin/python3
"""Writes a binary rule set (.srs) of the proxy core from its JSON source form, so the demo's rule
sets are made here from our own sources:

    make_rule_set.py SOURCE.json OUT.srs

The source is the core's `{"version": N, "rules": [...]}`. Rules are headless rules: default
rules with the items below, or logical rules (`"type": "logical"`, `"mode": "and" | "or"`,
`"rules"`), each optionally `"invert": true`. Items: query_type (numbers), network, domain,
domain_suffix, domain_keyword, domain_regex, source_ip_cidr, ip_cidr, source_port,
source_port_range, port, port_range, process_name, process_path, process_path_regex,
package_name, wifi_ssid, wifi_bssid. Standard library only.

The file: "SRS", a version byte, then one zlib stream holding the rule count (uvarint) and the
rules. Lists are a uvarint count and their items; texts a uvarint length and the bytes; ports
16-bit big-endian. Domains and suffixes form one succinct trie over reversed keys (a suffix with a
leading dot ends in the prefix marker 0x0D; without one, in the subdomain marker 0x0A, or in
version 1 as the domain and ".domain" with the prefix marker). Addresses form a set of merged
ranges.
"""
import ipaddress
import json
import struct
import sys
import zlib

PREFIX_MARKER = "\r"
SUBDOMAIN_MARKER = "\n"

QUERY_TYPE, NETWORK, DOMAIN, DOMAIN_KEYWORD, DOMAIN_REGEX, SOURCE_IP_CIDR, IP_CIDR = 0, 1, 2, 3, 4, 5, 6
SOURCE_PORT, SOURCE_PORT_RANGE, PORT, PORT_RANGE, PROCESS_NAME, PROCESS_PATH, PACKAGE_NAME = 7, 8, 9, 10, 11, 12, 13
WIFI_SSID, WIFI_BSSID, PROCESS_PATH_REGEX = 14, 15, 17
RULE_END = 0xFF

# Items in the order the core writes them, each with its encoding.
TEXT_ITEMS = [("network", NETWORK), ("domain_keyword", DOMAIN_KEYWORD), ("domain_regex", DOMAIN_REGEX)]
LATER_TEXT_ITEMS = [("source_port_range", SOURCE_PORT_RANGE), ("port_range", PORT_RANGE),
                    ("process_name", PROCESS_NAME), ("process_path", PROCESS_PATH),
                    ("process_path_regex", PROCESS_PATH_REGEX), ("package_name", PACKAGE_NAME),
                    ("wifi_ssid", WIFI_SSID), ("wifi_bssid", WIFI_BSSID)]


def uvarint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def text(value):
    data = value.encode()
    return uvarint(len(data)) + data


def texts(values):
    return uvarint(len(values)) + b"".join(text(v) for v in values)


def ports(values):
    return uvarint(len(values)) + b"".join(struct.pack(">H", int(v)) for v in values)


def as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def reverse_domain(domain):
    # Reversed by character, each kept in its own UTF-8 bytes, as the core reverses them.
    return domain[::-1]


def domain_keys(domains, suffixes, legacy):
    keys, seen = [], set()
    for suffix in suffixes:
        if suffix in seen:
            continue
        seen.add(suffix)
        if suffix.startswith("."):
            keys.append(reverse_domain(PREFIX_MARKER + suffix))
        elif legacy:
            keys.append(reverse_domain(suffix))
            dotted = "." + suffix
            if dotted not in seen:
                seen.add(dotted)
                keys.append(reverse_domain(PREFIX_MARKER + dotted))
        else:
            keys.append(reverse_domain(SUBDOMAIN_MARKER + suffix))
    for domain in domains:
        if domain in seen:
            continue
        seen.add(domain)
        keys.append(reverse_domain(domain))
    return sorted(k.encode() for k in keys)


def succinct_set(keys):
    """The level-order trie: per node one 0 bit per outgoing label (ascending) and a closing 1
    bit; a leaf bit for every node where a key ends."""
    leaves, bitmap, labels = [], [], bytearray()

    def set_bit(words, index, bit):
        while index >> 6 >= len(words):
            words.append(0)
        if bit:
            words[index >> 6] |= 1 << (index & 63)

    position = 0
    queue = [(0, len(keys), 0)]
    i = 0
    while i < len(queue):
        start, end, column = queue[i]
        if start < end and column == len(keys[start]):
            start += 1
            set_bit(leaves, i, 1)
        j = start
        while j < end:
            first = j
            while j < end and keys[j][column] == keys[first][column]:
                j += 1
            queue.append((first, j, column + 1))
            labels.append(keys[first][column])
            set_bit(bitmap, position, 0)
            position += 1
        set_bit(bitmap, position, 1)
        position += 1
        i += 1

    def words(values):
        return uvarint(len(values)) + b"".join(struct.pack(">Q", w) for w in values)

    return b"\x00" + words(leaves) + words(bitmap) + uvarint(len(labels)) + bytes(labels)


def ip_set(cidrs):
    ranges = {4: [], 6: []}
    for cidr in cidrs:
        network = ipaddress.ip_network(cidr, strict=False)
        ranges[network.version].append([int(network.network_address), int(network.broadcast_address)])
    out = []
    for version in (4, 6):
        merged = []
        for low, high in sorted(ranges[version]):
            if merged and low <= merged[-1][1] + 1:
                merged[-1][1] = max(merged[-1][1], high)
            else:
                merged.append([low, high])
        size = 4 if version == 4 else 16
        out += [(low.to_bytes(size, "big"), high.to_bytes(size, "big")) for low, high in merged]
    body = b"\x01" + struct.pack(">Q", len(out))
    for low, high in out:
        body += uvarint(len(low)) + low + uvarint(len(high)) + high
    return body


def default_rule(rule, legacy):
    out = bytearray(b"\x00")
    if rule.get("query_type"):
        out += bytes([QUERY_TYPE]) + ports(as_list(rule["query_type"]))
    if rule.get("network"):
        out += bytes([NETWORK]) + texts(as_list(rule["network"]))
    domains, suffixes = as_list(rule.get("domain")), as_list(rule.get("domain_suffix"))
    if domains or suffixes:
        out += bytes([DOMAIN]) + succinct_set(domain_keys(domains, suffixes, legacy))
    for key, item in TEXT_ITEMS[1:]:
        if rule.get(key):
            out += bytes([item]) + texts(as_list(rule[key]))
    if rule.get("source_ip_cidr"):
        out += bytes([SOURCE_IP_CIDR]) + ip_set(as_list(rule["source_ip_cidr"]))
    if rule.get("ip_cidr"):
        out += bytes([IP_CIDR]) + ip_set(as_list(rule["ip_cidr"]))
    if rule.get("source_port"):
        out += bytes([SOURCE_PORT]) + ports(as_list(rule["source_port"]))
    if rule.get("source_port_range"):
        out += bytes([SOURCE_PORT_RANGE]) + texts(as_list(rule["source_port_range"]))
    if rule.get("port"):
        out += bytes([PORT]) + ports(as_list(rule["port"]))
    for key, item in LATER_TEXT_ITEMS[1:]:
        if rule.get(key):
            out += bytes([item]) + texts(as_list(rule[key]))
    out += bytes([RULE_END, 1 if rule.get("invert") else 0])
    return bytes(out)


def headless_rule(rule, legacy):
    if rule.get("type") == "logical":
        mode = {"and": 0, "or": 1}[rule.get("mode", "and")]
        inner = [headless_rule(r, legacy) for r in rule.get("rules") or []]
        return b"\x01" + bytes([mode]) + uvarint(len(inner)) + b"".join(inner) + bytes([1 if rule.get("invert") else 0])
    return default_rule(rule, legacy)


def compile_rule_set(source):
    """The .srs bytes of a source rule set (a dict)."""
    version = int(source.get("version", 1))
    if version not in (1, 2, 3):
        raise ValueError("unknown rule-set version %d" % version)
    rules = source.get("rules") or []
    body = uvarint(len(rules)) + b"".join(headless_rule(r, version == 1) for r in rules)
    # Nothing written here needs version 3, and the core marks such files as version 2.
    return b"SRS" + bytes([min(version, 2)]) + zlib.compress(body, 9)


def main(argv):
    if len(argv) != 3:
        print("usage: make_rule_set.py SOURCE.json OUT.srs", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        source = json.load(f)
    data = compile_rule_set(source)
    with open(argv[2], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
