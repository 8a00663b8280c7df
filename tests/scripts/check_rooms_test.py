"""The room rule (scripts/check_rooms.py), run on trees of one file each: a file at a path that
includes one header, passed or refused as the rule says."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                      "scripts", "check_rooms.py")
ROOMS = ["loop", "http2", "grpc", "socket"]  # lowest first

# (file, the header it includes, whether the rule lets it pass). Rows for a new folder's rule go
# here, or in the generated rows below when they hold for every room.
CASES = [
    # The server's interface at the root of rpc/ includes its own, and no room.
    ("rpc/server.h", "rpc/service.h", True),
    ("rpc/server.h", "rpc/loop/clock.h", False),
    ("rpc/server.h", "rpc/socket/server.h", False),
    # base/ and protocol/ include nothing of rpc/, neither its interface nor a room.
    ("base/writer.cpp", "rpc/service.h", False),
    ("base/writer.cpp", "rpc/loop/clock.h", False),
    ("protocol/encode.cpp", "rpc/server_options.h", False),
    ("protocol/encode.cpp", "rpc/grpc/call.h", False),
    ("base/writer.cpp", "base/writer.h", True),
    # The audit output includes itself and base/, nothing of rpc/, protocol/ or the program.
    ("audit/audit_writer.cpp", "audit/route.h", True),
    ("audit/audit_writer.cpp", "base/writer.h", True),
    ("audit/audit_writer.cpp", "rpc/service.h", False),
    ("audit/audit_writer.cpp", "rpc/loop/clock.h", False),
    ("audit/audit_writer.cpp", "protocol/messages.h", False),
    ("audit/audit_writer.cpp", "cmd/corvel-mcpd-plugin/audit_event.h", False),
    # Outside the rooms anything goes: the program, the tests beside the rooms' folders, the
    # other tests.
    ("cmd/corvel-mcpd-plugin/run.cpp", "rpc/socket/server.h", True),
    ("tests/rpc/connection_fixture.h", "rpc/grpc/connection.h", True),
    ("tests/plugin/plugin_connection.h", "rpc/socket/server.h", True),
    ("bench/large_messages.cpp", "rpc/grpc/connection.h", True),
]
for low, room in enumerate(ROOMS):
    for tree in ("rpc", "tests/rpc"):  # a room's tests obey its rule
        source = f"{tree}/{room}/part.cpp"
        CASES.append((source, f"rpc/{room}/other.h", True))
        CASES.append((source, "rpc/service.h", True))
        CASES += [(source, f"rpc/{below}/part.h", True) for below in ROOMS[:low]]
        CASES += [(source, f"rpc/{above}/part.h", False) for above in ROOMS[low + 1:]]


def check(path, header):
    """The script's status and standard error on a tree of `path` alone, including `header`."""
    with tempfile.TemporaryDirectory(prefix="check-rooms-") as root:
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as source:
            source.write(f'#include <string>\n\n#include "{header}"\n')
        subprocess.run(["git", "init", "-q", root], check=True)
        subprocess.run(["git", "-C", root, "add", "-A"], check=True)
        run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True,
                             check=False)
        return run.returncode, run.stderr


class RoomRule(unittest.TestCase):
    def test_each_file_passes_or_fails_as_the_rule_says(self):
        for path, header, passes in CASES:
            with self.subTest(path=path, header=header):
                status, err = check(path, header)
                if passes:
                    self.assertEqual((status, err), (0, ""))
                else:
                    self.assertEqual(status, 1)
                    self.assertIn(f"{path}: includes {header}", err)


if __name__ == "__main__":
    unittest.main()
