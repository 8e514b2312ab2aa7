#!/usr/bin/env python3
"""The stand-in core's API with its data scaled up for the page benchmarks: one selector group of
N members (each a node the delay test answers at once), and M routing rules in the real core's
shape. Prints "listening on HOST:PORT" like the stand-in itself.

    scaled_core.py --secret S [--members 2000] [--rules 70000]
"""
import argparse
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "standins"))
import core_api  # noqa: E402


def scale(state, members, rules):
    with state.lock:
        names = [f"节点-{i:04d}" for i in range(members)]
        for i, name in enumerate(names):
            state.proxies[name] = core_api._proxy(name, "Shadowsocks", 0)
            state.delays[name] = 40 + i % 900
        state.proxies["Big"] = core_api._proxy("Big", "Selector", now=names[0], all_=names)
        state.rules = [
            {"type": "default", "payload": f"domain_suffix=[.site-{i}.example]", "proxy": "route(Big)" if i % 2 else "route(DIRECT)"}
            for i in range(rules)
        ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secret", default="")
    parser.add_argument("--members", type=int, default=2000)
    parser.add_argument("--rules", type=int, default=70000)
    args = parser.parse_args()
    server = core_api.serve("127.0.0.1:0", args.secret, {"interval_ms": 1000})
    scale(server.state, args.members, args.rules)
    print("listening on %s:%d" % server.server_address[:2], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
