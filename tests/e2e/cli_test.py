"""The command line: every byte the program writes, and its exit status."""

import unittest

import support

USAGE = (b"Usage of corvel-mcpd-plugin:\n"
         b"  -address string\n"
         b"    \tgRPC address (socket path for unix, host:port for tcp)\n"
         b"  -network string\n"
         b"    \tNetwork type (unix or tcp) (default \"unix\")\n"
         b"  -version\n"
         b"    \tPrint version and exit\n")
VERSION_LINE = b"corvel-mcpd-plugin v2.3.0\n"
REQUIRED = b"--address and --network unix|tcp are required\n"
HELP = USAGE + b"flag: help requested\n"


def parser_failure(message):
    return message + b"\n" + USAGE + message + b"\n"


class CommandLine(unittest.TestCase):
    def test_outputs_and_statuses(self):
        cases = [
            # args, stdout, stderr, status
            ([], b"", REQUIRED, 1),
            (["-version"], VERSION_LINE, b"", 0),
            (["--version"], VERSION_LINE, b"", 0),
            (["-version=true"], VERSION_LINE, b"", 0),
            (["--version=T"], VERSION_LINE, b"", 0),
            (["-version", "extra"], VERSION_LINE, b"", 0),
            (["-version", "-network", "bogus"], VERSION_LINE, b"", 0),
            (["-version", "false"], VERSION_LINE, b"", 0),
            (["-version=false"], b"", REQUIRED, 1),
            (["-version", "-bogus"], b"",
             parser_failure(b"flag provided but not defined: -bogus"), 1),
            (["-version", "-h"], b"", HELP, 1),
            (["-h"], b"", HELP, 1),
            (["--help"], b"", HELP, 1),
            (["-help=x"], b"", HELP, 1),
            (["--h=1", "-version"], b"", HELP, 1),
            (["--Address", "x"], b"", parser_failure(b"flag provided but not defined: -Address"), 1),
            # Arguments reach the program as UTF-8, whatever the platform's own encoding.
            (["--Ädress-😀", "x"], b"",
             parser_failure("flag provided but not defined: -Ädress-😀".encode()), 1),
            (["--address", "--network", "unix"], b"", REQUIRED, 1),
            (["-=x"], b"", parser_failure(b"bad flag syntax: -=x"), 1),
            (["---address"], b"", parser_failure(b"bad flag syntax: ---address"), 1),
            (["-"], b"", REQUIRED, 1),
            (["-version=yes"], b"",
             parser_failure(b'invalid boolean value "yes" for -version: parse error'), 1),
            (["--address", "/tmp/x.sock", "--network=TCP"], b"", REQUIRED, 1),
            (["--address", "/tmp/x.sock", "--network", "tcp6"], b"", REQUIRED, 1),
            (["--address="], b"", REQUIRED, 1),
            (["--address", "/tmp/x.sock", "--", "extra"], b"", REQUIRED, 1),
            (["--", "--address", "/tmp/x.sock"], b"", REQUIRED, 1),
            (["--address"], b"", parser_failure(b"flag needs an argument: -address"), 1),
            (["--network", "unix", "-network"], b"",
             parser_failure(b"flag needs an argument: -network"), 1),
        ]
        for args, stdout, stderr, status in cases:
            with self.subTest(args=args):
                self.assertEqual(support.run_plugin(args), (stdout, stderr, status))

    @support.posix_only("wine takes a closed descriptor 1 for its own use")
    def test_broken_stdout_with_version(self):
        import subprocess
        done = subprocess.run(support.command("-version"), stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=10,
                              pass_fds=(), close_fds=True,
                              preexec_fn=lambda: __import__("os").close(1))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, b"Bad file descriptor\n")


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
