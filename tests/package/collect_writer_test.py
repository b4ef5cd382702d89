#!/usr/bin/python3
"""tovcollect, the collector's writer, fed as rsyslog's omprog feeds it:
each record in its server's file once, a record sent again left out also
after the writer was started anew, records that only look alike kept, and
every message answered.

    collect_writer_test.py TOVCOLLECT
"""
import os
import subprocess
import sys
import tempfile
import unittest

WRITER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "tools", "tovcollect")

A = b'{"time":"2026-12-14T04:43:00.172602+00:00","record":"Access","path":"/srv/a.txt"}'
B = b'{"time":"2026-12-14T04:43:00.172602+00:00","record":"Access","path":"/srv/b \\u00e9.txt"}'


def msg(server, key, record):
    return b"%s\t%s\t%s\n" % (server, key, record)


class CollectWriter(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "servers")

    def tearDown(self):
        self.tmp.cleanup()

    def run_writer(self, messages):
        """One writer from start to end of input; returns its answers."""
        done = subprocess.run([WRITER, self.folder], input=b"".join(messages), capture_output=True,
                              timeout=60, check=True)
        return done.stdout

    def records(self, server):
        with open(os.path.join(self.folder, server + ".jsonl"), "rb") as f:
            return f.read().splitlines()

    def test_cases(self):
        # (what happens, messages, fs1's file, fs2's file)
        cases = [
            ("one record", [msg(b"fs1", b"0", A)], [A], None),
            ("sent again with its key", [msg(b"fs1", b"0", A), msg(b"fs1", b"0", A)], [A], None),
            ("the same line at another place of the log",
             [msg(b"fs1", b"0", A), msg(b"fs1", b"97", A)], [A, A], None),
            ("another line at the same place (a rotated log starts at 0 again)",
             [msg(b"fs1", b"0", A), msg(b"fs1", b"0", B)], [A, B], None),
            ("the same key and line from two servers",
             [msg(b"fs1", b"0", A), msg(b"fs2", b"0", A)], [A], [A]),
            ("a message not in the template's form is left out",
             [b"no tabs here\n", msg(b"", b"0", A), msg(b"fs1", b"0", B)], [B], None),
        ]
        for n, (what, messages, fs1, fs2) in enumerate(cases):
            with self.subTest(what):
                self.folder = os.path.join(self.tmp.name, str(n))
                answers = self.run_writer(messages)
                # One OK when ready, one for each message, also those left out.
                self.assertEqual(answers, b"OK\n" * (len(messages) + 1))
                self.assertEqual(self.records("fs1"), fs1)
                if fs2 is None:
                    self.assertFalse(os.path.exists(os.path.join(self.folder, "fs2.jsonl")))
                else:
                    self.assertEqual(self.records("fs2"), fs2)

    def test_sent_again_after_a_restart_of_the_writer(self):
        # rsyslog restarted: the records in flight at the stop come again.
        self.run_writer([msg(b"fs1", b"0", A), msg(b"fs1", b"85", B)])
        self.run_writer([msg(b"fs1", b"85", B), msg(b"fs1", b"170", A)])
        self.assertEqual(self.records("fs1"), [A, B, A])

    def test_a_moved_file_is_followed_by_a_new_one(self):
        writer = subprocess.Popen([WRITER, self.folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(writer.stdout.readline(), b"OK\n")
            for key, record, then in ((b"0", A, "move"), (b"85", B, "")):
                writer.stdin.write(msg(b"fs1", key, record))
                writer.stdin.flush()
                self.assertEqual(writer.stdout.readline(), b"OK\n")
                if then == "move":
                    os.rename(os.path.join(self.folder, "fs1.jsonl"), os.path.join(self.folder, "fs1.jsonl.1"))
        finally:
            writer.stdin.close()
            writer.wait(timeout=60)
        self.assertEqual(self.records("fs1"), [B])
        with open(os.path.join(self.folder, "fs1.jsonl.1"), "rb") as f:
            self.assertEqual(f.read().splitlines(), [A])

    def test_a_sender_name_stays_in_the_folder(self):
        self.run_writer([msg(b"..", b"0", A), msg(b"../../x", b"0", B)])
        self.assertEqual(os.listdir(self.tmp.name), ["servers"])
        self.assertEqual(self.records(".._.._x"), [B])


if __name__ == "__main__":
    unittest.main()
