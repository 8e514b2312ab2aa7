#!/usr/bin/env python3
"""Writes the C++ table of the embedded web assets.

Every file under the web build folder becomes one entry keyed by its absolute path within the
app's origin, stored as a Brotli stream with a 22-bit window (compressed by the brotli tool).
The SHA-256 of each script is recorded as a content-security-policy hash source.

usage: embed_assets.py DIST_DIR OUTPUT_CPP
"""
import base64
import hashlib
import os
import subprocess
import sys


def main() -> int:
    dist, output = sys.argv[1], sys.argv[2]
    files = []
    for folder, _, names in os.walk(dist):
        for name in names:
            full = os.path.join(folder, name)
            files.append(("/" + os.path.relpath(full, dist).replace(os.sep, "/"), full))
    files.sort(key=lambda item: item[0].encode())
    if not any(path == "/index.html" for path, _ in files):
        sys.exit(f"embed_assets: {dist} has no index.html")

    out = ['#include "manifest/embedded_assets.h"', "", "namespace quelvarin::manifest {", "namespace {", ""]
    table, hashes = [], []
    for index, (path, full) in enumerate(files):
        raw = open(full, "rb").read()
        stored = subprocess.run(["brotli", "-q", "11", "-w", "22", "-c", full],
                                check=True, stdout=subprocess.PIPE).stdout
        out.append(f"alignas(16) const std::uint8_t kAsset{index}[] = {{")
        for start in range(0, len(stored), 24):
            out.append("  " + ",".join(str(b) for b in stored[start:start + 24]) + ",")
        out.append("};")
        table.append(f'  {{"{path}", kAsset{index}, {len(raw)}}},')
        if path.endswith(".js"):
            digest = base64.b64encode(hashlib.sha256(raw).digest()).decode()
            hashes.append(f"  \"'sha256-{digest}'\",")
    out += ["", "const EmbeddedAsset kAssets[] = {", *table, "};", ""]
    out += ["const std::string_view kScriptHashes[] = {", *(hashes or ['  ""']), "};", "", "}  // namespace", ""]
    out += ["const EmbeddedAssetTable& EmbeddedAssetTable::built_in() {",
            "  static const EmbeddedAssetTable table{kAssets};", "  return table;", "}", ""]
    count = len(hashes)
    out += ["std::span<const std::string_view> script_hash_sources() {",
            f"  return std::span<const std::string_view>(kScriptHashes, {count});", "}", ""]
    out += ["}  // namespace quelvarin::manifest", ""]

    text = "\n".join(out)
    if os.path.exists(output) and open(output).read() == text:
        return 0
    with open(output + ".tmp", "w") as f:
        f.write(text)
    os.replace(output + ".tmp", output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
