#!/usr/bin/env python3
"""Stand-in for the proxy core's Clash-compatible API, answering as the real core does: the same
routes, status codes, bodies, content types, authentication, CORS and stream timing. On top of
that: a switch for the fuller shapes some clients expect (`--rich`), generators for large data
sets, and a control endpoint that changes data and faults while it runs. Used by the stand-in
core's `run` sub-command and, on its own, by the web UI's tests:

    core_api.py --listen 127.0.0.1:9090 --secret S [--rich] [--connections N] [--rules M]
                [--group-members K] [--log-rate R] [--slow-ms N] [--drop-after-ms N]
                [--bad-frame] [--burst N] [--interval-ms N] ...

See README.core_api.md. Only the standard library; only meant for loopback addresses.
"""
import argparse
import json
import sys
import threading

from clash_api.config import config_modes, options_from_config, served_outbounds  # noqa: F401 (bin/sing-box)
from clash_api.options import LEVELS, Options
from clash_api.server import ApiServer


def parse_listen(listen):
    host, _, port = listen.rpartition(":")
    return host.strip("[]") or "127.0.0.1", int(port)


def serve(listen, secret="", options=None):
    """Starts the API on `listen` ("host:port") in a background thread; returns the server,
    whose stop() ends it. `options` is an Options or a dict of its fields."""
    if options is None:
        options = Options()
    elif isinstance(options, dict):
        options = Options(**options)
    server = ApiServer(parse_listen(listen), secret or "", options)
    server.start()
    return server


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in Clash-compatible API of the proxy core")
    parser.add_argument("--listen", default="127.0.0.1:9090")
    parser.add_argument("--secret", default="")
    parser.add_argument("--slow-ms", type=int, default=0, help="delay every HTTP answer and handshake")
    parser.add_argument("--drop-after-ms", type=int, default=0, help="drop every stream after this long")
    parser.add_argument("--bad-frame", action="store_true", help="send a frame that is not JSON first")
    parser.add_argument("--burst", type=int, default=1, help="snapshot messages sent back to back per tick")
    parser.add_argument("--interval-ms", type=int, default=1000, help="the core's tick (default 1000)")
    parser.add_argument("--rich", action="store_true", help="the fuller shapes the pages can read")
    parser.add_argument("--connections", type=int, default=0, help="live connections to keep")
    parser.add_argument("--rules", type=int, default=0, help="route rules to list")
    parser.add_argument("--group-members", type=int, default=0, help="members of the extra group \"big\"")
    parser.add_argument("--log-rate", type=float, default=0, help="log lines per second")
    parser.add_argument("--html-text", action="store_true", help="HTML-looking text in the default data")
    parser.add_argument("--log-level", default="info", choices=sorted(LEVELS), help="the core's own log level")
    parser.add_argument("--default-mode", default="Rule")
    parser.add_argument("--mode", action="append", dest="modes", help="a clash_mode of the rules (repeatable)")
    parser.add_argument("--allow-origin", action="append", dest="allow_origins", help="allowed CORS origin (repeatable)")
    parser.add_argument("--allow-private-network", action="store_true")
    parser.add_argument("--ordered", action="store_true", help="connections in start order, not shuffled")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--late-api-ms", type=int, default=0,
                        help="refuse connections this long after start (a core fetching its UI archive)")
    parser.add_argument("--config", help="serve this configuration's outbounds, rules and rule sets")
    args = parser.parse_args(argv)
    options = Options(args.slow_ms, args.drop_after_ms, args.bad_frame, args.burst, args.interval_ms,
                      rich=args.rich, connections=args.connections, rules=args.rules,
                      group_members=args.group_members, log_rate=args.log_rate, html_text=args.html_text,
                      log_level=args.log_level, default_mode=args.default_mode, modes=args.modes,
                      allow_origins=args.allow_origins, allow_private_network=args.allow_private_network,
                      ordered=args.ordered, seed=args.seed, late_api_ms=max(0, args.late_api_ms))
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            config = json.load(f)
        if served_outbounds(config) is not None:
            options.config = config
            options.modes = options.modes or config_modes(config)
    server = serve(args.listen, args.secret, options)
    host, port = server.server_address[:2]
    print("listening on %s:%d" % (host, port), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
