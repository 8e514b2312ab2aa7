"""What a configuration file serves (its outbounds, route rules and rule sets) and the options it
sets."""
import os
import zlib

from .gojson import go_time
from .options import DEFAULT_TEST_URL, LEVELS, Options


class Outbound:
    __slots__ = ("tag", "type", "udp", "members", "now", "xudp", "test_url")

    def __init__(self, tag, type_, udp=True, members=None, now=None, xudp=False, test_url=""):
        self.tag = tag
        self.type = type_
        self.udp = udp
        self.members = members
        self.now = now
        self.xudp = xudp
        self.test_url = test_url


OUTBOUND_TYPES = {
    "selector": "Selector", "urltest": "URLTest", "direct": "Direct", "block": "Reject", "dns": "DNS",
    "shadowsocks": "Shadowsocks", "vmess": "VMess", "vless": "VLESS", "trojan": "Trojan", "hysteria": "Hysteria",
    "hysteria2": "Hysteria2", "wireguard": "WireGuard", "socks": "Socks", "http": "HTTP", "tuic": "TUIC",
    "shadowtls": "ShadowTLS", "ssh": "SSH", "tor": "Tor", "anytls": "AnyTLS", "tailscale": "Tailscale",
}


def _objects(value):
    return [v for v in value if isinstance(v, dict)] if isinstance(value, list) else []


def served_outbounds(config):
    """The configuration's outbounds, then its endpoints, as the core lists them; None when it
    has no outbounds (then the built-in data is served). Group members naming no outbound are
    left out."""
    if not isinstance(config, dict):
        return None
    entries = _objects(config.get("outbounds"))
    if not entries:
        return None
    entries += _objects(config.get("endpoints"))
    known = {e.get("tag") for e in entries if isinstance(e.get("tag"), str) and e.get("tag")}
    out, seen = [], set()
    for e in entries:
        tag = e.get("tag")
        if not isinstance(tag, str) or not tag or tag in seen:
            continue
        seen.add(tag)
        kind = str(e.get("type") or "")
        type_ = OUTBOUND_TYPES.get(kind, "Unknown")
        if kind in ("selector", "urltest"):
            members = [m for m in (e.get("outbounds") or []) if isinstance(m, str) and m in known and m != tag]
            now = e.get("default") if kind == "selector" and e.get("default") in members else (members[0] if members else "")
            url = e.get("url") if isinstance(e.get("url"), str) and e.get("url") else DEFAULT_TEST_URL
            out.append(Outbound(tag, type_, members=members, now=now, test_url=url if kind == "urltest" else ""))
        else:
            out.append(Outbound(tag, type_, udp=e.get("network") != "tcp", xudp=e.get("packet_encoding") == "xudp"))
    return out


def default_delay(outbound):
    """A served node's delay result: fixed by its tag, so it stays the same from run to run."""
    if outbound.type in ("Reject", "DNS"):
        return "fail"
    if outbound.type == "Direct":
        return 12
    return 40 + zlib.crc32(outbound.tag.encode()) % 260


# Condition keys in the order the core builds a rule's items (not the configuration's order).
RULE_KEYS = ["inbound", "ip_version", "network", "auth_user", "protocol", "client", "domain", "domain_keyword",
             "domain_regex", "source_ip_cidr", "source_ip_is_private", "ip_cidr", "ip_is_private", "ip_accept_any",
             "source_port", "source_port_range", "port", "port_range", "process_name", "process_path",
             "process_path_regex", "package_name", "user", "user_id", "clash_mode", "network_type",
             "network_is_expensive", "network_is_constrained", "wifi_ssid", "wifi_bssid", "rule_set"]
CUT_KEYS = {"domain", "domain_suffix", "domain_keyword", "ip_cidr", "source_ip_cidr"}


def _item(key, value):
    values = value if isinstance(value, list) else [value]
    values = [("true" if v else "false") if isinstance(v, bool) else str(v) for v in values]
    if not values:
        return None
    if len(values) == 1:
        return "%s=%s" % (key, values[0])
    if key in CUT_KEYS and len(values) > 3:
        return "%s=[%s...]" % (key, " ".join(values[:3]))
    return "%s=[%s]" % (key, " ".join(values))


def rule_payload(rule):
    """A route rule's conditions as the core's /rules lists them."""
    if rule.get("type") == "logical":
        joiner = " && " if rule.get("mode") == "and" else " || "
        parts = []
        for sub in _objects(rule.get("rules")):
            text = rule_payload(sub)
            parts.append("(%s)" % text if sub.get("type") == "logical" else text)
        text = joiner.join(parts)
    else:
        items = []
        for key in RULE_KEYS:
            if key == "domain":
                # Domains and suffixes are one item of the core.
                both = [t for t in (_item("domain", rule.get("domain") or []),
                                    _item("domain_suffix", rule.get("domain_suffix") or [])) if t]
                if both:
                    items.append(" ".join(both))
                continue
            if key in rule and rule[key] not in (None, [], "", False):
                text = _item(key, rule[key])
                if text:
                    items.append(text)
        text = " ".join(items)
    return "!(%s)" % text if rule.get("invert") is True else text


def rule_action(rule):
    """A route rule's action text as the core's /rules lists it."""
    action = rule.get("action") or "route"
    options = []
    if isinstance(rule.get("override_address"), str):
        options.append("override-address=" + rule["override_address"])
    if isinstance(rule.get("override_port"), int):
        options.append("override-port=%d" % rule["override_port"])
    if rule.get("udp_connect") is True:
        options.append("udp-connect")
    if action == "route":
        return "route(%s)" % ",".join([str(rule.get("outbound") or "")] + options)
    if action == "route-options":
        return "route-options(%s)" % ",".join(options)
    if action == "bypass":
        return "bypass(%s)" % str(rule.get("outbound") or "")
    if action == "reject":
        method = rule.get("method")
        return "reject(%s)" % method if method in ("drop", "reply") else "reject"
    if action == "sniff":
        sniffers = [str(s) for s in rule.get("sniffer") or []]
        if rule.get("timeout"):
            sniffers.append(str(rule["timeout"]))
        return "sniff(%s)" % ",".join(sniffers) if sniffers else "sniff"
    if action == "resolve":
        extra = [str(rule[k]) for k in ("server", "strategy") if rule.get(k)]
        return "resolve(%s)" % ",".join(extra) if extra else "resolve"
    return str(action)


def served_rules(config):
    """The configuration's route rules as (type, payload, action text)."""
    route = config.get("route") if isinstance(config.get("route"), dict) else {}
    return [("logical" if r.get("type") == "logical" else "default", rule_payload(r), rule_action(r))
            for r in _objects(route.get("rules"))]


class _Body:
    def __init__(self, data):
        self.data, self.at = data, 0

    def byte(self):
        self.at += 1
        return self.data[self.at - 1]

    def uvarint(self):
        value, shift = 0, 0
        while True:
            b = self.byte()
            value |= (b & 0x7F) << shift
            if b < 0x80:
                return value
            shift += 7

    def skip(self, n):
        if self.at + n > len(self.data):
            raise IndexError
        self.at += n


def _srs_entries(body):
    """Entries of one rule, as the rule-set viewer lists them (an address range counts once)."""
    count = 0
    if body.byte() == 1:
        body.byte()
        for _ in range(body.uvarint()):
            count += _srs_entries(body)
        body.byte()
        return count
    while True:
        item = body.byte()
        if item == 0xFF:
            body.byte()
            return count
        if item in (0, 7, 9):
            n = body.uvarint()
            body.skip(2 * n)
            count += n
        elif item in (2, 16):
            body.byte()
            leaves = body.uvarint()
            count += sum(bin(int.from_bytes(body.data[body.at + 8 * i:body.at + 8 * i + 8], "big")).count("1")
                         for i in range(leaves))
            body.skip(8 * leaves)
            body.skip(8 * body.uvarint())
            body.skip(body.uvarint())
        elif item in (5, 6):
            body.byte()
            n = int.from_bytes(body.data[body.at:body.at + 8], "big")
            body.skip(8)
            for _ in range(2 * n):
                body.skip(body.uvarint())
            count += n
        elif item == 18:
            n = body.uvarint()
            body.skip(n)
            count += n
        elif item in (19, 20):
            count += 1
        elif item in (1, 3, 4, 8, 10, 11, 12, 13, 14, 15, 17):
            n = body.uvarint()
            for _ in range(n):
                body.skip(body.uvarint())
            count += n
        else:
            raise ValueError("item %d" % item)


def srs_entry_count(path):
    """The entries a binary rule-set file holds, or 0 when it cannot be read."""
    try:
        with open(path, "rb") as f:
            data = f.read(64 << 20)
        if data[:3] != b"SRS":
            return 0
        body = _Body(zlib.decompress(data[4:]))
        return sum(_srs_entries(body) for _ in range(body.uvarint()))
    except (OSError, zlib.error, IndexError, ValueError):
        return 0


def served_rule_providers(config, base_dirs):
    """The configuration's rule sets in the shape of rule providers (local files are looked up
    from the given folders, as the core reads them from its working folder)."""
    route = config.get("route") if isinstance(config.get("route"), dict) else {}
    providers = {}
    for entry in _objects(route.get("rule_set")):
        tag = entry.get("tag")
        if not isinstance(tag, str) or not tag:
            continue
        kind = entry.get("type") or "inline"
        fmt = entry.get("format") or ("binary" if str(entry.get("path") or entry.get("url") or "").endswith(".srs") else "source")
        count, updated = len(_objects(entry.get("rules"))), ""
        if kind == "local" and isinstance(entry.get("path"), str):
            for base in base_dirs:
                path = os.path.join(base, entry["path"])
                if os.path.isfile(path):
                    count = srs_entry_count(path) if fmt == "binary" else count
                    updated = go_time(os.stat(path).st_mtime_ns)
                    break
        providers[tag] = {"name": tag, "type": "Rule", "behavior": "SOURCE" if fmt == "source" else "Classical",
                          "format": fmt, "vehicleType": {"local": "Local", "remote": "HTTP"}.get(kind, "Inline"),
                          "ruleCount": count, "updatedAt": updated}
    return providers


def config_modes(config):
    """The clash_mode values of the route and DNS rules."""
    modes = []
    for section in ("route", "dns"):
        part = config.get(section) if isinstance(config.get(section), dict) else {}
        stack = list(part.get("rules") or []) if isinstance(part.get("rules"), list) else []
        while stack:
            rule = stack.pop()
            if isinstance(rule, dict):
                if isinstance(rule.get("clash_mode"), str) and rule["clash_mode"] not in modes:
                    modes.append(rule["clash_mode"])
                if isinstance(rule.get("rules"), list):
                    stack.extend(rule["rules"])
    return modes


def options_from_config(config, base=None):
    """Options as a configuration file sets them: experimental.clash_api (default_mode,
    access_control_*), log.level, the clash_mode values of its rules, the data it holds
    (outbounds, route rules, rule sets), and the stand-in's own "standin"."api" object (option
    names as in Options)."""
    options = base or Options()
    if not isinstance(config, dict):
        return options
    api = ((config.get("experimental") or {}).get("clash_api") or {}) if isinstance(config.get("experimental"), dict) else {}
    if isinstance(api, dict):
        if api.get("default_mode"):
            options.default_mode = str(api["default_mode"])
        origins = api.get("access_control_allow_origin")
        if isinstance(origins, str):
            origins = [origins]
        if origins:
            options.allow_origins = list(origins)
        options.allow_private_network = bool(api.get("access_control_allow_private_network"))
    log = config.get("log") if isinstance(config.get("log"), dict) else {}
    options.log_level = log.get("level") if log.get("level") in LEVELS else "trace"
    options.modes = config_modes(config)
    # Its outbounds, rules and rule sets are served; a file without outbounds gets the built-in data.
    options.config = config if served_outbounds(config) is not None else None
    standin = config.get("standin") if isinstance(config.get("standin"), dict) else {}
    for name, value in (standin.get("api") or {}).items():
        if name in Options.FIELDS and name != "config":
            setattr(options, name, value)
    return options
