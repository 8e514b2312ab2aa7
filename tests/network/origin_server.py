#!/usr/bin/env python3
"""Local origin server for the HTTP client tests, on 127.0.0.1 only.

usage: origin_server.py WORK_DIR HTTP_PORT HTTPS_PORT
Makes a test certificate authority (WORK_DIR/ca.pem) and a server certificate for 127.0.0.1, then
serves HTTP and HTTPS on the given ports until its standard input closes.

Paths:
  /echo            "client=<peer address> via=<Via header or ->"
  /status/<n>      status n with the body "status <n>"
  /invalid-utf8    a body with bytes that are not UTF-8
  /redirect/<n>    n redirects in a row, then "landed"
  /redirect-ftp    a redirect to an ftp:// address
  /slow-second     answers at once except for the second request, which waits 6 s
  /log             the requests seen so far, one "METHOD path" a line
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time

log = []
log_lock = threading.Lock()
slow_count = [0]


def make_certificates(work):
    ca_key, ca_cert = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, cert = (os.path.join(work, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(work, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
                    "-out", ca_cert, "-days", "2", "-subj", "/CN=Quelvarin Test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return ca_cert, cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "text/plain; charset=iso-8859-1")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        with log_lock:
            log.append(f"{self.command} {self.path}")
        path = self.path.split("?")[0]
        if path == "/echo":
            via = self.headers.get("Via", "-")
            self.answer(200, f"client={self.client_address[0]} via={via}".encode())
        elif path.startswith("/status/"):
            code = int(path.split("/")[2])
            self.answer(code, f"status {code}".encode())
        elif path == "/invalid-utf8":
            self.answer(200, b"ok \xff\xfe end \xc3\xa9 \xe2\x82")
        elif path.startswith("/redirect/"):
            left = int(path.split("/")[2])
            if left == 0:
                self.answer(200, b"landed")
            else:
                self.answer(302, b"", [("Location", f"/redirect/{left - 1}")])
        elif path == "/redirect-ftp":
            self.answer(302, b"", [("Location", "ftp://127.0.0.1/file")])
        elif path == "/slow-second":
            with log_lock:
                slow_count[0] += 1
                mine = slow_count[0]
            if mine == 2:
                time.sleep(6)
            self.answer(200, b"")
        elif path == "/log":
            with log_lock:
                body = "".join(line + "\n" for line in log)
            self.answer(200, body.encode())
        else:
            self.answer(404, b"no such path")

    do_GET = handle_any
    do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    work, http_port, https_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    _, cert, key = make_certificates(work)
    plain = Server(("127.0.0.1", http_port), Handler)
    secure = Server(("127.0.0.1", https_port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    for server in (plain, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
