"""The control endpoint: the stand-in's own routes, which change data and faults while it
runs."""
import ipaddress
import json

from .options import LEVELS, LEVEL_NAMES
from .state import CoreState


class Fault:
    """What the control endpoint scripted for requests under one path prefix."""

    KEYS = {"delayMs", "status", "body", "timeout", "drop", "dropAfterMs", "badFrame", "badFrameEvery", "silent", "times"}

    def __init__(self, spec):
        unknown = set(spec) - self.KEYS
        if unknown:
            raise ValueError("unknown fault keys: " + ", ".join(sorted(unknown)))
        checks = {"delayMs": lambda v: _is_int(v, 0, 600_000), "status": lambda v: v is None or _is_int(v, 100, 599),
                  "timeout": lambda v: isinstance(v, bool), "drop": lambda v: isinstance(v, bool),
                  "dropAfterMs": lambda v: _is_int(v, 0, 3_600_000), "badFrame": lambda v: isinstance(v, bool),
                  "badFrameEvery": lambda v: _is_int(v, 0), "silent": lambda v: isinstance(v, bool), "times": lambda v: v is None or _is_int(v, 1),
                  "body": lambda v: True}
        for key, value in spec.items():
            if not checks[key](value):
                raise ValueError("fault key %s has a bad value" % key)
        self.delay_ms = int(spec.get("delayMs", 0))
        self.status = int(spec["status"]) if spec.get("status") is not None else None
        self.body = spec.get("body")
        self.timeout = bool(spec.get("timeout", False))
        self.drop = bool(spec.get("drop", False))
        self.drop_after_ms = int(spec.get("dropAfterMs", 0))
        self.bad_frame = bool(spec.get("badFrame", False))
        self.bad_frame_every = int(spec.get("badFrameEvery", 0))
        self.silent = bool(spec.get("silent", False))
        self.times = spec.get("times")
        self.spec = dict(spec)


CONTROL_OPTIONS = {
    "slowMs": "slow_ms", "dropAfterMs": "drop_after_ms", "badFrame": "bad_frame", "burst": "burst",
    "intervalMs": "interval_ms", "rich": "rich", "logRate": "log_rate", "logLevel": "log_level",
    "ordered": "ordered", "htmlText": "html_text",
}


def control_state(server):
    st = server.state
    with st.lock:
        return {
            "options": server.options.as_dict(),
            "mode": st.mode,
            "connections": len(st.connections),
            "rules": len(st.rules),
            "proxies": len(st.outbounds),
            "delays": dict(st.delays),
            "faults": {prefix: f.spec for prefix, f in server.faults.items()},
            "churn": st.churn,
            "memoryInuse": st.memory_inuse,
        }


def _is_int(value, low=0, high=None):
    return (isinstance(value, int) and not isinstance(value, bool) and value >= low
            and (high is None or value <= high))


def _is_number(value, low=0):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value >= low and value == value


def _is_delay(value):
    return value in ("fail", "timeout") or _is_int(value, 0, 10 ** 7)


# The control keys, each with its check; a request is refused whole when one fails.
CONTROL_CHECKS = {
    "rich": (lambda v: isinstance(v, bool), "a boolean"),
    "badFrame": (lambda v: isinstance(v, bool), "a boolean"),
    "ordered": (lambda v: isinstance(v, bool), "a boolean"),
    "htmlText": (lambda v: isinstance(v, bool), "a boolean"),
    "churn": (lambda v: isinstance(v, bool), "a boolean"),
    "memoryInuse": (lambda v: _is_int(v, 0, 2 ** 48), "bytes, 0 to 2^48"),
    "reset": (lambda v: isinstance(v, bool), "a boolean"),
    "clearFaults": (lambda v: isinstance(v, bool), "a boolean"),
    "slowMs": (lambda v: _is_int(v, 0, 600_000), "milliseconds, 0 to 600000"),
    "dropAfterMs": (lambda v: _is_int(v, 0, 3_600_000), "milliseconds, 0 to 3600000"),
    "lateApiMs": (lambda v: _is_int(v, 0, 600_000), "milliseconds, 0 to 600000"),
    "burst": (lambda v: _is_int(v, 1, 100), "a count, 1 to 100"),
    "intervalMs": (lambda v: _is_int(v, 10, 3_600_000), "milliseconds, 10 to 3600000"),
    "logRate": (lambda v: _is_number(v, 0) and v <= 100_000, "lines per second, 0 to 100000"),
    "logLevel": (lambda v: v in LEVELS, "one of " + ", ".join(LEVEL_NAMES)),
    "connections": (lambda v: _is_int(v, 0, 200_000), "a count, 0 to 200000"),
    "rules": (lambda v: _is_int(v, 0, 1_000_000), "a count, 0 to 1000000"),
    "groupMembers": (lambda v: _is_int(v, 0, 100_000), "a count, 0 to 100000"),
    "mode": (lambda v: isinstance(v, str), "a text"),
    "selected": (lambda v: isinstance(v, dict) and all(isinstance(m, str) for m in v.values()),
                 "an object of group -> member"),
    "delays": (lambda v: isinstance(v, dict) and all(_is_delay(d) for d in v.values()),
               'an object of tag -> milliseconds, "fail" or "timeout"'),
    "urlDelays": (lambda v: isinstance(v, dict) and all(
        isinstance(by_url, dict) and all(isinstance(u, str) and _is_delay(d) for u, d in by_url.items())
        for by_url in v.values()), 'an object of tag -> {url: milliseconds, "fail" or "timeout"}'),
    "rulesList": (lambda v: isinstance(v, list) and all(
        isinstance(r, dict) and set(r) <= {"type", "payload", "proxy"} and all(isinstance(x, str) for x in r.values())
        for r in v), "a list of {type, payload, proxy} texts"),
    "closeConnections": (lambda v: isinstance(v, list) and all(isinstance(i, str) for i in v), "a list of ids"),
    "logs": (lambda v: isinstance(v, list) and all(
        isinstance(line, dict) and set(line) <= {"type", "payload"} and isinstance(line.get("payload"), str)
        and line.get("type", "info") in LEVELS for line in v), "a list of {type, payload}"),
    "faults": (lambda v: isinstance(v, dict) and all(isinstance(spec, dict) or spec is None for spec in v.values()),
               "an object of path -> fault or null"),
    "addConnections": (lambda v: isinstance(v, list) and all(isinstance(spec, dict) for spec in v),
                       "a list of connection objects"),
}

CONNECTION_CHECKS = {
    "id": lambda v: isinstance(v, str) and 0 < len(v) <= 200,
    "chains": lambda v: isinstance(v, list) and all(isinstance(t, str) for t in v),
    "rule": lambda v: isinstance(v, str),
    "metadata": lambda v: isinstance(v, dict) and all(isinstance(x, str) for x in v.values()),
    "upload": lambda v: _is_int(v, 0),
    "download": lambda v: _is_int(v, 0),
    "upRate": lambda v: _is_number(v, 0),
    "downRate": lambda v: _is_number(v, 0),
    "ageMs": lambda v: _is_number(v, 0) and v <= 10 ** 12,
}


def check_control(server, body):
    """Raises ValueError for a control request that would not apply whole; returns the faults
    it sets."""
    unknown = set(body) - set(CONTROL_CHECKS)
    if unknown:
        raise ValueError("unknown control keys: " + ", ".join(sorted(unknown)))
    for key, value in body.items():
        check, wanted = CONTROL_CHECKS[key]
        if not check(value):
            raise ValueError("%s must be %s" % (key, wanted))
    st = server.state
    if body.get("selected") and (body.get("reset") or any(k in body for k in ("rules", "groupMembers", "htmlText"))):
        raise ValueError("selected cannot come with a rebuild of the data")
    for group, member in (body.get("selected") or {}).items():
        out = st.outbounds.get(group)
        if out is None or out.members is None or member not in out.members:
            raise ValueError("no group %r with member %r" % (group, member))
    for spec in body.get("addConnections") or []:
        for key, value in spec.items():
            if key not in CONNECTION_CHECKS:
                raise ValueError("addConnections: unknown key %r (known: %s)" % (key, ", ".join(CONNECTION_CHECKS)))
            if not CONNECTION_CHECKS[key](value):
                raise ValueError("addConnections: a bad %r" % key)
    faults = {}
    for prefix, spec in (body.get("faults") or {}).items():
        faults[prefix] = Fault(spec) if spec is not None else None
    return faults


def apply_control(server, body):
    """Applies a control request (see README.core_api.md); raises ValueError on a bad one, and
    then nothing has changed."""
    faults = check_control(server, body)
    options = server.options
    st = server.state
    rebuild = body.get("reset") or any(k in body for k in ("rules", "groupMembers", "htmlText"))
    with st.lock:
        for key, field in CONTROL_OPTIONS.items():
            if key in body:
                setattr(options, field, body[key])
        if "connections" in body:
            options.connections = body["connections"]
        if "rules" in body:
            options.rules = body["rules"]
        if "groupMembers" in body:
            options.group_members = body["groupMembers"]
        if rebuild:
            fresh = CoreState(options)
            fresh.lock = st.lock
            st.__dict__.update({k: v for k, v in fresh.__dict__.items() if k != "lock"})
        if "connections" in body:
            target = st._target_connections()
            ids = list(st.connections)
            for conn_id in ids[target:]:
                st.close_connection(conn_id)
            st._fill_connections()
        if "churn" in body:
            st.churn = body["churn"]
        if "memoryInuse" in body:
            st.memory_inuse = body["memoryInuse"]
        if "mode" in body:
            st.set_mode(body["mode"])
        if "delays" in body:
            st.delays.update(body["delays"])
        if "urlDelays" in body:
            for tag, by_url in body["urlDelays"].items():
                st.url_delays.setdefault(tag, {}).update(by_url)
        if "selected" in body:
            for group, member in body["selected"].items():
                st.outbounds[group].now = member
        if "rulesList" in body:
            st.rules = [(r.get("type", "default"), r.get("payload", ""), r.get("proxy", "")) for r in body["rulesList"]]
            st._rules_cache = None
        for conn_id in body.get("closeConnections") or []:
            st.close_connection(conn_id)
        for spec in body.get("addConnections") or []:
            st._new_connection(spec)
        st.changed()
        st._rules_cache = None
        st.snapshot_cache = (0.0, None, None)
    with server.stats_lock:
        if body.get("clearFaults"):
            server.faults.clear()
        for prefix, fault in faults.items():
            if fault is None:
                server.faults.pop(prefix, None)
            else:
                server.faults[prefix] = fault
    for line in body.get("logs") or []:
        server.logs.publish(line.get("type", "info"), line["payload"])
    if "lateApiMs" in body:
        server.refuse_for(body["lateApiMs"])


def is_loopback(host):
    try:
        return ipaddress.ip_address(host.split("%")[0]).is_loopback or host.startswith("::ffff:127.")
    except ValueError:
        return False


class ControlRoutes:
    """The stand-in's own routes, as a part of the request handler (routes.Handler)."""

    def _standin(self, path, method, query):
        """The stand-in's own routes: only for loopback clients with the secret, and never for a
        web page (a request with an Origin, or one a browser marks as cross-site, is refused,
        preflights included, so no page can script the stand-in)."""
        server = self.server
        if path not in ("/_standin/stats", "/_standin/control"):
            return self._not_found()
        if not is_loopback(self.client_address[0]):
            return self._error(403, "Forbidden")
        if self.headers.get("Origin") is not None or self.headers.get("Sec-Fetch-Site", "none") not in ("none", "same-origin"):
            self.close_connection = True
            return self._send_raw(403, '{"message":"Forbidden"}\n', "application/json")
        if server.secret and self.headers.get("Authorization") != "Bearer " + server.secret:
            return self._error(401, "Unauthorized")
        if path == "/_standin/stats":
            if method != "GET":
                return self._not_allowed(["GET"])
            with server.stats_lock:
                body = {"open": dict(server.open_streams), "held": dict(server.held_streams),
                        "opened": dict(server.opened_streams), "requests": dict(server.requests)}
            return self._json(200, body)
        if method == "GET":
            return self._json(200, control_state(server))
        if method != "POST":
            return self._not_allowed(["GET", "POST"])
        try:
            body = json.loads(self.body or b"{}")
            if not isinstance(body, dict):
                raise ValueError("the body must be a JSON object")
            apply_control(server, body)
        except (ValueError, TypeError, KeyError) as e:
            return self._error(400, str(e))
        return self._json(200, control_state(server))
