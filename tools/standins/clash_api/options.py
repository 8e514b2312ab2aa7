"""The stand-in core's settings: what it starts with and what the control endpoint changes."""


DEFAULT_TEST_URL = "https://www.gstatic.com/generate_204"
# Severities as the core orders them; a client asking for a level gets that level and above.
LEVELS = {"panic": 0, "fatal": 1, "error": 2, "warn": 3, "warning": 3, "info": 4, "debug": 5, "trace": 6}
LEVEL_NAMES = ["panic", "fatal", "error", "warn", "info", "debug", "trace"]


class Options:
    """Start-up settings, fault switches and pacing; every field can be changed while the server
    runs (directly, or through the control endpoint)."""

    FIELDS = {
        "slow_ms": 0,  # delay every HTTP answer and WebSocket handshake
        "drop_after_ms": 0,  # drop every stream (no close frame) after this long
        "bad_frame": False,  # send a frame that is not JSON first on every stream
        "burst": 1,  # messages sent back to back per tick on the snapshot streams
        "interval_ms": 1000,  # the core's one-second tick (traffic, memory, default connections interval)
        "rich": False,  # the fuller shapes: providers, testUrl/xudp/extra, process/sniffHost
        "connections": 0,  # live connections kept (0: a handful)
        "rules": 0,  # route rules listed (0: the default dozen)
        "group_members": 0,  # members of the extra selector group "big" (0: no such group)
        "log_rate": 0.0,  # log lines per second (0: a quiet core, about two a second)
        "html_text": False,  # names, hosts, payloads and log lines that look like HTML in the default data
        "log_level": "info",  # the core's own log.level
        "default_mode": "Rule",
        "modes": None,  # the clash_mode values of the configuration's rules (None: Rule, Global, Direct)
        "allow_origins": None,  # access_control_allow_origin (None or empty: every origin)
        "allow_private_network": False,  # access_control_allow_private_network
        "ordered": False,  # keep connections in start order (the core's order is random)
        "seed": None,  # seed of the generators
        "late_api_ms": 0,  # the port refuses connections this long after start (a core fetching its UI archive)
        "config": None,  # a configuration whose outbounds, route rules and rule sets are served (None: built-in data)
        "delays": None,  # delay results by tag: ms, "fail" or "timeout" (over the defaults)
        "rule_providers": False,  # list the served rule sets at /providers/rules (the real core lists none)
    }

    def __init__(self, slow_ms=0, drop_after_ms=0, bad_frame=False, burst=1, interval_ms=1000, **more):
        for name, default in self.FIELDS.items():
            setattr(self, name, default)
        self.slow_ms = slow_ms
        self.drop_after_ms = drop_after_ms
        self.bad_frame = bad_frame
        self.burst = burst
        self.interval_ms = interval_ms
        for name, value in more.items():
            if name not in self.FIELDS:
                raise TypeError("unknown option %r" % name)
            setattr(self, name, value)

    def as_dict(self):
        return {name: getattr(self, name) for name in self.FIELDS}
