"""The folders sandboxes make for their private mounts (those a Linux machine lacks) are removed
by the last sandbox to end, whichever made them, and folders that were there before stay. Two
sandboxes are two holders of the shared lock, here on folders in a temporary place."""
import contextlib
import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "sandbox"))
import mac_sandbox  # noqa: E402


class MountPointsTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="sandbox-mount-points-")
        self.addCleanup(shutil.rmtree, self.base)
        self.folders = tuple(os.path.join(self.base, p) for p in ("Library/LaunchDaemons",
                                                                  "Library/PrivilegedHelperTools", "var/db"))
        self.record = os.path.join(self.base, "made")

    def sandbox(self):
        return mac_sandbox.mount_points(self.folders, lock_path=self.base, record=self.record)

    def left(self):
        return sorted(n for n in os.listdir(self.base) if n != "made")

    def test_the_last_to_end_removes_what_any_of_them_made(self):
        # (which of the two ends first, folders there before)
        for first_to_end, before in (("maker", ()), ("other", ()), ("maker", ("var",))):
            with self.subTest(first_to_end=first_to_end, before=before):
                for name in before:
                    os.makedirs(os.path.join(self.base, name))
                maker, other = contextlib.ExitStack(), contextlib.ExitStack()
                maker.enter_context(self.sandbox())
                self.assertTrue(all(os.path.isdir(f) for f in self.folders))
                other.enter_context(self.sandbox())
                (maker if first_to_end == "maker" else other).close()
                self.assertTrue(all(os.path.isdir(f) for f in self.folders))  # one still runs
                (other if first_to_end == "maker" else maker).close()
                self.assertEqual(self.left(), sorted(before))
                self.assertFalse(os.path.exists(self.record))
                for name in before:
                    os.rmdir(os.path.join(self.base, name))

    def test_a_folder_holding_something_stays(self):
        with self.sandbox():
            open(os.path.join(self.folders[2], "kept"), "w").close()
        self.assertEqual(self.left(), ["var"])
        self.assertEqual(os.listdir(self.folders[2]), ["kept"])


if __name__ == "__main__":
    unittest.main()
