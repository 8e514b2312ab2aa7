"""tools/make_rule_set.py against the proxy core's own compiler: each source rule set among the
shared fixtures compiles to the bytes the core wrote for it (compared after inflating, since the
compression level is the writer's own choice)."""
import json
import os
import sys
import unittest
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.environ.get("QUELVARIN_FIXTURES_DIR", os.path.join(os.path.dirname(ROOT), "shared", "fixtures"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import make_rule_set  # noqa: E402


class RuleSetWriter(unittest.TestCase):
    def test_the_core_compilers_bytes(self):
        folder = os.path.join(FIXTURES, "srs")
        if not os.path.isdir(folder):
            self.skipTest("no rule-set fixtures at " + folder)
        names = sorted(n[:-5] for n in os.listdir(folder) if n.endswith(".json") and os.path.exists(os.path.join(folder, n[:-5] + ".srs")))
        self.assertTrue(names)
        for name in names:
            with self.subTest(name=name):
                with open(os.path.join(folder, name + ".json")) as f:
                    mine = make_rule_set.compile_rule_set(json.load(f))
                with open(os.path.join(folder, name + ".srs"), "rb") as f:
                    theirs = f.read()
                self.assertEqual(mine[:4], theirs[:4])
                self.assertEqual(zlib.decompress(mine[4:]), zlib.decompress(theirs[4:]))

    def test_logical_and_inverted_rules(self):
        source = {"version": 2, "rules": [
            {"type": "logical", "mode": "or", "invert": True, "rules": [{"domain_keyword": ["a"]}, {"port": [443]}]},
            {"ip_cidr": ["10.0.0.0/9", "10.128.0.0/9", "::1/128"], "invert": True},
        ]}
        body = zlib.decompress(make_rule_set.compile_rule_set(source)[4:])
        logical = bytes([1, 1, 2, 0, 3, 1, 1]) + b"a" + bytes([0xFF, 0, 0, 9, 1, 0x01, 0xBB, 0xFF, 0, 1])
        # Adjacent ranges merge; IPv4 before IPv6.
        ips = (bytes([0, 6, 1]) + (2).to_bytes(8, "big") + bytes([4, 10, 0, 0, 0, 4, 10, 255, 255, 255])
               + bytes([16]) + bytes(15) + b"\x01" + bytes([16]) + bytes(15) + b"\x01" + bytes([0xFF, 1]))
        self.assertEqual(body, bytes([2]) + logical + ips)


if __name__ == "__main__":
    unittest.main()
