#!/usr/bin/env python3
"""Stand-in for the proxy core's Clash-compatible API: HTTP endpoints and WebSocket streams with
scripted data and switchable faults. Used by the stand-in core's `run` sub-command and, on its
own, by the web UI's tests:

    core_api.py --listen 127.0.0.1:9090 --secret S [--slow-ms N] [--drop-after-ms N]
                [--bad-frame] [--burst N] [--interval-ms N]

Only the standard library; only meant for loopback addresses.
"""
import argparse
import base64
import hashlib
import json
import random
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC11B65"
STREAMS = ("/traffic", "/memory", "/connections", "/logs")
LOG_LEVELS = ["debug", "info", "warning", "error"]


class Options:
    """Fault switches and pacing; every field can be changed while the server runs."""

    def __init__(self, slow_ms=0, drop_after_ms=0, bad_frame=False, burst=1, interval_ms=1000):
        self.slow_ms = slow_ms
        self.drop_after_ms = drop_after_ms
        self.bad_frame = bad_frame
        self.burst = burst
        self.interval_ms = interval_ms


def _proxy(name, kind, delay=0, now=None, all_=None):
    entry = {
        "name": name,
        "type": kind,
        "udp": True,
        "history": [{"time": "2024-01-01T00:00:00Z", "delay": delay}] if delay else [],
    }
    if all_ is not None:
        entry["all"] = list(all_)
        entry["now"] = now
    return entry


class CoreState:
    """The scripted data the endpoints serve, guarded by one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.configs = {
            "port": 0,
            "socks-port": 0,
            "mixed-port": 7890,
            "allow-lan": False,
            "bind-address": "*",
            "mode": "rule",
            "mode-list": ["rule", "global", "direct"],
            "log-level": "info",
            "ipv6": False,
            "tun": {"enable": False},
        }
        self.delays = {"HK-01": 120, "JP-02": 260, "US-03": 0, "DIRECT": 5}
        self.proxies = {
            "DIRECT": _proxy("DIRECT", "Direct"),
            "REJECT": _proxy("REJECT", "Reject"),
            "HK-01": _proxy("HK-01", "Shadowsocks", 120),
            "JP-02": _proxy("JP-02", "VMess", 260),
            "US-03": _proxy("US-03", "Trojan"),
            "Proxy": _proxy("Proxy", "Selector", now="HK-01", all_=["HK-01", "JP-02", "US-03", "DIRECT"]),
            "Auto": _proxy("Auto", "URLTest", now="HK-01", all_=["HK-01", "JP-02"]),
            "GLOBAL": _proxy("GLOBAL", "Selector", now="Proxy", all_=["Proxy", "Auto", "DIRECT"]),
        }
        self.proxy_providers = {
            "sub-a": {
                "name": "sub-a",
                "type": "Proxy",
                "vehicleType": "HTTP",
                "proxies": [self.proxies["HK-01"], self.proxies["JP-02"]],
                "updatedAt": "2024-01-01T00:00:00Z",
            },
            "default": {"name": "default", "type": "Proxy", "vehicleType": "Compatible", "proxies": []},
        }
        self.rules = [
            {"type": "DomainSuffix", "payload": "example.com", "proxy": "Proxy"},
            {"type": "RuleSet", "payload": "geosite-cn", "proxy": "DIRECT"},
            {"type": "GeoIP", "payload": "cn", "proxy": "DIRECT"},
            {"type": "Match", "payload": "", "proxy": "Proxy"},
        ]
        self.rule_providers = {
            "geosite-cn": {
                "name": "geosite-cn",
                "type": "Rule",
                "vehicleType": "HTTP",
                "behavior": "Domain",
                "format": "binary",
                "ruleCount": 3,
                "updatedAt": "2024-01-01T00:00:00Z",
            },
            "inline-set": {"name": "inline-set", "type": "Rule", "vehicleType": "Inline", "behavior": "Classical", "ruleCount": 1},
        }
        self.connections = {}
        self.closed_ids = set()
        self.download_total = 0
        self.upload_total = 0
        self.tick_count = 0
        for _ in range(3):
            self._new_connection()

    def _new_connection(self):
        n = self.tick_count * 10 + len(self.connections)
        conn_id = "%08x-0000-4000-8000-%012x" % (random.getrandbits(32), n)
        host = random.choice(["www.example.com", "api.example.org", "cdn.example.net"])
        self.connections[conn_id] = {
            "id": conn_id,
            "metadata": {
                "network": random.choice(["tcp", "udp"]),
                "type": "mixed",
                "sourceIP": "127.0.0.1",
                "sourcePort": str(40000 + n % 20000),
                "destinationIP": "198.51.100.%d" % (n % 250 + 1),
                "destinationPort": "443",
                "host": host,
                "sniffHost": "",
                "dnsMode": "normal",
                "process": "curl",
                "processPath": "/usr/bin/curl",
            },
            "upload": 0,
            "download": 0,
            "start": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "chains": ["HK-01", "Proxy"],
            "rule": "DomainSuffix",
            "rulePayload": "example.com",
        }

    def tick(self):
        """Advances the scripted traffic: connections grow, one closes now and then, one opens."""
        with self.lock:
            self.tick_count += 1
            for conn in self.connections.values():
                down, up = random.randint(1000, 50000), random.randint(100, 5000)
                conn["download"] += down
                conn["upload"] += up
                self.download_total += down
                self.upload_total += up
            if self.tick_count % 3 == 0 and self.connections:
                del self.connections[next(iter(self.connections))]
            if len(self.connections) < 4:
                self._new_connection()

    def connections_message(self):
        with self.lock:
            return {
                "downloadTotal": self.download_total,
                "uploadTotal": self.upload_total,
                "connections": json.loads(json.dumps(list(self.connections.values()))),
                "memory": 0,
            }


class ApiServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, secret, options):
        self.secret = secret
        self.options = options
        self.state = CoreState()
        self.stopping = threading.Event()
        self.stats_lock = threading.Lock()
        self.open_streams = {path: 0 for path in STREAMS}
        self.opened_streams = {path: 0 for path in STREAMS}
        super().__init__(address, Handler)

    def count_stream(self, path, delta):
        with self.stats_lock:
            self.open_streams[path] += delta
            if delta > 0:
                self.opened_streams[path] += delta

    def stop(self):
        self.stopping.set()
        self.shutdown()
        self.server_close()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: ApiServer

    def log_message(self, format, *args):
        pass

    # --- plumbing -----------------------------------------------------------------------------

    def _cors(self):
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS")
        self.send_header("Access-Control-Allow-Private-Network", "true")

    def _send(self, status, body=None):
        data = b"" if body is None else json.dumps(body, ensure_ascii=False).encode()
        self.send_response(status)
        self._cors()
        if body is not None:
            self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length <= 0:
            return None
        try:
            return json.loads(self.rfile.read(length))
        except ValueError:
            return None

    def _authorised(self, query):
        secret = self.server.secret
        if not secret:
            return True
        if self.headers.get("Authorization") == "Bearer " + secret:
            return True
        return self.headers.get("Upgrade", "").lower() == "websocket" and query.get("token", [None])[0] == secret

    def _route(self, method):
        parts = urlsplit(self.path)
        query = parse_qs(parts.query)
        path = parts.path
        if method == "OPTIONS":
            return self._send(204)
        if path == "/_standin/stats":
            with self.server.stats_lock:
                return self._send(200, {"open": dict(self.server.open_streams), "opened": dict(self.server.opened_streams)})
        if not self._authorised(query):
            return self._send(401, {"message": "Unauthorized"})
        if self.server.options.slow_ms:
            time.sleep(self.server.options.slow_ms / 1000)
        if method == "GET" and path in STREAMS and self.headers.get("Upgrade", "").lower() == "websocket":
            return self._websocket(path, query)
        segments = [unquote(s) for s in path.strip("/").split("/")] if path.strip("/") else []
        return self._endpoint(method, segments, query)

    def do_GET(self):
        self._route("GET")

    def do_PUT(self):
        self._route("PUT")

    def do_PATCH(self):
        self._route("PATCH")

    def do_DELETE(self):
        self._route("DELETE")

    def do_POST(self):
        self._route("POST")

    def do_OPTIONS(self):
        self._route("OPTIONS")

    # --- endpoints ----------------------------------------------------------------------------

    def _endpoint(self, method, seg, query):
        st = self.server.state
        with st.lock:
            if seg == ["version"] and method == "GET":
                return self._send(200, {"version": "sing-box 1.11.4", "premium": False, "meta": True})
            if seg == ["configs"]:
                if method == "GET":
                    return self._send(200, st.configs)
                if method == "PATCH":
                    body = self._read_body()
                    if not isinstance(body, dict):
                        return self._send(400, {"message": "Body invalid"})
                    st.configs.update(body)
                    return self._send(204)
            if seg == ["proxies"] and method == "GET":
                return self._send(200, {"proxies": st.proxies})
            if len(seg) >= 2 and seg[0] == "proxies":
                proxy = st.proxies.get(seg[1])
                if proxy is None:
                    return self._send(404, {"message": "Resource not found"})
                if len(seg) == 2 and method == "GET":
                    return self._send(200, proxy)
                if len(seg) == 2 and method == "PUT":
                    body = self._read_body()
                    choice = body.get("name") if isinstance(body, dict) else None
                    if "all" not in proxy or proxy["type"] != "Selector":
                        return self._send(400, {"message": "Must be a Selector"})
                    if choice not in proxy["all"]:
                        return self._send(400, {"message": "Selector update error: not found"})
                    proxy["now"] = choice
                    return self._send(204)
                if seg[2:] == ["delay"] and method == "GET":
                    delay = st.delays.get(seg[1], 80)
                    if delay <= 0:
                        return self._send(503, {"message": "An error occurred in the delay test"})
                    return self._send(200, {"delay": delay})
            if seg == ["providers", "proxies"] and method == "GET":
                return self._send(200, {"providers": st.proxy_providers})
            if len(seg) >= 3 and seg[:2] == ["providers", "proxies"]:
                provider = st.proxy_providers.get(seg[2])
                if provider is None:
                    return self._send(404, {"message": "Resource not found"})
                if len(seg) == 3 and method == "GET":
                    return self._send(200, provider)
                if len(seg) == 3 and method == "PUT":
                    provider["updatedAt"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
                    return self._send(204)
                if seg[3:] == ["healthcheck"] and method == "GET":
                    return self._send(204)
            if seg == ["rules"] and method == "GET":
                return self._send(200, {"rules": st.rules})
            if seg == ["providers", "rules"] and method == "GET":
                return self._send(200, {"providers": st.rule_providers})
            if len(seg) == 3 and seg[:2] == ["providers", "rules"] and method == "PUT":
                provider = st.rule_providers.get(seg[2])
                if provider is None:
                    return self._send(404, {"message": "Resource not found"})
                provider["updatedAt"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
                return self._send(204)
            if seg == ["connections"] and method == "GET":
                pass
            elif seg == ["connections"] and method == "DELETE":
                st.connections.clear()
                return self._send(204)
            elif len(seg) == 2 and seg[0] == "connections" and method == "DELETE":
                st.connections.pop(seg[1], None)
                return self._send(204)
        if seg == ["connections"] and method == "GET":
            return self._send(200, st.connections_message())
        return self._send(404, {"message": "Resource not found"})

    # --- WebSocket ----------------------------------------------------------------------------

    def _websocket(self, path, query):
        key = self.headers.get("Sec-WebSocket-Key")
        if not key:
            return self._send(400, {"message": "Bad WebSocket handshake"})
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True

        server = self.server
        server.count_stream(path, 1)
        closed = threading.Event()
        threading.Thread(target=self._read_frames, args=(closed,), daemon=True).start()
        try:
            self._stream(path, query, closed)
        except OSError:
            pass
        finally:
            server.count_stream(path, -1)
            closed.set()

    def _read_frames(self, closed):
        """Reads the client's frames until it closes; answers pings and the close handshake."""
        try:
            while not closed.is_set():
                header = self.rfile.read(2)
                if len(header) < 2:
                    break
                opcode = header[0] & 0x0F
                length = header[1] & 0x7F
                if length == 126:
                    length = struct.unpack(">H", self.rfile.read(2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self.rfile.read(8))[0]
                mask = self.rfile.read(4) if header[1] & 0x80 else b"\0\0\0\0"
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(length)))
                if opcode == 0x8:
                    try:
                        self._frame(0x8, payload[:2])
                    except OSError:
                        pass
                    break
                if opcode == 0x9:
                    self._frame(0xA, payload)
        except (OSError, ValueError, struct.error):
            pass
        closed.set()

    def _frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        with self._write_lock:
            self.wfile.write(head + payload)
            self.wfile.flush()

    def _send_text(self, text):
        self._frame(0x1, text.encode())

    def _stream(self, path, query, closed):
        options = self.server.options
        state = self.server.state
        level = (query.get("level") or ["info"])[0]
        min_level = LOG_LEVELS.index(level) if level in LOG_LEVELS else 1
        started = time.monotonic()
        first = True
        tick = 0
        if options.bad_frame:
            self._send_text("this frame is not JSON")
        while not closed.is_set() and not self.server.stopping.is_set():
            if options.drop_after_ms and (time.monotonic() - started) * 1000 >= options.drop_after_ms:
                # An abrupt drop: no close frame, the TCP connection just goes away.
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            for _ in range(max(1, options.burst)):
                if path == "/traffic":
                    message = {"up": random.randint(1000, 90000), "down": random.randint(5000, 900000)}
                elif path == "/memory":
                    # The core's first memory message reports nothing in use.
                    message = {"inuse": 0 if first else random.randint(20, 60) * 1024 * 1024, "oslimit": 0}
                elif path == "/connections":
                    state.tick()
                    message = state.connections_message()
                else:
                    lvl = LOG_LEVELS[tick % len(LOG_LEVELS)]
                    if LOG_LEVELS.index(lvl) < min_level:
                        message = None
                    else:
                        message = {"type": lvl, "payload": "[%d] stand-in log line <b>%d</b>" % (tick, tick)}
                tick += 1
                first = False
                if message is not None:
                    self._send_text(json.dumps(message, ensure_ascii=False))
            closed.wait(options.interval_ms / 1000)

    def setup(self):
        super().setup()
        self._write_lock = threading.Lock()


def parse_listen(listen):
    host, _, port = listen.rpartition(":")
    return host.strip("[]") or "127.0.0.1", int(port)


def serve(listen, secret="", options=None):
    """Starts the API on `listen` ("host:port") in a background thread; returns the server,
    whose stop() ends it. `options` is an Options or a dict of its fields."""
    if options is None:
        options = Options()
    elif isinstance(options, dict):
        options = Options(**options)
    server = ApiServer(parse_listen(listen), secret or "", options)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in Clash-compatible API of the proxy core")
    parser.add_argument("--listen", default="127.0.0.1:9090")
    parser.add_argument("--secret", default="")
    parser.add_argument("--slow-ms", type=int, default=0, help="delay every HTTP answer")
    parser.add_argument("--drop-after-ms", type=int, default=0, help="drop every WebSocket after this long")
    parser.add_argument("--bad-frame", action="store_true", help="send a frame that is not JSON first")
    parser.add_argument("--burst", type=int, default=1, help="messages sent back to back per tick")
    parser.add_argument("--interval-ms", type=int, default=1000, help="time between stream ticks")
    args = parser.parse_args(argv)
    options = Options(args.slow_ms, args.drop_after_ms, args.bad_frame, args.burst, args.interval_ms)
    server = serve(args.listen, args.secret, options)
    host, port = server.server_address[:2]
    print("listening on %s:%d" % (host, port), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
