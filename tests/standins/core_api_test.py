"""The stand-in core's API, driven from outside its process: the answers the real core gives,
stream timing, the rich shapes, the scale options and the control endpoint."""
import base64
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from standin_core import StandinCoreApi  # noqa: E402

SECRET = "se&c #1"
AUTH = {"Authorization": "Bearer " + SECRET}


class CoreApi(StandinCoreApi):
    """core_api.py as its own process on a free loopback port, spoken to as a client would."""

    def __init__(self, *args):
        super().__init__(SECRET, *args)

    def request(self, method, path, body=None, headers=None, timeout=10):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.headers, response.read()
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, headers=AUTH, **kw)

    def control(self, body):
        status, _, data = self.request("POST", "/_standin/control", body, AUTH)
        if status != 200:
            raise AssertionError("control refused %s: %s" % (status, data))
        return json.loads(data)

    def websocket(self, path, token=SECRET, extra_headers=""):
        return WebSocket(self, path, token, extra_headers)


class WebSocket:
    """A minimal client: the handshake, then the server's frames with their arrival times."""

    def __init__(self, api, path, token, extra_headers):
        self.sock = socket.create_connection((api.host, api.port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        if token:
            path += ("&" if "?" in path else "?") + "token=" + token.replace("&", "%26").replace(" ", "%20").replace("#", "%23")
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n" % (path, key, extra_headers)).encode())
        self.file = self.sock.makefile("rb")
        self.status = int(self.file.readline().split()[1])
        self.opened = time.monotonic()
        while self.file.readline() not in (b"\r\n", b""):
            pass

    def frame(self):
        """(opcode, text, seconds since the handshake), or None at the end of the connection."""
        head = self.file.read(2)
        if len(head) < 2:
            return None
        length = head[1] & 0x7F
        if length == 126:
            length = struct.unpack(">H", self.file.read(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self.file.read(8))[0]
        data = self.file.read(length)
        return head[0] & 0x0F, data.decode(), time.monotonic() - self.opened

    def messages(self, count):
        out = []
        for _ in range(count):
            frame = self.frame()
            if frame is None:
                break
            out.append(frame)
        return out

    def send(self, opcode, payload=b""):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked)

    def close(self):
        self.file.close()
        self.sock.close()


def open_api(test, *args):
    api = CoreApi(*args)
    test.addCleanup(api.stop)
    return api


class Answers(unittest.TestCase):
    """Requests and the exact answers of the real core, on the default data."""

    @classmethod
    def setUpClass(cls):
        cls.api = CoreApi()

    @classmethod
    def tearDownClass(cls):
        cls.api.stop()

    def test_table_of_answers(self):
        none = {}
        json_type = "application/json"
        plain = "text/plain; charset=utf-8"
        rows = [
            # method, path, headers, body, status, content type, exact body (bytes) or a check
            ("GET", "/", AUTH, None, 200, json_type, b'{"hello":"clash"}\n'),
            ("GET", "/version", AUTH, None, 200, json_type, b'{"meta":true,"premium":true,"version":"sing-box 1.13.2"}\n'),
            ("GET", "/version", none, None, 401, json_type, b'{"message":"Unauthorized"}\n'),
            ("GET", "/version", {"Authorization": "bearer " + SECRET}, None, 401, json_type, b'{"message":"Unauthorized"}\n'),
            ("GET", "/version?token=" + SECRET.replace("&", "%26").replace(" ", "%20").replace("#", "%23"), none, None,
             401, json_type, b'{"message":"Unauthorized"}\n'),
            ("DELETE", "/version", none, None, 405, None, b""),
            ("POST", "/logs", none, None, 405, None, b""),
            ("GET", "/nothing", none, None, 404, plain, b"404 page not found\n"),
            ("POST", "/restart", none, None, 404, plain, b"404 page not found\n"),
            ("GET", "/configs/geo", none, None, 401, json_type, b'{"message":"Unauthorized"}\n'),
            ("GET", "/configs/geo", AUTH, None, 404, plain, b"404 page not found\n"),
            ("GET", "/ui", none, None, 404, plain, b"404 page not found\n"),
            ("POST", "/configs", AUTH, None, 405, None, b""),
            ("PUT", "/configs", AUTH, "anything", 204, None, b""),
            ("PATCH", "/configs", AUTH, "", 400, json_type, b'{"message":"Body invalid"}\n'),
            ("PATCH", "/configs", AUTH, "{nope", 400, json_type, b'{"message":"Body invalid"}\n'),
            ("PATCH", "/configs", AUTH, '{"mode":1}', 400, json_type, b'{"message":"Body invalid"}\n'),
            ("PATCH", "/configs", AUTH, '{"port":"7890"}', 400, json_type, b'{"message":"Body invalid"}\n'),
            ("PATCH", "/configs", AUTH, '{"mode":"NoSuchMode"}', 204, None, b""),
            ("GET", "/proxies/GLOBAL", AUTH, None, 404, json_type, b'{"message":"Resource not found"}\n'),
            ("PUT", "/proxies/GLOBAL", AUTH, '{"name":"proxy"}', 404, json_type, b'{"message":"Resource not found"}\n'),
            ("GET", "/proxies/GLOBAL/delay?timeout=100", AUTH, None, 404, json_type, b'{"message":"Resource not found"}\n'),
            ("GET", "/proxies/nope", AUTH, None, 404, json_type, b'{"message":"Resource not found"}\n'),
            ("DELETE", "/proxies/hk-01", AUTH, None, 405, None, b""),
            ("GET", "/proxies/hk-01/other", AUTH, None, 404, plain, b"404 page not found\n"),
            ("PUT", "/proxies/auto", AUTH, '{"name":"hk-01"}', 400, json_type, b'{"message":"Must be a Selector"}\n'),
            ("PUT", "/proxies/hk-01", AUTH, '{"name":"hk-01"}', 400, json_type, b'{"message":"Must be a Selector"}\n'),
            ("PUT", "/proxies/proxy", AUTH, '{"name":"nope"}', 400, json_type,
             b'{"message":"Selector update error: not found"}\n'),
            ("PUT", "/proxies/proxy", AUTH, "[1]", 400, json_type, b'{"message":"Body invalid"}\n'),
            ("GET", "/proxies/hk-01/delay", AUTH, None, 400, json_type, b'{"message":"Body invalid"}\n'),
            ("GET", "/proxies/hk-01/delay?timeout=abc", AUTH, None, 400, json_type, b'{"message":"Body invalid"}\n'),
            ("GET", "/proxies/hk-01/delay?timeout=32768", AUTH, None, 400, json_type, b'{"message":"Body invalid"}\n'),
            ("GET", "/proxies/hk-01/delay?timeout=0", AUTH, None, 504, json_type, b'{"message":"Timeout"}\n'),
            ("GET", "/proxies/hk-01/delay?timeout=-5", AUTH, None, 504, json_type, b'{"message":"Timeout"}\n'),
            ("GET", "/proxies/us-03/delay?timeout=2000", AUTH, None, 503, json_type,
             b'{"message":"An error occurred in the delay test"}\n'),
            ("GET", "/proxies/sg-04/delay?timeout=150", AUTH, None, 504, json_type, b'{"message":"Timeout"}\n'),
            ("GET", "/proxies/jp-02/delay?timeout=5000&url=http://example.com/", AUTH, None, 200, json_type,
             b'{"delay":156}\n'),
            ("GET", "/proxies/%E5%8F%B0%E6%B9%BE%2005/delay?timeout=5000", AUTH, None, 200, json_type, b'{"delay":230}\n'),
            ("GET", "/providers/proxies", AUTH, None, 200, json_type, b'{"providers":{}}\n'),
            ("GET", "/providers/rules", AUTH, None, 200, json_type, b'{"providers":[]}\n'),
            ("GET", "/providers/proxies/default", AUTH, None, 404, json_type, b'{"message":"Resource not found"}\n'),
            ("PUT", "/providers/proxies/sub", AUTH, None, 404, json_type, b'{"message":"Resource not found"}\n'),
            ("GET", "/providers/proxies/sub/healthcheck", AUTH, None, 404, json_type, b'{"message":"Resource not found"}\n'),
            ("PUT", "/providers/rules/geosite", AUTH, None, 404, json_type, b'{"message":"Resource not found"}\n'),
            ("GET", "/group/hk-01", AUTH, None, 404, json_type, b'{"message":"Resource not found"}\n'),
            ("GET", "/group/GLOBAL", AUTH, None, 404, json_type, b'{"message":"Resource not found"}\n'),
            ("GET", "/group/proxy/delay?timeout=x", AUTH, None, 400, json_type, b'{"message":"Body invalid"}\n'),
            ("GET", "/group/proxy/delay?timeout=0", AUTH, None, 200, json_type, b"{}\n"),
            ("DELETE", "/connections/no-such-id", AUTH, None, 204, None, b""),
            ("GET", "/connections/no-such-id", AUTH, None, 405, None, b""),
            ("GET", "/logs?level=silent", AUTH, None, 400, json_type, b'{"message":"Body invalid"}\n'),
            ("GET", "/logs?level=INFO", AUTH, None, 400, json_type, b'{"message":"Body invalid"}\n'),
            ("GET", "/dns/query?name=a.com&type=BAD", AUTH, None, 400, json_type, b'{"message":"invalid query type"}\n'),
            ("POST", "/cache/fakeip/flush", AUTH, None, 204, None, b""),
            ("POST", "/cache/dns/flush", AUTH, None, 204, None, b""),
        ]
        for method, path, headers, body, status, content_type, expected in rows:
            with self.subTest(method=method, path=path, status=status):
                got_status, got_headers, got_body = self.api.request(method, path, body, headers)
                self.assertEqual(got_status, status)
                self.assertEqual(got_headers.get("Content-Type"), content_type)
                self.assertEqual(got_body, expected)
                if status == 405:
                    self.assertTrue(got_headers.get_all("Allow"))

    def test_configs_and_mode(self):
        status, _, body = self.api.get("/configs")
        self.assertEqual(status, 200)
        self.assertEqual(list(json.loads(body)), ["port", "socks-port", "redir-port", "tproxy-port", "mixed-port",
                                                  "allow-lan", "bind-address", "mode", "mode-list", "log-level",
                                                  "ipv6", "tun"])
        # A mode is matched ignoring case and stored in the list's spelling; others are ignored.
        for sent, shown in [("global", "Global"), ("nothing", "Global"), ("DIRECT", "Direct"), ("Rule", "Rule")]:
            self.assertEqual(self.api.request("PATCH", "/configs", {"mode": sent, "log-level": "debug"}, AUTH)[0], 204)
            configs = json.loads(self.api.get("/configs")[2])
            self.assertEqual((configs["mode"], configs["log-level"]), (shown, "info"))

    def test_proxies_shape_global_and_history(self):
        status, headers, body = self.api.get("/proxies")
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertFalse(body.endswith(b"\n"))
        proxies = json.loads(body)["proxies"]
        self.assertEqual(list(proxies)[:3], ["GLOBAL", "proxy", "auto"])
        self.assertEqual(json.dumps(proxies["GLOBAL"], ensure_ascii=False, separators=(",", ":")),
                         '{"all":["proxy","auto","hk-01","jp-02","us-03","sg-04","台湾 05"],"history":[],'
                         '"name":"GLOBAL","now":"proxy","type":"Fallback","udp":true}')
        self.assertEqual(list(proxies["proxy"]), ["type", "name", "udp", "history", "now", "all"])
        self.assertEqual(list(proxies["hk-01"]), ["type", "name", "udp", "history"])
        self.assertNotIn("testUrl", proxies["proxy"])
        # The URLTest group tested its members at start; a group shows its member's history.
        self.assertEqual(proxies["hk-01"]["history"][0]["delay"], 88)
        self.assertEqual(proxies["auto"]["history"], proxies["hk-01"]["history"])
        self.assertRegex(proxies["hk-01"]["history"][0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")

        # Switching, then a test through the group: recorded under the real tag, one item.
        self.assertEqual(self.api.request("PUT", "/proxies/proxy", {"name": "jp-02"}, AUTH)[0], 204)
        self.addCleanup(self.api.request, "PUT", "/proxies/proxy", {"name": "auto"}, AUTH)
        for _ in range(2):
            self.assertEqual(json.loads(self.api.get("/proxies/proxy/delay?timeout=3000")[2]), {"delay": 156})
        proxy = json.loads(self.api.get("/proxies/proxy")[2])
        self.assertEqual(proxy["now"], "jp-02")
        self.assertEqual(len(proxy["history"]), 1)
        # A failed test deletes the history.
        self.api.control({"delays": {"jp-02": "fail"}})
        self.addCleanup(self.api.control, {"delays": {"jp-02": 156}})
        self.assertEqual(self.api.get("/proxies/jp-02/delay?timeout=3000")[0], 503)
        self.assertEqual(json.loads(self.api.get("/proxies/jp-02")[2])["history"], [])

    def test_group_delay(self):
        status, _, body = self.api.get("/group/proxy/delay?timeout=400&url=https://example.com/")
        # Successes only: us-03 fails, sg-04 runs into the time-out.
        self.assertEqual(json.loads(body), {"auto": 88, "direct": 12, "hk-01": 88, "jp-02": 156, "台湾 05": 230})
        groups = json.loads(self.api.get("/group")[2])["proxies"]
        self.assertEqual([g["name"] for g in groups], ["proxy", "auto"])

    def test_rules(self):
        status, headers, body = self.api.get("/rules")
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
        rules = json.loads(body)["rules"]
        self.assertTrue(all(list(r) == ["type", "payload", "proxy"] for r in rules))
        self.assertEqual({r["type"] for r in rules}, {"default", "logical"})
        proxies = [r["proxy"] for r in rules]
        for action in ("sniff", "hijack-dns", "route(direct)", "reject", "reject(drop)",
                       "route-options(override-port=5353,udp-connect)"):
            self.assertIn(action, proxies)
        self.assertIn("domain=[example.com www.example.com] domain_suffix=[.example.org .example.net .example.io...]",
                      [r["payload"] for r in rules])
        self.api.control({"rulesList": []})
        self.addCleanup(self.api.control, {"reset": True})
        self.assertEqual(self.api.get("/rules")[2], b'{"rules":null}\n')

    def test_connections_snapshot(self):
        status, headers, body = self.api.get("/connections")
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
        self.assertIn(b"=\\u003e", body)  # Go's encoder escapes ">"
        message = json.loads(body)
        self.assertEqual(list(message), ["connections", "downloadTotal", "memory", "uploadTotal"])
        self.assertTrue(message["connections"])
        for conn in message["connections"]:
            self.assertEqual(list(conn), ["chains", "download", "id", "metadata", "rule", "rulePayload", "start", "upload"])
            meta = conn["metadata"]
            self.assertEqual(list(meta), ["destinationIP", "destinationPort", "dnsMode", "host", "network",
                                          "processPath", "sourceIP", "sourcePort", "type"])
            self.assertIsInstance(meta["destinationPort"], str)
            self.assertIsInstance(meta["sourcePort"], str)
            self.assertEqual((meta["dnsMode"], conn["rulePayload"]), ("normal", ""))
            self.assertIn("/", meta["type"])
            self.assertTrue(conn["rule"] == "final" or " => " in conn["rule"])
            self.assertNotRegex(conn["rule"], r"=> (reject|hijack-dns|sniff)")
            self.assertRegex(conn["id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
            self.assertRegex(conn["start"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{1,9}(Z|[+-]\d\d:\d\d)$")

    def test_cors(self):
        status, headers, body = self.api.request("OPTIONS", "/configs", headers={
            "Origin": "http://localhost:1420", "Access-Control-Request-Method": "PATCH",
            "Access-Control-Request-Headers": "authorization,content-type"})
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
        self.assertEqual(headers["Access-Control-Allow-Methods"], "PATCH")
        self.assertEqual(headers["Access-Control-Allow-Headers"], "Authorization, Content-Type")
        self.assertEqual(headers["Access-Control-Max-Age"], "300")
        self.assertIsNone(headers["Access-Control-Allow-Private-Network"])
        status, headers, _ = self.api.request("GET", "/version", headers={"Origin": "http://localhost:1420"})
        self.assertEqual((status, headers["Access-Control-Allow-Origin"], headers["Vary"]), (401, "*", "Origin"))


    def test_group_delay_is_kept_one_step_down(self):
        # proxy -> auto -> hk-01: the test reaches hk-01, its result is kept under auto.
        before = json.loads(self.api.get("/proxies")[2])["proxies"]
        self.assertEqual((before["proxy"]["now"], before["auto"]["now"]), ("auto", "hk-01"))
        time.sleep(0.01)
        self.assertEqual(json.loads(self.api.get("/proxies/proxy/delay?timeout=3000")[2]), {"delay": 88})
        after = json.loads(self.api.get("/proxies")[2])["proxies"]
        self.assertEqual(after["hk-01"]["history"], before["hk-01"]["history"])
        self.assertEqual(after["auto"]["history"], before["hk-01"]["history"])
        self.assertEqual(len(after["proxy"]["history"]), 1)
        self.assertNotEqual(after["proxy"]["history"], before["hk-01"]["history"])
        # A failure deletes what was kept there, nothing further down.
        self.api.control({"delays": {"hk-01": "fail"}})
        self.addCleanup(self.api.control, {"delays": {"hk-01": 88}})
        self.assertEqual(self.api.get("/proxies/proxy/delay?timeout=3000")[0], 503)
        after = json.loads(self.api.get("/proxies")[2])["proxies"]
        self.assertEqual((after["proxy"]["history"], after["hk-01"]["history"]), ([], before["hk-01"]["history"]))


class Streams(unittest.TestCase):
    """Stream timing (with a tolerance), frames and the server's silence towards the client."""

    @classmethod
    def setUpClass(cls):
        cls.api = CoreApi()

    @classmethod
    def tearDownClass(cls):
        cls.api.stop()

    def test_timing_of_each_stream(self):
        # /connections: the first snapshot right after the handshake, then every `interval` ms.
        ws = self.api.websocket("/connections?interval=300")
        self.addCleanup(ws.close)
        frames = ws.messages(4)
        self.assertEqual(ws.status, 101)
        self.assertLess(frames[0][2], 0.25)
        gaps = [b[2] - a[2] for a, b in zip(frames, frames[1:])]
        self.assertTrue(all(0.2 < g < 0.5 for g in gaps), gaps)
        self.assertTrue(all(f[0] == 1 and f[1].endswith("}\n") for f in frames))
        # /traffic and /memory: after one second, then every second; memory starts with 0 in use.
        for path in ("/traffic", "/memory"):
            ws = self.api.websocket(path)
            self.addCleanup(ws.close)
            frames = ws.messages(2)
            self.assertTrue(0.8 < frames[0][2] < 1.4, frames[0][2])
            self.assertTrue(0.7 < frames[1][2] - frames[0][2] < 1.4)
            if path == "/memory":
                self.assertEqual(frames[0][1], '{"inuse":0,"oslimit":0}\n')
                self.assertGreater(json.loads(frames[1][1])["inuse"], 0)
            else:
                self.assertEqual(list(json.loads(frames[0][1])), ["up", "down"])

    def test_interval_parsed_after_the_upgrade(self):
        ws = self.api.websocket("/connections?interval=abc")
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101)
        self.assertIsNone(ws.frame())
        ws = self.api.websocket("/connections?interval=0")
        self.addCleanup(ws.close)
        self.assertEqual(ws.frame()[0], 1)
        self.assertIsNone(ws.frame())

    def test_logs_levels_and_filtering(self):
        warn = self.api.websocket("/logs?level=warning")
        self.addCleanup(warn.close)
        debug = self.api.websocket("/logs?level=debug")
        self.addCleanup(debug.close)
        time.sleep(0.2)
        self.api.control({"logs": [{"type": "debug", "payload": "d: not made above the core's level"},
                                   {"type": "info", "payload": "marker: info"},
                                   {"type": "warning", "payload": "marker: warn"},
                                   {"type": "error", "payload": "marker: <b>error</b>"}]})

        def markers(ws, count):
            got = []
            while len(got) < count:
                frame = ws.frame()
                message = json.loads(frame[1])
                self.assertEqual(list(message), ["type", "payload"])
                self.assertIn(message["type"], ("trace", "debug", "info", "warn", "error"))
                if message["payload"].startswith(("marker:", "d:")):
                    got.append((message["type"], message["payload"]))
            return got

        self.assertEqual(markers(warn, 2), [("warn", "marker: warn"), ("error", "marker: <b>error</b>")])
        self.assertEqual(markers(debug, 3), [("info", "marker: info"), ("warn", "marker: warn"),
                                             ("error", "marker: <b>error</b>")])

    def test_chunked_http_stream(self):
        conn = http.client.HTTPConnection(self.api.host, self.api.port, timeout=5)
        self.addCleanup(conn.close)
        started = time.monotonic()
        conn.request("GET", "/traffic", headers=AUTH)
        response = conn.getresponse()
        # The headers leave with the first message, a second after the request.
        self.assertGreater(time.monotonic() - started, 0.8)
        self.assertEqual((response.status, response.headers["Content-Type"], response.headers["Transfer-Encoding"]),
                         (200, "application/json", "chunked"))
        self.assertEqual(list(json.loads(response.readline())), ["up", "down"])

    def test_no_pong_no_close_reply_and_token_wins(self):
        ws = self.api.websocket("/connections?interval=200")
        self.addCleanup(ws.close)
        ws.frame()
        ws.send(0x9, b"ping")
        ws.send(0x8, struct.pack(">H", 1000))
        frames = ws.messages(3)
        self.assertEqual([f[0] for f in frames], [1, 1, 1])
        # A wrong token fails even with the right header; a right token needs no header.
        bad = self.api.websocket("/traffic", token="wrong", extra_headers="Authorization: Bearer %s\r\n" % SECRET)
        self.addCleanup(bad.close)
        self.assertEqual(bad.status, 401)
        plain = self.api.websocket("/traffic", token="")
        self.addCleanup(plain.close)
        self.assertEqual(plain.status, 401)

    def test_statistics_follow_the_client(self):
        ws = self.api.websocket("/memory")
        deadline = time.time() + 3
        while json.loads(self.api.get("/_standin/stats")[2])["open"]["/memory"] != 1:
            self.assertLess(time.time(), deadline)
            time.sleep(0.05)
        ws.send(0x8, struct.pack(">H", 1000))
        while json.loads(self.api.get("/_standin/stats")[2])["open"]["/memory"] != 0:
            self.assertLess(time.time(), deadline + 2)
            time.sleep(0.05)
        ws.close()


class RichAndScale(unittest.TestCase):
    def test_rich_shapes(self):
        api = open_api(self, "--rich")
        proxies = json.loads(api.get("/proxies")[2])["proxies"]
        self.assertEqual(proxies["proxy"]["testUrl"], "https://www.gstatic.com/generate_204")
        self.assertIs(proxies["jp-02"]["xudp"], True)
        url = "https://ipv6.example/generate_204"
        api.control({"urlDelays": {"hk-01": {url: 61}}})
        self.assertEqual(json.loads(api.get("/proxies/hk-01/delay?timeout=1000&url=" + url)[2]), {"delay": 61})
        entry = json.loads(api.get("/proxies/hk-01")[2])
        self.assertEqual(entry["extra"][url]["history"][-1]["delay"], 61)
        self.assertEqual([s["delay"] for s in entry["history"]], [88, 61])

        providers = json.loads(api.get("/providers/proxies")[2])["providers"]
        self.assertEqual({p["vehicleType"] for p in providers.values()}, {"Compatible", "HTTP", "Inline"})
        self.assertEqual(providers["sub-a"]["subscriptionInfo"]["Total"], 107_374_182_400)
        self.assertEqual(api.request("PUT", "/providers/proxies/sub-a", None, AUTH)[0], 204)
        self.assertEqual(api.request("GET", "/providers/proxies/sub-a/healthcheck", None, AUTH)[0], 204)
        rule_providers = json.loads(api.get("/providers/rules")[2])["providers"]
        self.assertIsInstance(rule_providers, dict)
        self.assertEqual({p["behavior"] for p in rule_providers.values()}, {"Domain", "IPCIDR", "SOURCE", "Classical"})
        self.assertEqual(api.request("PUT", "/providers/rules/geosite-cn", None, AUTH)[0], 204)
        self.assertIn("proxy", [r["proxy"] for r in json.loads(api.get("/rules")[2])["rules"]])
        conn = json.loads(api.get("/connections")[2])["connections"][0]
        self.assertTrue({"process", "sniffHost"} <= set(conn["metadata"]))

        # Back to the real core's shapes at run time.
        api.control({"rich": False})
        self.assertEqual(api.get("/providers/proxies")[2], b'{"providers":{}}\n')
        self.assertNotIn("process", json.loads(api.get("/connections")[2])["connections"][0]["metadata"])

    def test_scale(self):
        api = open_api(self, "--connections", "10000", "--rules", "70000", "--group-members", "2000",
                       "--log-rate", "1000")
        ws = api.websocket("/connections")
        self.addCleanup(ws.close)
        frames = ws.messages(3)
        sizes = [len(json.loads(f[1])["connections"]) for f in frames]
        self.assertEqual(sizes, [10000] * 3)
        # The pace at this size depends on the machine's load; it is measured, not asserted here
        # (the stream timing test checks the pacing on small snapshots).
        snapshot = json.loads(frames[-1][1])
        hosts = {c["metadata"]["host"] for c in snapshot["connections"]}
        dests = {c["metadata"]["destinationIP"] for c in snapshot["connections"]}
        self.assertTrue(any("<" in h for h in hosts))
        self.assertTrue(any(d.startswith("198.18.") for d in dests) and any(":" in d for d in dests))
        self.assertEqual({len(c["chains"]) for c in snapshot["connections"]}, {1, 2, 3})

        rules = json.loads(api.get("/rules")[2])["rules"]
        self.assertEqual(len(rules), 70000)
        self.assertTrue(any("<img" in r["payload"] for r in rules))
        big = json.loads(api.get("/proxies/big")[2])
        self.assertEqual(len(big["all"]), 2000)
        self.assertTrue(any("<" in name for name in big["all"]))

        logs = api.websocket("/logs?level=info")
        self.addCleanup(logs.close)
        count, html = 0, False
        end = time.monotonic() + 1.5
        first = logs.frame()
        start = first[2]
        while True:
            frame = logs.frame()
            if frame[2] - start > 1.0:
                break
            count += 1
            html = html or "<" in json.loads(frame[1])["payload"]
        # Lines of the levels trace and debug are not made at the core's level info.
        self.assertGreater(count, 300)
        self.assertTrue(html)
        self.assertLess(time.monotonic(), end + 5)


class Control(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.api = CoreApi("--interval-ms", "200")

    @classmethod
    def tearDownClass(cls):
        cls.api.stop()

    def tearDown(self):
        self.api.control({"clearFaults": True})

    def test_access(self):
        self.assertEqual(self.api.request("POST", "/_standin/control", {})[0], 401)
        self.assertEqual(self.api.request("POST", "/_standin/control", {"nope": 1}, AUTH)[0], 400)
        self.assertEqual(self.api.request("POST", "/_standin/control", "[]", AUTH)[0], 400)
        self.assertEqual(self.api.request("POST", "/_standin/control", {"faults": {"/x": {"bogus": 1}}}, AUTH)[0], 400)
        self.assertEqual(self.api.request("GET", "/_standin/control", None, AUTH)[0], 200)

    def test_a_refused_request_changes_nothing(self):
        before = (self.api.get("/_standin/control")[2], self.api.get("/proxies")[2], self.api.get("/rules")[2])
        bad = [
            {"slowMs": "100"}, {"slowMs": -1}, {"burst": 0}, {"intervalMs": True}, {"connections": 1.5},
            {"connections": 10 ** 9}, {"rules": -3}, {"logRate": "fast"}, {"logLevel": "loud"}, {"rich": 1},
            {"lateApiMs": -1}, {"mode": 3}, {"churn": "no"},
            {"delays": {"hk-01": "slow"}}, {"delays": {"hk-01": True}}, {"urlDelays": {"hk-01": 5}},
            {"selected": {"proxy": "nope"}}, {"selected": {"hk-01": "jp-02"}},
            {"rulesList": [{"type": "default", "payload": 1, "proxy": "x"}]}, {"rulesList": {"a": 1}},
            {"closeConnections": [1]}, {"logs": [{"type": "loud", "payload": "x"}]}, {"logs": ["x"]},
            {"addConnections": [{"id": "x", "upload": -5}]}, {"addConnections": [{"bogus": 1}]},
            {"addConnections": [{"chains": "hk-01"}]},
            {"faults": {"/x": {"status": "500"}}}, {"faults": {"/x": {"times": 0}}}, {"faults": {"/x": 3}},
            # A good change with a bad one: neither applies.
            {"mode": "Direct", "churn": False, "slowMs": 100, "faults": {"/version": {"status": 500}}, "burst": -1},
        ]
        for body in bad:
            with self.subTest(body=body):
                status, _, answer = self.api.request("POST", "/_standin/control", body, AUTH)
                self.assertEqual(status, 400, answer)
                self.assertIn("message", json.loads(answer))
        after = (self.api.get("/_standin/control")[2], self.api.get("/proxies")[2], self.api.get("/rules")[2])
        self.assertEqual(after, before)
        self.assertEqual(self.api.get("/version")[0], 200)

    def test_own_routes_only_for_local_scripts_with_the_secret(self):
        origin = {"Origin": "http://127.0.0.1:1420"}
        mode = json.loads(self.api.get("/configs")[2])["mode"]
        rows = [
            # method, path, headers, status
            ("GET", "/_standin/stats", {}, 401),
            ("GET", "/_standin/stats", AUTH, 200),
            ("GET", "/_standin/stats", dict(AUTH, **origin), 403),
            ("GET", "/_standin/stats", dict(AUTH, **{"Sec-Fetch-Site": "cross-site"}), 403),
            ("GET", "/_standin/control", dict(AUTH, **{"Sec-Fetch-Site": "same-site"}), 403),
            ("POST", "/_standin/control", dict(AUTH, **origin), 403),
            ("OPTIONS", "/_standin/control", dict(origin, **{"Access-Control-Request-Method": "POST",
                                                              "Access-Control-Request-Headers": "authorization"}), 403),
            ("OPTIONS", "/_standin/stats", dict(origin, **{"Access-Control-Request-Method": "GET"}), 403),
            ("GET", "/_standin/other", AUTH, 404),
        ]
        for method, path, headers, status in rows:
            with self.subTest(method=method, path=path, headers=headers):
                got, got_headers, _ = self.api.request(method, path, '{"mode":"Global"}' if method == "POST" else None,
                                                       headers)
                self.assertEqual(got, status)
                self.assertIsNone(got_headers.get("Access-Control-Allow-Origin"))
        self.assertEqual(json.loads(self.api.get("/configs")[2])["mode"], mode)

    def test_connection_ids_are_escaped(self):
        odd = 'c"1\\</script>'
        # Held still: a connection may end at any step otherwise (one every 0.6 s here).
        self.api.control({"churn": False, "addConnections": [{"id": odd, "chains": ["direct"], "rule": "final"}]})
        self.addCleanup(self.api.control, {"churn": True, "closeConnections": [odd]})
        status, _, body = self.api.get("/connections")
        self.assertIn(odd, [c["id"] for c in json.loads(body)["connections"]])

    def test_http_faults(self):
        self.api.control({"faults": {"/proxies": {"status": 502, "body": "bad gateway", "times": 1},
                                     "/configs": {"delayMs": 400}}})
        status, headers, body = self.api.get("/proxies/hk-01")
        self.assertEqual((status, headers["Content-Type"], body), (502, "text/plain; charset=utf-8", b"bad gateway"))
        self.assertEqual(self.api.get("/proxies/hk-01")[0], 200)  # only once
        started = time.monotonic()
        self.assertEqual(self.api.get("/configs")[0], 200)
        self.assertGreater(time.monotonic() - started, 0.35)

        self.api.control({"faults": {"/rules": {"timeout": True}, "/version": {"drop": True}}})
        with self.assertRaises(socket.timeout):
            self.api.get("/rules", timeout=0.6)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.api.get("/version")
        self.api.control({"faults": {"/rules": None, "/version": None}})
        self.assertEqual(self.api.get("/version")[0], 200)

    def test_stream_faults(self):
        self.api.control({"faults": {"/connections": {"badFrame": True, "badFrameEvery": 2},
                                     "/traffic": {"drop": True, "dropAfterMs": 500}}})
        ws = self.api.websocket("/connections?interval=100")
        self.addCleanup(ws.close)
        texts = [f[1] for f in ws.messages(5)]
        self.assertEqual(texts[0], "this frame is not JSON")
        self.assertEqual([t.startswith("{") for t in texts], [False, True, False, True, True])
        ws = self.api.websocket("/traffic")
        self.addCleanup(ws.close)
        frames = ws.messages(5)
        # Two ticks of 200 ms, then the connection goes away without a close frame.
        self.assertEqual([f[0] for f in frames], [1, 1])
        self.assertLess(frames[-1][2], 0.6)
        # Silent: the handshake, then nothing, the socket held open (no frame, no end) until the
        # client lets go.
        self.api.control({"faults": {"/memory": {"silent": True}}})
        ws = self.api.websocket("/memory")
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101)
        ws.sock.settimeout(1.0)
        with self.assertRaises(socket.timeout):
            ws.frame()

    def test_data_changes(self):
        self.api.control({"churn": False, "connections": 2, "selected": {"proxy": "hk-01"},
                          "addConnections": [{"id": "c-1", "chains": ["hk-01", "proxy"], "rule": "final",
                                              "metadata": {"host": "<b>a.example</b>", "process": "x"}}]})
        connections = json.loads(self.api.get("/connections")[2])["connections"]
        self.assertEqual(len(connections), 3)
        added = next(c for c in connections if c["id"] == "c-1")
        self.assertEqual((added["metadata"]["host"], added["rule"]), ("<b>a.example</b>", "final"))
        self.assertNotIn("process", added["metadata"])
        self.api.control({"closeConnections": ["c-1"], "mode": "direct"})
        self.assertEqual(len(json.loads(self.api.get("/connections")[2])["connections"]), 2)
        self.assertEqual(json.loads(self.api.get("/configs")[2])["mode"], "Direct")
        self.assertEqual(json.loads(self.api.get("/proxies/proxy")[2])["now"], "hk-01")
        self.assertEqual(self.api.request("DELETE", "/connections", None, AUTH)[0], 204)
        self.assertEqual(json.loads(self.api.get("/connections")[2])["connections"], [])


def refused(api):
    try:
        socket.create_connection((api.host, api.port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


class LateApi(unittest.TestCase):
    def test_port_refuses_then_answers(self):
        api = open_api(self, "--late-api-ms", "1500")
        started = time.monotonic()
        self.assertTrue(refused(api))
        while refused(api):
            self.assertLess(time.monotonic() - started, 20)
            time.sleep(0.05)
        self.assertGreater(time.monotonic() - started, 1.2)
        self.assertEqual(api.get("/version")[0], 200)

        # The switch at run time: new connections are refused for a while, open streams stay.
        ws = api.websocket("/connections?interval=200")
        self.addCleanup(ws.close)
        ws.frame()
        api.control({"lateApiMs": 1200})
        deadline = time.monotonic() + 5
        while not refused(api):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        self.assertEqual(ws.frame()[0], 1)
        while refused(api):
            self.assertLess(time.monotonic(), deadline + 20)
            time.sleep(0.05)
        self.assertEqual(api.get("/proxies/hk-01")[0], 200)


STANDIN_CORE = os.path.join(ROOT, "tools", "standins", "bin", "sing-box")
sys.path.insert(0, os.path.join(ROOT, "tools", "standins"))
import core_program  # noqa: E402

DEMO = {
    "log": {"level": "info"},
    "outbounds": [
        {"type": "selector", "tag": "节点选择", "outbounds": ["auto", "tokyo", "direct", "nowhere"], "default": "tokyo"},
        {"type": "urltest", "tag": "auto", "outbounds": ["tokyo", "paris"], "url": "https://example.com/204"},
        {"type": "vless", "tag": "tokyo", "packet_encoding": "xudp"},
        {"type": "trojan", "tag": "paris", "network": "tcp"},
        {"type": "direct", "tag": "direct"},
        {"type": "block", "tag": "block"},
    ],
    "route": {
        "rules": [
            {"action": "sniff", "sniffer": ["tls", "http"]},
            {"protocol": "dns", "action": "hijack-dns"},
            {"clash_mode": "直连", "outbound": "direct"},
            {"clash_mode": "Global", "action": "route", "outbound": "节点选择"},
            {"rule_set": ["ads"], "action": "reject", "method": "drop"},
            {"domain_suffix": [".cn", "a.example", "b.example", "c.example"], "domain": ["x.example"], "outbound": "direct"},
            {"type": "logical", "mode": "or", "rules": [{"protocol": "quic"}, {"network": "udp", "port": [443, 8443]}],
             "action": "reject"},
            {"ip_cidr": ["10.0.0.0/8"], "invert": True, "port": 53, "action": "route-options", "override_port": 5353},
            {"rule_set": ["ads", "cn-sites"], "outbound": "auto"},
        ],
        "rule_set": [
            {"type": "local", "tag": "ads", "format": "binary", "path": "ads.srs"},
            {"type": "remote", "tag": "cn-sites", "format": "binary", "url": "https://example.com/cn.srs"},
            {"type": "inline", "tag": "mine", "rules": [{"domain": ["a.example"]}]},
        ],
        "final": "节点选择",
    },
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:0", "secret": SECRET}},
    "standin": {"api": {"rule_providers": True, "delays": {"paris": 70, "tokyo": 140}}},
}


class ServedConfiguration(unittest.TestCase):
    """`sing-box run -c FILE` serves what FILE holds."""

    def run_core(self, config, core=STANDIN_CORE):
        folder = tempfile.mkdtemp(prefix="standin-core-")
        self.addCleanup(shutil.rmtree, folder)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        config = json.loads(json.dumps(config))
        config.setdefault("experimental", {})["clash_api"] = {"external_controller": "127.0.0.1:%d" % port, "secret": SECRET}
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(config, f)
        # One rule of two keywords, as the project's writer makes it.
        with open(os.path.join(folder, "ads.srs"), "wb") as f:
            f.write(b"SRS\x02" + zlib.compress(b"\x01\x00\x03\x02\x03ads\x03adv\xff\x00"))
        env = dict(os.environ, QUELVARIN_STANDIN_STATE=folder)
        process = subprocess.Popen([core, "run", "-c", "config.json", "-D", folder], env=env,
                                   stdout=subprocess.PIPE, text=True)

        def stop():
            process.terminate()
            process.wait(10)
            process.stdout.close()
        self.addCleanup(stop)
        for line in process.stdout:
            if "sing-box started" in line:
                break
        api = CoreApi.__new__(CoreApi)
        api.host, api.port = "127.0.0.1", port
        return api

    def test_outbounds_rules_modes_and_rule_sets(self):
        api = self.run_core(DEMO)
        proxies = json.loads(api.get("/proxies")[2])["proxies"]
        self.assertEqual(list(proxies), ["GLOBAL", "节点选择", "auto", "tokyo", "paris", "direct", "block"])
        self.assertEqual(proxies["GLOBAL"]["all"], ["节点选择", "auto", "tokyo", "paris"])
        self.assertEqual(proxies["GLOBAL"]["now"], "节点选择")
        self.assertEqual((proxies["节点选择"]["type"], proxies["节点选择"]["now"], proxies["节点选择"]["all"]),
                         ("Selector", "tokyo", ["auto", "tokyo", "direct"]))
        # The URLTest group checked its members at start and follows the fastest.
        self.assertEqual((proxies["auto"]["type"], proxies["auto"]["now"]), ("URLTest", "paris"))
        self.assertEqual(proxies["auto"]["history"][0]["delay"], 70)
        self.assertEqual([proxies[t]["type"] for t in ("tokyo", "paris", "direct", "block")],
                         ["VLESS", "Trojan", "Direct", "Reject"])
        self.assertEqual((proxies["paris"]["udp"], proxies["tokyo"]["udp"]), (False, True))
        self.assertEqual(json.loads(api.get("/proxies/tokyo/delay?timeout=2000")[2]), {"delay": 140})

        rules = json.loads(api.get("/rules")[2])["rules"]
        self.assertEqual([(r["type"], r["payload"], r["proxy"]) for r in rules], [
            ("default", "", "sniff(tls,http)"),
            ("default", "protocol=dns", "hijack-dns"),
            ("default", "clash_mode=直连", "route(direct)"),
            ("default", "clash_mode=Global", "route(节点选择)"),
            ("default", "rule_set=ads", "reject(drop)"),
            ("default", "domain=x.example domain_suffix=[.cn a.example b.example...]", "route(direct)"),
            ("logical", "protocol=quic || network=udp port=[443 8443]", "reject"),
            ("default", "!(ip_cidr=10.0.0.0/8 port=53)", "route-options(override-port=5353)"),
            ("default", "rule_set=[ads cn-sites]", "route(auto)"),
        ])
        configs = json.loads(api.get("/configs")[2])
        # The default mode comes first when no rule names it.
        self.assertEqual(configs["mode-list"], ["Rule", "直连", "Global"])
        providers = json.loads(api.get("/providers/rules")[2])["providers"]
        self.assertEqual(list(providers), ["ads", "cn-sites", "mine"])
        self.assertEqual((providers["ads"]["vehicleType"], providers["ads"]["ruleCount"], providers["ads"]["format"]),
                         ("Local", 2, "binary"))
        self.assertNotEqual(providers["ads"]["updatedAt"], "")
        self.assertEqual([providers[t]["vehicleType"] for t in ("cn-sites", "mine")], ["HTTP", "Inline"])

        # In a mode of its own, new connections take that mode's rule.
        api.control({"mode": "直连", "churn": False, "connections": 0, "reset": True})
        api.request("PATCH", "/configs", {"mode": "直连"}, AUTH)
        api.request("DELETE", "/connections", None, AUTH)
        api.control({"connections": 3})
        rules_used = {c["rule"] for c in json.loads(api.get("/connections")[2])["connections"]}
        self.assertTrue(rules_used <= {"clash_mode=直连 => route(direct)", "final"}, rules_used)

    def test_a_copy_of_the_core_serves_its_whole_api_or_refuses_to_start(self):
        # As root's runtime copy of a core in a user's folder: one file, elsewhere, run from
        # elsewhere. The one program file serves everything a page asks for.
        elsewhere = tempfile.mkdtemp(prefix="standin-copy-")
        self.addCleanup(shutil.rmtree, elsewhere)
        built = core_program.write(os.path.join(elsewhere, "built"))
        shutil.copy(built, os.path.join(elsewhere, "sing-box_core"))
        api = self.run_core(DEMO, core=os.path.join(elsewhere, "sing-box_core"))
        for path in ("/version", "/proxies", "/connections", "/rules", "/providers/rules", "/configs"):
            status, headers, _ = api.request("GET", path, headers={**AUTH, "Origin": "http://127.0.0.1:1420"})
            self.assertEqual((path, status, headers.get("Access-Control-Allow-Origin")), (path, 200, "*"))
        self.assertIn("节点选择", json.loads(api.get("/proxies")[2])["proxies"])
        self.assertEqual(core_program.program_bytes(), open(built, "rb").read())  # the same bytes again

        # A copy of the tree's script alone cannot load its API: it says so and serves nothing.
        shutil.copy(STANDIN_CORE, os.path.join(elsewhere, "script-copy"))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        with open(os.path.join(elsewhere, "config.json"), "w") as f:
            json.dump({"experimental": {"clash_api": {"external_controller": "127.0.0.1:%d" % port}}}, f)
        done = subprocess.run([os.path.join(elsewhere, "script-copy"), "run", "-c", "config.json", "-D", elsewhere],
                              capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, QUELVARIN_STANDIN_STATE=elsewhere))
        self.assertEqual(done.returncode, 1, done)
        self.assertIn("FATAL[0000] start service: the stand-in core cannot load its API", done.stderr)

    def test_a_file_without_outbounds_gets_the_built_in_data(self):
        api = self.run_core({"log": {"level": "info"}})
        proxies = json.loads(api.get("/proxies")[2])["proxies"]
        self.assertEqual(list(proxies)[:3], ["GLOBAL", "proxy", "auto"])
        self.assertEqual(api.get("/providers/rules")[2], b'{"providers":[]}\n')

    def test_check_reads_comments_as_the_core_does(self):
        folder = tempfile.mkdtemp(prefix="standin-check-")
        self.addCleanup(shutil.rmtree, folder)
        cases = [
            ('{\n  // line\n  "a": "x//y#z", # hash\n  /* block\n */ "b": 1\n}\n', 0),
            ('{"a": "\\"#", "b": [1, 2]}', 0),
            ('{"a": 1,}', 1),
            ('{"a": 1 /* never closed', 1),
        ]
        for text, want in cases:
            with open(os.path.join(folder, "c.json"), "w") as f:
                f.write(text)
            done = subprocess.run([STANDIN_CORE, "check", "-c", "c.json"], cwd=folder, capture_output=True)
            self.assertEqual(done.returncode, want, (text, done.stderr))


if __name__ == "__main__":
    unittest.main()
