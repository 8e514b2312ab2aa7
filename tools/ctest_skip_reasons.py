#!/usr/bin/python3
"""Why each named test skipped, from the output ctest kept of its last run:

    ctest_skip_reasons.py BUILD_DIR NAME...

prints "NAME: reason" a line, the reason being what the test said: a unittest skip
("skipped 'why'"), a line of its own starting "skipping", GoogleTest's skip message, or else
its last line of output. Used by tools/test for its closing summary. Standard library only.
"""

import os
import re
import sys

SKIPPED = re.compile(r"skipped '(.+)'")
SKIP_WORD = re.compile(r"^(?:skipping|skipped|SKIP)\b", re.IGNORECASE)


def outputs(log_text):
    """Each test's output in the log, by name."""
    found = {}
    for block in re.split(r"^\d+/\d+ Testing: ", log_text, flags=re.MULTILINE)[1:]:
        name = block.split("\n", 1)[0].strip()
        body = block.split("Output:\n", 1)[1] if "Output:\n" in block else ""
        body = body.split("<end of output>", 1)[0]
        found[name] = re.sub(r"^-{10,}\n", "", body)
    return found


def reason(output):
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for line in lines:
        match = SKIPPED.search(line)
        if match:
            return match.group(1)
    for line in lines:
        if SKIP_WORD.match(line):
            return line
    for i, line in enumerate(lines):
        if "[  SKIPPED ]" in line and i > 0:
            return lines[i - 1]
    return lines[-1] if lines else "(it said nothing)"


def main(argv):
    if len(argv) < 2:
        sys.exit("usage: ctest_skip_reasons.py BUILD_DIR NAME...")
    try:
        with open(os.path.join(argv[1], "Testing", "Temporary", "LastTest.log"), encoding="utf-8",
                  errors="replace") as f:
            found = outputs(f.read())
    except OSError:
        found = {}
    for name in argv[2:]:
        print(f"{name}: {reason(found[name]) if name in found else '(no output kept)'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
