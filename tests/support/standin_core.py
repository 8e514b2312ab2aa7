"""Starting the stand-in core in the two forms tests use: its API alone (`core_api.py --listen`),
and the stand-in `sing-box run -c CONFIG -D DIR` as launchd would start it. Both serve on a free
loopback port and are stopped (and their folders removed) by stop().
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from test_harness import free_port, stop_process  # noqa: E402

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", ".."))
CORE_API = os.path.join(ROOT, "tools", "standins", "core_api.py")
CORE_BINARY = os.path.join(ROOT, "tools", "standins", "bin", "sing-box")


class StandinCoreApi:
    """`core_api.py --listen 127.0.0.1:PORT --secret SECRET OPTIONS...`: the API alone, with the
    options of tools/standins/README.core_api.md, on a free port unless `port` is given (a
    backend the page was pointed at before its core ran, or that comes back after it stopped).
    `quiet` drops what it writes to stderr."""

    def __init__(self, secret, *options, port=0, quiet=False):
        self.secret = secret
        self.process = subprocess.Popen(
            [sys.executable, "-B", CORE_API, "--listen", f"127.0.0.1:{port}", "--secret", secret, *options],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL if quiet else None, text=True)
        line = self.process.stdout.readline()
        match = re.match(r"listening on ([\d.]+):(\d+)", line)
        if not match:
            stop_process(self.process, timeout=10)
            self.process.stdout.close()
            raise AssertionError(f"the stand-in core API ended with {self.process.returncode}: {line!r}")
        self.host, self.port = match.group(1), int(match.group(2))
        self.url = f"http://{self.host}:{self.port}"

    def control(self, body):
        return control(self.url, self.secret, body)

    def get(self, route):
        """The JSON answer of GET `route` on the API (e.g. "/connections", "/_standin/stats")."""
        return request(f"{self.url}{route}", self.secret)

    def stop(self):
        stop_process(self.process, timeout=10)
        self.process.stdout.close()


class StandinCore:
    """`sing-box run -c CONFIG -D DIR` in a fresh folder, its API on a free loopback port."""

    def __init__(self, secret):
        self.secret = secret
        self.dir = tempfile.mkdtemp(prefix="quelvarin-core-")
        self.port = free_port()
        config = os.path.join(self.dir, "config.json")
        with open(config, "w") as f:
            json.dump({"experimental": {"clash_api": {
                "external_controller": f"127.0.0.1:{self.port}", "secret": secret}}}, f)
        env = dict(os.environ, QUELVARIN_STANDIN_STATE=self.dir)
        self.process = subprocess.Popen([CORE_BINARY, "run", "-c", config, "-D", self.dir], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in self.process.stdout:
            if "sing-box started" in line:
                break
        else:
            code = self.process.wait()
            self.process.stdout.close()
            shutil.rmtree(self.dir, ignore_errors=True)
            raise AssertionError(f"the stand-in core ended with {code}")
        self.url = f"http://127.0.0.1:{self.port}"

    def control(self, body):
        return control(self.url, self.secret, body)

    def stop(self):
        stop_process(self.process, timeout=10)
        self.process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def request(url, secret, body=None, timeout=60):
    """GET (or, with a body, POST) on the stand-in core's API, past any proxy; the JSON answer."""
    req = urllib.request.Request(url, data=None if body is None else json.dumps(body).encode(),
                                 method="GET" if body is None else "POST",
                                 headers={"Authorization": f"Bearer {secret}"})
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=timeout) as response:
        return json.loads(response.read())


def control(url, secret, body):
    """Changes the stand-in core's data while it runs (its control endpoint); the state after."""
    return request(f"{url}/_standin/control", secret, body, timeout=10)
