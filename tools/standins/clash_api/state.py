"""The data the endpoints serve: outbounds, delays, rules, connections and providers."""
import os
import random
import re
import threading
import time
import uuid

from .config import Outbound, default_delay, served_outbounds, served_rule_providers, served_rules
from .gojson import go_json, go_time
from .options import DEFAULT_TEST_URL


HTML_TEXTS = ["<b>bold</b>", "<img src=x onerror=alert(1)>", "<script>alert(1)</script>", "a&amp;b<i>"]
CLASH_MODE = re.compile(r"clash_mode=(\S+)")


def with_html(text, index, every=50):
    """Every `every`-th generated item carries text that looks like HTML."""
    if index % every == every - 1:
        return text + HTML_TEXTS[(index // every) % len(HTML_TEXTS)]
    return text


class Conn:
    """A tracked flow. Its byte counts grow with time, so a snapshot costs one pass; the JSON
    around the counts is made once."""

    __slots__ = ("id", "t0", "up_rate", "down_rate", "up0", "down0", "head", "mid", "mid_rich", "chains", "fields")

    def up(self, now):
        return self.up0 + int(self.up_rate * (now - self.t0))

    def down(self, now):
        return self.down0 + int(self.down_rate * (now - self.t0))


SOURCES = ["127.0.0.1", "192.168.1.23", "192.168.1.57", "172.19.0.1", "10.8.0.4", "::1", "fd00::23"]
INBOUNDS = ["mixed/mixed-in", "mixed/mixed-in", "tun/tun-in", "socks/socks-in", "http/http-in"]
PROCESSES = [
    "/usr/bin/curl (alice)",
    "/Applications/Safari.app/Contents/MacOS/Safari (alice)",
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome (alice)",
    "/usr/libexec/nsurlsessiond (root)",
    "/opt/homebrew/bin/git (alice)",
    "501",
    "",
]
DOMAINS = ["www.example.com", "api.example.org", "cdn.example.net", "static.example.io", "mail.example.cn",
           "push.example.com.cn", "ads.example.com", "video.example.org"]


class CoreState:
    """The data the endpoints serve, guarded by one lock."""

    def __init__(self, options):
        self.lock = threading.RLock()
        self.options = options
        self.random = random.Random(options.seed)
        self.mode_list = self._mode_list(options)
        self.mode = options.default_mode if options.default_mode in self.mode_list else self.mode_list[0]
        self.dns_cleared = 0
        self.provider_updated = {}
        self._build_outbounds()
        self._build_rules()
        self.connections = {}
        self.conn_serial = 0
        self.closed_up = 0
        self.closed_down = 0
        self.churn = True
        # The /memory figure: 0 sends a figure that moves every tick, as a busy core's does.
        self.memory_inuse = 0
        self.last_churn = time.monotonic()
        self.snapshot_cache = (0.0, None, None)
        self._fill_connections()

    # modes

    @staticmethod
    def _mode_list(options):
        modes = options.modes
        if modes is None:
            modes = ["Rule", "Global", "Direct"]
        custom = sorted({m for m in modes if m not in ("Rule", "Global", "Direct")})
        out = custom + [m for m in ("Rule", "Global", "Direct") if m in modes]
        if options.default_mode not in out:
            out.insert(0, options.default_mode)
        return out

    def set_mode(self, wanted):
        if wanted not in self.mode_list:
            wanted = next((m for m in self.mode_list if m.lower() == wanted.lower()), None)
        if wanted is None or wanted == self.mode:
            return
        self.mode = wanted
        self.dns_cleared += 1

    # outbounds

    def _build_outbounds(self):
        opts = self.options
        html = opts.html_text
        served = served_outbounds(opts.config)
        self.served = served is not None
        if served is not None:
            # The configuration's own outbounds: what a user edits is what the pages show.
            outbounds = served
            route = opts.config.get("route") if isinstance(opts.config.get("route"), dict) else {}
            tags = [o.tag for o in outbounds]
            self.final = route.get("final") if route.get("final") in tags else tags[0]
            self.delays = {o.tag: default_delay(o) for o in outbounds if o.members is None}
        else:
            nodes = [
                Outbound("hk-01", "Shadowsocks"),
                Outbound("jp-02", "VMess", xudp=True),
                Outbound("us-03", "Trojan"),
                Outbound("sg-04", "Hysteria2"),
                Outbound("台湾 05", "VLESS", xudp=True),
            ]
            if html:
                nodes.append(Outbound("<img src=x onerror=alert(1)> 06", "Shadowsocks"))
            leaf_tags = [n.tag for n in nodes]
            groups = [
                Outbound("proxy", "Selector", members=["auto"] + leaf_tags + ["direct"], now="auto",
                         test_url="https://www.gstatic.com/generate_204"),
                Outbound("auto", "URLTest", members=leaf_tags[:4], now="hk-01", test_url="https://cp.cloudflare.com/generate_204"),
            ]
            outbounds = groups + nodes + [Outbound("direct", "Direct")]
            self.final = "proxy"
            # Delay results by real tag: milliseconds, "fail" (503) or "timeout" (504 after the time-out).
            self.delays = {"hk-01": 88, "jp-02": 156, "us-03": "fail", "sg-04": "timeout", "台湾 05": 230, "direct": 12}
            if html:
                self.delays[nodes[-1].tag] = 99
        self.big_members = []
        if opts.group_members:
            self.big_members = ["%s %04d" % (with_html("node", i, 97), i + 1) for i in range(opts.group_members)]
            big = Outbound("big", "Selector", members=list(self.big_members), now=self.big_members[0])
            groups_end = next((i for i, o in enumerate(outbounds) if o.members is None), len(outbounds))
            outbounds.insert(groups_end, big)
        types = ["Shadowsocks", "VMess", "Trojan", "VLESS", "Hysteria2", "WireGuard", "Socks", "HTTP"]
        for i, tag in enumerate(self.big_members):
            outbounds.append(Outbound(tag, types[i % len(types)], udp=i % 5 != 0, xudp=i % 3 == 0))
        self.outbounds = {o.tag: o for o in outbounds}
        for i, tag in enumerate(self.big_members):
            r = self.random.random()
            self.delays[tag] = "fail" if r < 0.1 else (40 + (i * 37) % 900)
        self.delays.update(opts.delays or {})
        # Delay-by-URL overrides: {tag: {url: result}}.
        self.url_delays = {}
        self.history = {}  # tag -> list of {"time", "delay"} (the core keeps one)
        self.extra = {}  # tag -> {url: [samples]} (rich mode only)
        # Each URLTest group's first check at start: its members' histories, and the fastest as `now`.
        now_ns = time.time_ns()
        self.urltest_checked = {}
        for group in [o for o in outbounds if o.type == "URLTest"]:
            best = None
            for tag in group.members:
                result = self.delays.get(self.real_tag(tag), 100)
                self.urltest_checked[tag] = time.monotonic()
                if isinstance(result, int) and not isinstance(result, bool) and result > 0:
                    self.history[tag] = [{"time": go_time(now_ns), "delay": result}]
                    if best is None or result < best[0]:
                        best = (result, tag)
            if best is not None:
                group.now = best[1]
        self.urltest_running = False
        self._proxies_cache = None

    def real_tag(self, tag):
        seen = set()
        while tag in self.outbounds and self.outbounds[tag].members is not None and tag not in seen:
            seen.add(tag)
            tag = self.outbounds[tag].now
        return tag

    def step_tag(self, tag):
        """Where a delay result through `tag` is kept: a group's current member (one step, as the
        core looks it up), else the tag itself."""
        out = self.outbounds.get(tag)
        return out.now if out is not None and out.members is not None else tag

    def chain_of(self, tag):
        """Outbound first, then the groups outward, as a connection records it."""
        chain = []
        seen = set()
        while tag in self.outbounds and tag not in seen:
            seen.add(tag)
            chain.append(tag)
            out = self.outbounds[tag]
            if out.members is None:
                break
            tag = out.now
        return list(reversed(chain))

    def history_of(self, tag):
        # A group shows the history of its current member (one step, as the core looks it up).
        key = self.step_tag(tag)
        samples = self.history.get(key) or []
        return samples if self.options.rich else samples[-1:]

    def proxy_entry(self, tag):
        out = self.outbounds[tag]
        entry = {"type": out.type, "name": out.tag, "udp": out.udp, "history": self.history_of(tag)}
        if out.members is not None:
            entry["now"] = out.now
            entry["all"] = list(out.members)
        if self.options.rich:
            if out.members is None:
                entry["xudp"] = out.xudp
            if out.test_url:
                entry["testUrl"] = out.test_url
            key = self.step_tag(tag)
            entry["extra"] = {url: {"history": list(samples)} for url, samples in self.extra.get(key, {}).items()}
        return entry

    def global_entry(self):
        default = self.final
        tags = [default] + [t for t, o in self.outbounds.items() if t != default and o.type not in ("Direct", "Reject", "DNS")]
        return {"all": tags, "history": [], "name": "GLOBAL", "now": default, "type": "Fallback", "udp": True}

    def proxies_body(self):
        """GET /proxies as the core writes it, cached until something changes."""
        if self._proxies_cache is None:
            parts = ['"GLOBAL":' + go_json(self.global_entry())]
            for tag in self.outbounds:
                parts.append(go_json(tag) + ":" + go_json(self.proxy_entry(tag)))
            self._proxies_cache = '{"proxies":{' + ",".join(parts) + "}}"
        return self._proxies_cache

    def changed(self):
        self._proxies_cache = None

    def delay_result(self, tag, url):
        by_url = self.url_delays.get(tag, {})
        if url in by_url:
            return by_url[url]
        return self.delays.get(tag, 100)

    def record_delay(self, tag, url, delay):
        """Success replaces the history; failure (delay None) deletes it."""
        if delay is None:
            self.history.pop(tag, None)
        else:
            sample = {"time": go_time(), "delay": delay}
            if self.options.rich:
                self.history[tag] = (self.history.get(tag, []) + [sample])[-10:]
                samples = self.extra.setdefault(tag, {}).setdefault(url, [])
                samples.append(sample)
                del samples[:-10]
            else:
                self.history[tag] = [sample]
        self.changed()

    # rules

    def _build_rules(self):
        html = self.options.html_text
        rules = served_rules(self.options.config) if self.served else [
            ("default", "inbound=tun-in", "sniff"),
            ("default", "protocol=dns", "hijack-dns"),
            ("default", "ip_is_private=true", "route(direct)"),
            ("default", "clash_mode=Direct", "route(direct)"),
            ("default", "clash_mode=Global", "route(proxy)"),
            ("logical", "protocol=quic || network=udp port=443", "reject(drop)"),
            ("default", "domain_keyword=ads", "reject"),
            ("default", "port=53", "route-options(override-port=5353,udp-connect)"),
            ("default", "domain_suffix=[.cn .com.cn]", "route(direct)"),
            ("default", "rule_set=geosite-cn", "route(direct)"),
            ("default", "domain=[example.com www.example.com] domain_suffix=[.example.org .example.net .example.io...]",
             "route(proxy)"),
            ("default", "!(ip_cidr=[10.0.0.0/8 172.16.0.0/12])", "route(auto)"),
            ("default", "process_name=[curl git]", "bypass(direct)"),
            ("default", "network=udp", "resolve(prefer_ipv4)"),
        ]
        if html and not self.served:
            rules.append(("default", "domain=<b>bold</b>.example domain_keyword=<img src=x onerror=alert(1)>", "route(hk-01)"))
        target = self.options.rules
        if target:
            rules = rules[:target]
            actions = ["route(proxy)", "route(direct)", "route(auto)", "reject", "route(hk-01)", "route(jp-02)",
                       "reject(drop)", "bypass(direct)"]
            i = 0
            while len(rules) < target:
                kind = i % 7
                name = with_html("site%d" % i, i)
                if kind == 0:
                    payload = "domain_suffix=.%s.example" % name
                elif kind == 1:
                    payload = "domain=[%s.example www.%s.example]" % (name, name)
                elif kind == 2:
                    payload = "ip_cidr=10.%d.%d.0/24" % ((i >> 8) & 255, i & 255)
                elif kind == 3:
                    payload = "domain_keyword=%s" % name
                elif kind == 4:
                    payload = "rule_set=geosite-%d" % i
                elif kind == 5:
                    payload = "network=tcp port=[80 443 %d]" % (1024 + i % 60000)
                else:
                    payload = "domain_suffix=.%s.example || ip_cidr=198.51.%d.0/24" % (name, i % 256)
                rules.append(("logical" if kind == 6 else "default", payload, actions[i % len(actions)]))
                i += 1
        self.rules = rules
        self._rules_cache = None

    def rules_body(self):
        if self._rules_cache is None:
            if not self.rules:
                self._rules_cache = '{"rules":null}\n'
            else:
                rich = self.options.rich
                items = []
                for type_, payload, action in self.rules:
                    proxy = action[6:-1] if rich and action.startswith("route(") and "," not in action else action
                    items.append('{"type":%s,"payload":%s,"proxy":%s}' % (go_json(type_), go_json(payload), go_json(proxy)))
                self._rules_cache = '{"rules":[' + ",".join(items) + "]}\n"
        return self._rules_cache

    def route_rules(self):
        """(rule text, outbound, payload) of the rules whose flows are tracked, by mode."""
        key = (id(self.rules), len(self.rules), self.mode)
        if getattr(self, "_route_cache", (None,))[0] == key:
            return self._route_cache[1]
        out = []
        for type_, payload, action in self.rules:
            if action.startswith("route(") or action.startswith("bypass("):
                tag = action[action.index("(") + 1:-1].split(",")[0]
                out.append(("%s => %s" % (payload, action), tag, payload))
        # The rules of the current mode catch every flow when there are any; otherwise the
        # rules without a mode do.
        mode = self.mode.lower()
        moded = [r for r in out if mode in [m.lower() for m in CLASH_MODE.findall(r[2])]]
        out = moded or [r for r in out if not CLASH_MODE.search(r[2])]
        self._route_cache = (key, out)
        return out

    # connections

    def _target_connections(self):
        return self.options.connections or 6

    def _fill_connections(self):
        target = self._target_connections()
        while len(self.connections) < target:
            self._new_connection()

    def _new_connection(self, fields=None):
        rnd = self.random
        n = self.conn_serial
        self.conn_serial += 1
        fields = dict(fields or {})
        html = self.options.html_text or self.options.connections > 0
        if "rule" not in fields:
            matching = self.route_rules()
            choice = rnd.randrange(len(matching) + 2) if matching else len(matching)
            if choice >= len(matching):
                fields["rule"], tag = "final", self.final
            else:
                fields["rule"], tag = matching[choice][0], matching[choice][1]
            fields.setdefault("chains", self.chain_of(tag))
        fields.setdefault("chains", self.chain_of(self.final))
        kind = n % 6
        host = DOMAINS[n % len(DOMAINS)] if n % 4 else "n%d.%s" % (n, DOMAINS[n % len(DOMAINS)])
        if html and n % 50 == 49:
            host = with_html("x", 49) + ".example.com"
        if kind == 3:
            host, dest = "", "203.0.113.%d" % (n % 254 + 1)
        elif kind == 4:
            host, dest = "", "2001:db8::%x" % (n % 65535 + 1)
        elif kind == 5:
            host, dest = "", "198.18.%d.%d" % ((n >> 8) % 2, n % 254 + 1)
        else:
            dest = ""
        meta = {
            "destinationIP": dest,
            "destinationPort": str(rnd.choice([443, 443, 443, 80, 8443, 53, 3478])),
            "dnsMode": "normal",
            "host": host,
            "network": "udp" if n % 5 == 2 else "tcp",
            "processPath": PROCESSES[n % len(PROCESSES)],
            "sourceIP": SOURCES[n % len(SOURCES)],
            "sourcePort": str(49152 + (n * 7919) % 16000),
            "type": INBOUNDS[n % len(INBOUNDS)],
        }
        extra_meta = dict(fields.pop("metadata", None) or {})
        rich_only = {k: extra_meta.pop(k) for k in ("process", "sniffHost") if k in extra_meta}
        meta.update(extra_meta)
        c = Conn()
        c.id = str(fields.pop("id", "")) or str(uuid.UUID(int=rnd.getrandbits(128), version=4))
        age_ms = fields.pop("ageMs", None)
        start_ns = time.time_ns() - (int(age_ms * 1_000_000) if age_ms is not None else rnd.randrange(0, 90_000_000_000))
        c.t0 = start_ns / 1e9
        pick = lambda key, default: fields.pop(key) if key in fields else default  # noqa: E731
        c.up_rate = pick("upRate", rnd.choice([0, 50, 300, 2_000, 12_000]))
        c.down_rate = pick("downRate", rnd.choice([0, 400, 5_000, 80_000, 600_000]))
        c.up0 = pick("upload", rnd.randrange(0, 800))
        c.down0 = pick("download", rnd.randrange(0, 6000))
        c.chains = fields.pop("chains")
        rule = fields.pop("rule")
        if fields:
            raise ValueError("unknown connection keys: " + ", ".join(sorted(fields)))
        c.fields = meta
        c.head = '{"chains":' + go_json(c.chains) + ',"download":'
        tail = ',"rule":%s,"rulePayload":"","start":"%s","upload":' % (go_json(rule), go_time(start_ns))
        c.mid = ',"id":%s,"metadata":%s%s' % (go_json(c.id), go_json(meta), tail)
        path = meta["processPath"]
        process = path.split(" (")[0].rsplit("/", 1)[-1] if "/" in path else ""
        sniff = meta["host"] if meta["host"] and n % 3 == 0 else ""
        rich_meta = dict(meta, process=process, sniffHost=sniff)
        rich_meta.update(rich_only)
        rich_meta = {k: rich_meta[k] for k in sorted(rich_meta)}
        c.mid_rich = ',"id":%s,"metadata":%s%s' % (go_json(c.id), go_json(rich_meta), tail)
        self.connections[c.id] = c
        return c

    def close_connection(self, conn_id, now=None):
        c = self.connections.pop(conn_id, None)
        if c is not None:
            now = now or time.time()
            self.closed_up += c.up(now)
            self.closed_down += c.down(now)

    def close_all(self):
        now = time.time()
        for conn_id in list(self.connections):
            self.close_connection(conn_id, now)

    def advance(self):
        """Connections end and new ones start: per second about 1% of them (one at least),
        every third second for the default handful."""
        now = time.monotonic()
        step = self.options.interval_ms / 1000 or 1
        if now - self.last_churn < step:
            return
        ticks = min(int((now - self.last_churn) / step), 5)
        self.last_churn += ticks * step
        if not self.churn:
            return
        target = self._target_connections()
        for _ in range(ticks):
            if self.options.connections:
                count = max(1, target // 100)
            else:
                self.conn_serial_tick = getattr(self, "conn_serial_tick", 0) + 1
                count = 1 if self.conn_serial_tick % 3 == 0 else 0
            ids = list(self.connections)
            for conn_id in self.random.sample(ids, min(count, len(ids))):
                self.close_connection(conn_id)
            for _ in range(min(count, max(0, target - len(self.connections)))):
                self._new_connection()

    def totals(self, now):
        up, down = self.closed_up, self.closed_down
        for c in self.connections.values():
            up += c.up0 + int(c.up_rate * (now - c.t0))
            down += c.down0 + int(c.down_rate * (now - c.t0))
        return up, down

    def snapshot(self):
        """The /connections message, one line of JSON; shared by the clients of one instant."""
        with self.lock:
            mono = time.monotonic()
            at, rich, body = self.snapshot_cache
            if body is not None and mono - at < 0.05 and rich == self.options.rich:
                return body
            self.advance()
            now = time.time()
            rich = self.options.rich
            conns = list(self.connections.values())
            if not self.options.ordered:
                self.random.shuffle(conns)
            up_total, down_total = self.closed_up, self.closed_down
            parts = ['{"connections":[']
            add = parts.extend
            for c in conns:
                el = now - c.t0
                d = c.down0 + int(c.down_rate * el)
                u = c.up0 + int(c.up_rate * el)
                up_total += u
                down_total += d
                add((c.head, str(d), c.mid_rich if rich else c.mid, str(u), "},"))
            if conns:
                parts[-1] = "}"
            memory = 31_457_280 + 2_000 * len(conns)
            parts.append('],"downloadTotal":%d,"memory":%d,"uploadTotal":%d}\n' % (down_total, memory, up_total))
            body = "".join(parts)
            self.snapshot_cache = (mono, rich, body)
            return body

    def traffic(self):
        """Bytes moved in the last second: the live connections' rates."""
        with self.lock:
            self.advance()
            up = down = 0
            for c in self.connections.values():
                up += c.up_rate
                down += c.down_rate
            return int(up), int(down)

    # providers (rich mode)

    def proxy_providers(self):
        if self.served:
            return {"default": {"name": "default", "type": "Proxy", "vehicleType": "Compatible",
                                "proxies": [self.proxy_entry(t) for t, o in self.outbounds.items() if o.members is None],
                                "testUrl": ""}}
        nodes = ["hk-01", "jp-02", "us-03"]
        sub_b = "<b>sub-b</b>" if self.options.html_text else "sub-b"
        providers = {
            "default": {"name": "default", "type": "Proxy", "vehicleType": "Compatible",
                        "proxies": [self.proxy_entry(t) for t in self.outbounds if self.outbounds[t].members is None],
                        "testUrl": ""},
            "sub-a": {"name": "sub-a", "type": "Proxy", "vehicleType": "HTTP",
                      "proxies": [self.proxy_entry(t) for t in nodes],
                      "subscriptionInfo": {"Upload": 5_368_709_120, "Download": 21_474_836_480,
                                           "Total": 107_374_182_400, "Expire": 1_893_456_000},
                      "updatedAt": self.provider_updated.get("sub-a", "2026-01-01T08:00:00.5+08:00"),
                      "testUrl": DEFAULT_TEST_URL},
            sub_b: {
                "name": sub_b, "type": "Proxy", "vehicleType": "HTTP",
                "proxies": [self.proxy_entry("sg-04")],
                "subscriptionInfo": {"Upload": 0, "Download": 0, "Total": 0, "Expire": 0},
                "updatedAt": self.provider_updated.get(sub_b, "2026-01-01T08:00:00+08:00"),
                "testUrl": ""},
            "inline": {"name": "inline", "type": "Proxy", "vehicleType": "Inline",
                       "proxies": [self.proxy_entry("台湾 05")], "updatedAt": "", "testUrl": ""},
        }
        return providers

    def rule_providers(self):
        if self.served:
            providers = served_rule_providers(self.options.config, [os.getcwd()])
            for name, when in self.provider_updated.items():
                if name in providers and providers[name]["vehicleType"] != "Inline":
                    providers[name]["updatedAt"] = when
            return providers
        return {
            "geosite-cn": {"name": "geosite-cn", "type": "Rule", "behavior": "Domain", "format": "binary",
                           "vehicleType": "HTTP", "ruleCount": 5120,
                           "updatedAt": self.provider_updated.get("geosite-cn", "2026-01-01T08:00:00+08:00")},
            "geoip-cn": {"name": "geoip-cn", "type": "Rule", "behavior": "IPCIDR", "format": "binary",
                         "vehicleType": "Local", "ruleCount": 8000,
                         "updatedAt": self.provider_updated.get("geoip-cn", "2026-01-01T08:00:00+08:00")},
            "my-source": {"name": "my-source", "type": "Rule", "behavior": "SOURCE", "format": "source",
                          "vehicleType": "HTTP", "ruleCount": 12, "updatedAt": ""},
            "inline-set": {"name": "inline-set", "type": "Rule", "behavior": "Classical", "format": "",
                           "vehicleType": "Inline", "ruleCount": 2, "updatedAt": ""},
        }
