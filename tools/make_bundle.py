#!/usr/bin/env python3
"""Writes the bundle's own files into Quelvarin.app/Contents: the property list Info.plist and
the application icons (PNG 32 x 32, 128 x 128, 128 x 128 at double density, ICNS and ICO) in
Contents/Resources.

usage: make_bundle.py CONTENTS_DIR VERSION

The icon is the same artwork as the window icon built into the executable: a teal rounded square
carrying a white "Q" (a ring with a tail), drawn here at every size it is needed in.
"""
import math
import os
import struct
import sys
import zlib

IDENTIFIER = "quelvarin"
PRODUCT = "quelvarin"
EXECUTABLE = "quelvarin"
MINIMUM_SYSTEM_VERSION = "10.13"
TEAL = (20, 140, 130)


def covered(x, y):
    """Whether the point (in the 32 x 32 design's units, centre 15.5) is inside the icon, and
    whether it is on the white "Q"."""
    cx, cy = x - 15.5, y - 15.5
    ax, ay = abs(cx), abs(cy)
    if max(ax, ay) >= 15 or (ax > 11 and ay > 11 and math.hypot(ax - 11, ay - 11) > 4):
        return False, False
    r = math.hypot(cx, cy)
    ring = 6.5 < r < 10 or (cx > 3 and cy > 3 and abs(cx - cy) < 2 and r < 13)
    return True, ring


def draw(size):
    """RGBA rows of the icon at `size` pixels, 4 x 4 samples a pixel for smooth edges."""
    samples = 4
    scale = 32 / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            inside = white = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * scale - 0.5
                    y = (py + (sy + 0.5) / samples) * scale - 0.5
                    i, w = covered(x, y)
                    inside += i
                    white += w
            n = samples * samples
            if inside == 0:
                row += bytes(4)
                continue
            # Colour of the covered part, alpha of its share.
            mix = white / inside
            rgb = [round(c + (255 - c) * mix) for c in TEAL]
            row += bytes(rgb + [round(255 * inside / n)])
        rows.append(bytes(row))
    return rows


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in draw(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def icns(images):
    """An ICNS file of PNG entries: {type: png bytes}."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    """An ICO file of PNG images: [(size, png bytes)]."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return head + entries + data


def info_plist(version):
    def string(text):
        return "<string>" + text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;") + "</string>"

    entries = [
        ("CFBundleDevelopmentRegion", string("en")),
        ("CFBundleDisplayName", string(PRODUCT)),
        ("CFBundleExecutable", string(EXECUTABLE)),
        ("CFBundleIconFile", string("icon.icns")),
        ("CFBundleIdentifier", string(IDENTIFIER)),
        ("CFBundleInfoDictionaryVersion", string("6.0")),
        ("CFBundleName", string(PRODUCT)),
        ("CFBundlePackageType", string("APPL")),
        ("CFBundleShortVersionString", string(version)),
        ("CFBundleVersion", string(version)),
        ("LSMinimumSystemVersion", string(MINIMUM_SYSTEM_VERSION)),
        ("NSHighResolutionCapable", "<true/>"),
    ]
    lines = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">',
        '<plist version="1.0">',
        "<dict>",
    ]
    for key, value in entries:
        lines += [f"\t<key>{key}</key>", f"\t{value}"]
    lines += ["</dict>", "</plist>", ""]
    return "\n".join(lines)


def write(path, data):
    # Written beside and renamed, so a broken build never leaves half a file in the bundle.
    temp = path + ".tmp"
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, path)


def main():
    contents, version = sys.argv[1], sys.argv[2]
    resources = os.path.join(contents, "Resources")
    os.makedirs(resources, exist_ok=True)
    p32, p128, p256 = png(32), png(128), png(256)
    write(os.path.join(resources, "32x32.png"), p32)
    write(os.path.join(resources, "128x128.png"), p128)
    write(os.path.join(resources, "128x128@2x.png"), p256)
    write(os.path.join(resources, "icon.icns"),
          icns([(b"icp5", p32), (b"ic07", p128), (b"ic08", p256), (b"ic13", p256)]))
    write(os.path.join(resources, "icon.ico"), ico([(32, p32), (128, p128), (256, p256)]))
    write(os.path.join(contents, "Info.plist"), info_plist(version).encode())


if __name__ == "__main__":
    main()
