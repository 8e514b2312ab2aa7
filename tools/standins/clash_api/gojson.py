"""JSON and times as the core (a Go program) writes them."""
import json
import time
from datetime import datetime


def go_json(value):
    """JSON as Go's encoder writes it: compact, UTF-8, with <, >, & and the two line separators
    escaped. Key order is the caller's (Go sorts map keys; structs keep field order)."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return escape_html(text)


def escape_html(text):
    if "<" in text or ">" in text or "&" in text or "\u2028" in text or "\u2029" in text:
        text = (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
                .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))
    return text


def go_time(ns=None):
    """RFC 3339 with nanoseconds, trailing zeros cut, in local time: Go's time.Time in JSON."""
    if ns is None:
        ns = time.time_ns()
    local = datetime.fromtimestamp(ns // 1_000_000_000).astimezone()
    text = local.strftime("%Y-%m-%dT%H:%M:%S")
    frac = ("%09d" % (ns % 1_000_000_000)).rstrip("0")
    if frac:
        text += "." + frac
    offset = local.strftime("%z")
    return text + ("Z" if offset == "+0000" else offset[:3] + ":" + offset[3:])
