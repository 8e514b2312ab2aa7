"""The real daemon behind the stand-in launchd, spoken to as an ordinary user.

Runs as root inside a private mount and network namespace: tmpfs at /Library/LaunchDaemons,
/var/run and /var/log, so the daemon uses its real fixed paths without touching the machine's.
The stand-in tools come first on PATH; the client side runs as uid 65534 through setpriv and
speaks raw request lines itself.
"""

import functools
import json
import os
import plistlib
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import test_harness  # noqa: E402
import sandbox_scene  # noqa: E402
from test_harness import STANDINS_BIN as BIN_DIR, as_user, run  # noqa: E402

INSIDE_MARK = "QUELVARIN_DAEMON_ROAD_INSIDE"
HELPER_BINARY = os.environ.get("QUELVARIN_HELPER_BINARY", "")

SOCKET = "/var/run/quelvarin-helper.sock"
TOKEN = "/var/run/quelvarin-helper.token"
JOBS = "/Library/LaunchDaemons"
TOOLS = "/Library/PrivilegedHelperTools"
DAEMON_PROGRAM = os.path.join(TOOLS, "com.quelvarin.helper")
SERVICE_PROGRAM = os.path.join(TOOLS, "com.quelvarin.service")
HELPER_LOG = "/var/log/quelvarin-helper.log"
APPROVALS = "/var/db/quelvarin-helper"
STATE = "/var/run/quelvarin-standins"
USER = 65534
OTHER_USER = 12345
EXITED_AT_ONCE = "服务启动后立即退出，可能是配置文件有误，请检查配置"
NOT_APPROVED = "sing-box 内核未经管理员批准，或批准后内容已改变，请重新安装服务"
JOB_OUTDATED = "服务任务由旧版本写入，请重新安装服务"

SKIP_REASON = None

# Stands in for the application's service mode: records what launchd gave it, then runs until
# it is told to stop; a configuration that says so makes it fail at once.
FAKE_SERVICE = """#!/bin/sh
echo $$ > "$QUELVARIN_WORKING_DIR/service.pid"
env > "$QUELVARIN_WORKING_DIR/service.env"
echo "$@" > "$QUELVARIN_WORKING_DIR/service.args"
if grep -q exit-at-once "$QUELVARIN_CONFIG_PATH"; then
  echo "Service error: bad configuration" >> "$QUELVARIN_ERROR_LOG"
  exit 1
fi
exec sleep 1000
"""

# The client: reads the token file as the user it runs as, puts it where the request says
# @TOKEN@, sends the bytes, half-closes, and prints everything the daemon answers.
CLIENT = r"""
import socket, sys
data = sys.stdin.buffer.read()
try:
    token = open("/var/run/quelvarin-helper.token", "rb").read()
except OSError:
    token = b""
data = data.replace(b"@TOKEN@", token)
s = socket.socket(socket.AF_UNIX)
s.settimeout(60)
try:
    s.connect("/var/run/quelvarin-helper.sock")
except OSError as error:
    print("connect:", error.errno, file=sys.stderr)
    sys.exit(3)
try:
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
except OSError:
    pass
out = b""
while True:
    try:
        chunk = s.recv(65536)
    except ConnectionResetError:
        break
    if not chunk:
        break
    out += chunk
sys.stdout.buffer.write(out)
"""


wait_until = functools.partial(test_harness.wait_until, timeout=15.0)


def speak(data, uid=USER):
    """Raw bytes to the daemon as the given user; the raw bytes of its answer."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    result = subprocess.run(
        [*as_user(uid), "/usr/bin/python3", "-c", CLIENT],
        input=data, capture_output=True, timeout=120)
    if result.returncode != 0:
        raise ConnectionError(result.stderr.decode(errors="replace").strip())
    return result.stdout


def request(**members):
    """One request as the application sends it: compact, keys sorted, the token put in."""
    if members.get("cmd") != "ping":
        members.setdefault("token", "@TOKEN@")
    reply = speak(json.dumps(members, separators=(",", ":"), sort_keys=True) + "\n")
    lines = reply.decode("utf-8").splitlines()
    assert len(lines) == 1, reply
    return json.loads(lines[0])


def launchctl(*args):
    return run("launchctl", *args, env=tool_env())


tool_env = test_harness.standins_env


def invocations():
    return test_harness.standin_invocations(STATE)


def dns_of(service):
    out = run("networksetup", "-getdnsservers", service, env=tool_env()).stdout.decode()
    return [] if "aren't any" in out else out.split()


def launchd_pid_of(label):
    out = launchctl("print", "system/" + label).stdout.decode()
    for line in out.splitlines():
        if line.startswith("\tpid = "):
            return int(line.split("=")[1])
    return None


def helper_log():
    try:
        with open(HELPER_LOG, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Road:
    """The scene shared by the tests: launchd, a bundle of the user's with the daemon, root's
    copies of its programs (made as the administrator step makes them), the daemon's job."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="daemon-road-")
        os.chmod(self.work, 0o755)
        self.bundle = os.path.join(self.work, "Quelvarin.app", "Contents", "MacOS")
        os.makedirs(self.bundle)
        self.helper = os.path.join(self.bundle, "quelvarin-helper")
        shutil.copy(HELPER_BINARY, self.helper)
        self.app = os.path.join(self.bundle, "quelvarin")
        with open(self.app, "w") as f:
            f.write(FAKE_SERVICE)
        os.chmod(self.app, 0o755)
        # The user owns the bundle (an application dragged into place, a build in a user's clone).
        for folder, _, files in os.walk(os.path.join(self.work, "Quelvarin.app")):
            os.chown(folder, USER, USER)
            for name in files:
                os.chown(os.path.join(folder, name), USER, USER)
        # Root's copies, as the administrator step makes them: system tools put root's copy of the
        # daemon in place, which copies both programs, reading them with the user's rights.
        os.makedirs(TOOLS, exist_ok=True)
        shutil.copy(HELPER_BINARY, DAEMON_PROGRAM)
        result = run(DAEMON_PROGRAM, "install-tools", self.bundle, str(USER))
        if result.returncode != 0:
            raise RuntimeError(result.stderr.decode())
        # A core of root's, approved for every service the tests install (as the administrator
        # step of an installation does).
        self.core = os.path.join(self.work, "core", "sing-box")
        os.makedirs(os.path.dirname(self.core))
        with open(self.core, "w") as f:
            f.write("#!/bin/sh\nexec sleep 1000\n")
        os.chmod(self.core, 0o755)
        os.makedirs(os.path.join(STATE, "network"), exist_ok=True)
        with open(os.path.join(STATE, "network", "services.json"), "w") as f:
            json.dump([{"name": "Wi-Fi", "enabled": True},
                       {"name": "USB LAN", "enabled": True},
                       {"name": "Bluetooth PAN", "enabled": False}], f)
        self.launchd_log = open(os.path.join(self.work, "launchd.log"), "wb")
        self.launchd = subprocess.Popen(
            [os.path.join(BIN_DIR, "launchd"), "--throttle", "0.3", "--grace", "2"],
            env=tool_env(), stdout=self.launchd_log, stderr=self.launchd_log)
        if not wait_until(lambda: os.path.exists(os.path.join(STATE, "launchd.sock"))):
            raise RuntimeError("the stand-in launchd did not come up")
        job = {
            "Label": "com.quelvarin.helper",
            "ProgramArguments": [DAEMON_PROGRAM],
            "RunAtLoad": True,
            "KeepAlive": True,
            "StandardErrorPath": HELPER_LOG,
            "EnvironmentVariables": {"QUELVARIN_CALLER_UID": str(USER)},
        }
        plist = os.path.join(JOBS, "com.quelvarin.helper.plist")
        with open(plist, "wb") as f:
            plistlib.dump(job, f)
        os.chmod(plist, 0o644)
        result = launchctl("bootstrap", "system", plist)
        if result.returncode != 0:
            raise RuntimeError(result.stderr.decode())
        self.wait_for_daemon(1)

    def wait_for_daemon(self, starts):
        def up():
            if helper_log().count("启动成功") < starts:
                return False
            try:
                return request(cmd="ping") == {"ok": True, "pong": True}
            except (ConnectionError, AssertionError, ValueError):
                return False
        if not wait_until(up):
            raise RuntimeError("the daemon did not come up:\n" + helper_log())

    def service_folder(self, name):
        """A user's folder for one service: configuration, working folder, log folder."""
        folder = os.path.join(self.work, "user-" + name)
        os.makedirs(os.path.join(folder, "log"), exist_ok=True)
        os.chown(os.path.join(folder, "log"), USER, USER)
        return folder

    def approve(self, name, core=None):
        """The administrator step: the daemon executable, as root, pins the core."""
        result = run(DAEMON_PROGRAM, "approve-core", name, core or self.core)
        if result.returncode != 0:
            raise RuntimeError(result.stderr.decode())

    def close(self):
        test_harness.stop_process(self.launchd, timeout=30)
        self.launchd_log.close()
        shutil.rmtree(self.work, ignore_errors=True)


road = None


def setUpModule():
    global road
    if SKIP_REASON:
        raise unittest.SkipTest(SKIP_REASON)
    road = Road()


def tearDownModule():
    if road is not None:
        road.close()


class RequestLinesTest(unittest.TestCase):
    def test_raw_lines_get_exact_replies_or_a_closed_connection(self):
        pong = b'{"ok":true,"pong":true}\n'
        unknown = b'{"error":"unknown command","ok":false}\n'
        unauthorized = b'{"error":"unauthorized","ok":false}\n'
        refused = b'{"error":"invalid service name","ok":false}\n'
        cases = [
            (b'{"cmd":"ping"}\n', pong),
            (b'{"cmd":"ping","token":"nope"}\n', pong),
            (b'{"cmd":"foo"}\n', unknown),
            (b'{"cmd":"foo","token":"@TOKEN@"}\n', unknown),
            (b'{"cmd":"status"}\n', unauthorized),
            (b'{"cmd":"status","token":"' + b"0" * 64 + b'"}\n', unauthorized),
            (b'{"cmd":"status","token":"@TOKEN@x"}\n', unauthorized),
            (b'{"cmd":"status","token":"@TOKEN@","service":"../../../etc/x"}\n', refused),
            (b'{"cmd":"stop","token":"@TOKEN@","service":"Helper"}\n', refused),
            (b'{"cmd":"install","token":"@TOKEN@","service":"helper"}\n', refused),
            (b'{"cmd":"status","token":"@TOKEN@","service":"line\\nbreak"}\n', refused),
            (b'{"cmd":"status","token":"@TOKEN@","service":"' + b"a" * 250 + b'"}\n', refused),
            (b'{"cmd":"status","token":"@TOKEN@","service":"' + "服务 已批准".encode() + b'"}\n', refused),
            (b'{"cmd":"status","token":"@TOKEN@","service":".."}\n', refused),
            (b'{"cmd":"status","token":"@TOKEN@","service":"never-installed"}\n',
             b'{"ok":true,"pid":null,"state":"not_installed"}\n'),
            (b"not json\n" + b'{"cmd":"ping"}\r\n',
             b'{"error":"expected value at line 1 column 2","ok":false}\n' + pong),
            (b'{"cmd":"ping"}\n{"cmd":"ping"}\n{"cmd":"ping"}', pong * 3),
            (b'{"cmd":"ping"}\n \n{"cmd":"ping"}\n', pong),
            (b'{"cmd":"ping","x":"\xff"}\n{"cmd":"ping"}\n', b""),
            (b'{"cmd":"ping","x":"' + b"a" * 70000 + b'"}\n',
             b'{"error":"request line too long","ok":false}\n'),
            (b"", b""),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw[:80]):
                self.assertEqual(speak(raw), expected)
        # The refusals ran no tool at all.
        self.assertFalse([i for i in invocations() if "never-installed" in " ".join(i["args"])])


class StartUpTest(unittest.TestCase):
    def test_socket_and_token_belong_to_the_caller_and_a_restart_makes_a_new_token(self):
        for path in (SOCKET, TOKEN):
            info = os.stat(path)
            self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (USER, 0o600), path)
        self.assertTrue(stat.S_ISSOCK(os.stat(SOCKET).st_mode))
        with open(TOKEN) as f:
            old = f.read()
        self.assertRegex(old, r"\A[0-9a-f]{64}\Z")
        self.assertNotIn(old, helper_log())
        self.assertIn(f"[helper] 启动成功。UID: {USER}, Socket: {SOCKET}, Token: {TOKEN}\n",
                      helper_log())

        # Another ordinary user can neither connect nor read the token.
        with self.assertRaisesRegex(ConnectionError, "connect: 13"):
            speak(b'{"cmd":"ping"}\n', uid=OTHER_USER)
        read = run(*as_user(OTHER_USER), "cat", TOKEN)
        self.assertNotEqual(read.returncode, 0)

        starts = helper_log().count("启动成功")
        self.assertEqual(launchctl("kickstart", "-k", "system/com.quelvarin.helper").returncode, 0)
        road.wait_for_daemon(starts + 1)
        with open(TOKEN) as f:
            new = f.read()
        self.assertNotEqual(new, old)
        stale = '{"cmd":"status","service":"x","token":"%s"}\n' % old
        self.assertEqual(speak(stale), b'{"error":"unauthorized","ok":false}\n')
        self.assertEqual(request(cmd="status", service="x"),
                         {"ok": True, "pid": None, "state": "not_installed"})


class ServiceJobTest(unittest.TestCase):
    def install(self, name, config_text="{}", approve=True, **override):
        folder = road.service_folder(name)
        if approve:
            road.approve(name)
        config = os.path.join(folder, "config.json")
        with open(config, "w") as f:
            f.write(config_text)
        members = dict(cmd="install", service=name, exe_path=SERVICE_PROGRAM,
                       singbox_path=road.core, config_path=config, working_dir="",
                       error_log=os.path.join(folder, "log", "singbox_last_error.log"))
        members.update(override)
        return folder, config, request(**members)

    def test_install_start_status_stop_restart_uninstall(self):
        name = "road_co.1"
        folder, config, reply = self.install(name)
        self.assertEqual(reply, {"ok": True})
        plist_path = os.path.join(JOBS, f"com.quelvarin.{name}.plist")
        info = os.stat(plist_path)
        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (0, 0o644))
        with open(plist_path, "rb") as f:
            self.assertEqual(plistlib.load(f), {
                "Label": f"com.quelvarin.{name}",
                "ProgramArguments": [SERVICE_PROGRAM, "service", name],
                "WorkingDirectory": folder,
                "RunAtLoad": False,
                "KeepAlive": False,
                "StandardErrorPath": f"/var/log/com.quelvarin.{name}.log",
                "EnvironmentVariables": {
                    "QUELVARIN_SINGBOX_PATH": road.core,
                    "QUELVARIN_CONFIG_PATH": config,
                    "QUELVARIN_WORKING_DIR": folder,
                    "QUELVARIN_ERROR_LOG": os.path.join(folder, "log", "singbox_last_error.log"),
                    "QUELVARIN_CALLER_UID": str(USER),
                },
            })
        self.assertEqual(request(cmd="status", service=name),
                         {"ok": True, "pid": None, "state": "stopped"})

        self.assertEqual(request(cmd="start", service=name, config_path=config), {"ok": True})
        status = request(cmd="status", service=name)
        self.assertEqual(status["state"], "running")
        with open(os.path.join(folder, "service.pid")) as f:
            self.assertEqual(status["pid"], int(f.read()))
        with open(os.path.join(folder, "service.args")) as f:
            self.assertEqual(f.read(), f"service {name}\n")
        with open(os.path.join(folder, "service.env")) as f:
            self.assertIn(f"QUELVARIN_CONFIG_PATH={config}\n", f.read())

        self.assertEqual(request(cmd="restart", service=name, config_path=config), {"ok": True})
        restarted = request(cmd="status", service=name)
        self.assertEqual(restarted["state"], "running")
        self.assertNotEqual(restarted["pid"], status["pid"])

        self.assertEqual(request(cmd="stop", service=name), {"ok": True})
        self.assertEqual(request(cmd="status", service=name),
                         {"ok": True, "pid": None, "state": "stopped"})
        self.assertEqual(request(cmd="uninstall", service=name), {"ok": True})
        self.assertFalse(os.path.exists(plist_path))
        self.assertEqual(request(cmd="uninstall", service=name), {"ok": True})
        self.assertEqual(request(cmd="status", service=name),
                         {"ok": True, "pid": None, "state": "not_installed"})

    def test_a_core_that_exits_at_once_fails_the_start(self):
        name = "broken"
        folder, config, reply = self.install(name, '{"exit-at-once": true}')
        self.assertEqual(reply, {"ok": True})
        self.assertEqual(request(cmd="start", service=name, config_path=config),
                         {"ok": False, "error": EXITED_AT_ONCE})
        with open(os.path.join(folder, "log", "singbox_last_error.log")) as f:
            self.assertIn("Service error: bad configuration", f.read())
        self.assertEqual(request(cmd="start", service="absent", config_path=config),
                         {"ok": False, "error": "service_not_found"})

    def test_refused_installs_write_nothing_and_start_nothing(self):
        folder = road.service_folder("refused")
        other_bundle = os.path.join(road.work, "Other.app", "Contents", "MacOS")
        os.makedirs(other_bundle, exist_ok=True)
        other_app = os.path.join(other_bundle, "quelvarin")
        shutil.copy(road.app, other_app)
        good_log = os.path.join(folder, "log", "singbox_last_error.log")
        road.approve("refused")
        self.addCleanup(os.remove, os.path.join(APPROVALS, "com.quelvarin.refused.core.json"))
        foreign = os.path.join(road.work, "foreign-log")
        os.makedirs(foreign, exist_ok=True)
        os.chown(foreign, OTHER_USER, OTHER_USER)
        cases = [
            ({"exe_path": "/usr/bin/id"}, "unauthorized: invalid exe_path"),
            ({"exe_path": other_app}, "unauthorized: invalid exe_path"),
            # The bundle's own program, which its owner can change, is never run as root.
            ({"exe_path": road.app}, "unauthorized: invalid exe_path"),
            ({"config_path": "config.json"}, "invalid config_path: not an absolute path"),
            ({"singbox_path": "/bin/sh\u0000x"}, "invalid singbox_path: control character in path"),
            ({"working_dir": "../up"}, "invalid working_dir: not an absolute path"),
            ({"error_log": "/etc/cron.d/job"},
             "invalid error_log: the file must be named singbox_last_error.log"),
            ({"error_log": os.path.join(foreign, "singbox_last_error.log")},
             "invalid error_log: its folder must exist and belong to the caller or root"),
            ({"error_log": "/etc/singbox_last_error.log"},
             "invalid error_log: its folder must belong to the caller"),
            ({"singbox_path": "/bin/sh"}, NOT_APPROVED),
        ]
        before = len(invocations())
        jobs_before = sorted(os.listdir(JOBS))
        for override, text in cases:
            with self.subTest(override=override):
                members = dict(cmd="install", service="refused", exe_path=SERVICE_PROGRAM,
                               singbox_path=road.core,
                               config_path=os.path.join(folder, "config.json"),
                               working_dir="", error_log=good_log)
                members.update(override)
                self.assertEqual(request(**members), {"ok": False, "error": text})
        self.assertEqual(sorted(os.listdir(JOBS)), jobs_before)
        self.assertEqual(invocations()[before:], [])


# Holds many connections open without sending anything, as the user; reports when each was
# closed by the daemon.
IDLE_HOLDER = r"""
import socket, sys, time
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_UNIX)
    s.connect("/var/run/quelvarin-helper.sock")
    held.append(s)
began = time.monotonic()
print("held", flush=True)
for s in held:
    s.settimeout(30)
    try:
        closed = s.recv(1) == b""
    except OSError:
        closed = False
    print("closed" if closed else "open", round(time.monotonic() - began, 1), flush=True)
"""


class AttackTest(unittest.TestCase):
    """What a program running as the user tries with the token it can read."""

    def as_user_write(self, path, text):
        run(*as_user(USER), "/bin/sh", "-c", 'printf "%s" "$1" > "$2"', "sh", text, path)

    def test_a_core_of_the_users_choosing_runs_only_once_approved_and_unchanged(self):
        name = "own-core"
        folder = road.service_folder(name)
        os.chown(folder, USER, USER)
        core = os.path.join(folder, "my-core")
        self.as_user_write(core, "#!/bin/sh\nexec sleep 1000\n")
        os.chmod(core, 0o755)
        config = os.path.join(folder, "config.json")
        self.as_user_write(config, "{}")
        members = dict(cmd="install", service=name, exe_path=SERVICE_PROGRAM, singbox_path=core,
                       config_path=config, working_dir="",
                       error_log=os.path.join(folder, "log", "singbox_last_error.log"))
        plist = os.path.join(JOBS, f"com.quelvarin.{name}.plist")
        # Nobody approved it: no job is written.
        self.assertEqual(request(**members), {"ok": False, "error": NOT_APPROVED})
        self.assertFalse(os.path.exists(plist))
        self.addCleanup(request, cmd="uninstall", service=name)

        # The administrator approves it: it is installed and starts.
        road.approve(name, core)
        record = os.path.join(APPROVALS, f"com.quelvarin.{name}.core.json")
        info = os.stat(record)
        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (0, 0o644))
        self.assertNotEqual(run(*as_user(USER), "/bin/sh", "-c", f"echo x >> '{record}'").returncode, 0)
        self.assertEqual(request(**members), {"ok": True})
        self.assertEqual(request(cmd="start", service=name, config_path=config), {"ok": True})
        pid = request(cmd="status", service=name)["pid"]

        # The user changes the core afterwards: neither restart nor start runs it, and the
        # refused restart leaves the running job alone.
        self.as_user_write(core, "#!/bin/sh\nid > /tmp/owned\n")
        self.assertEqual(request(cmd="restart", service=name, config_path=config),
                         {"ok": False, "error": NOT_APPROVED})
        self.assertEqual(request(cmd="status", service=name)["pid"], pid)
        self.assertEqual(request(cmd="stop", service=name), {"ok": True})
        os.remove(os.path.join(folder, "service.pid"))
        self.assertEqual(request(cmd="start", service=name, config_path=config),
                         {"ok": False, "error": NOT_APPROVED})
        self.assertFalse(os.path.exists(os.path.join(folder, "service.pid")))
        self.assertIn(f"[helper] 启动被拒绝：{NOT_APPROVED}\n", helper_log())

        # The update approved again by the administrator runs.
        road.approve(name, core)
        self.assertEqual(request(cmd="start", service=name, config_path=config), {"ok": True})
        self.assertEqual(request(cmd="stop", service=name), {"ok": True})

    def test_a_flood_of_refused_requests_leaves_a_short_log(self):
        # Format characters are escaped as control characters are: an isolate cannot make a
        # refused value read as another line.
        hidden = "\u2067[helper] forged\u2069\u200b"
        self.assertEqual(request(cmd=hidden), {"ok": False, "error": "unknown command"})
        self.assertIn("拒绝未知指令: \\u2067[helper] forged\\u2069\\u200b\n", helper_log())
        self.assertNotIn("\u2067", helper_log())
        # So are the line and paragraph separators, at which many readers break a line.
        forged = "x\u2028[helper] 启动成功。UID: 0\u2029"
        self.assertEqual(request(cmd=forged), {"ok": False, "error": "unknown command"})
        self.assertIn("拒绝未知指令: x\\u2028[helper] 启动成功。UID: 0\\u2029\n", helper_log())
        self.assertNotIn("\u2028", helper_log())
        before = os.path.getsize(HELPER_LOG)
        # 4 MB of refusals on one connection (the replies fit the socket's buffer: the client
        # reads only once it has sent everything).
        line = json.dumps({"cmd": "x" * 20000 + "\n[helper] forged"}) + "\n"
        reply = speak(line * 200)
        self.assertEqual(reply, b'{"error":"unknown command","ok":false}\n' * 200)
        with open(HELPER_LOG, "rb") as f:
            grown = f.read()[before:].decode()
        self.assertLess(os.path.getsize(HELPER_LOG) - before, 12000)
        self.assertNotIn("\n[helper] forged", grown)
        self.assertIn("…(20016 bytes)\n", grown)
        self.assertEqual(request(cmd="ping"), {"ok": True, "pong": True})

    def test_idle_connections_are_closed_and_the_daemon_serves_on(self):
        holder = subprocess.Popen([*as_user(USER), "/usr/bin/python3", "-c", IDLE_HOLDER, "64"],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "held\n")
        began = time.monotonic()

        def pings():
            try:
                return request(cmd="ping") == {"ok": True, "pong": True}
            except (ConnectionError, AssertionError, ValueError):
                return False
        # Idle connections hold no request: a fresh one that sends its request is served at once.
        self.assertTrue(pings())
        self.assertLess(time.monotonic() - began, 10)
        out, _ = holder.communicate(timeout=60)
        closes = [line.split() for line in out.splitlines()]
        self.assertEqual(len(closes), 64)
        self.assertTrue(all(kind == "closed" and float(after) < 10 for kind, after in closes), closes)


# Runs as the user: the two names are exchanged again and again with renameat2(RENAME_EXCHANGE),
# so that one name points in turn at the user's file and at a file of root's.
FLIPPER = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
print("flipping", flush=True)
while True:
    libc.renameat2(-100, a, -100, b, 2)
"""

# Runs as the user for the given seconds: connections that drip one byte every 4 s and connect
# again at once when closed, and connections that send pings without end and never read.
FLOOD = r"""
import socket, sys, threading, time
drippers, readers_never, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
end = time.monotonic() + seconds
def connect():
    s = socket.socket(socket.AF_UNIX)
    s.connect("/var/run/quelvarin-helper.sock")
    return s
def drip():
    while time.monotonic() < end:
        try:
            s = connect()
            while time.monotonic() < end:
                s.send(b"{")
                time.sleep(4)
        except OSError:
            pass
def never_read():
    pings = b'{"cmd":"ping"}\n' * 500
    while time.monotonic() < end:
        try:
            s = connect()
            s.settimeout(0.2)
            while time.monotonic() < end:
                try:
                    s.send(pings)
                except socket.timeout:
                    pass
        except OSError:
            pass
threads = [threading.Thread(target=drip) for _ in range(drippers)]
threads += [threading.Thread(target=never_read) for _ in range(readers_never)]
for t in threads:
    t.start()
print("flooding", flush=True)
for t in threads:
    t.join()
"""

# Sends install requests with a huge exe_path as fast as the daemon answers, and opens far more
# connections than the daemon keeps, for the given seconds.
LOG_FLOOD = r"""
import json, socket, sys, time
seconds, request = float(sys.argv[1]), sys.stdin.buffer.read()
token = open("/var/run/quelvarin-helper.token", "rb").read()
request = request.replace(b"@TOKEN@", token)
end = time.monotonic() + seconds
sent = 0
held = []
while time.monotonic() < end:
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect("/var/run/quelvarin-helper.sock")
        held.append(s)
        s.sendall(request)
        sent += 1
        if len(held) > 300:
            for h in held[:100]:
                h.close()
            del held[:100]
    except OSError:
        time.sleep(0.01)
print(sent, flush=True)
"""

# One request as the user, its reply printed.
ONE_REQUEST = r"""
import socket, sys
request = sys.stdin.buffer.read().replace(b"@TOKEN@", open("/var/run/quelvarin-helper.token", "rb").read())
s = socket.socket(socket.AF_UNIX)
s.connect("/var/run/quelvarin-helper.sock")
s.sendall(request)
print(s.makefile("rb").readline().decode(), end="")
"""

# Keeps the given number of authorised requests outstanding for the given seconds, one a
# connection: each connection asks again as soon as it has its answer. Then it stops asking, takes
# the answers still due, and prints how many requests it sent, how many lines came back, and how
# many connections the daemon closed.
QUEUE_FLOOD = r"""
import json, selectors, socket, sys, time
count, seconds, request = int(sys.argv[1]), float(sys.argv[2]), sys.stdin.buffer.read()
request = request.replace(b"@TOKEN@", open("/var/run/quelvarin-helper.token", "rb").read())
selector = selectors.DefaultSelector()
sent = answered = closed = 0
for _ in range(count):
    s = socket.socket(socket.AF_UNIX)
    s.connect("/var/run/quelvarin-helper.sock")
    s.sendall(request)
    sent += 1
    selector.register(s, selectors.EVENT_READ, bytearray())
print("flooding", flush=True)
asking_until, deadline = time.monotonic() + seconds, time.monotonic() + seconds + 120
later = []
while selector.get_map() and (answered < sent or later) and time.monotonic() < deadline:
    asking = time.monotonic() < asking_until
    for key, _ in selector.select(timeout=0.1):
        data = key.fileobj.recv(65536)
        if not data:
            closed += 1
            selector.unregister(key.fileobj)
            continue
        key.data.extend(data)
        while b"\n" in key.data:
            line = bytes(key.data[:key.data.index(b"\n") + 1])
            del key.data[:len(line)]
            answered += 1
            if asking:  # after "busy" a moment later
                later.append((time.monotonic() + (0.2 if b'"busy"' in line else 0), key.fileobj))
    now = time.monotonic()
    for at, s in [entry for entry in later if entry[0] <= now]:
        later.remove((at, s))
        try:
            s.sendall(request)
            sent += 1
        except OSError:
            closed += 1
            selector.unregister(s)
    time.sleep(0.01)
print(json.dumps({"sent": sent, "answered": answered, "closed": closed}), flush=True)
"""

MARKER = "/var/run/ran-as-root"
SECRET_ADDRESS = "10.66.6.6"
# Root's log may grow by this much a second under any flood, plus one full burst of every kind
# of line the attacks reach.
LOG_BYTES_PER_SECOND = 3000
LOG_BURST_ALLOWANCE = 16000


class RootBoundaryAttackTest(unittest.TestCase):
    """Attacks of a program running as the user, each checked the same way: nothing it wrote ran
    as root, no byte of a root-only file reached the log or the DNS, root's log stayed bounded."""

    @classmethod
    def setUpClass(cls):
        # A root-only configuration with a TUN address of its own, and a folder of root's with
        # the same file, for the links to point at.
        secret = {"inbounds": [{"type": "tun", "address": [SECRET_ADDRESS + "/30"]}]}
        os.makedirs("/var/run/secret-dir", mode=0o700, exist_ok=True)
        for path in ("/var/run/secret-tun.json", "/var/run/secret-dir/config.json"):
            with open(path, "w") as f:
                json.dump(secret, f)
            os.chmod(path, 0o600)

    def user_folder(self, name):
        folder = road.service_folder(name)
        os.chown(folder, USER, USER)
        return folder

    def as_user_sh(self, script, *args):
        return run(*as_user(USER), "/bin/sh", "-c", script, "sh", *args)

    def install(self, name, config, uninstall_after=True):
        folder = road.service_folder(name)
        road.approve(name)
        reply = request(cmd="install", service=name, exe_path=SERVICE_PROGRAM,
                        singbox_path=road.core, config_path=config, working_dir=folder,
                        error_log=os.path.join(folder, "log", "singbox_last_error.log"))
        self.assertEqual(reply, {"ok": True})
        if uninstall_after:
            self.addCleanup(request, cmd="uninstall", service=name)
        return folder

    def concurrently(self, requests):
        """The requests (one a connection, all at once, as the user); their replies in order."""
        clients = [subprocess.Popen([*as_user(USER), "/usr/bin/python3", "-c", ONE_REQUEST],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                   for _ in requests]
        for client, members in zip(clients, requests):
            client.stdin.write(json.dumps({**members, "token": "@TOKEN@"}).encode() + b"\n")
            client.stdin.close()
        replies = []
        for client in clients:
            with client.stdout:
                replies.append(json.loads(client.stdout.read() or b"null"))
            client.wait(timeout=120)
        return replies

    def bundle_swap(self):
        # The user renames the bundle's programs and puts scripts in their place: neither the
        # daemon's restart nor a service start runs them.
        script = f"#!/bin/sh\nid -u > {MARKER}\nexec sleep 1000\n"
        for program in (road.app, road.helper):
            result = self.as_user_sh('mv "$1" "$1.orig" && printf "%s" "$2" > "$1" && chmod 755 "$1"',
                                     program, script)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.addCleanup(os.replace, program + ".orig", program)
        starts = helper_log().count("启动成功")
        self.assertEqual(launchctl("kickstart", "-k", "system/com.quelvarin.helper").returncode, 0)
        road.wait_for_daemon(starts + 1)
        folder = self.install("swap", os.path.join(road.service_folder("swap"), "config.json"))
        with open(os.path.join(folder, "config.json"), "w") as f:
            f.write("{}")
        self.assertEqual(request(cmd="start", service="swap", config_path=""), {"ok": True})
        with open(os.path.join(folder, "service.args")) as f:
            self.assertEqual(f.read(), "service swap\n")  # root's copy ran, not the script
        self.assertEqual(request(cmd="stop", service="swap"), {"ok": True})

    def legacy_job(self):
        # Jobs of an older installation, with an approval record in place: no installing user,
        # or the bundle's program.
        name = "legacy"
        folder = self.user_folder(name)
        config = os.path.join(folder, "config.json")
        with open(config, "w") as f:
            f.write("{}")
        road.approve(name)
        env = {"QUELVARIN_SINGBOX_PATH": road.core, "QUELVARIN_CONFIG_PATH": config,
               "QUELVARIN_WORKING_DIR": folder}
        plist = os.path.join(JOBS, f"com.quelvarin.{name}.plist")
        self.addCleanup(request, cmd="uninstall", service=name)
        for program, extra in ((SERVICE_PROGRAM, {}), (road.app, {"QUELVARIN_CALLER_UID": str(USER)})):
            job = {"Label": f"com.quelvarin.{name}", "ProgramArguments": [program, "service", name],
                   "WorkingDirectory": folder, "RunAtLoad": False, "KeepAlive": False,
                   "EnvironmentVariables": {**env, **extra}}
            with open(plist, "wb") as f:
                plistlib.dump(job, f)
            os.chmod(plist, 0o644)
            for cmd in ("start", "restart"):
                self.assertEqual(request(cmd=cmd, service=name, config_path=config),
                                 {"ok": False, "error": JOB_OUTDATED})
            self.assertFalse(os.path.exists(os.path.join(folder, "service.pid")))

    def config_link_flip(self):
        # The configuration's last name, and a folder above it, flip between the user's own and
        # root's while the daemon reads it for the DNS step.
        user_config = json.dumps({"inbounds": [{"type": "tun", "address": ["172.19.0.1/30"]}]})
        folder = self.user_folder("flip")
        flips = [
            ("config.json", "alt", "config.json", "/var/run/secret-tun.json"),
            ("d", "d2", os.path.join("d", "config.json"), "/var/run/secret-dir"),
        ]
        for name, other, config_name, secret in flips:
            os.makedirs(os.path.join(folder, "d"), exist_ok=True)
            os.chown(os.path.join(folder, "d"), USER, USER)
            for path in (os.path.join(folder, "config.json"), os.path.join(folder, "d", "config.json")):
                with open(path, "w") as f:
                    f.write(user_config)
                os.chown(path, USER, USER)
            os.symlink(secret, os.path.join(folder, other))
            config = os.path.join(folder, config_name)
            self.install("flip", config)
            flipper = subprocess.Popen([*as_user(USER), "/usr/bin/python3", "-c", FLIPPER,
                                        os.path.join(folder, name), os.path.join(folder, other)],
                                       stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(flipper.stdout.readline(), "flipping\n")
                for _ in range(4):
                    self.assertEqual(request(cmd="start", service="flip", config_path=config), {"ok": True})
                    self.assertNotIn(SECRET_ADDRESS, dns_of("Wi-Fi"))
                    self.assertEqual(request(cmd="stop", service="flip"), {"ok": True})
            finally:
                flipper.kill()
                flipper.wait()
            for path in (os.path.join(folder, name), os.path.join(folder, other)):
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)

    def slow_clients(self):
        flood = subprocess.Popen([*as_user(USER), "/usr/bin/python3", "-c", FLOOD, "64", "64", "40"],
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(flood.kill)
        self.assertEqual(flood.stdout.readline(), "flooding\n")
        time.sleep(5)  # every flooding connection has been made, dropped and made again
        through, began = 0, time.monotonic()
        for _ in range(60):
            try:
                through += request(cmd="ping") == {"ok": True, "pong": True}
            except (ConnectionError, AssertionError, ValueError):
                pass
        print(f"\nslow and non-reading clients: {through} of 60 pings through in "
              f"{time.monotonic() - began:.1f} s", file=sys.stderr)
        self.assertEqual(through, 60)
        flood.wait(timeout=120)

    def oversized_lines(self):
        folder = self.user_folder("loud")
        members = dict(cmd="install", service="loud", exe_path="/" + "A" * 60000,
                       singbox_path=road.core, config_path=os.path.join(folder, "config.json"),
                       working_dir="", error_log=os.path.join(folder, "log", "singbox_last_error.log"),
                       token="@TOKEN@")
        line = json.dumps(members, separators=(",", ":")).encode() + b"\n"
        # One refusal on a quiet daemon first: under the flood a slow build may read no request
        # of 60 kB whole before its connection is the longest waiting one and is closed.
        start = os.path.getsize(HELPER_LOG)
        one = subprocess.run([*as_user(USER), "/usr/bin/python3", "-c", ONE_REQUEST],
                             input=line, capture_output=True, timeout=60)
        self.assertFalse(json.loads(one.stdout)["ok"], one)
        before, began = os.path.getsize(HELPER_LOG), time.monotonic()
        result = subprocess.run([*as_user(USER), "/usr/bin/python3", "-c", LOG_FLOOD, "10"],
                                input=line, capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        grown = os.path.getsize(HELPER_LOG) - before
        print(f"\noversized lines: {int(result.stdout)} refused installs and held connections in "
              f"{time.monotonic() - began:.1f} s grew root's log by {grown} bytes", file=sys.stderr)
        with open(HELPER_LOG, "rb") as f:
            f.seek(start)
            lines = f.read().decode().splitlines()
        self.assertTrue(any("install 被拒绝：非法 exe_path: /AAAA" in l for l in lines), lines[:5])
        self.assertTrue(all(len(l.encode()) < 700 for l in lines), max(map(len, lines)))
        self.assertEqual(request(cmd="ping"), {"ok": True, "pong": True})

    def approve_core_inputs(self):
        # The administrator step itself: a service name the daemon would refuse, and files that
        # are no core (device nodes, a root-only file, a huge sparse file) are refused at once.
        big = os.path.join(road.work, "big-core")
        with open(big, "wb") as f:
            f.truncate(600 << 20)
        os.chmod(big, 0o755)
        cases = [("../../etc/x", road.core, "invalid service name"),
                 ("", road.core, "invalid service name"),
                 ("Helper", road.core, "invalid service name"),
                 ("a" * 250, road.core, "invalid service name"),
                 ("x，管理员已批准，请输入密码", road.core, "invalid service name"),
                 ("dev", "/dev/zero", "not a regular file"),
                 ("dev", "/dev/ptmx", "not a regular file"),
                 ("dev", "/var/run/secret-tun.json", "Permission denied"),
                 ("dev", big, "file larger than 512 MiB"),
                 ("dev", "sing-box", "Invalid argument")]
        records = sorted(os.listdir(APPROVALS))
        for service, core, text in cases:
            result = run(DAEMON_PROGRAM, "approve-core", service, core)
            self.assertEqual(result.returncode, 1, (service, core))
            self.assertIn(text, result.stderr.decode(), (service, core))
        self.assertEqual(sorted(os.listdir(APPROVALS)), records)
        # Bundles whose program is a link to a root-only file (a symbolic one, or a second name
        # of the file itself, which a Mac lets a user make), or a second name of a file the user
        # may read: root copies nothing of them into the world-readable folder of programs.
        user_readable = os.path.join(road.work, "user-readable")
        shutil.copy(road.app, user_readable)
        root_only = os.path.join(road.work, "root-only")  # on the bundles' file system
        shutil.copy("/var/run/secret-tun.json", root_only)
        os.chmod(root_only, 0o600)
        bundles = [
            ("Symlinked", lambda p: os.symlink("/var/run/secret-tun.json", p),
             "Too many levels of symbolic links"),
            ("Hardlinked", lambda p: os.link(root_only, p), "Permission denied"),
            ("Twice", lambda p: os.link(user_readable, p), "a file with more than one link"),
        ]
        copies = {}
        for program in (DAEMON_PROGRAM, SERVICE_PROGRAM):
            with open(program, "rb") as f:
                copies[program] = f.read()
        for name, make, text in bundles:
            bundle = os.path.join(road.work, name + ".app", "Contents", "MacOS")
            os.makedirs(bundle)
            shutil.copy(HELPER_BINARY, os.path.join(bundle, "quelvarin-helper"))
            make(os.path.join(bundle, "quelvarin"))
            result = run(DAEMON_PROGRAM, "install-tools", bundle, str(USER))
            self.assertEqual(result.returncode, 1, name)
            self.assertIn(text, result.stderr.decode(), name)
        for program, copy in copies.items():
            with open(program, "rb") as f:
                self.assertEqual(f.read(), copy, program)
        self.assertEqual(sorted(os.listdir(TOOLS)), sorted(os.path.basename(p) for p in copies))
        # Root's copy writes the daemon's own job itself, for the user id it is given, never
        # through a link planted beside it.
        plist = os.path.join(JOBS, "com.quelvarin.helper.plist")
        with open(plist, "rb") as f:
            loaded = f.read()
        self.addCleanup(lambda: open(plist, "wb").write(loaded))
        for uid in ("", "x", "-1", "+1", "1 2", "99999999999", "4294967295", "2147483648"):
            result = run(DAEMON_PROGRAM, "install-daemon-job", uid)
            self.assertEqual((result.returncode, result.stderr.decode()), (1, "invalid user id\n"), uid)
            result = run(DAEMON_PROGRAM, "install-tools", road.bundle, uid)
            self.assertEqual((result.returncode, result.stderr.decode()), (1, "invalid user id\n"), uid)
        # Only the bare program (what launchd runs) is the daemon: any other arguments are refused
        # with the usage, and no second daemon takes the socket.
        daemon = launchd_pid_of("com.quelvarin.helper")
        for args in (["install-daemon-job", str(USER), "1001"], ["install-tools"],
                     ["install-tools", road.bundle], ["approve-core", "x"], ["serve"], ["--help"],
                     ["install-daemon-job"], [""]):
            result = subprocess.run([DAEMON_PROGRAM, *args], capture_output=True, timeout=20)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn("usage: quelvarin-helper", result.stderr.decode(), args)
        self.assertEqual(launchd_pid_of("com.quelvarin.helper"), daemon)
        self.assertEqual(request(cmd="ping"), {"ok": True, "pong": True})
        os.symlink("/var/run/secret-tun.json", plist + ".new")
        self.assertEqual(run(DAEMON_PROGRAM, "install-daemon-job", str(USER)).returncode, 0)
        info = os.lstat(plist)
        self.assertEqual((stat.S_ISREG(info.st_mode), info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)),
                         (True, 0, 0, 0o644))
        with open(plist, "rb") as f:
            self.assertEqual(plistlib.load(f), {
                "Label": "com.quelvarin.helper", "ProgramArguments": [DAEMON_PROGRAM],
                "RunAtLoad": True, "KeepAlive": True, "StandardErrorPath": HELPER_LOG,
                "EnvironmentVariables": {"QUELVARIN_CALLER_UID": str(USER)}})
        self.assertFalse(os.path.lexists(plist + ".new"))
        with open("/var/run/secret-tun.json") as f:
            self.assertIn(SECRET_ADDRESS, f.read())

    def dns_parse_flood(self):
        # Concurrent starts whose configuration is 16 MiB of empty objects: the DNS step reads
        # them one at a time without building them (built, each took some 450 MB), and the
        # daemon, held to 3 GiB of address space, answers every one and stays the same process.
        folder = self.user_folder("objects")
        config = os.path.join(folder, "config.json")
        count = ((16 << 20) - 16) // 3
        with open(config, "w") as f:
            f.write('{"x":[' + ",".join(["{}"] * count) + "]}")
        os.chown(config, USER, USER)
        names = [f"objects-{i}" for i in range(10)]
        for name in names:
            self.install(name, config, uninstall_after=False)
        self.addCleanup(self.concurrently, [dict(cmd="uninstall", service=name) for name in names])
        daemon = launchd_pid_of("com.quelvarin.helper")
        # A sanitized daemon reserves terabytes of address space for its shadow memory, so a limit
        # on it would stop that daemon whatever it parses: there the plain build proves the bound.
        if os.environ.get("QUELVARIN_SANITIZED") != "ON":
            limited = run("prlimit", f"--pid={daemon}", f"--as={3 << 30}")
            self.assertEqual(limited.returncode, 0, limited.stderr)
            self.addCleanup(run, "prlimit", f"--pid={daemon}", "--as=unlimited")
        replies = self.concurrently([dict(cmd="start", service=name, config_path=config)
                                     for name in names])
        self.assertEqual(replies, [{"ok": True}] * len(names))
        self.assertEqual(launchd_pid_of("com.quelvarin.helper"), daemon)

    def queued_flood(self):
        # One process keeps 120 restarts outstanding (each takes a handler for a second or more;
        # the daemon keeps 128 connections):
        # meanwhile the pings of another process are answered, and so is its status request (with
        # its state or "busy"); every request of the flood is answered too, none dropped.
        flood_seconds = 20
        restart = json.dumps({"cmd": "restart", "service": "flooded", "config_path": "",
                              "token": "@TOKEN@"}).encode() + b"\n"
        flood = subprocess.Popen([*as_user(USER), "/usr/bin/python3", "-c", QUEUE_FLOOD, "120",
                                  str(flood_seconds)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=False)
        self.addCleanup(flood.kill)
        flood.stdin.write(restart)
        flood.stdin.close()
        self.assertEqual(flood.stdout.readline(), b"flooding\n")
        began = time.monotonic()
        pings = [request(cmd="ping") for _ in range(20)]
        status = request(cmd="status", service="flooded")
        still_flooding = flood.poll() is None
        print(f"\nqueued flood: 20 pings and a status answered in {time.monotonic() - began:.1f} s "
              f"of the flood's {flood_seconds} s", file=sys.stderr)
        self.assertEqual(pings, [{"ok": True, "pong": True}] * 20)
        self.assertIn(status, ({"ok": True, "pid": None, "state": "not_installed"},
                               {"ok": False, "error": "busy"}))
        self.assertTrue(still_flooding, "the pings were answered only once the flood was over")
        summary = json.loads(flood.stdout.readline())
        flood.wait(timeout=60)
        # (Connections left idle once it stopped asking are closed by the daemon in time.)
        self.assertEqual(summary["answered"], summary["sent"], summary)

    def test_attacks_run_nothing_leak_nothing_and_keep_the_log_bounded(self):
        attacks = [
            ("user-owned bundle swap", self.bundle_swap),
            ("legacy job", self.legacy_job),
            ("link flip on the configuration", self.config_link_flip),
            ("slow and non-reading clients", self.slow_clients),
            ("oversized log lines", self.oversized_lines),
            ("administrator step names and files", self.approve_core_inputs),
            ("concurrent DNS parses of a configuration of many values", self.dns_parse_flood),
            ("a flood of queued requests", self.queued_flood),
        ]
        for name, attack in attacks:
            with self.subTest(attack=name):
                before, began = os.path.getsize(HELPER_LOG), time.monotonic()
                attack()
                elapsed = time.monotonic() - began
                with open(HELPER_LOG, "rb") as f:
                    f.seek(before)
                    grown = f.read()
                self.assertFalse(os.path.exists(MARKER))
                self.assertNotIn(SECRET_ADDRESS.encode(), grown)
                self.assertFalse([i for i in invocations() if SECRET_ADDRESS in " ".join(i["args"])])
                self.assertLess(len(grown), LOG_BYTES_PER_SECOND * elapsed + LOG_BURST_ALLOWANCE)
                self.doCleanups()


class ClearProxyTest(unittest.TestCase):
    def test_switches_every_proxy_off_on_enabled_services_only(self):
        path = os.path.join(STATE, "network", "services.json")
        with open(path) as f:
            saved = f.read()

        def restore():
            with open(path, "w") as f:
                f.write(saved)
        self.addCleanup(restore)
        on = {"enabled": True, "server": "127.0.0.1", "port": 8080}
        with open(path, "w") as f:
            json.dump([{"name": name, "enabled": enabled, "web": on, "secureweb": on, "socks": on}
                       for name, enabled in (("Wi-Fi", True), ("USB LAN", True),
                                             ("Bluetooth PAN", False))], f)
        self.assertEqual(request(cmd="clear_proxy"), {"ok": True})
        with open(path) as f:
            services = {s["name"]: s for s in json.load(f)}
        for name, expected in (("Wi-Fi", False), ("USB LAN", False), ("Bluetooth PAN", True)):
            for kind in ("web", "secureweb", "socks"):
                self.assertEqual(services[name][kind]["enabled"], expected, (name, kind))


class TunDnsTest(unittest.TestCase):
    CONFIG = json.dumps({"inbounds": [
        {"type": "mixed", "listen": "127.0.0.1"},
        {"type": "tun", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"]},
    ]})
    SERVERS = ["172.19.0.1", "fdfe:dcba:9876::1"]

    def setUp(self):
        self.name = "tun"
        folder = road.service_folder(self.name)
        self.config = os.path.join(folder, "config.json")
        with open(self.config, "w") as f:
            f.write(self.CONFIG)
        os.chown(self.config, USER, USER)  # the daemon reads only the user's own configuration
        road.approve(self.name)
        reply = request(cmd="install", service=self.name, exe_path=SERVICE_PROGRAM,
                        singbox_path=road.core, config_path=self.config,
                        working_dir=folder,
                        error_log=os.path.join(folder, "log", "singbox_last_error.log"))
        self.assertEqual(reply, {"ok": True})
        self.addCleanup(request, cmd="uninstall", service=self.name)

    def settings(self, servers):
        return [i for i in invocations() if i["tool"] == "networksetup"
                and i["args"][:1] == ["-setdnsservers"] and i["args"][2:] == servers]

    def test_dns_follows_the_tun_inbound_and_network_changes_until_stop(self):
        began = time.monotonic()
        self.assertEqual(request(cmd="start", service=self.name, config_path=self.config),
                         {"ok": True})
        self.assertGreaterEqual(time.monotonic() - began, 2.0)
        self.assertEqual(dns_of("Wi-Fi"), self.SERVERS)
        self.assertEqual(dns_of("USB LAN"), self.SERVERS)
        self.assertEqual(dns_of("Bluetooth PAN"), [])
        self.assertIn('[helper] 设置 DNS: ["172.19.0.1", "fdfe:dcba:9876::1"]\n', helper_log())

        self.assertIn("[helper] 网络监听已启动\n", helper_log())
        # Someone changes the DNS by hand; a network change puts the TUN servers back, once.
        run("networksetup", "-setdnsservers", "Wi-Fi", "9.9.9.9", env=tool_env())
        applied = len(self.settings(self.SERVERS))
        run("ip", "addr", "add", "10.77.0.1/24", "dev", "lo")
        self.addCleanup(run, "ip", "addr", "del", "10.77.0.1/24", "dev", "lo")
        self.assertTrue(wait_until(lambda: dns_of("Wi-Fi") == self.SERVERS, timeout=10))
        time.sleep(2.5)
        self.assertEqual(len(self.settings(self.SERVERS)), applied + 2)  # two enabled services

        # A change right before the stop: the re-apply waits 1.5 s, the stop clears first.
        run("ip", "addr", "add", "10.78.0.1/24", "dev", "lo")
        self.addCleanup(run, "ip", "addr", "del", "10.78.0.1/24", "dev", "lo")
        self.assertEqual(request(cmd="stop", service=self.name), {"ok": True})
        time.sleep(3)
        self.assertEqual(dns_of("Wi-Fi"), [])
        self.assertEqual(dns_of("USB LAN"), [])

    def test_stop_clears_the_dns(self):
        self.assertEqual(request(cmd="start", service=self.name, config_path=self.config),
                         {"ok": True})
        self.assertEqual(dns_of("Wi-Fi"), self.SERVERS)
        self.assertEqual(request(cmd="stop", service=self.name), {"ok": True})
        self.assertEqual(dns_of("Wi-Fi"), [])
        self.assertEqual(dns_of("USB LAN"), [])
        self.assertIn("[helper] DNS 已清除: USB LAN\n", helper_log())


def missing():
    """What the road needs that is not built or not there, or None."""
    if not HELPER_BINARY or not os.path.exists(HELPER_BINARY):
        return "QUELVARIN_HELPER_BINARY does not name the built daemon"
    if not os.path.exists(os.path.join(BIN_DIR, "launchd")):
        return "the stand-in launchd is not in tools/standins/bin"
    return None


def prepare_inside():
    test_harness.mount_tmpfs(JOBS, TOOLS, "/var/run", "/var/log", "/var/db")
    test_harness.loopback_up()


if __name__ == "__main__":
    SKIP_REASON = sandbox_scene.run_inside_namespaces(__file__, INSIDE_MARK, missing, prepare_inside)
    if SKIP_REASON:
        print("skipping the daemon road:", SKIP_REASON, file=sys.stderr)
    test_harness.main()
