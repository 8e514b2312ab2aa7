#!/usr/bin/python3
"""The stand-in core as one program file, as a real core is: a Python zip application (a zip
archive behind a "#!/usr/bin/python3" line, which Python runs through its __main__.py) holding
bin/sing-box as __main__.py, the API (core_api.py, clash_api/) and the invocation log
(lib/standin_state.py). It runs wherever it is copied, root's runtime copy of a core in a user's
folder included; bin/sing-box itself runs only from this tree.

    core_program.py OUTPUT     writes the program file OUTPUT (mode 755)

The file's bytes depend only on the sources (fixed times in the archive), so two builds of one
tree are the same core to an administrator's approval. Standard library only.
"""

import io
import os
import sys
import zipfile

STANDINS = os.path.dirname(os.path.realpath(__file__))
INTERPRETER = b"#!/usr/bin/python3\n"
# A fixed time for every member, so that the bytes follow the sources alone.
STAMP = (1980, 1, 1, 0, 0, 0)


def members():
    """(name in the archive, source file) of everything the core runs on."""
    found = [("__main__.py", os.path.join(STANDINS, "bin", "sing-box")),
             ("core_api.py", os.path.join(STANDINS, "core_api.py")),
             ("standin_state.py", os.path.join(STANDINS, "lib", "standin_state.py"))]
    package = os.path.join(STANDINS, "clash_api")
    found += [(f"clash_api/{name}", os.path.join(package, name))
              for name in sorted(os.listdir(package)) if name.endswith(".py")]
    return found


def program_bytes():
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for name, source in members():
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(source, "rb") as f:
                z.writestr(info, f.read())
    return INTERPRETER + archive.getvalue()


def write(path, uid=None):
    """Writes the core program to `path` (mode 755), replacing what is there through a new file
    beside it; with `uid`, the file is that user's (user and group), as a core the user put in
    a folder of theirs."""
    tmp = f"{path}.tmp.{os.getpid()}"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o755)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(program_bytes())
            os.fchmod(f.fileno(), 0o755)
            if uid is not None:
                os.fchown(f.fileno(), uid, uid)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return path


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: core_program.py OUTPUT")
    write(sys.argv[1])
