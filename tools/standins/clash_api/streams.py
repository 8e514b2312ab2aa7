"""The streams: WebSocket frames and chunked HTTP, paced as the core paces them."""
import base64
import hashlib
import socket
import struct
import threading
import time


WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
NOT_JSON = "this frame is not JSON"


class StreamRoutes:
    """The stream routes of the request handler (routes.Handler brings the socket, the server and
    the query)."""

    def _stream(self, path, severity=None):
        if self.headers.get("Upgrade") == "websocket":
            return self._websocket(path, severity)
        # A chunked application/json stream; the headers leave with the first message.
        self.close_connection = True
        writer = ChunkedWriter(self)
        self._run_stream(path, writer, severity)

    def _websocket(self, path, severity=None):
        version = self.headers.get("Sec-WebSocket-Version")
        key = self.headers.get("Sec-WebSocket-Key")
        connection = (self.headers.get("Connection") or "").lower()
        if self.command != "GET" or not key or version != "13" or "upgrade" not in connection:
            self.close_connection = True
            return self._send_raw(400, "Bad Request\n", "text/plain; charset=utf-8")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        # The handshake answer of the core's WebSocket library: no CORS, no subprotocol.
        self.wfile.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        self.wfile.flush()
        self.close_connection = True
        writer = FrameWriter(self)
        self._run_stream(path, writer, severity)

    def _run_stream(self, path, writer, severity):
        server = self.server
        options = server.options
        fault = self.fault
        server.count_stream(path, 1, 1)
        reader = None
        if isinstance(writer, FrameWriter):
            reader = threading.Thread(target=writer.read_silently, args=(lambda: server.count_stream(path, -1),),
                                      daemon=True)
            reader.start()
        sub = server.logs.subscribe(severity) if path == "/logs" else None
        started = time.monotonic()
        drop_after = options.drop_after_ms or None
        if fault and (fault.drop or fault.drop_after_ms):
            drop_after = fault.drop_after_ms
        every = fault.bad_frame_every if fault else 0
        sent = 0
        try:
            if path == "/connections" and isinstance(writer, FrameWriter):
                interval_text = self._q("interval")
                if interval_text == "":
                    interval = options.interval_ms
                else:
                    try:
                        interval = int(interval_text, 10)
                    except ValueError:
                        return  # closed silently
            else:
                interval = None
            if options.bad_frame or (fault and fault.bad_frame):
                writer.send(NOT_JSON)
            if fault and fault.silent:
                # Open and never a word, as behind a proxy that holds the socket or over a TCP
                # connection gone half-open: held until the client lets go (or a drop is due).
                while not server.stopping.is_set() and (reader is None or reader.is_alive()):
                    if self._wait_until(time.monotonic() + 0.2, started, drop_after):
                        writer.drop()
                        return
                return
            first = True
            next_tick = started
            while not server.stopping.is_set():
                if drop_after is not None and (time.monotonic() - started) * 1000 >= drop_after:
                    writer.drop()
                    return
                if path == "/logs":
                    if not sub["queue"]:
                        sub["event"].clear()
                        sub["event"].wait(0.2 if drop_after is None else min(0.2, drop_after / 1000))
                        continue
                    messages = []
                    while sub["queue"] and len(messages) < 256:
                        messages.append(sub["queue"].popleft())
                else:
                    if path in ("/traffic", "/memory") and first:
                        if self._wait_until(started + options.interval_ms / 1000, started, drop_after):
                            continue
                        next_tick = started + options.interval_ms / 1000
                    if path == "/connections":
                        message = server.state.snapshot()
                    elif path == "/traffic":
                        up, down = server.state.traffic()
                        message = '{"up":%d,"down":%d}\n' % (up, down)
                    else:
                        fixed = server.state.memory_inuse
                        inuse = 0 if first else fixed or 31_457_280 + server.state.random.randrange(0, 8_388_608)
                        message = '{"inuse":%d,"oslimit":0}\n' % inuse
                    messages = [message] * max(1, options.burst)
                for message in messages:
                    sent += 1
                    if every and sent % every == 0:
                        writer.send(NOT_JSON)
                    writer.send(message)
                first = False
                if path == "/connections" and interval is not None and interval <= 0:
                    return  # one snapshot, then the core's handler fails and the socket closes
                if path != "/logs":
                    # A ticker: a slow message does not push the next one back (missed ticks are skipped).
                    tick = (interval if path == "/connections" else options.interval_ms) / 1000
                    next_tick += tick
                    if time.monotonic() > next_tick:
                        next_tick = time.monotonic()
                    self._wait_until(next_tick, started, drop_after)
        except OSError:
            pass
        finally:
            if sub is not None:
                server.logs.unsubscribe(sub)
            writer.finish()
            with writer.lock:
                if not writer.counted_closed:
                    writer.counted_closed = True
                    server.count_stream(path, -1)
            server.count_stream(path, 0, -1)

    def _wait_until(self, end, started, drop_after):
        """Sleeps until `end`; stops early for a scheduled drop. True when it stopped early."""
        if drop_after is not None:
            drop_at = started + drop_after / 1000
            if drop_at < end:
                self.server.stopping.wait(max(0, drop_at - time.monotonic()))
                return True
        self.server.stopping.wait(max(0, end - time.monotonic()))
        return False



class ChunkedWriter:
    """A chunked HTTP stream of JSON lines."""

    def __init__(self, handler):
        self.handler = handler
        self.started = False
        self.lock = threading.Lock()
        self.counted_closed = False

    def send(self, text):
        h = self.handler
        if not self.started:
            h._begin(200, [("Content-Type", "application/json"), ("Transfer-Encoding", "chunked")])
            h.end_headers()
            self.started = True
        data = text.encode()
        h.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        h.wfile.flush()

    def drop(self):
        self.handler.connection.shutdown(socket.SHUT_RDWR)

    def finish(self):
        if not self.started:
            return
        try:
            self.handler.wfile.write(b"0\r\n\r\n")
            self.handler.wfile.flush()
        except OSError:
            pass


class FrameWriter:
    """Server frames of a WebSocket. The core never reads its sockets: no pong, no close reply.
    The stand-in reads them silently only to tell the tests whether the client has let go."""

    def __init__(self, handler):
        self.handler = handler
        self.lock = threading.Lock()
        self.counted_closed = False

    def send(self, text):
        payload = text.encode()
        n = len(payload)
        if n < 126:
            head = bytes([0x81, n])
        elif n < 65536:
            head = bytes([0x81, 126]) + struct.pack(">H", n)
        else:
            head = bytes([0x81, 127]) + struct.pack(">Q", n)
        with self.lock:
            self.handler.connection.sendall(head + payload)

    def drop(self):
        # An abrupt drop: no close frame, the TCP connection just goes away.
        self.handler.connection.shutdown(socket.SHUT_RDWR)

    def finish(self):
        try:
            self.handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def read_silently(self, on_client_gone):
        rfile = self.handler.rfile
        try:
            while True:
                header = rfile.read(2)
                if len(header) < 2:
                    break
                opcode = header[0] & 0x0F
                length = header[1] & 0x7F
                if length == 126:
                    length = struct.unpack(">H", rfile.read(2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", rfile.read(8))[0]
                if header[1] & 0x80:
                    rfile.read(4)
                rfile.read(length)
                if opcode == 0x8:
                    break
        except (OSError, ValueError, struct.error):
            pass
        with self.lock:
            if not self.counted_closed:
                self.counted_closed = True
                on_client_gone()
