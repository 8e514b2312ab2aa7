"""The demo that `tools/run`'s sandbox gives its user: a core folder whose configuration has
several outbounds and groups, three rule sets as local .srs files compiled here from the sources
in demo/, and the modes Global and Direct; a DNS server (nsd) answering the demo's names, with
the sandbox's system DNS pointing at it; and the Chinese locale when the machine has it.

Used inside the sandbox's private mount and network namespace, as root.
"""

import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
SOURCES = os.path.join(HERE, "demo")
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "standins"))
import core_program  # noqa: E402
import make_rule_set  # noqa: E402

DEMO_API = "127.0.0.1:9090"
RULE_SETS = ("demo-ads", "demo-cn", "demo-media")
DNS_FOLDER = "/var/run/quelvarin-demo-dns"
RESOLV_CONF = "/etc/resolv.conf"


def config():
    """The demo configuration: what the stand-in core serves (groups, nodes, rules, rule sets,
    modes), written as a real configuration would be."""
    node = lambda type_, tag, server, **more: {"type": type_, "tag": tag, "server": server,  # noqa: E731
                                                "server_port": 443, **more}
    return {
        "log": {"level": "info", "timestamp": True},
        "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 7890}],
        "outbounds": [
            {"type": "selector", "tag": "节点选择", "outbounds": ["自动选择", "香港 01", "日本 02", "美国 03", "新加坡 04", "direct"],
             "default": "自动选择"},
            {"type": "urltest", "tag": "自动选择", "outbounds": ["香港 01", "日本 02", "美国 03", "新加坡 04"],
             "url": "https://www.gstatic.com/generate_204", "interval": "3m"},
            {"type": "selector", "tag": "流媒体", "outbounds": ["日本 02", "美国 03", "节点选择"], "default": "日本 02"},
            node("shadowsocks", "香港 01", "hk.demo.test", method="2022-blake3-aes-128-gcm",
                 password="ZGVtby1wYXNzd29yZC0xMjM0"),
            node("vmess", "日本 02", "jp.demo.test", uuid="00000000-0000-4000-8000-000000000002",
                 packet_encoding="xudp"),
            node("trojan", "美国 03", "us.demo.test", password="demo"),
            node("hysteria2", "新加坡 04", "sg.demo.test", password="demo"),
            {"type": "direct", "tag": "direct"},
        ],
        "route": {
            "rules": [
                {"action": "sniff"},
                {"protocol": "dns", "action": "hijack-dns"},
                {"clash_mode": "Direct", "outbound": "direct"},
                {"clash_mode": "Global", "outbound": "节点选择"},
                {"rule_set": ["demo-ads"], "action": "reject"},
                {"ip_is_private": True, "outbound": "direct"},
                {"rule_set": ["demo-cn"], "outbound": "direct"},
                {"rule_set": ["demo-media"], "outbound": "流媒体"},
                {"domain_suffix": [".demo.test"], "outbound": "节点选择"},
            ],
            "rule_set": [{"type": "local", "tag": tag, "format": "binary", "path": f"rules/{tag}.srs"}
                         for tag in RULE_SETS],
            "final": "节点选择",
        },
        "experimental": {"clash_api": {"external_controller": DEMO_API, "secret": "", "default_mode": "Rule"}},
        # The stand-in core's own switches: a log line every few seconds; the rule sets listed as
        # rule providers (the real core lists none); two nodes that fail their delay tests.
        "standin": {"print_every_ms": 3000,
                    "api": {"rule_providers": True, "delays": {"美国 03": "fail", "新加坡 04": "timeout"}}},
    }


def write_core(working, uid):
    """The stand-in core as the one program file a user keeps in a folder of theirs: `uid`'s,
    at working/sing-box. Being the user's, it is run as root only as root's runtime copy, which
    works wherever it is (a link into this tree would be root's or the user's by where the
    checkout lies, and out of the user's reach in a folder such as /root)."""
    return core_program.write(os.path.join(working, "sing-box"), uid)


def write_core_folder(working):
    """The demo's configuration and its rule sets (compiled from demo/*.json) in `working`."""
    with open(os.path.join(working, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config(), f, indent=2, ensure_ascii=False)
    rules = os.path.join(working, "rules")
    os.makedirs(rules, exist_ok=True)
    for tag in RULE_SETS:
        with open(os.path.join(SOURCES, tag + ".json"), encoding="utf-8") as f:
            data = make_rule_set.compile_rule_set(json.load(f))
        with open(os.path.join(rules, tag + ".srs"), "wb") as f:
            f.write(data)


def chinese_locale():
    """The name of an installed Chinese UTF-8 locale, or None."""
    try:
        names = subprocess.run(["locale", "-a"], capture_output=True, text=True, timeout=10).stdout.split()
    except (OSError, subprocess.SubprocessError):
        return None
    for name in names:
        if name.lower().replace("-", "") in ("zh_cn.utf8",):
            return "zh_CN.UTF-8"
    return None


class DemoDns:
    """nsd serving demo/demo.test.zone on 127.0.0.1:53 of the sandbox, and the sandbox's
    /etc/resolv.conf pointing at it. `problem` says why it is not there, when it is not."""

    def __init__(self, log):
        self.process = None
        self.problem = None
        nsd = shutil.which("nsd") or ("/usr/sbin/nsd" if os.path.exists("/usr/sbin/nsd") else None)
        if nsd is None:
            self.problem = "nsd is not installed (tools/deps installs it)"
            return
        os.makedirs(DNS_FOLDER, exist_ok=True)
        d = DNS_FOLDER
        zone = os.path.join(SOURCES, "demo.test.zone")
        with open(os.path.join(d, "nsd.conf"), "w") as f:
            f.write(f'server:\n  ip-address: 127.0.0.1\n  port: 53\n  username: ""\n  chroot: ""\n'
                    f'  zonesdir: "{d}"\n  database: ""\n  pidfile: "{d}/nsd.pid"\n  logfile: "{d}/nsd.log"\n'
                    f'  xfrdfile: "{d}/xfrd.state"\n  zonelistfile: "{d}/zone.list"\n  xfrdir: "{d}"\n'
                    f'  server-count: 1\n  verbosity: 1\nremote-control:\n  control-enable: no\n'
                    f'zone:\n  name: demo.test\n  zonefile: "{zone}"\n')
        self.process = subprocess.Popen([nsd, "-d", "-c", os.path.join(d, "nsd.conf")], stdout=log, stderr=log,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        if not self._answers():
            self.problem = "nsd did not answer; see " + os.path.join(d, "nsd.log")
            self.close()
            return
        resolv = os.path.join(d, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\nsearch demo.test\n")
        os.chmod(resolv, 0o644)
        if subprocess.run(["mount", "--bind", resolv, RESOLV_CONF], capture_output=True).returncode != 0:
            self.problem = f"could not point {RESOLV_CONF} at it"

    def _answers(self, timeout=10):
        """True once something listens on 127.0.0.1:53 (UDP) answering a query for the zone."""
        import socket
        query = bytes.fromhex("abcd01000001000000000000") + b"\x03www\x04demo\x04test\x00" + b"\x00\x01\x00\x01"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.process.poll() is None:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(0.3)
                try:
                    s.sendto(query, ("127.0.0.1", 53))
                    if s.recv(512)[:2] == b"\xab\xcd":
                        return True
                except OSError:
                    time.sleep(0.1)
        return False

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
