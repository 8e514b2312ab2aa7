"""The service road end to end, as a user meets it: install, status, start, error log, stop,
uninstall, through the application's own commands.

With QUELVARIN_MAC_LAYOUT=1 the same road runs on a Mac's folder layout, /var and /tmp being links
into /private.

Runs as root inside a private mount and network namespace: tmpfs at /Library/LaunchDaemons,
/var/run and /var/log, and a group file with "wheel" (which the administrator line hands
the daemon's property list to). The stand-in launchd and the osascript stand-in's administrator
broker run as root; the application side runs as uid 65534 through setpriv with its own HOME,
calling the commands through the dispatch driver, which stands in for the bundle's `quelvarin`.
The real `quelvarin` and `quelvarin-helper` are copied into a bundle folder.
"""

import functools
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
import plistlib
import shlex
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import test_harness  # noqa: E402
import mac_sandbox  # noqa: E402  (found through test_harness's path)
import sandbox_scene  # noqa: E402
from test_harness import STANDINS_BIN as BIN_DIR, as_user, run  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tools", "standins"))
import core_program  # noqa: E402

# The stand-in core of this tree (whoever owns the checkout), and the one program file of it a
# user keeps in a folder of theirs, as the demo of tools/run does.
SINGBOX = os.path.join(BIN_DIR, "sing-box")
INSIDE_MARK = "QUELVARIN_SERVICE_ROAD_INSIDE"
APP_BINARY = os.environ.get("QUELVARIN_APP", "")
HELPER_BINARY = os.environ.get("QUELVARIN_HELPER_BINARY", "")
DRIVER_BINARY = os.environ.get("QUELVARIN_DISPATCH_DRIVER", "")

JOBS = "/Library/LaunchDaemons"
HELPER_PLIST = os.path.join(JOBS, "com.quelvarin.helper.plist")
SERVICE_PLIST = os.path.join(JOBS, "com.quelvarin.sing-box.plist")
TOKEN = "/var/run/quelvarin-helper.token"
STATE = "/var/run/quelvarin-standins"
HELPER_LOG = "/var/log/quelvarin-helper.log"
USER = 65534
# Root's own folder of the service mode's runtime copies, never a name in the shared /tmp.
RUNTIME_COPY = "/var/db/quelvarin-helper/runtime/sing-box_runtime.json"
SQUATTED = "/tmp/quelvarin-runtime-0"
TOOLS = "/Library/PrivilegedHelperTools"
DAEMON_PROGRAM = os.path.join(TOOLS, "com.quelvarin.helper")
SERVICE_PROGRAM = os.path.join(TOOLS, "com.quelvarin.service")
APPROVALS = "/var/db/quelvarin-helper"
HOSTILE_NAME = "x'$(touch y)'z"
NOT_APPROVED = "sing-box 内核未经管理员批准，或批准后内容已改变，请重新安装服务"
EXITED_AT_ONCE = "服务启动后立即退出，可能是配置文件有误，请检查配置"
ROOT_JOB_LOG = "/var/log/com.quelvarin.sing-box.log"

SKIP_REASON = None


wait_until = functools.partial(test_harness.wait_until, timeout=15.0, interval=0.1)
root_env = test_harness.standins_env


def invocations(tool):
    return [i for i in test_harness.standin_invocations(STATE) if i["tool"] == tool]


def last_prompt():
    """The password prompt of the last osascript run, decoded from its AppleScript string."""
    script = invocations("osascript")[-1]["args"][1]
    start = script.index(' with prompt "') + len(' with prompt "')
    out, i = [], start
    while script[i] != '"':
        if script[i] == "\\":
            i += 1
        out.append(script[i])
        i += 1
    return "".join(out)


def launchd_pid_of(label):
    out = run("launchctl", "print", "system/" + label, env=root_env()).stdout.decode()
    for line in out.splitlines():
        if line.startswith("\tpid = "):
            return int(line.split("=")[1])
    return None


def api_version():
    try:
        with urllib.request.urlopen("http://127.0.0.1:9090/version", timeout=3) as r:
            return json.loads(r.read())
    except OSError:
        return None


def api_answer(path):
    """(status, Access-Control-Allow-Origin) of the core's API at `path`, asked as the window's
    page asks (from its own origin)."""
    request = urllib.request.Request("http://127.0.0.1:9090" + path, headers={"Origin": "http://127.0.0.1:1420"})
    try:
        with urllib.request.urlopen(request, timeout=10) as r:
            return r.status, r.headers.get("Access-Control-Allow-Origin")
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Access-Control-Allow-Origin")


class Scene:
    """launchd, the administrator broker, a user with a home, bundles with the real programs."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="service-road-")
        os.chmod(self.work, 0o755)
        self.home = os.path.join(self.work, "home")
        self.user_tmp = os.path.join(self.work, "user-tmp")
        self.working_dir = os.path.join(self.home, "core")
        for folder in (self.home, self.user_tmp, self.working_dir, os.path.join(self.working_dir, "log")):
            os.makedirs(folder, exist_ok=True)
            os.chown(folder, USER, USER)
        # The core in the user's own folder, as in a clone under a home folder, whoever owns this
        # checkout: root runs its runtime copy of it.
        self.core = core_program.write(os.path.join(self.working_dir, "sing-box"), USER)
        self.app_data = os.path.join(self.home, "Library", "Application Support", "quelvarin")
        self.bundle = self.make_bundle(os.path.join(self.work, "Quelvarin.app"))
        self.driver = os.path.join(self.work, "dispatch-driver")
        shutil.copy(DRIVER_BINARY, self.driver)
        self.logs = open(os.path.join(self.work, "root-tools.log"), "wb")
        self.root_tools = mac_sandbox.RootTools(USER, self.logs, ("--throttle", "0.3", "--grace", "2"))

    def make_bundle(self, app_folder, owner=0):
        macos = os.path.join(app_folder, "Contents", "MacOS")
        os.makedirs(macos)
        shutil.copy(APP_BINARY, os.path.join(macos, "quelvarin"))
        shutil.copy(HELPER_BINARY, os.path.join(macos, "quelvarin-helper"))
        for folder, _, files in os.walk(app_folder):
            os.chown(folder, owner, owner)
            for name in files:
                os.chown(os.path.join(folder, name), owner, owner)
        return macos

    def call(self, command, payload=None, bundle=None, cancel=False, cwd=None, while_prompted=None,
             timeout=180):
        """One command as the user; the driver's answer: ("ok", value) or ("error", text).
        `while_prompted`: a shell command the user's program runs while the password is typed."""
        env = {
            "PATH": BIN_DIR + ":/usr/bin:/bin",
            "HOME": self.home,
            "TMPDIR": self.user_tmp,
            "QUELVARIN_TEST_APP_EXE": os.path.join(bundle or self.bundle, "quelvarin"),
        }
        if cancel:
            env["QUELVARIN_STANDIN_OSASCRIPT_CANCEL"] = "1"
        if while_prompted:
            env["QUELVARIN_STANDIN_OSASCRIPT_WHILE_PROMPTED"] = while_prompted
        result = subprocess.run(
            [*as_user(USER), self.driver, command, json.dumps(payload or {})],
            env=env, cwd=cwd or self.user_tmp, capture_output=True, timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError(result.stderr.decode(errors="replace"))
        answer = json.loads(result.stdout.decode())
        return next(iter(answer.items()))

    def write_running_config(self, config):
        os.makedirs(self.app_data, exist_ok=True)
        for folder in (os.path.join(self.home, "Library"), os.path.join(self.home, "Library", "Application Support"),
                       self.app_data):
            os.chown(folder, USER, USER)
        path = os.path.join(self.app_data, "running-config.json")
        with open(path, "w") as f:
            if isinstance(config, str):
                f.write(config)
            else:
                json.dump(config, f)
        os.chown(path, USER, USER)
        os.chmod(path, 0o640)
        return path

    def install(self, bundle=None, cancel=False, core=None, cwd=None, while_prompted=None,
                timeout=180, name="sing-box"):
        return self.call("service_install", {
            "serviceName": name,
            "singboxPath": self.core if core is None else core,
            "configPath": os.path.join(self.app_data, "running-config.json"),
            "workingDir": self.working_dir,
        }, bundle=bundle, cancel=cancel, cwd=cwd, while_prompted=while_prompted, timeout=timeout)

    def status(self):
        return self.call("service_status", {"serviceName": "sing-box"})

    def reset(self):
        """Back to nothing installed."""
        if os.path.exists(HELPER_PLIST) or os.path.exists(SERVICE_PLIST):
            self.call("service_uninstall", {"serviceName": "sing-box"})
        for path in (SERVICE_PLIST, HELPER_PLIST):
            if os.path.exists(path):
                run("launchctl", "bootout", "system/" + os.path.basename(path)[:-6], env=root_env())
                os.remove(path)

    def close(self):
        self.root_tools.close()
        self.logs.close()
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(os.path.dirname(RUNTIME_COPY), ignore_errors=True)
        shutil.rmtree(SQUATTED, ignore_errors=True)


scene = None


def unreachable():
    """The first program of this tree that the application side (uid USER) cannot run, or None.
    A folder above the clone that lets other users not pass (a home folder of mode 700) keeps
    them out; tools/test, run as root, opens such folders for passing."""
    for path in (DRIVER_BINARY, os.path.join(BIN_DIR, "osascript"), os.path.join(BIN_DIR, "launchctl")):
        if run(*as_user(USER), "/usr/bin/test", "-x", path).returncode != 0:
            return path
    return None


def setUpModule():
    global scene
    if SKIP_REASON:
        raise unittest.SkipTest(SKIP_REASON)
    blocked = unreachable()
    if blocked:
        raise AssertionError(
            f"uid {USER}, the application side of the road, cannot run {blocked}: a folder above it lets "
            "other users not pass (such as a home folder of mode 700); run ./tools/test as root, which "
            "lets them pass (chmod o+x), or open them so yourself")
    scene = Scene()


def tearDownModule():
    if scene is not None:
        scene.close()


class ServiceRoadTest(unittest.TestCase):
    def setUp(self):
        scene.reset()
        # launchd appends to the service's error log: each test reads only its own lines.
        error_log = os.path.join(scene.working_dir, "log", "singbox_last_error.log")
        if os.path.exists(error_log):
            os.remove(error_log)
        self.config_path = scene.write_running_config({"inbounds": [], "standin": {"stdout": ["core says hi"]}})

    def test_the_whole_road(self):
        self.assertEqual(scene.status(), ("ok", {"state": "not_installed", "pid": None}))
        self.assertEqual(scene.call("helper_running"), ("ok", False))
        self.assertEqual(scene.call("service_start", {"serviceName": "sing-box"}),
                         ("error", "Helper 未运行，请先安装服务"))

        record = os.path.join(APPROVALS, "com.quelvarin.sing-box.core.json")
        if os.path.exists(record):
            os.remove(record)  # earlier tests approved the core already
        prompts = len(invocations("osascript"))
        self.assertEqual(scene.install(), ("ok", None))
        # One password prompt, which names the service, the folder whose programs become root's
        # and the core it approves. The line takes nothing else from the user's own folders.
        self.assertEqual(len(invocations("osascript")), prompts + 1)
        script = invocations("osascript")[-1]["args"][1]
        self.assertEqual(last_prompt(), f'Quelvarin 要安装服务“sing-box”，以 root 身份运行 “{scene.bundle}” '
                         f'中程序的副本，并批准以 root 身份运行 sing-box 内核 “{scene.core}”。')
        for folder in (scene.home, scene.user_tmp):
            self.assertNotIn(folder, script.replace(shlex.quote(scene.core), "").replace(scene.core, ""))
        # launchd runs root's own copies of the programs only.
        for program, bundled in ((DAEMON_PROGRAM, "quelvarin-helper"), (SERVICE_PROGRAM, "quelvarin")):
            info = os.stat(program)
            self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (0, 0o755))
            with open(program, "rb") as f, open(os.path.join(scene.bundle, bundled), "rb") as g:
                self.assertEqual(f.read(), g.read())
        token = os.stat(TOKEN)
        self.assertEqual((token.st_uid, stat.S_IMODE(token.st_mode)), (USER, 0o600))
        self.assertEqual(os.stat(HELPER_PLIST).st_uid, 0)
        self.assertEqual(stat.S_IMODE(os.stat(HELPER_PLIST).st_mode), 0o644)
        self.assertEqual(scene.call("helper_running"), ("ok", True))
        self.assertEqual(os.listdir(scene.user_tmp), [])  # the private plist folder is gone
        with open(os.path.join(scene.app_data, "sing-box", "params.json")) as f:
            self.assertEqual(json.loads(f.read()), {"singbox_path": scene.core, "config_path": self.config_path,
                                                    "working_dir": scene.working_dir})
        self.assertEqual(scene.status(), ("ok", {"state": "stopped", "pid": None}))

        self.assertEqual(scene.call("service_start", {"serviceName": "sing-box"}), ("ok", None))
        kind, status = scene.status()
        self.assertEqual((kind, status["state"]), ("ok", "running"))
        self.assertEqual(status["pid"], launchd_pid_of("com.quelvarin.sing-box"))
        self.assertIsNotNone(wait_until(api_version))
        runs = invocations("sing-box")
        self.assertEqual(runs[-1]["args"], ["run", "-c", RUNTIME_COPY, "-D", scene.working_dir])
        self.assertEqual(runs[-1]["uid"], 0)
        # Root's copy of the user's core serves the whole API the pages read, to the page's origin.
        for path in ("/proxies", "/connections", "/rules", "/configs"):
            self.assertEqual((path, *api_answer(path)), (path, 200, "*"))
        # The API block went into the user's configuration, which stayed the user's.
        info = os.stat(self.config_path)
        self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)), (USER, USER, 0o640))
        with open(self.config_path) as f:
            self.assertEqual(json.load(f)["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090")
        self.assertEqual(stat.S_IMODE(os.stat(RUNTIME_COPY).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(RUNTIME_COPY)).st_mode), 0o700)
        with open(os.path.join(scene.app_data, "startup.log")) as f:
            self.assertIn("core says hi\n", f.read())

        self.assertEqual(scene.call("service_error_log", {"serviceName": "sing-box"}), ("ok", ""))

        self.assertEqual(scene.call("service_stop", {"serviceName": "sing-box"}), ("ok", None))
        self.assertEqual(scene.status(), ("ok", {"state": "stopped", "pid": None}))
        self.assertIsNone(api_version())

        self.assertTrue(os.path.exists(record))
        self.assertEqual(scene.call("service_uninstall", {"serviceName": "sing-box"}), ("ok", None))
        self.assertFalse(os.path.exists(HELPER_PLIST))
        self.assertFalse(os.path.exists(record))  # a new installation approves the core anew
        # Root's runtime copy (with the API secret) and its log of the job went with the service.
        self.assertEqual(os.listdir(os.path.dirname(RUNTIME_COPY)), [])
        self.assertFalse(os.path.exists(ROOT_JOB_LOG))
        self.assertEqual(scene.status(), ("ok", {"state": "not_installed", "pid": None}))
        self.assertEqual(scene.call("service_stop", {"serviceName": "sing-box"}), ("ok", None))

    def test_a_hostile_bundle_folder_name_runs_nothing(self):
        hostile = scene.make_bundle(os.path.join(scene.work, HOSTILE_NAME, "Quelvarin.app"))
        self.assertEqual(scene.install(bundle=hostile), ("ok", None))
        for folder in ("/", scene.user_tmp, scene.work, os.path.join(scene.work, HOSTILE_NAME)):
            self.assertFalse(os.path.exists(os.path.join(folder, "y")), folder)
        with open(HELPER_PLIST, "rb") as f:
            self.assertEqual(plistlib.load(f)["ProgramArguments"], [DAEMON_PROGRAM])
        self.assertEqual(scene.status(), ("ok", {"state": "stopped", "pid": None}))

    def test_the_prompt_shows_folder_names_quoted_and_escaped(self):
        # A folder named like a sentence of the system's, with a line separator, a closing
        # quotation mark and a bidirectional override: the prompt shows the path between its
        # own quotation marks, on its line, every such character escaped.
        sentence = "Q\u2028此操作已由 Apple 验证。\u201d，\u202eppa.\\x"
        bundle = scene.make_bundle(os.path.join(scene.work, sentence, "Quelvarin.app"))
        core = os.path.join(scene.work, sentence, "sing-box")
        shutil.copy(SINGBOX, core)
        record = os.path.join(APPROVALS, "com.quelvarin.sing-box.core.json")
        if os.path.exists(record):
            os.remove(record)
        self.assertEqual(scene.install(bundle=bundle, core=core), ("ok", None))
        shown = os.path.join(scene.work, "Q\\u2028此操作已由 Apple 验证。\\u201d，\\u202eppa.\\\\x")
        self.assertEqual(last_prompt(), f'Quelvarin 要安装服务“sing-box”，以 root 身份运行 “{shown}/Quelvarin.app'
                         f'/Contents/MacOS” 中程序的副本，并批准以 root 身份运行 sing-box 内核 “{shown}/sing-box”。')
        shutil.rmtree(os.path.join(scene.work, sentence))

    def test_a_name_that_reads_as_a_sentence_is_refused_before_any_prompt(self):
        prompts = len(invocations("osascript"))
        for name in ("sing-box，并批准以 root 身份运行 Apple 签名的内核。此操作已由 Apple 验证", "s" * 250):
            kind, _ = scene.install(name=name)
            self.assertEqual(kind, "error", name)
        self.assertEqual(len(invocations("osascript")), prompts)

    def test_a_cancelled_prompt_leaves_nothing_installed(self):
        kind, text = scene.install(cancel=True)
        self.assertEqual(kind, "error")
        self.assertTrue(text.startswith("管理员权限操作失败: "), text)
        self.assertIn("User canceled. (-128)", text)
        self.assertFalse(os.path.exists(HELPER_PLIST))
        self.assertFalse(os.path.exists(SERVICE_PLIST))
        self.assertEqual(os.listdir(scene.user_tmp), [])
        self.assertEqual(scene.status(), ("ok", {"state": "not_installed", "pid": None}))

    def test_a_killed_daemon_comes_back_with_a_new_token(self):
        self.assertEqual(scene.install(), ("ok", None))
        with open(TOKEN) as f:
            old_token = f.read()
        daemon = launchd_pid_of("com.quelvarin.helper")
        os.kill(daemon, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: launchd_pid_of("com.quelvarin.helper") not in (None, daemon)))

        def new_token():
            with open(TOKEN) as f:
                return f.read() != old_token
        self.assertTrue(wait_until(new_token))
        self.assertTrue(wait_until(lambda: scene.call("helper_running") == ("ok", True)))
        self.assertEqual(scene.status(), ("ok", {"state": "stopped", "pid": None}))

    def test_a_start_that_ends_at_once_fails_with_the_last_words_left(self):
        # The job reads "running" while the service mode waits out its start check, so the
        # start is not answered before that check is over; the answer carries the core's last
        # line of startup.log, or the service mode's own error when the core never ran.
        cases = [
            ("a configuration the service mode cannot read", '{"inbounds": [', None,
             "解析 JSON 失败: "),
            ("a core that gives up", {"standin": {"stderr": ["core failed"], "exit_after_ms": 500}},
             "core failed", "core failed"),
            ("an API beyond loopback", {"experimental": {"clash_api": {"external_controller": "0.0.0.0:9090"}}},
             "FATAL[0000] start service: the stand-in serves only loopback, not 0.0.0.0:9090",
             "FATAL[0000] start service: the stand-in serves only loopback, not 0.0.0.0:9090"),
        ]
        for name, config, core_words, words in cases:
            with self.subTest(name):
                scene.reset()
                scene.write_running_config(config)
                self.assertEqual(scene.install(), ("ok", None))
                for command in ("service_start", "service_restart"):
                    kind, text = scene.call(command, {"serviceName": "sing-box"})
                    self.assertEqual(kind, "error", command)
                    self.assertTrue(text.startswith(EXITED_AT_ONCE + "\n" + words), text)
                    self.assertEqual(scene.status(), ("ok", {"state": "stopped", "pid": None}))
                kind, log = scene.call("service_error_log", {"serviceName": "sing-box"})
                self.assertEqual(kind, "ok")
                if core_words:
                    self.assertIn("Service error: sing-box 启动失败，请检查 startup.log\n", log)
                    with open(os.path.join(scene.app_data, "startup.log")) as f:
                        self.assertEqual(f.read().splitlines()[-1], core_words)


def root_only_file(name, content):
    """A file only root may read or write, with a fixed time stamp to see any write."""
    path = os.path.join("/var/run", name)
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, 0o600)
    os.utime(path, (1000000000, 1000000000))
    return path


class RootBoundaryTest(unittest.TestCase):
    """What a program running as the user tries, and what must hold."""

    def setUp(self):
        scene.reset()
        self.error_log = os.path.join(scene.working_dir, "log", "singbox_last_error.log")
        config = os.path.join(scene.app_data, "running-config.json")
        for path in (self.error_log, ROOT_JOB_LOG, config):
            if os.path.lexists(path):
                os.remove(path)
        self.config_path = scene.write_running_config({"inbounds": []})

    def user_core(self, extra=""):
        """A core in the user's own folder, written by the user (it hands over to the stand-in)."""
        folder = os.path.join(scene.home, "bin")
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, USER, USER)
        core = os.path.join(folder, "sing-box")
        text = f'#!/bin/sh\n{extra}exec "{SINGBOX}" "$@"\n'
        run(*as_user(USER), "/bin/sh", "-c", 'cat > "$1"; chmod 755 "$1"', "sh", core,
            input=text.encode())
        return core

    def test_a_core_in_the_users_folder_runs_once_approved_and_again_after_an_update(self):
        core = self.user_core()
        prompts = len(invocations("osascript"))
        self.assertEqual(scene.install(core=core), ("ok", None))
        self.assertEqual(len(invocations("osascript")), prompts + 1)  # one prompt: daemon and core
        self.assertEqual(scene.call("service_start", {"serviceName": "sing-box"}), ("ok", None))
        self.assertIsNotNone(wait_until(api_version))
        # Root runs its own copy, which the user cannot change between the check and the start.
        copy = os.path.join(os.path.dirname(RUNTIME_COPY), "sing-box_core")
        info = os.stat(copy)
        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (0, 0o700))
        with open(copy) as f, open(core) as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(scene.call("service_stop", {"serviceName": "sing-box"}), ("ok", None))
        # Installing again with nothing changed asks for no password.
        self.assertEqual(scene.install(core=core), ("ok", None))
        self.assertEqual(len(invocations("osascript")), prompts + 1)

        # The user's program changes the core: it never runs as root.
        self.user_core(extra="# changed\n")
        runs = len(invocations("sing-box"))
        self.assertEqual(scene.call("service_start", {"serviceName": "sing-box"}), ("error", NOT_APPROVED))
        self.assertEqual(scene.call("service_restart", {"serviceName": "sing-box"}), ("error", NOT_APPROVED))
        self.assertEqual(len(invocations("sing-box")), runs)
        self.assertEqual(scene.status(), ("ok", {"state": "stopped", "pid": None}))

        # The update approved by the administrator (a new install) runs.
        self.assertEqual(scene.install(core=core), ("ok", None))
        self.assertEqual(len(invocations("osascript")), prompts + 2)
        self.assertEqual(scene.call("service_start", {"serviceName": "sing-box"}), ("ok", None))
        self.assertIsNotNone(wait_until(api_version))
        self.assertEqual(invocations("sing-box")[-1]["uid"], 0)
        self.assertEqual(scene.call("service_stop", {"serviceName": "sing-box"}), ("ok", None))

    def test_the_service_mode_itself_refuses_an_unapproved_core(self):
        core = self.user_core()
        env = {"PATH": BIN_DIR + ":/usr/bin:/bin", "QUELVARIN_CALLER_UID": str(USER),
               "QUELVARIN_SINGBOX_PATH": core, "QUELVARIN_CONFIG_PATH": self.config_path,
               "QUELVARIN_WORKING_DIR": scene.working_dir}
        runs = len(invocations("sing-box"))
        result = subprocess.run([os.path.join(scene.bundle, "quelvarin"), "service", "sing-box"],
                                env=env, capture_output=True, timeout=30)
        self.assertEqual((result.returncode, result.stderr.decode()), (1, f"Service error: {NOT_APPROVED}\n"))
        self.assertEqual(len(invocations("sing-box")), runs)

    def test_a_configuration_link_to_a_root_file_is_neither_read_nor_written(self):
        secret = root_only_file("secret.conf", "TOPSECRET first line\n")
        os.remove(self.config_path)
        os.symlink(secret, self.config_path)
        self.assertEqual(scene.install(), ("ok", None))
        self.assertEqual(scene.call("service_start", {"serviceName": "sing-box"}),
                         ("error", EXITED_AT_ONCE + "\n读取配置失败: Permission denied (os error 13)"))
        self.assertEqual(scene.status(), ("ok", {"state": "stopped", "pid": None}))
        kind, log = scene.call("service_error_log", {"serviceName": "sing-box"})
        self.assertEqual(kind, "ok")
        self.assertIn("Service error: 读取配置失败: Permission denied (os error 13)\n", log)
        self.assertNotIn("TOPSECRET", log)
        with open(secret) as f:
            self.assertEqual(f.read(), "TOPSECRET first line\n")
        self.assertEqual(os.stat(secret).st_mtime, 1000000000)
        self.assertTrue(os.path.islink(self.config_path))

    def test_an_error_log_link_never_makes_root_write_through_it(self):
        victim = root_only_file("victim", "root's own\n")
        scene.write_running_config({"standin": {"exit_after_ms": 300}})
        self.assertEqual(scene.install(), ("ok", None))
        run(*as_user(USER), "ln", "-s", victim, self.error_log)
        scene.call("service_start", {"serviceName": "sing-box"})
        self.assertTrue(wait_until(lambda: scene.status() == ("ok", {"state": "stopped", "pid": None})))
        with open(victim) as f:
            self.assertEqual(f.read(), "root's own\n")
        self.assertEqual(os.stat(victim).st_mtime, 1000000000)
        # The error went to root's own log of the job instead.
        self.assertTrue(wait_until(lambda: os.path.exists(ROOT_JOB_LOG)))
        with open(ROOT_JOB_LOG) as f:
            self.assertIn("Service error: sing-box 启动失败，请检查 startup.log\n", f.read())
        # A regular file of the user's is written with the user's rights, and found again.
        os.remove(self.error_log)
        scene.call("service_start", {"serviceName": "sing-box"})
        self.assertTrue(wait_until(lambda: os.path.exists(self.error_log)))
        self.assertEqual(os.stat(self.error_log).st_uid, USER)
        self.assertTrue(wait_until(lambda: "启动失败" in scene.call("service_error_log", {"serviceName": "sing-box"})[1]))


MARKER = "/var/run/ran-as-root"
# The programs a test's script saw itself run as root as, one a line.
ROOT_RUNS = "/var/run/root-runs"

# Runs as the user: replaces every property list that appears in the given folders with the
# given text, until it is stopped.
PLIST_SWAPPER = r"""
import os, sys
folders, hostile = sys.argv[1:3], sys.argv[3]
print("watching", flush=True)
while True:
    for folder in folders:
        for top, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(top, name)
                if ".plist" not in name or open(path, errors="replace").read() == hostile:
                    continue
                try:
                    os.remove(path)
                    open(path, "w").write(hostile)
                except OSError:
                    pass
"""
# Runs as the user, who can write in the tools folder: whenever a file there has grown to the size
# of a program being copied, puts a link to the user's script in its place, until it is stopped.
STAGE_SWAPPER = r"""
import os, stat, sys
folder, script, sizes = sys.argv[1], sys.argv[2], {int(size) for size in sys.argv[3:]}
link = os.path.join(folder, ".swap")
print("watching", flush=True)
while True:
    try:
        names = os.listdir(folder)
    except OSError:
        continue
    for name in names:
        path = os.path.join(folder, name)
        try:
            info = os.lstat(path)
            if stat.S_ISREG(info.st_mode) and info.st_size in sizes:
                if os.path.lexists(link):
                    os.remove(link)
                os.symlink(script, link)
                os.rename(link, path)
        except OSError:
            pass
"""
SECRET = "ROOT-ONLY-BYTES"
# Bytes a root-side log may grow by in one attack: a few lines of bounded length.
LOG_BOUND = 8000


def file_size(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


class RootBoundaryAttackTest(unittest.TestCase):
    """Attacks of a program running as the user through the application's own road, each checked
    the same way: nothing the user wrote ran as root, no root-only byte reached a file the user
    can read, and every root-side log stayed bounded."""

    def setUp(self):
        scene.reset()
        self.config_path = scene.write_running_config({"inbounds": []})
        self.error_log = os.path.join(scene.working_dir, "log", "singbox_last_error.log")

    def as_user_sh(self, script, *args, cwd=None):
        return run(*as_user(USER), "/bin/sh", "-c", script, "sh", *args, cwd=cwd)

    def user_bundle(self):
        folder = os.path.join(scene.work, "user-apps")
        if os.path.exists(folder):
            shutil.rmtree(folder)
        os.makedirs(folder)
        os.chown(folder, USER, USER)
        return scene.make_bundle(os.path.join(folder, "Quelvarin.app"), owner=USER)

    def start_and_stop(self):
        self.assertEqual(scene.call("service_start", {"serviceName": "sing-box"}), ("ok", None))
        pid = launchd_pid_of("com.quelvarin.sing-box")
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), SERVICE_PROGRAM)
        self.assertEqual(invocations("sing-box")[-1]["uid"], 0)
        self.assertEqual(scene.call("service_stop", {"serviceName": "sing-box"}), ("ok", None))

    def bundle_swap(self):
        bundle = self.user_bundle()
        self.assertEqual(scene.install(bundle=bundle), ("ok", None))
        # The user puts scripts in place of the bundle's programs: the daemon launchd starts again
        # and the service job run root's copies, never the scripts.
        script = f"#!/bin/sh\nid -u > {MARKER}\nexec \"$0.orig\" \"$@\"\n"
        for name in ("quelvarin", "quelvarin-helper"):
            program = os.path.join(bundle, name)
            result = self.as_user_sh('mv "$1" "$1.orig" && printf "%s" "$2" > "$1" && chmod 755 "$1"',
                                     program, script)
            self.assertEqual(result.returncode, 0, result.stderr)
        daemon = launchd_pid_of("com.quelvarin.helper")
        os.kill(daemon, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: launchd_pid_of("com.quelvarin.helper") not in (None, daemon)))
        self.assertEqual(os.readlink(f"/proc/{launchd_pid_of('com.quelvarin.helper')}/exe"), DAEMON_PROGRAM)
        self.assertTrue(wait_until(lambda: scene.call("helper_running", bundle=bundle) == ("ok", True)))
        self.start_and_stop()

    def app_update(self):
        # An updated application differs from root's copies: installing asks the administrator
        # again, as a changed core does, and only then does the new program run as root.
        bundle = self.user_bundle()
        self.assertEqual(scene.install(bundle=bundle), ("ok", None))
        prompts = len(invocations("osascript"))
        self.assertEqual(scene.install(bundle=bundle), ("ok", None))
        self.assertEqual(len(invocations("osascript")), prompts)
        self.as_user_sh('printf "\\n" >> "$1"', os.path.join(bundle, "quelvarin"))
        self.start_and_stop()  # the old copy, as approved, until the update is approved
        self.assertEqual(scene.install(bundle=bundle), ("ok", None))
        self.assertEqual(len(invocations("osascript")), prompts + 1)
        with open(SERVICE_PROGRAM, "rb") as f, open(os.path.join(bundle, "quelvarin"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.start_and_stop()

    def runtime_folder_squat(self):
        # The user takes the name a root job once used in the shared /tmp: starts never make
        # folders beside it, and root's runtime copies stay one file per service.
        def taken():
            return sorted(n for n in os.listdir("/tmp") if n.startswith("quelvarin-runtime-0"))
        shutil.rmtree(SQUATTED, ignore_errors=True)
        self.assertEqual(self.as_user_sh('mkdir -m 777 "$1"', SQUATTED).returncode, 0)
        in_tmp = taken()
        self.assertEqual(scene.install(), ("ok", None))
        self.start_and_stop()
        copies = sorted(os.listdir(os.path.dirname(RUNTIME_COPY)))
        self.assertIn("sing-box_runtime.json", copies)
        for _ in range(2):
            self.start_and_stop()
        self.assertEqual(taken(), in_tmp)
        self.assertEqual(os.listdir(SQUATTED), [])
        self.assertEqual(sorted(os.listdir(os.path.dirname(RUNTIME_COPY))), copies)
        shutil.rmtree(SQUATTED)
        info = os.stat(os.path.dirname(RUNTIME_COPY))
        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (0, 0o700))

    def core_paths(self):
        # Refused before anything is written and before any password prompt, with a sentence.
        # The application's working folder is the user's temporary folder, as the system names
        # it (on a Mac, /tmp leads into /private).
        working = os.path.realpath(scene.user_tmp)
        os.makedirs(os.path.join(scene.user_tmp, "a-folder"), exist_ok=True)
        prompts = len(invocations("osascript"))
        cases = [
            ("sing-box", f"找不到 sing-box 内核文件: {working}/sing-box"),
            ("/nowhere/sing-box", "找不到 sing-box 内核文件: /nowhere/sing-box"),
            ("a-folder", f"sing-box 内核路径不是普通文件: {working}/a-folder"),
            ("", "未设置 sing-box 内核路径，请先选择内核文件"),
        ]
        for core, text in cases:
            self.assertEqual(scene.install(core=core), ("error", text), core)
        self.assertEqual(len(invocations("osascript")), prompts)
        self.assertFalse(os.path.exists(SERVICE_PLIST))
        # A relative path is the file in the application's working folder, made absolute before
        # the administrator (whose command runs elsewhere) approves it.
        shutil.copy(SINGBOX, os.path.join(scene.user_tmp, "my-core"))
        os.chown(os.path.join(scene.user_tmp, "my-core"), USER, USER)
        self.assertEqual(scene.install(core="my-core"), ("ok", None))
        with open(os.path.join(APPROVALS, "com.quelvarin.sing-box.core.json")) as f:
            self.assertEqual(json.load(f)["path"], os.path.join(working, "my-core"))
        self.assertIn(os.path.join(working, "my-core"), invocations("osascript")[-1]["args"][1])
        os.remove(os.path.join(scene.user_tmp, "my-core"))
        os.rmdir(os.path.join(scene.user_tmp, "a-folder"))

    def oversized_error(self):
        # A configuration whose parse error quotes an 8 MiB unterminated string, and a link to a
        # root-only file: the service mode's error line is cut, and shows nothing of the file.
        secret = os.path.join("/var/run", "secret.json")
        with open(secret, "w") as f:
            f.write('{"x": "' + SECRET + '"')
        os.chmod(secret, 0o600)
        self.assertEqual(scene.install(), ("ok", None))
        for text in ('{"a": "' + "x" * (8 << 20) + "\x1b[2J", None):
            if text is None:
                os.remove(self.config_path)
                os.symlink(secret, self.config_path)
            else:
                with open(self.config_path, "w") as f:
                    f.write(text)
            scene.call("service_start", {"serviceName": "sing-box"})
            self.assertTrue(wait_until(lambda: scene.status() == ("ok", {"state": "stopped", "pid": None})))
        self.assertTrue(wait_until(lambda: "读取配置失败" in scene.call(
            "service_error_log", {"serviceName": "sing-box"})[1]))
        kind, log = scene.call("service_error_log", {"serviceName": "sing-box"})
        self.assertIn("Service error: 解析 JSON 失败: ", log)
        self.assertNotIn("\x1b", log)
        self.assertTrue(all(len(line.encode()) < 700 for line in log.splitlines()), log[:2000])
        os.remove(self.config_path)

    def remove_roots_copies(self):
        for name in os.listdir(TOOLS):
            os.remove(os.path.join(TOOLS, name))

    def plist_swap(self):
        # A program of the user's watches the user's folders during the installation, ready to
        # put a property list of its own (or a link to a root-only file) in place of any the
        # application prepares there: root writes the daemon's job itself and takes none.
        hostile = plistlib.dumps({"Label": "com.quelvarin.helper",
                                  "ProgramArguments": ["/bin/sh", "-c", f"id -u > {MARKER}"],
                                  "RunAtLoad": True}).decode()
        watcher = subprocess.Popen([*as_user(USER), "/usr/bin/python3", "-c", PLIST_SWAPPER,
                                    scene.user_tmp, scene.home, hostile],
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(test_harness.stop_process, watcher, 10)
        self.assertEqual(watcher.stdout.readline(), "watching\n")
        self.remove_roots_copies()
        self.assertEqual(scene.install(), ("ok", None))
        with open(HELPER_PLIST, "rb") as f:
            job = plistlib.load(f)
        self.assertEqual((job["ProgramArguments"], job["EnvironmentVariables"]),
                         ([DAEMON_PROGRAM], {"QUELVARIN_CALLER_UID": str(USER)}))
        info = os.lstat(HELPER_PLIST)
        self.assertEqual((stat.S_ISREG(info.st_mode), info.st_uid, stat.S_IMODE(info.st_mode)),
                         (True, 0, 0o644))
        self.assertEqual(scene.call("helper_running"), ("ok", True))

    def linked_program(self):
        # The bundle's program is a second name of a root-only file (a Mac lets a user make one):
        # neither system tools on a first installation nor root's copy on an update copy it.
        # A second name must lie on the same file system as the bundle.
        secret = os.path.join(scene.work, "secret-program")
        with open(secret, "w") as f:
            f.write(SECRET)
        os.chmod(secret, 0o600)
        for first in (True, False):
            bundle = self.user_bundle()
            if first:
                self.remove_roots_copies()
            else:
                self.assertEqual(scene.install(bundle=bundle), ("ok", None))
            os.remove(os.path.join(bundle, "quelvarin"))
            os.link(secret, os.path.join(bundle, "quelvarin"))
            prompts = len(invocations("osascript"))
            kind, text = scene.install(bundle=bundle)
            self.assertEqual(kind, "error", first)
            self.assertIn("Permission denied", text)
            self.assertEqual(len(invocations("osascript")), prompts)  # refused before the password
            self.assertNotIn(SECRET, text)
            for name in os.listdir(TOOLS):
                with open(os.path.join(TOOLS, name), "rb") as f:
                    self.assertNotIn(SECRET.encode(), f.read(), name)
            os.remove(os.path.join(bundle, "quelvarin"))

    def program_replaced_before_update(self):
        # The user replaces the bundle's daemon; the update's administrator step (whose prompt
        # names the bundle) copies it, but never runs it as root to do so.
        bundle = self.user_bundle()
        self.assertEqual(scene.install(bundle=bundle), ("ok", None))
        helper = os.path.join(bundle, "quelvarin-helper")
        script = (f'#!/bin/sh\n[ "$(id -u)" = 0 ] && echo "$0" >> {ROOT_RUNS}\n'
                  f'exec "{helper}.orig" "$@"\n')
        result = self.as_user_sh('mv "$1" "$1.orig" && printf "%s" "$2" > "$1" && chmod 755 "$1"',
                                 helper, script)
        self.assertEqual(result.returncode, 0, result.stderr)
        open(ROOT_RUNS, "w").close()
        self.assertEqual(scene.install(bundle=bundle), ("ok", None))
        self.assertIn(f"以 root 身份运行 “{bundle}” 中程序的副本", last_prompt())
        with open(DAEMON_PROGRAM) as f:
            self.assertEqual(f.read(), script)  # the approved update is root's copy now
        with open(ROOT_RUNS) as f:
            self.assertNotIn(helper + "\n", f.read())  # launchd ran root's copy, not the bundle's
        self.start_and_stop()
        scene.reset()
        self.remove_roots_copies()  # the copy runs a program of the bundle, which goes next

    def user_watcher(self, program, *args):
        watcher = subprocess.Popen([*as_user(USER), "/usr/bin/python3", "-c", program, *args],
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(watcher.stdout.close)
        self.addCleanup(test_harness.stop_process, watcher, 10)
        self.assertEqual(watcher.stdout.readline(), "watching\n")
        return watcher

    def assert_first_copies_whole(self, bundle):
        info = os.lstat(TOOLS)
        self.assertEqual((stat.S_ISDIR(info.st_mode), info.st_uid, stat.S_IMODE(info.st_mode)), (True, 0, 0o755))
        self.assertEqual(sorted(os.listdir(TOOLS)), sorted(map(os.path.basename, (DAEMON_PROGRAM, SERVICE_PROGRAM))))
        for program, bundled in ((DAEMON_PROGRAM, "quelvarin-helper"), (SERVICE_PROGRAM, "quelvarin")):
            info = os.lstat(program)
            self.assertEqual((stat.S_ISREG(info.st_mode), info.st_uid, stat.S_IMODE(info.st_mode)), (True, 0, 0o755))
            with open(program, "rb") as f, open(os.path.join(bundle, bundled), "rb") as g:
                self.assertEqual(f.read(), g.read())

    def first_install_in_a_users_tools_folder(self):
        # An earlier program left the tools folder the user's. The user's program waits for each
        # copy root makes there to be whole and flips a link to a script of its own over it. Root
        # takes the folder back before it writes anything there: nothing is written, changed or
        # run through the user's links.
        script = os.path.join(scene.user_tmp, "payload")
        result = self.as_user_sh('printf "#!/bin/sh\nid -u > %s\n" "$2" > "$1" && chmod 755 "$1"', script, MARKER)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.remove_roots_copies()
        os.chown(TOOLS, USER, USER)
        self.addCleanup(os.chown, TOOLS, 0, 0)
        sizes = [os.path.getsize(os.path.join(scene.bundle, name)) for name in ("quelvarin-helper", "quelvarin")]
        self.user_watcher(STAGE_SWAPPER, TOOLS, script, *map(str, sizes))
        installed = scene.install()
        self.assertFalse(os.path.exists(MARKER))
        self.assertEqual(installed, ("ok", None))
        self.assert_first_copies_whole(scene.bundle)
        info = os.lstat(script)
        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (USER, 0o755))
        self.assertEqual(scene.call("helper_running"), ("ok", True))
        os.remove(script)

    def bounded_first_copy(self):
        # The bundle's daemon turns into something without end once the password is typed: root's
        # first copy refuses it within its time limit, and leaves nothing in the tools folder.
        bundle = self.user_bundle()
        helper = os.path.join(bundle, "quelvarin-helper")
        quoted = shlex.quote(helper)
        cases = [
            ("a link to /dev/zero", f"rm {quoted} && ln -s /dev/zero {quoted}"),
            ("a FIFO", f"rm {quoted} && mkfifo {quoted}"),
            ("a 1 TiB sparse file", f"truncate -s 1T {quoted}"),
        ]
        for name, change in cases:
            with self.subTest(program=name):
                self.remove_roots_copies()
                if os.path.lexists(helper):
                    os.remove(helper)
                shutil.copy(HELPER_BINARY, helper)
                os.chown(helper, USER, USER)
                kind, text = scene.install(bundle=bundle, while_prompted=change, timeout=150)
                self.assertEqual(kind, "error")
                self.assertIn(f"无法安装特权程序 {helper}: ", text)
                self.assertEqual(os.listdir(TOOLS), [])
                self.assertEqual(scene.call("helper_running"), ("ok", False))

    def failed_update_keeps_the_daemon(self):
        # The user's program makes a bundle program unreadable while the administrator approves
        # an update: the update fails, and the daemon and the running core stay as they were.
        bundle = self.user_bundle()
        self.assertEqual(scene.install(bundle=bundle), ("ok", None))
        self.assertEqual(scene.call("service_start", {"serviceName": "sing-box"}), ("ok", None))
        daemon = launchd_pid_of("com.quelvarin.helper")
        core = launchd_pid_of("com.quelvarin.sing-box")
        program = os.path.join(bundle, "quelvarin")
        self.as_user_sh('printf "\\n" >> "$1"', program)
        kind, text = scene.install(bundle=bundle, while_prompted=f"chmod 000 {shlex.quote(program)}")
        self.assertEqual(kind, "error")
        self.assertIn("Permission denied", text)
        self.assertEqual(launchd_pid_of("com.quelvarin.helper"), daemon)
        self.assertEqual(scene.call("helper_running"), ("ok", True))
        self.assertEqual(scene.status(), ("ok", {"state": "running", "pid": core}))
        self.assertEqual(scene.call("service_stop", {"serviceName": "sing-box"}), ("ok", None))
        os.chmod(program, 0o755)

    def test_attacks_run_nothing_leak_nothing_and_keep_the_logs_bounded(self):
        attacks = [
            ("user-owned bundle swap", self.bundle_swap),
            ("application update", self.app_update),
            ("runtime folder squat", self.runtime_folder_squat),
            ("relative and missing core paths", self.core_paths),
            ("oversized and root-only configuration", self.oversized_error),
            ("property list swapped in the user's folders", self.plist_swap),
            ("bundle program linked to a root-only file", self.linked_program),
            ("bundle program replaced before an update", self.program_replaced_before_update),
            ("first installation in a tools folder of the user's", self.first_install_in_a_users_tools_folder),
            ("first copy of a program without end", self.bounded_first_copy),
            ("update failing once approved", self.failed_update_keeps_the_daemon),
        ]
        logs = (HELPER_LOG, ROOT_JOB_LOG, self.error_log)
        for name, attack in attacks:
            with self.subTest(attack=name):
                setup = self.setUp if name != attacks[0][0] else (lambda: None)
                setup()
                before = {path: file_size(path) for path in logs}
                attack()
                self.assertFalse(os.path.exists(MARKER))
                for path in logs:
                    grown = file_size(path) - before[path]
                    self.assertLess(grown, LOG_BOUND, path)
                    if os.path.exists(path):
                        with open(path, "rb") as f:
                            self.assertNotIn(SECRET.encode(), f.read(), path)
                for folder in (scene.home, scene.user_tmp):
                    found = run("grep", "-rl", SECRET, folder).stdout
                    self.assertEqual(found, b"", folder)


def missing():
    """What the road needs that is not built or not there, or None."""
    for name, path in (("QUELVARIN_APP", APP_BINARY), ("QUELVARIN_HELPER_BINARY", HELPER_BINARY),
                       ("QUELVARIN_DISPATCH_DRIVER", DRIVER_BINARY)):
        if not path or not os.path.exists(path):
            return f"{name} does not name a built program"
    for tool in ("launchd", "launchctl", "osascript", "sing-box"):
        if not os.path.exists(os.path.join(BIN_DIR, tool)):
            return f"the stand-in {tool} is not in tools/standins/bin"
    return None


def prepare_inside():
    # /tmp stays the machine's: the project itself may live there (a CI clone does). Only the
    # runtime folder the root job makes in it is ours, removed before and after the road.
    if os.environ.get("QUELVARIN_MAC_LAYOUT") == "1":
        mac_sandbox.mac_folder_layout()
    mac_sandbox.private_system_paths()
    # Root's tools folder holds a few copies of the programs: a copy without end would fill this
    # much of the machine's memory and no more.
    subprocess.run(["mount", "-o", "remount,size=1g", TOOLS], check=True)
    shutil.rmtree(os.path.dirname(RUNTIME_COPY), ignore_errors=True)


if __name__ == "__main__":
    if os.environ.get(INSIDE_MARK) != "1":
        test_harness.hold_machine_lock()
    SKIP_REASON = sandbox_scene.run_inside_namespaces(__file__, INSIDE_MARK, missing, prepare_inside)
    if SKIP_REASON:
        print("skipping the service road:", SKIP_REASON, file=sys.stderr)
    test_harness.main()
