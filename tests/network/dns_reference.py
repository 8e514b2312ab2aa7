#!/usr/bin/python3
"""Independent presentation of DNS answers for the DNS query tests (dnspython).

usage: dns_reference.py PORT NAME TYPE [NAME TYPE ...]
Asks 127.0.0.1:PORT each question (UDP, then TCP when truncated) and prints one JSON object:
{"NAME TYPE": [[record_type, name, ttl, value], ...] or "RCODE", ...}. TXT values are the
strings joined and decoded as UTF-8 with replacement; types dnspython cannot name are "Unknown".
"""
import json
import sys

import dns.message
import dns.query
import dns.rdatatype


def present(rrset, rdata):
    if rrset.rdtype == dns.rdatatype.TXT:
        return b"".join(rdata.strings).decode("utf-8", "replace")
    try:
        return rdata.to_text(relativize=False, chunksize=0)
    except TypeError:  # types that never split their data
        return rdata.to_text(relativize=False)


def type_name(rdtype):
    text = dns.rdatatype.to_text(rdtype)
    return "Unknown" if text.startswith("TYPE") else text


def main():
    port, args = int(sys.argv[1]), sys.argv[2:]
    out = {}
    for name, rdtype in zip(args[::2], args[1::2]):
        query = dns.message.make_query(name, rdtype, use_edns=False)
        response, _ = dns.query.udp_with_fallback(query, "127.0.0.1", timeout=5, port=port)
        if response.rcode() != 0 or not response.answer:
            out[f"{name} {rdtype}"] = dns.rcode.to_text(response.rcode())
            continue
        out[f"{name} {rdtype}"] = [
            [type_name(rrset.rdtype), rrset.name.to_text(), rrset.ttl, present(rrset, rdata)]
            for rrset in response.answer for rdata in rrset]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
