"""The network services that networksetup and scutil share, kept in network/services.json."""

import json
import os

from standin_state import LockedFile, state_path, write_json_atomically

PROXY_KINDS = ("web", "secureweb", "socks")

# A Mac that nobody configured still has services; tests write their own scene over this one.
DEFAULT_SERVICES = [
    {"name": "Wi-Fi", "enabled": True},
    {"name": "Thunderbolt Bridge", "enabled": False},
]


def services_path():
    return state_path("network", "services.json")


def _normalised(service):
    result = {
        "name": str(service["name"]),
        "enabled": bool(service.get("enabled", True)),
        "dns": [str(a) for a in service.get("dns", [])],
    }
    for kind in PROXY_KINDS:
        proxy = service.get(kind) or {}
        result[kind] = {
            "enabled": bool(proxy.get("enabled", False)),
            "server": str(proxy.get("server", "")),
            "port": int(proxy.get("port", 0)),
        }
    return result


def load_services():
    try:
        with open(services_path(), encoding="utf-8") as f:
            raw = json.load(f)
    except FileNotFoundError:
        raw = DEFAULT_SERVICES
    return [_normalised(s) for s in raw]


class ServicesTransaction:
    """Reads the services under a lock and writes them back when the block ends without error."""

    def __enter__(self):
        self.lock = LockedFile(services_path())
        self.lock.__enter__()
        try:
            self.services = load_services()
        except BaseException:
            self.lock.__exit__(None, None, None)
            raise
        return self.services

    def __exit__(self, exc_type, exc, tb):
        try:
            if exc_type is None:
                write_json_atomically(services_path(), self.services)
        finally:
            self.lock.__exit__(None, None, None)
        return False
