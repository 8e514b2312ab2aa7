"""The server: its port, its threads and what the tests read back from it."""
import collections
import select
import socket
import sys
import threading
import time
from http.server import ThreadingHTTPServer

from .logs import LogHub
from .routes import Handler
from .state import CoreState


STREAMS = ("/traffic", "/memory", "/connections", "/logs")


class ApiServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def __init__(self, address, secret, options):
        self.secret = secret
        self.options = options
        self.state = CoreState(options)
        self.stopping = threading.Event()
        self.stats_lock = threading.Lock()
        self.open_streams = {path: 0 for path in STREAMS}
        self.held_streams = {path: 0 for path in STREAMS}
        self.opened_streams = {path: 0 for path in STREAMS}
        self.requests = collections.Counter()
        self.faults = {}
        self.logs = LogHub(self)
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        # Bound at once (the port is known and kept), listening only when the API is up: until
        # then a connection is refused, as while a real core is still fetching its UI archive.
        super().__init__(address, Handler, bind_and_activate=False)
        try:
            self.server_bind()
        except OSError:
            self.server_close()
            raise
        self.port_lock = threading.Lock()
        self.listening = threading.Event()
        self.refuse_until = time.monotonic() + max(0, options.late_api_ms or 0) / 1000
        if not options.late_api_ms:
            self.server_activate()
            self.listening.set()
        self.runner = None
        threading.Thread(target=self.logs.run, args=(self.stopping,), daemon=True).start()

    def start(self):
        self.runner = threading.Thread(target=self._run, daemon=True)
        self.runner.start()

    def refuse_for(self, ms):
        """The port refuses connections for `ms` from now (open connections stay), then listens
        again."""
        with self.port_lock:
            self.refuse_until = time.monotonic() + ms / 1000

    def _run(self):
        while not self.stopping.is_set():
            with self.port_lock:
                wait = self.refuse_until - time.monotonic()
                if wait > 0 and self.listening.is_set():
                    # A fresh socket on the same port, bound but not listening.
                    self.socket.close()
                    self.socket = socket.socket(self.address_family, self.socket_type)
                    self.server_bind()
                    self.listening.clear()
                elif wait <= 0 and not self.listening.is_set():
                    self.server_activate()
                    self.listening.set()
            if wait > 0:
                self.stopping.wait(min(wait, 0.1))
                continue
            try:
                ready = select.select([self.socket], [], [], 0.1)[0]
            except (OSError, ValueError):
                continue
            if ready:
                self._handle_request_noblock()
            self.service_actions()

    def count_stream(self, path, open_delta=0, held_delta=0):
        with self.stats_lock:
            self.open_streams[path] += open_delta
            self.held_streams[path] += held_delta
            if held_delta > 0:
                self.opened_streams[path] += held_delta

    def fault_for(self, path):
        """The fault of the longest matching path prefix, counting down its `times`."""
        with self.stats_lock:
            best = None
            for prefix, fault in self.faults.items():
                if (path == prefix or path.startswith(prefix.rstrip("/") + "/") or prefix == "*") and (
                        best is None or len(prefix) > len(best[0])):
                    best = (prefix, fault)
            if best is None:
                return None
            prefix, fault = best
            if fault.times is not None:
                fault.times -= 1
                if fault.times <= 0:
                    del self.faults[prefix]
            return fault

    def handle_error(self, request, client_address):
        # A client that went away mid-request is no news.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def stop(self):
        self.stopping.set()
        if self.runner is not None:
            self.runner.join(5)
        self.server_close()
