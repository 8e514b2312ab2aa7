"""The core's log stream."""
import collections
import threading
import time

from .gojson import go_json
from .options import LEVELS, LEVEL_NAMES
from .state import DOMAINS, with_html


class LogHub:
    """The core's log publisher: no backlog; each subscriber has a bounded queue whose overflow
    is dropped."""

    QUEUE = 4096

    def __init__(self, server):
        self.server = server
        self.lock = threading.Lock()
        self.subscribers = []
        self.serial = 0

    def subscribe(self, severity):
        sub = {"severity": severity, "queue": collections.deque(maxlen=self.QUEUE), "event": threading.Event()}
        with self.lock:
            self.subscribers.append(sub)
        return sub

    def unsubscribe(self, sub):
        with self.lock:
            if sub in self.subscribers:
                self.subscribers.remove(sub)

    def publish(self, level, payload):
        severity = LEVELS.get(level, 4)
        if severity > LEVELS.get(self.server.options.log_level, 4):
            return  # more verbose than the core's own level: never made
        name = LEVEL_NAMES[severity] if level != "warning" else "warn"
        line = '{"type":%s,"payload":%s}\n' % (go_json(name), go_json(payload))
        with self.lock:
            for sub in self.subscribers:
                if severity <= sub["severity"]:
                    sub["queue"].append(line)
                    sub["event"].set()

    def make_line(self):
        """One scripted log line, as the core words them."""
        self.serial += 1
        i = self.serial
        rnd = self.server.state.random
        conn = 1_000_000_000 + rnd.randrange(3_000_000_000)
        host = DOMAINS[i % len(DOMAINS)]
        html = self.server.options.html_text or self.server.options.log_rate > 0
        if html and i % 50 == 49:
            host = with_html("h", 49) + ".example.com"
        choice = i % 10
        if choice in (0, 1):
            return "info", "[%d 0ms] inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:%d" % (conn, 49152 + i % 16000)
        if choice in (2, 3):
            return "info", "[%d %dms] outbound/shadowsocks[hk-01]: outbound connection to %s:443" % (conn, i % 40, host)
        if choice == 4:
            return "debug", "[%d 1ms] router: match[%d] domain_suffix=[.cn .com.cn] => route(direct)" % (conn, i % 14)
        if choice == 5:
            return "debug", "dns: lookup succeed for %s: 93.184.216.%d" % (host, i % 254 + 1)
        if choice == 6:
            return "trace", "[%d 2ms] inbound/mixed[mixed-in]: connection upload finished" % conn
        if choice == 7:
            return "warn", "[%d %dms] outbound/trojan[us-03]: dial tcp: i/o timeout" % (conn, 3000 + i % 999)
        if choice == 8:
            return "error", "[%d 5ms] inbound/mixed[mixed-in]: process connection from 127.0.0.1:%d: EOF" % (conn, 49152 + i % 16000)
        return "info", "[%d 12ms] inbound/tun[tun-in]: inbound packet connection to %s:443" % (conn, host)

    def run(self, stopping):
        next_at = time.monotonic()
        while not stopping.is_set():
            rate = self.server.options.log_rate or 2
            batch = max(1, int(rate / 50))
            if self.subscribers:
                core_level = LEVELS.get(self.server.options.log_level, 4)
                for _ in range(batch):
                    # The rate counts the lines the core makes at its own level.
                    for _ in range(10):
                        level, payload = self.make_line()
                        if LEVELS[level] <= core_level:
                            break
                    self.publish(level, payload)
            next_at += batch / rate
            delay = next_at - time.monotonic()
            if delay < -1:
                next_at = time.monotonic()
            elif delay > 0:
                stopping.wait(delay)
