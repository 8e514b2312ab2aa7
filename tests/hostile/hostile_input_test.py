"""Hostile input at the entry points that take outside data, each as a real process: the service
mode (root's side) on hostile configurations, and the page's commands through the dispatch
driver on hostile files, paths and a local server with an endless body. Every case must end
quickly with a clear error and change nothing; each one's wall time and peak memory are printed
(measured, never asserted beyond the generous time-outs)."""
import http.server
import json
import os
import resource
import shutil
import sys
import tempfile
import threading
import time
import unittest

APP = os.environ["QUELVARIN_APP"]
DRIVER = os.environ["QUELVARIN_DISPATCH_DRIVER"]
STANDINS_BIN = os.environ["QUELVARIN_STANDINS_BIN"]
SINGBOX = os.path.join(STANDINS_BIN, "sing-box")
MIB = 1 << 20
TIMEOUT = 60


def run_measured(name, argv, env, timeout=TIMEOUT):
    """Runs a program to its end with its output in files; returns (exit status, standard output,
    standard error). Prints its wall time and peak resident size."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.monotonic()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
            (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
            (os.POSIX_SPAWN_DUP2, err.fileno(), 2)])
        while True:
            done, status, usage = os.wait4(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() - started > timeout:
                os.kill(pid, 9)
                os.wait4(pid, 0)
                raise AssertionError("%s did not end within %d s" % (name, timeout))
            time.sleep(0.02)
        took = time.monotonic() - started
        print("[ hostile ] %-44s %6.2f s  peak RSS %7d KiB" % (name, took, usage.ru_maxrss),
              file=sys.stderr)
        out.seek(0)
        err.seek(0)
        return (os.waitstatus_to_exitcode(status), out.read().decode("utf-8", "replace"),
                err.read().decode("utf-8", "replace"))


def nested(depth, inner="0"):
    return "[" * depth + inner + "]" * depth


def deep_then_wide(width):
    """64 levels of arrays (the most a configuration may nest) around `width` short elements:
    indented, each element would take a line of its own behind 128 blanks."""
    return '{"experimental": {"clash_api": null}, "x": %s}' % nested(62, ",".join(["0"] * width))


class Scene(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hostile-")
        self.home = os.path.join(self.dir, "home")
        self.tmp = os.path.join(self.dir, "tmp")
        self.work = os.path.join(self.dir, "work")
        for folder in (self.home, self.tmp, self.work):
            os.makedirs(folder)
        self.fifo = os.path.join(self.work, "fifo.json")
        os.mkfifo(self.fifo)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def sparse(self, name, size):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.truncate(size)
        return path


class ServiceModeOnHostileConfigurations(Scene):
    def start(self, name, config_path):
        env = {
            "PATH": STANDINS_BIN + ":/usr/bin:/bin",
            "TMPDIR": self.tmp,
            "HOME": self.home,
            "QUELVARIN_STANDIN_STATE": os.path.join(self.dir, "state"),
            "QUELVARIN_SINGBOX_PATH": SINGBOX,
            "QUELVARIN_CONFIG_PATH": config_path,
        }
        return run_measured("service mode: " + name, [APP, "service", "sing-box"], env)

    def test_every_hostile_configuration_is_refused_before_anything_is_written(self):
        limit_of = lambda text: len(text.encode()) * 8 + 64 * 1024
        wide = deep_then_wide(400_000)
        wide_without_api = wide.replace('"experimental": {"clash_api": null}, ', "")
        cases = [
            ("60 KB of nested brackets", self.write("brackets.json", nested(30_000)),
             "解析 JSON 失败: nesting too deep: more than 64 levels"),
            ("200 KB of opening brackets", self.write("open.json", "[" * 200_000),
             "解析 JSON 失败: nesting too deep: more than 64 levels"),
            ("deep nesting inside an object",
             self.write("object.json", '{"inbounds": %s}' % nested(5_000, "{}")),
             "解析 JSON 失败: nesting too deep: more than 64 levels"),
            ("/dev/zero", "/dev/zero", "读取配置失败: not a regular file"),
            ("/dev/urandom", "/dev/urandom", "读取配置失败: not a regular file"),
            ("a FIFO", self.fifo, "读取配置失败: not a regular file"),
            ("a 350 MB file", self.sparse("huge.json", 350 * MIB),
             "读取配置失败: file larger than 16 MiB"),
            ("deep and wide, with its API block", self.write("wide.json", wide),
             "写入临时配置失败: formatted text larger than %d bytes" % (limit_of(wide) + 4096)),
            ("deep and wide, without an API block",
             self.write("wide-bare.json", wide_without_api),
             "写入 clash_api 配置失败: formatted text larger than %d bytes"
             % limit_of(wide_without_api)),
        ]
        for name, path, error in cases:
            with self.subTest(name):
                before = self.snapshot(path)
                status, _, err = self.start(name, path)
                self.assertEqual((status, err), (1, "Service error: %s\n" % error))
                self.assertEqual(self.snapshot(path), before)
                self.assertEqual(os.listdir(self.tmp), [], "no runtime copy")

    def test_a_plain_configuration_still_starts(self):
        path = self.write("good.json", json.dumps({"standin": {"exit_after_ms": 300}}))
        status, _, err = self.start("a plain configuration", path)
        # The stand-in core ends at once: the failed start check, after everything was written.
        self.assertEqual((status, err), (1, "Service error: sing-box 启动失败，请检查 startup.log\n"))
        with open(path) as f:
            self.assertIn("clash_api", json.load(f)["experimental"])
        self.assertEqual(len(os.listdir(self.tmp)), 1)

    @staticmethod
    def snapshot(path):
        if not os.path.isfile(path):
            return None
        st = os.stat(path)
        if st.st_size > MIB:
            return (st.st_size, st.st_mtime_ns)
        with open(path, "rb") as f:
            return f.read()


class EndlessBody(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = b"4000\r\n" + b"x" * 0x4000 + b"\r\n"
        try:
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass

    def log_message(self, *args):
        pass


class CommandsOnHostileInput(Scene):
    def call(self, name, command, payload):
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "TMPDIR": self.tmp}
        status, out, err = run_measured(name, [DRIVER, command, json.dumps(payload)], env)
        self.assertEqual(status, 0, err)
        return json.loads(out)

    def data(self, name):
        return os.path.join(self.home, "Library/Application Support/quelvarin", name)

    def test_files_that_never_end_block_or_fit_are_refused(self):
        over = self.sparse("over.json", 16 * MIB + 1)
        cases = [
            ("read_config", {"path": "/dev/zero"}, "Failed to read config: not a regular file"),
            ("read_config", {"path": "/dev/urandom"}, "Failed to read config: not a regular file"),
            ("read_config", {"path": self.fifo}, "Failed to read config: not a regular file"),
            ("read_config", {"path": over}, "Failed to read config: file larger than 16 MiB"),
            ("copy_to_running_config", {"sourcePath": "/dev/zero"},
             "Failed to read source config: not a regular file"),
            ("copy_to_running_config", {"sourcePath": self.fifo},
             "Failed to read source config: not a regular file"),
            ("copy_to_running_config", {"sourcePath": over},
             "Failed to read source config: file larger than 16 MiB"),
            ("srs_match", {"path": "/dev/zero", "query": "a.com"},
             "read '/dev/zero': not a regular file"),
            ("srs_match", {"path": self.fifo, "query": "a.com"},
             "read '%s': not a regular file" % self.fifo),
        ]
        for command, payload, error in cases:
            with self.subTest(command=command, payload=payload):
                name = "%s %s" % (command, os.path.basename(list(payload.values())[0]))
                self.assertEqual(self.call(name, command, payload), {"error": error})
        self.assertFalse(os.path.exists(self.data("running-config.json")))

        # A running configuration that is not a regular file is neither read nor replaced.
        good = self.write("good.json", "{}")
        os.mkfifo(self.data("running-config.json"))
        self.assertEqual(self.call("copy onto a FIFO", "copy_to_running_config", {"sourcePath": good}),
                         {"error": "Failed to read running-config.json: not a regular file"})
        self.assertFalse(os.path.isfile(self.data("running-config.json")))

    def test_every_command_taking_a_path_refuses_a_nul_in_it(self):
        good = self.write("good.json", "{}")
        with_nul = good + "\0.evil"
        paths = ("singboxPath", "configPath", "workingDir")
        cases = [
            ("read_config", {"path": with_nul}, "path"),
            ("write_config", {"path": with_nul, "content": "{}"}, "path"),
            ("delete_file", {"path": with_nul}, "path"),
            ("copy_to_running_config", {"sourcePath": with_nul}, "sourcePath"),
            ("srs_match", {"path": with_nul, "query": "a.com"}, "path"),
            ("get_singbox_version", {"singboxPath": SINGBOX + "\0"}, "singboxPath"),
            ("detect_runtime_files", {"baseDir": self.work + "\0"}, "baseDir"),
            ("check_system_proxy_inbound", {"configPath": with_nul}, "configPath"),
        ]
        triple = {"singboxPath": SINGBOX, "configPath": good, "workingDir": self.work}
        for key in paths:
            bad = dict(triple, **{key: triple[key] + "\0x"})
            cases += [
                ("validate_config", bad, key),
                ("validate_config_content", dict(bad, content="{}"), key),
                ("srs_list_provider", dict(bad, tag="geosite-cn"), key),
                ("srs_match_provider", dict(bad, tag="geosite-cn", query="a.com"), key),
                ("service_install", dict(bad, serviceName="sing-box"), key),
            ]
        for command, payload, key in cases:
            with self.subTest(command=command, key=key):
                self.assertEqual(
                    self.call("%s with a NUL in %s" % (command, key), command, payload),
                    {"error": "invalid args `%s` for command `%s`: a path may not contain a NUL "
                              "character" % (key, command)})
        self.assertTrue(os.path.exists(good))
        self.assertEqual(os.listdir(self.home), [])

    def test_fetch_of_an_endless_body_ends_at_its_cap(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EndlessBody)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = "http://127.0.0.1:%d/" % server.server_address[1]
            self.assertEqual(self.call("fetch_url endless body", "fetch_url", {"url": url}),
                             {"error": "response body larger than 16 MiB"})
        finally:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    unittest.main()
