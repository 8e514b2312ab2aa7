"""The routes: the core's router and the answers of its endpoints."""
import hashlib
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler
from typing import TYPE_CHECKING
from urllib.parse import parse_qs, unquote, urlsplit

from .control import ControlRoutes
from .gojson import go_json, go_time
from .options import DEFAULT_TEST_URL, LEVELS, LEVEL_NAMES
from .streams import StreamRoutes

if TYPE_CHECKING:
    from .server import ApiServer


# The longest a delay test may take, whatever its time-out.
DELAY_TEST_CAP_MS = 15000
URLTEST_INTERVAL_S = 180

# Routes as the core's router has them. The top-level routes refuse a wrong method before
# authentication; the mounted ones authenticate first and then answer 404 or 405 themselves.
TOP_ROUTES = {(): ["GET"], ("logs",): ["GET"], ("traffic",): ["GET"], ("version",): ["GET"], ("memory",): ["GET"]}
MOUNTS = [
    # mount, fixed sub-routes {path: methods}, whether a "/{name}" sub-router follows
    (("providers", "proxies"), {(): ["GET"]}, True),
    (("providers", "rules"), {(): ["GET"]}, True),
    (("configs",), {(): ["GET", "PUT", "PATCH"]}, False),
    (("proxies",), {(): ["GET"]}, True),
    (("rules",), {(): ["GET"]}, False),
    (("connections",), {(): ["GET", "DELETE"]}, True),
    (("cache",), {("fakeip", "flush"): ["POST"], ("dns", "flush"): ["POST"]}, False),
    (("dns",), {("query",): ["GET"]}, False),
    (("group",), {(): ["GET"]}, True),
    (("upgrade",), {("ui",): ["POST"]}, False),
]


def match_route(method, segments):
    """Returns (verdict, what, params, authenticated): verdict "ok" with the handler's name,
    "404", or "405" with the allowed methods."""
    key = tuple(segments)
    if key in TOP_ROUTES:
        if method not in TOP_ROUTES[key]:
            return "405", TOP_ROUTES[key], None, False
        return "ok", "_" + (key[0] if key else "hello"), {}, True
    for mount, fixed, named in MOUNTS:
        if key[:len(mount)] != mount:
            continue
        rest = key[len(mount):]
        ident = "_".join(mount)
        if rest in ((), ("",)):
            rest = ()
        if rest in fixed:
            if method not in fixed[rest]:
                return "405", fixed[rest], None, True
            return "ok", "_%s_%s" % (ident, "_".join(rest) or "root"), {}, True
        if named and rest and rest[0] != "":
            sub = rest[1:]
            if sub == ("",):
                sub = ()
            return "ok", "_%s_named" % ident, {"name": rest[0], "sub": sub, "method": method}, True
        return "404", None, None, True
    return "404", None, None, False


class Handler(StreamRoutes, ControlRoutes, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "ApiServer"

    def log_message(self, format, *args):
        pass

    def version_string(self):
        return "stand-in"


    # --- plumbing -----------------------------------------------------------------------------

    def _origin_allowed(self, origin):
        allowed = self.server.options.allow_origins
        if not allowed or "*" in allowed:
            return True
        origin = origin.lower()
        for pattern in allowed:
            pattern = pattern.lower()
            if "*" in pattern:
                head, _, tail = pattern.partition("*")
                if origin.startswith(head) and origin.endswith(tail) and len(origin) >= len(head) + len(tail):
                    return True
            elif pattern == origin:
                return True
        return False

    def _allow_origin_value(self, origin):
        allowed = self.server.options.allow_origins
        return "*" if not allowed or "*" in allowed else origin

    def _begin(self, status, headers=()):
        """Status line, the CORS headers of an actual request, and the given headers."""
        self.send_response(status)
        self.send_header("Vary", "Origin")
        origin = self.headers.get("Origin")
        if origin and self._origin_allowed(origin) and self.command != "OPTIONS" and not self.path.startswith("/_standin/"):
            self.send_header("Access-Control-Allow-Origin", self._allow_origin_value(origin))
        for name, value in headers:
            self.send_header(name, value)

    def _send_raw(self, status, data, content_type=None, extra=()):
        if isinstance(data, str):
            data = data.encode()
        headers = list(extra)
        if content_type:
            headers.append(("Content-Type", content_type))
        headers.append(("Content-Length", str(len(data))))
        self._begin(status, headers)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _json(self, status, value):
        """render.JSON: application/json, Go's escaping, a trailing newline."""
        self._send_raw(status, go_json(value) + "\n", "application/json")

    def _error(self, status, message):
        self._json(status, {"message": message})

    def _no_content(self):
        self._send_raw(204, b"")

    def _not_found(self):
        self._send_raw(404, "404 page not found\n", "text/plain; charset=utf-8", [("X-Content-Type-Options", "nosniff")])

    def _not_allowed(self, methods):
        self._send_raw(405, b"", None, [("Allow", m) for m in methods])

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _authorised(self, query):
        secret = self.server.secret
        if not secret:
            return True
        token = (query.get("token") or [""])[0]
        if self.headers.get("Upgrade") == "websocket" and token:
            return token == secret
        bearer, _, value = (self.headers.get("Authorization") or "").partition(" ")
        return bearer == "Bearer" and " " in (self.headers.get("Authorization") or "") and value == secret

    def _preflight(self):
        origin = self.headers.get("Origin")
        method = self.headers.get("Access-Control-Request-Method", "")
        wanted = [h.strip() for h in (self.headers.get("Access-Control-Request-Headers") or "").split(",") if h.strip()]
        headers = [("Vary", "Origin"), ("Vary", "Access-Control-Request-Method"), ("Vary", "Access-Control-Request-Headers")]
        ok = (origin and self._origin_allowed(origin) and method.upper() in ("GET", "POST", "PUT", "PATCH", "DELETE")
              and all(h.lower() in ("content-type", "authorization", "origin") for h in wanted))
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        if ok:
            self.send_header("Access-Control-Allow-Origin", self._allow_origin_value(origin))
            self.send_header("Access-Control-Allow-Methods", method.upper())
            if wanted:
                self.send_header("Access-Control-Allow-Headers",
                                 ", ".join("-".join(w.capitalize() for w in h.split("-")) for h in wanted))
            self.send_header("Access-Control-Max-Age", "300")
            if (self.server.options.allow_private_network
                    and self.headers.get("Access-Control-Request-Private-Network") == "true"):
                self.send_header("Access-Control-Allow-Private-Network", "true")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _route(self, method):
        server = self.server
        parts = urlsplit(self.path)
        query = parse_qs(parts.query, keep_blank_values=True)
        raw_path = parts.path
        self.body = self._read_body()
        if raw_path.startswith("/_standin/"):
            return self._standin(raw_path, method, query)
        with server.stats_lock:
            server.requests[raw_path] += 1
        if method == "OPTIONS" and self.headers.get("Access-Control-Request-Method"):
            return self._preflight()
        fault = server.fault_for(raw_path)
        delay = (server.options.slow_ms or 0) + (fault.delay_ms if fault else 0)
        if delay:
            time.sleep(delay / 1000)
        if fault and fault.timeout:
            # No answer at all: the request hangs until the client gives up or the server stops.
            self.close_connection = True
            while not server.stopping.wait(0.2):
                try:
                    self.connection.setblocking(False)
                    if self.connection.recv(1, socket.MSG_PEEK) == b"":
                        break
                except BlockingIOError:
                    pass
                except OSError:
                    break
                finally:
                    try:
                        self.connection.setblocking(True)
                    except OSError:
                        pass
            return
        is_stream = self.headers.get("Upgrade") == "websocket" or raw_path in ("/traffic", "/memory", "/logs")
        if fault and fault.drop and not is_stream:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if fault and fault.status:
            body = fault.body if fault.body is not None else {"message": "stand-in fault"}
            if isinstance(body, str):
                return self._send_raw(fault.status, body, "text/plain; charset=utf-8")
            return self._json(fault.status, body)
        segments = [unquote(s) for s in raw_path.split("/")[1:]] if raw_path not in ("", "/") else []
        verdict, what, params, authenticated = match_route(method, segments)
        if verdict == "405" and not authenticated:
            return self._not_allowed(what)
        if verdict == "404" and not authenticated:
            return self._not_found()
        if not self._authorised(query):
            return self._error(401, "Unauthorized")
        if verdict == "404":
            return self._not_found()
        if verdict == "405":
            return self._not_allowed(what)
        self.query = query
        self.fault = fault
        return getattr(self, what)(**params)

    def do_GET(self):
        self._route("GET")

    def do_HEAD(self):
        self._route("HEAD")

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

    def _q(self, name):
        return (self.query.get(name) or [""])[0]

    # --- endpoints ----------------------------------------------------------------------------

    def _hello(self):
        self._json(200, {"hello": "clash"})

    def _version(self):
        self._json(200, {"meta": True, "premium": True, "version": "sing-box 1.13.2"})

    def _configs_root(self):
        st = self.server.state
        if self.command == "GET":
            level = LEVELS.get(self.server.options.log_level, 4)
            level = 5 if level == 6 else (2 if level < 2 else level)
            with st.lock:
                body = {"port": 0, "socks-port": 0, "redir-port": 0, "tproxy-port": 0, "mixed-port": 0,
                        "allow-lan": False, "bind-address": "*", "mode": st.mode, "mode-list": list(st.mode_list),
                        "log-level": LEVEL_NAMES[level], "ipv6": False, "tun": None}
            return self._json(200, body)
        if self.command == "PUT":
            return self._no_content()
        patch = decode_config_patch(self.body)
        if patch is None:
            return self._error(400, "Body invalid")
        if patch.get("mode"):
            with st.lock:
                st.set_mode(patch["mode"])
        return self._no_content()

    def _proxies_root(self):
        with self.server.state.lock:
            body = self.server.state.proxies_body()
        # The core sets no content type here, so Go's sniffing names it text/plain.
        self._send_raw(200, body, "text/plain; charset=utf-8")

    def _proxies_named(self, name, sub, method):
        st = self.server.state
        with st.lock:
            if name not in st.outbounds:
                return self._error(404, "Resource not found")
            if sub == () and method == "GET":
                return self._send_raw(200, go_json(st.proxy_entry(name)), "text/plain; charset=utf-8")
            if sub == () and method == "PUT":
                try:
                    body = json.loads(self.body or b"null")
                except ValueError:
                    body = "invalid"
                if not isinstance(body, dict) or not isinstance(body.get("name", ""), str):
                    return self._error(400, "Body invalid")
                out = st.outbounds[name]
                if out.type != "Selector":
                    return self._error(400, "Must be a Selector")
                if body.get("name", "") not in out.members:
                    return self._error(400, "Selector update error: not found")
                out.now = body["name"]
                st.changed()
                return self._no_content()
        if sub == ("delay",) and method == "GET":
            return self._delay(name)
        if sub in ((), ("delay",)):
            return self._not_allowed(["GET", "PUT"] if sub == () else ["GET"])
        return self._not_found()

    def _run_delay_test(self, tag, url, timeout_ms):
        """One delay test through `tag` (a group uses its current member). Returns (outcome,
        delay): outcome "ok", "timeout" or "fail"; records the history under the group's current
        member (one step), or the tag itself."""
        st = self.server.state
        with st.lock:
            # The test reaches the end of the chain; its result is kept one step down.
            result = st.delay_result(st.real_tag(tag), url)
            kept = st.step_tag(tag)
        if timeout_ms <= 0:
            outcome, delay = "timeout", None
        elif result == "timeout" or (isinstance(result, int) and result >= timeout_ms):
            time.sleep(min(timeout_ms, DELAY_TEST_CAP_MS) / 1000)
            outcome, delay = ("timeout" if timeout_ms <= DELAY_TEST_CAP_MS else "fail"), None
        elif not isinstance(result, int) or result <= 0:
            outcome, delay = "fail", None
        else:
            time.sleep(result / 1000)
            outcome, delay = "ok", result
        with st.lock:
            st.record_delay(kept, url, delay)
        return outcome, delay

    def _delay(self, name):
        try:
            timeout = int(self._q("timeout"), 10)
            if not -32768 <= timeout <= 32767:
                raise ValueError
        except ValueError:
            return self._error(400, "Body invalid")
        url = self._q("url")
        if url == "" or url.startswith("http://"):
            url = DEFAULT_TEST_URL
        outcome, delay = self._run_delay_test(name, url, timeout)
        if outcome == "timeout":
            return self._error(504, "Timeout")
        if outcome == "fail":
            return self._error(503, "An error occurred in the delay test")
        return self._json(200, {"delay": delay})

    def _group_root(self):
        st = self.server.state
        with st.lock:
            groups = [st.proxy_entry(t) for t, o in st.outbounds.items() if o.members is not None]
        self._json(200, {"proxies": groups})

    def _group_named(self, name, sub, method):
        st = self.server.state
        with st.lock:
            out = st.outbounds.get(name)
            if out is None or out.members is None:
                return self._error(404, "Resource not found")
            if sub == () and method == "GET":
                return self._json(200, st.proxy_entry(name))
        if sub == ("delay",) and method == "GET":
            return self._group_delay(out)
        if sub in ((), ("delay",)):
            return self._not_allowed(["GET"])
        return self._not_found()

    def _group_delay(self, group):
        st = self.server.state
        if group.type == "URLTest":
            # The group's own check: its own URL and time-out; members tested lately are skipped.
            with st.lock:
                if st.urltest_running:
                    return self._json(200, {})
                st.urltest_running = True
                now = time.monotonic()
                due = [m for m in group.members if now - st.urltest_checked.get(m, 0) >= URLTEST_INTERVAL_S
                       or m not in st.history]
            try:
                results = self._test_members(due, group.test_url or DEFAULT_TEST_URL, DELAY_TEST_CAP_MS)
                with st.lock:
                    for m in due:
                        st.urltest_checked[m] = time.monotonic()
                    best = min((d, m) for m, d in results.items()) if results else None
                    if best:
                        group.now = best[1]
                        st.changed()
            finally:
                with st.lock:
                    st.urltest_running = False
            return self._json(200, {k: results[k] for k in sorted(results)})
        try:
            timeout = int(self._q("timeout"), 10)
            if not -2**31 <= timeout < 2**31:
                raise ValueError
        except ValueError:
            return self._error(400, "Body invalid")
        url = self._q("url")
        if url == "" or url.startswith("http://"):
            url = DEFAULT_TEST_URL
        results = self._test_members(group.members, url, timeout)
        self._json(200, {k: results[k] for k in sorted(results)})

    def _test_members(self, members, url, timeout):
        results = {}
        lock = threading.Lock()

        def one(member):
            outcome, delay = self._run_delay_test(member, url, timeout)
            if outcome == "ok":
                with lock:
                    results[member] = delay

        threads = [threading.Thread(target=one, args=(m,), daemon=True) for m in dict.fromkeys(members)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    def _rules_root(self):
        with self.server.state.lock:
            body = self.server.state.rules_body()
        self._send_raw(200, body, "application/json")

    def _providers_proxies_root(self):
        st = self.server.state
        if not self.server.options.rich:
            return self._json(200, {"providers": {}})
        with st.lock:
            providers = st.proxy_providers()
        self._json(200, {"providers": {k: providers[k] for k in sorted(providers)}})

    def _providers_proxies_named(self, name, sub, method):
        st = self.server.state
        if not self.server.options.rich:
            return self._error(404, "Resource not found")
        with st.lock:
            providers = st.proxy_providers()
            provider = providers.get(name)
            if provider is None:
                return self._error(404, "Resource not found")
            if sub == () and method == "GET":
                return self._json(200, provider)
            if sub == () and method == "PUT":
                if provider["vehicleType"] in ("Inline", "Compatible"):
                    return self._error(400, "Resource not updatable")
                st.provider_updated[name] = go_time()
                return self._no_content()
        if sub == ("healthcheck",) and method == "GET":
            self._test_members([p["name"] for p in provider["proxies"]], provider.get("testUrl") or DEFAULT_TEST_URL, 5000)
            return self._no_content()
        return self._not_found()

    def _providers_rules_root(self):
        st = self.server.state
        if not (self.server.options.rich or self.server.options.rule_providers):
            return self._json(200, {"providers": []})
        with st.lock:
            providers = st.rule_providers()
        self._json(200, {"providers": {k: providers[k] for k in sorted(providers)}})

    def _providers_rules_named(self, name, sub, method):
        st = self.server.state
        if not (self.server.options.rich or self.server.options.rule_providers):
            return self._error(404, "Resource not found")
        with st.lock:
            provider = st.rule_providers().get(name)
            if provider is None:
                return self._error(404, "Resource not found")
            if sub == () and method == "GET":
                return self._json(200, provider)
            if sub == () and method == "PUT":
                if provider["vehicleType"] == "Inline":
                    return self._error(400, "Resource not updatable")
                st.provider_updated[name] = go_time()
                return self._no_content()
        return self._not_found()

    def _connections_root(self):
        st = self.server.state
        if self.command == "DELETE":
            with st.lock:
                st.close_all()
                st.snapshot_cache = (0.0, None, None)
            return self._no_content()
        if self.headers.get("Upgrade") == "websocket":
            return self._websocket("/connections")
        self._send_raw(200, st.snapshot(), "application/json")

    def _connections_named(self, name, sub, method):
        if sub != ():
            return self._not_found()
        if method != "DELETE":
            return self._not_allowed(["DELETE"])
        st = self.server.state
        with st.lock:
            st.close_connection(name)
            st.snapshot_cache = (0.0, None, None)
        self._no_content()

    def _cache_fakeip_flush(self):
        self._no_content()

    def _cache_dns_flush(self):
        self._no_content()

    def _upgrade_ui(self):
        self._error(404, "Resource not found")

    def _dns_query(self):
        name = self._q("name")
        qtype = self._q("type") or "A"
        types = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "PTR": 12, "MX": 15, "TXT": 16, "AAAA": 28, "SRV": 33,
                 "HTTPS": 65, "SVCB": 64, "ANY": 255, "CAA": 257}
        if qtype not in types:
            return self._error(400, "invalid query type")
        fqdn = name if name.endswith(".") else name + "."
        digest = hashlib.sha1(fqdn.encode()).digest()
        answers = []
        if qtype == "A":
            answers.append({"TTL": 60, "data": "93.184.%d.%d" % (digest[0], digest[1] or 1), "name": fqdn, "type": 1})
        elif qtype == "AAAA":
            answers.append({"TTL": 60, "data": "2001:db8::%x" % (digest[0] * 256 + digest[1] or 1), "name": fqdn, "type": 28})
        body = {"AD": False}
        if answers:
            body["Answer"] = answers
        body.update({"CD": False, "Question": [{"Name": fqdn, "Qtype": types[qtype], "Qclass": 1}], "RA": True,
                     "RD": True, "Server": "internal", "Status": 0, "TC": False})
        self._json(200, body)

    def _logs(self):
        level = self._q("level") or "info"
        if level not in LEVELS:
            return self._error(400, "Body invalid")
        return self._stream("/logs", LEVELS[level])

    def _traffic(self):
        return self._stream("/traffic")

    def _memory(self):
        return self._stream("/memory")


def decode_config_patch(raw):
    """The PATCH /configs body as the core decodes it into its configuration record; None when
    it would refuse it (not JSON, empty, or a member of the wrong type)."""
    try:
        body = json.loads(raw)
    except ValueError:
        return None
    if body is None:
        return {}
    if not isinstance(body, dict):
        return None
    kinds = {"port": "int", "socks-port": "int", "redir-port": "int", "tproxy-port": "int", "mixed-port": "int",
             "allow-lan": "bool", "ipv6": "bool", "bind-address": "str", "mode": "str", "log-level": "str",
             "mode-list": "list", "tun": "dict"}
    out = {}
    for key, value in body.items():
        field = key if key in kinds else next((k for k in kinds if k.lower() == key.lower()), None)
        if field is None or value is None:
            continue
        kind = kinds[field]
        ok = {"int": isinstance(value, int) and not isinstance(value, bool),
              "bool": isinstance(value, bool),
              "str": isinstance(value, str),
              "list": isinstance(value, list) and all(isinstance(v, str) for v in value),
              "dict": isinstance(value, dict)}[kind]
        if not ok:
            return None
        out[field] = value
    return out
