#!/usr/bin/python3
"""tovquery: how a user name, a path pattern and a time are read, the
questions over JSON logs, and the same questions over the store giving the
same answers (when PostgreSQL's server and python3-psycopg2 are here; the
rest runs without them).

    query_test.py TOVQUERY TOVCOLLECT
"""
import contextlib
import csv
import datetime
import importlib.machinery
import importlib.util
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
COLLECTOR = sys.argv.pop(2) if len(sys.argv) > 2 else os.path.join(TOOLS, "tovcollect")
QUERY = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(TOOLS, "tovquery")
PRIVATE_PG = os.path.join(HERE, "..", "support", "private_pg.sh")


def load_tool(path):
    loader = importlib.machinery.SourceFileLoader("tovquery", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("tovquery", loader))
    loader.exec_module(module)
    return module


tovquery = load_tool(QUERY)
UTC = datetime.timezone.utc


def record(time, user, path, kind="View", share=None, status="STATUS_SUCCESS", rename_to=None):
    return {"time": time, "record": "Access", "process_id": 0, "session_id": "7", "tree_id": 1,
            "server_ip": "10.0.0.1", "server_port": 445, "client_ip": "10.0.0.2", "client_port": 40000,
            "client_name": "pc7", "user": user, "seconds_idle": 0, "seconds_exists": 1, "kind": kind,
            "path": path, "share": share, "file": None, "rename_to": rename_to, "status": status,
            "create_action": None}


# Two servers' logs: one account in three spellings, another account of the
# same name in another domain, paths with characters LIKE would take as its own.
LOGS = {
    "fs1": [
        record("2026-12-10T09:00:00.000001+01:00", "TOVDOM\\jsmith", "/srv/data/budget.xlsx"),
        record("2026-12-11T10:00:00+00:00", "jsmith", "/srv/data/100%_done.txt", kind="New", status=None),
        record("2026-12-12T23:59:59.999999+00:00", "OTHER\\JSmith", "\\\\fs1\\Data\\x\\Budget.XLSX",
               share="Data", status="STATUS_ACCESS_DENIED", kind="NotFind"),
        record("2026-12-13T00:00:00+00:00", None, "\\\\fs1\\data\\", kind=None, share="data", status=None),
    ],
    "fs2": [
        record("2026-12-12T08:00:00-05:00", "jsmith@TOVDOM.TEST", "/srv/team/a_b.txt", kind="Delete"),
        record("2026-12-12T13:00:00+00:00", "tovdom\\ann", "/srv/team/budget.xlsx >> budget-old.xlsx",
               kind="Rename", rename_to="budget-old.xlsx"),
        record("2026-12-14T00:00:00+00:00", "ann@tovdom.test", "/srv/team/aXb.txt", kind="Write"),
    ],
}

# (arguments, (server, time) of the records answered, in order)
QUESTIONS = [
    (["user", "jsmith"], [("fs1", "2026-12-10T09:00:00.000001+01:00"), ("fs1", "2026-12-11T10:00:00+00:00"),
                          ("fs2", "2026-12-12T08:00:00-05:00"), ("fs1", "2026-12-12T23:59:59.999999+00:00")]),
    (["user", "TOVDOM\\JSMITH"], [("fs1", "2026-12-10T09:00:00.000001+01:00"), ("fs1", "2026-12-11T10:00:00+00:00"),
                                  ("fs2", "2026-12-12T08:00:00-05:00")]),
    (["user", "jsmith@tovdom.test", "--since", "2026-12-11", "--until", "2026-12-11"],
     [("fs1", "2026-12-11T10:00:00+00:00")]),
    (["user", "other\\jsmith"], [("fs1", "2026-12-11T10:00:00+00:00"), ("fs1", "2026-12-12T23:59:59.999999+00:00")]),
    (["user", "smith"], []),
    (["path", "budget"], [("fs1", "2026-12-10T09:00:00.000001+01:00"), ("fs2", "2026-12-12T13:00:00+00:00"),
                          ("fs1", "2026-12-12T23:59:59.999999+00:00")]),
    (["path", "*.xlsx"], [("fs1", "2026-12-10T09:00:00.000001+01:00"), ("fs2", "2026-12-12T13:00:00+00:00"),
                          ("fs1", "2026-12-12T23:59:59.999999+00:00")]),
    (["path", "/srv/*", "--kind", "new,delete"], [("fs1", "2026-12-11T10:00:00+00:00"),
                                                  ("fs2", "2026-12-12T08:00:00-05:00")]),
    (["path", "100%"], [("fs1", "2026-12-11T10:00:00+00:00")]),
    (["path", "a_b"], [("fs2", "2026-12-12T08:00:00-05:00")]),
    (["path", "/srv/team/a?b.txt"], [("fs2", "2026-12-12T08:00:00-05:00"), ("fs2", "2026-12-14T00:00:00+00:00")]),
    (["path", "\\\\fs1\\data\\*"], [("fs1", "2026-12-12T23:59:59.999999+00:00"), ("fs1", "2026-12-13T00:00:00+00:00")]),
    (["path", "*", "--share", "DATA", "--status", "access_denied"], [("fs1", "2026-12-12T23:59:59.999999+00:00")]),
    # --since takes in its own instant, --until does not; two records of one instant.
    (["server", "FS2", "--since", "2026-12-12T14:00:00+01:00", "--until", "2026-12-14T00:00:00+00:00"],
     [("fs2", "2026-12-12T08:00:00-05:00"), ("fs2", "2026-12-12T13:00:00+00:00")]),
    (["server", "fs1", "--limit", "2"], [("fs1", "2026-12-12T23:59:59.999999+00:00"),
                                         ("fs1", "2026-12-13T00:00:00+00:00")]),
    (["server", "fs3"], []),
]


def ask(args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stderr(err):
        code = tovquery.main(args, out=out)
    return code, out.getvalue(), err.getvalue()


class Reading(unittest.TestCase):
    def test_user_names(self):
        # (name, (account, domain))
        cases = [
            ("TOVDOM\\jsmith", ("jsmith", "tovdom")),
            ("jsmith@tovdom.test", ("jsmith", "tovdom")),
            ("JSmith@TOVDOM", ("jsmith", "tovdom")),
            ("jsmith", ("jsmith", None)),
            ("tovdom.test\\jsmith", ("jsmith", "tovdom")),
            ("", ("", None)),
            (None, (None, None)),
        ]
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual(tovquery.account_of(name), expected)

    def test_times(self):
        now = datetime.datetime(2026, 12, 14, 12, 0, tzinfo=UTC)
        local = datetime.datetime(2026, 12, 14).astimezone()
        # (text, until (a bare date takes in its day), the time)
        cases = [
            ("7d", False, now - datetime.timedelta(days=7)),
            ("36h", False, now - datetime.timedelta(hours=36)),
            ("90m", False, now - datetime.timedelta(minutes=90)),
            ("2w", False, now - datetime.timedelta(weeks=2)),
            ("2026-12-14", False, local),
            ("2026-12-14", True, local + datetime.timedelta(days=1)),
            ("2026-12-14T10:30:00+02:00", True, datetime.datetime(2026, 12, 14, 8, 30, tzinfo=UTC)),
            ("2026-12-14 10:30", False, datetime.datetime(2026, 12, 14, 10, 30).astimezone()),
        ]
        for text, until, expected in cases:
            with self.subTest(text):
                self.assertEqual(tovquery.parse_when(text, now, end_of_day=until), expected)
        for text in ("7", "7y", "yesterday", "2026-13-01", "-3d"):
            with self.subTest(text), self.assertRaises(tovquery.Refused):
                tovquery.parse_when(text, now)

    def test_statuses_and_kinds(self):
        self.assertEqual([tovquery.status_name(s) for s in ("access_denied", "STATUS_SUCCESS", "0xc0000022")],
                         ["STATUS_ACCESS_DENIED", "STATUS_SUCCESS", "0xC0000022"])
        self.assertEqual(tovquery.kind_names(["view,NEW", "notfind"]), ["View", "New", "NotFind"])
        with self.assertRaises(tovquery.Refused):
            tovquery.kind_names(["Read"])


class OverLogs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.logs = []
        for server, records in LOGS.items():
            path = os.path.join(cls.tmp.name, server + ".jsonl")
            with open(path, "w", encoding="utf-8") as f:
                f.writelines(json.dumps(r) + "\n" for r in records)
            cls.logs += ["--log", path]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def answers(self, args, where):
        code, out, err = ask(args + ["--format", "json"] + where)
        self.assertEqual(code, 0, err)
        return [(r["server"], r["time"]) for r in map(json.loads, out.splitlines())]

    def test_questions(self):
        for args, expected in QUESTIONS:
            with self.subTest(" ".join(args)):
                self.assertEqual(self.answers(args, self.logs), expected)

    def test_formats(self):
        code, out, _ = ask(["user", "ann", "--format", "table"] + self.logs)
        lines = out.splitlines()
        self.assertEqual(code, 0)
        self.assertEqual(lines[0].split(), ["time", "server", "user", "client", "kind", "status", "path"])
        # Aligned: every column starts where its heading does.
        starts = [lines[0].index(h) for h in ("server", "user", "client", "kind", "path")]
        for line in lines[2:]:
            self.assertTrue(all(line[s - 2:s] == "  " and line[s] != " " for s in starts), line)
        self.assertIn("budget.xlsx >> budget-old.xlsx", lines[2])
        code, out, _ = ask(["user", "ann", "--format", "csv"] + self.logs)
        rows = list(csv.DictReader(io.StringIO(out)))
        self.assertEqual([(r["server"], r["kind"], r["rename_to"]) for r in rows],
                         [("fs2", "Rename", "budget-old.xlsx"), ("fs2", "Write", "")])

    def test_refusals(self):
        # (arguments, exit code, what the message says)
        cases = [
            (["path", "x", "--since", "last week"], 2, "not a time"),
            (["path", "x", "--kind", "Read"], 2, "not an access kind"),
            (["user", ""], 2, "empty"),
            (["path", "x", "--log", "/nonexistent/fs9.jsonl"], 1, "No such file"),
            (["path", "x", "--store", "host=/nonexistent port=1 dbname=none connect_timeout=2"], 1, "unreachable"),
        ]
        for args, code, message in cases:
            with self.subTest(" ".join(args)):
                got, _, err = ask(args)
                self.assertEqual(got, code)
                self.assertIn(message, err)

    def test_lines_that_are_no_record(self):
        path = os.path.join(self.tmp.name, "fs9.jsonl")
        with open(path, "w") as f:
            f.write('not json\n{"time":"2026-12-14T10:00:00"}\n' + json.dumps(LOGS["fs1"][0]) + "\n")
        code, out, err = ask(["server", "fs9", "--format", "json", "--log", path])
        self.assertEqual((code, len(out.splitlines())), (0, 1))
        self.assertIn("2 line(s) that are no record", err)


@unittest.skipUnless(subprocess.run(["bash", PRIVATE_PG, "bin"], capture_output=True).returncode == 0 and
                     subprocess.run(["/usr/bin/python3", "-c", "import psycopg2"]).returncode == 0,
                     "PostgreSQL's server or python3-psycopg2 missing")
class OverTheStore(OverLogs):
    """The same questions over the store, records put in by tovcollect."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pg = os.path.join(cls.tmp.name, "pg")
        cls.conninfo = subprocess.run(["bash", PRIVATE_PG, "start", cls.pg], capture_output=True, text=True,
                                      check=True).stdout.strip()
        settings = os.path.join(cls.tmp.name, "tovcollect.ini")
        with open(settings, "w") as f:
            f.write("[Store]\nConnection=%s\nKeepDays=0\n" % cls.conninfo)
        messages = b"".join(b"%s\t%d\t%s\n" % (server.encode(), n, json.dumps(r).encode())
                            for server, records in LOGS.items() for n, r in enumerate(records))
        subprocess.run([COLLECTOR, "--settings", settings], input=messages, capture_output=True, check=True)
        cls.store = ["--store", cls.conninfo]

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["bash", PRIVATE_PG, "stop", cls.pg], capture_output=True)
        super().tearDownClass()

    def test_questions(self):
        for args, expected in QUESTIONS:
            with self.subTest(" ".join(args)):
                self.assertEqual(self.answers(args, self.store), expected)

    def test_the_same_records_as_the_logs(self):
        _, from_logs, _ = ask(["path", "*", "--format", "json"] + self.logs)
        _, from_store, _ = ask(["path", "*", "--format", "json"] + self.store)
        self.assertEqual(from_store, from_logs)
        self.assertEqual(len(from_store.splitlines()), 7)

    test_formats = test_lines_that_are_no_record = None


if __name__ == "__main__":
    unittest.main()
