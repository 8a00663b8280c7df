"""Fails when a file includes a header of a room above its own.

The server's code lives in rooms under rpc/, lowest first: loop, http2, grpc, socket. A room may
include its own headers, those of the rooms below it and the server's interface at the root of
rpc/; the root includes no room; base/ and protocol/ include nothing of rpc/. Tests under
tests/rpc/<room>/ obey their room's rule. A folder in FOLDERS includes only itself and the folders
it names. Checks the tracked files of the work tree given as the one argument, by default the
repository the script is in.
"""
import os
import re
import subprocess
import sys

ROOMS = ["loop", "http2", "grpc", "socket"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"(rpc/[^"]+)"', re.M)
FOLDERS = {"audit": ["base"]}
OURS = re.compile(r'^\s*#\s*include\s+"(([^"/]+)/[^"]*)"', re.M)


def allowed(path):
    """The rooms `path` may include, or None when it may include any."""
    parts = path.split("/")
    if parts[0] in ("base", "protocol"):
        return []
    if parts[0] == "tests" and len(parts) > 3 and parts[1] == "rpc":
        parts = parts[1:]
    if parts[0] != "rpc":
        return None
    if len(parts) == 2:
        return []  # the interface at the root
    room = parts[1]
    return ROOMS[: ROOMS.index(room) + 1] if room in ROOMS else []


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       os.pardir)
    files = subprocess.check_output(["git", "-C", root, "ls-files", "*.cpp", "*.h"],
                                    text=True).split()
    faults = []
    for path in files:
        below = FOLDERS.get(path.split("/")[0])
        if below is not None:
            with open(os.path.join(root, path), encoding="utf-8") as source:
                for header, folder in OURS.findall(source.read()):
                    if folder != path.split("/")[0] and folder not in below:
                        faults.append(f"{path}: includes {header}, which its folder may not")
        rooms = allowed(path)
        if rooms is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8") as source:
            text = source.read()
        for header in INCLUDE.findall(text):
            parts = header.split("/")
            if len(parts) == 2:
                if path.startswith(("base/", "protocol/")):
                    faults.append(f"{path}: includes {header}")
                continue
            if parts[1] not in rooms:
                faults.append(f"{path}: includes {header}, a room above its own")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
