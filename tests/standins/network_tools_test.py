"""The stand-in networksetup, scutil, dscacheutil and killall: state round trips and texts."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
from standin_tools import StateFolder, can_switch_user  # noqa: E402

HEADING = "An asterisk (*) denotes that a network service is disabled.\n"

SCENE = [
    {"name": "USB LAN", "enabled": False,
     "web": {"enabled": True, "server": "10.0.0.9", "port": 3128}},
    {"name": "Wi-Fi", "enabled": True, "dns": ["192.168.1.1"],
     "web": {"enabled": False, "server": "127.0.0.1", "port": 7890},
     "socks": {"enabled": True, "server": "127.0.0.1", "port": 7891}},
    {"name": "Ethernet 2 ", "enabled": True},
]


class NetworkToolsTest(unittest.TestCase):
    def setUp(self):
        self.state = StateFolder()
        self.addCleanup(self.state.remove)
        # Shared like the folders the tools make themselves: root and the user both write here.
        os.makedirs(os.path.join(self.state.path, "network"))
        os.chmod(os.path.join(self.state.path, "network"), 0o777)
        with open(os.path.join(self.state.path, "network", "services.json"), "w") as f:
            json.dump(SCENE, f)

    def run_tool(self, *args):
        return self.state.run(*args)

    def test_listing_marks_disabled_services_and_keeps_names_as_written(self):
        result = self.run_tool("networksetup", "-listallnetworkservices")
        self.assertEqual((result.returncode, result.stdout),
                         (0, HEADING + "*USB LAN\nWi-Fi\nEthernet 2 \n"))

    def test_dns_servers_round_trip(self):
        get = lambda name: self.run_tool("networksetup", "-getdnsservers", name)  # noqa: E731
        self.assertEqual(get("Wi-Fi").stdout, "192.168.1.1\n")
        self.assertEqual(get("Ethernet 2 ").stdout, "There aren't any DNS Servers set on Ethernet 2 .\n")

        result = self.run_tool("networksetup", "-setdnsservers", "Ethernet 2 ", "172.19.0.1", "fdfe:dcba:9876::1")
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        self.assertEqual(get("Ethernet 2 ").stdout, "172.19.0.1\nfdfe:dcba:9876::1\n")
        self.assertEqual(get("Wi-Fi").stdout, "192.168.1.1\n", "other services are untouched")

        self.assertEqual(self.run_tool("networksetup", "-setdnsservers", "Ethernet 2 ", "Empty").returncode, 0)
        self.assertEqual(get("Ethernet 2 ").stdout, "There aren't any DNS Servers set on Ethernet 2 .\n")

    def test_refused_requests_change_nothing(self):
        not_valid = "** Error: The parameters were not valid.\n"
        for args, text in [
            (("-setdnsservers", "Ethernet 2", "1.1.1.1"),
             "Ethernet 2 is not a recognized network service.\n" + not_valid),
            (("-getdnsservers", "wi-fi"), "wi-fi is not a recognized network service.\n" + not_valid),
            (("-setdnsservers", "Wi-Fi", "1.1.1.1", "not-an-address"),
             "not-an-address is not a valid IP address.\n" + not_valid),
            (("-setwebproxystate", "Wi-Fi", "maybe"), not_valid),
            (("-setsocksfirewallproxystate", "Wi-Fi"), not_valid),
        ]:
            with self.subTest(args=args):
                result = self.run_tool("networksetup", *args)
                self.assertEqual((result.returncode, result.stdout), (4, text))
        with open(os.path.join(self.state.path, "network", "services.json")) as f:
            services = json.load(f)
        self.assertEqual(services, SCENE)

    def scutil_proxy(self):
        result = self.run_tool("scutil", "--proxy")
        self.assertEqual(result.returncode, 0)
        return result.stdout

    def test_scutil_shows_the_proxy_state_of_the_first_enabled_service(self):
        self.assertEqual(self.scutil_proxy(), (
            "<dictionary> {\n"
            "  ExceptionsList : <array> {\n"
            "    0 : *.local\n"
            "    1 : 169.254/16\n"
            "  }\n"
            "  FTPPassive : 1\n"
            "  HTTPEnable : 0\n"
            "  HTTPPort : 7890\n"
            "  HTTPProxy : 127.0.0.1\n"
            "  HTTPSEnable : 0\n"
            "  SOCKSEnable : 1\n"
            "  SOCKSPort : 7891\n"
            "  SOCKSProxy : 127.0.0.1\n"
            "}\n"))
        for command, key in [("-setwebproxystate", "HTTPEnable"),
                             ("-setsecurewebproxystate", "HTTPSEnable"),
                             ("-setsocksfirewallproxystate", "SOCKSEnable")]:
            with self.subTest(command=command):
                self.assertEqual(self.run_tool("networksetup", command, "Wi-Fi", "on").returncode, 0)
                self.assertIn(f"  {key} : 1\n", self.scutil_proxy())
                self.assertEqual(self.run_tool("networksetup", command, "Wi-Fi", "off").returncode, 0)
                self.assertIn(f"  {key} : 0\n", self.scutil_proxy())
        # The disabled service's switched-on web proxy never shows.
        self.assertNotIn(": 1\n", self.scutil_proxy().replace("FTPPassive : 1\n", ""))

    def test_cache_flush_tools_and_the_invocation_log(self):
        self.assertEqual(self.run_tool("dscacheutil", "-flushcache").returncode, 0)
        self.assertEqual(self.run_tool("killall", "-HUP", "mDNSResponder").returncode, 0)
        # Any other name matches nothing: the stand-in never signals a real process.
        result = self.run_tool("killall", "-HUP", "python3")
        self.assertEqual((result.returncode, result.stderr),
                         (1, "No matching processes belonging to you were found\n"))
        self.run_tool("networksetup", "-setdnsservers", "Wi-Fi", "Empty")
        logged = [(i["tool"], i["args"], i["uid"]) for i in self.state.invocations()]
        uid = os.getuid()
        self.assertEqual(logged, [
            ("dscacheutil", ["-flushcache"], uid),
            ("killall", ["-HUP", "mDNSResponder"], uid),
            ("killall", ["-HUP", "python3"], uid),
            ("networksetup", ["-setdnsservers", "Wi-Fi", "Empty"], uid),
        ])
        self.assertTrue(all(isinstance(i["time"], float) for i in self.state.invocations()))

    @unittest.skipUnless(can_switch_user(), "needs root and setpriv to act as another user")
    def test_root_and_a_user_share_the_state(self):
        # The daemon (root) and the application (the user) both run the tools.
        self.run_tool("networksetup", "-setdnsservers", "Wi-Fi", "172.19.0.1")
        result = self.state.run("networksetup", "-setwebproxystate", "Wi-Fi", "on", as_nobody=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.run_tool("networksetup", "-setsecurewebproxystate", "Wi-Fi", "on")
        proxies = self.scutil_proxy()
        self.assertIn("  HTTPEnable : 1\n", proxies)
        self.assertIn("  HTTPSEnable : 1\n", proxies)
        self.assertEqual(self.run_tool("networksetup", "-getdnsservers", "Wi-Fi").stdout, "172.19.0.1\n")
        self.assertEqual([i["uid"] for i in self.state.invocations()][:3], [0, 65534, 0])


if __name__ == "__main__":
    unittest.main()
