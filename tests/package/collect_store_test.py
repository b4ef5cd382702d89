#!/usr/bin/python3
"""tovcollect writing into a private PostgreSQL cluster, fed as rsyslog's
omprog feeds it: each record once (also sent again after a restart of the
writer), a store that goes away answered with an error until it is back,
days past KeepDays dropped, lines that are no record kept aside, and the
schema made once and refused when newer than the writer's.

    collect_store_test.py TOVCOLLECT

Exit 77 (skipped) without PostgreSQL's server or python3-psycopg2; as root
the cluster runs as the user postgres.
"""
import datetime
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WRITER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "tools", "tovcollect")
PRIVATE_PG = os.path.join(HERE, "..", "support", "private_pg.sh")
SKIP = 77


def cannot_run(why):
    if os.environ.get("CI", "") in ("true", "TRUE", "True", "1", "yes"):
        print("FAIL: %s (CI installs every tool)" % why, file=sys.stderr)
        sys.exit(1)
    print("SKIP: %s" % why, file=sys.stderr)
    sys.exit(SKIP)


try:
    import psycopg2
except ImportError:
    cannot_run("python3-psycopg2 missing")
if subprocess.run(["bash", PRIVATE_PG, "bin"], capture_output=True).returncode != 0:
    cannot_run("PostgreSQL's server (postgresql-15) missing")


def record(time, path, user="TOVDOM\\jsmith", client_ip="10.0.0.2"):
    return json.dumps({"time": time, "record": "Access", "process_id": 0, "session_id": "18446744073709551615",
                       "tree_id": 5, "server_ip": "10.0.0.1", "server_port": 445, "client_ip": client_ip,
                       "client_port": 40000, "client_name": "", "user": user, "seconds_idle": 0,
                       "seconds_exists": 3, "kind": "View", "path": path, "share": None, "file": path[5:],
                       "rename_to": None, "status": "STATUS_SUCCESS", "create_action": "opened"},
                      separators=(",", ":")).encode()


A = record("2026-12-14T04:43:00.172602+01:00", "/srv/a.txt")
B = record("2026-12-14T23:30:00.000001-02:00", "/srv/b \u00e9\u0000.txt", user="jsmith@tovdom.test")


def msg(server, key, line):
    return b"%s\t%s\t%s\n" % (server, key, line)


class Cluster:
    def __init__(self, folder):
        self.folder = folder
        self.conninfo = self.pg("start")

    def pg(self, what):
        return subprocess.run(["bash", PRIVATE_PG, what, self.folder], capture_output=True, text=True,
                              check=True, timeout=120).stdout.strip()


class CollectStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cluster = Cluster(os.path.join(cls.tmp.name, "pg"))

    @classmethod
    def tearDownClass(cls):
        cls.cluster.pg("stop")
        cls.tmp.cleanup()

    def setUp(self):
        # Each test on an empty database.
        self.sql("DROP TABLE IF EXISTS records, unread_lines, store_schema CASCADE;"
                 "DROP FUNCTION IF EXISTS records_partition, records_drop_before")
        self.settings = self.write_settings(keep_days=0)

    def write_settings(self, keep_days):
        path = os.path.join(self.tmp.name, "tovcollect.ini")
        with open(path, "w") as f:
            f.write("[Store]\nConnection=%s\nKeepDays=%d\n" % (self.cluster.conninfo, keep_days))
        return path

    def sql(self, statement, args=()):
        with psycopg2.connect(self.cluster.conninfo) as conn, conn.cursor() as cur:
            cur.execute(statement, args)
            rows = cur.fetchall() if cur.description else None
        conn.close()
        return rows

    def run_writer(self, messages, *extra):
        done = subprocess.run([WRITER, "--settings", self.settings, *extra], input=b"".join(messages),
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_each_record_once_with_its_columns(self):
        # (what happens, messages, (server, path) of the rows stored)
        cases = [
            ("sent again with its key", [msg(b"fs1", b"0", A), msg(b"fs1", b"0", A)], [("fs1", "/srv/a.txt")]),
            ("the same line at another place of the log", [msg(b"fs1", b"0", A), msg(b"fs1", b"97", A)],
             [("fs1", "/srv/a.txt")] * 2),
            ("another line at the same place (a rotated log starts at 0 again)",
             [msg(b"fs1", b"0", A), msg(b"fs1", b"0", B)], [("fs1", "/srv/a.txt"), ("fs1", "/srv/b \u00e9\ufffd.txt")]),
            ("the same key and line from two servers", [msg(b"fs1", b"0", A), msg(b"fs2", b"0", A)],
             [("fs1", "/srv/a.txt"), ("fs2", "/srv/a.txt")]),
        ]
        for what, messages, stored in cases:
            with self.subTest(what):
                self.sql("DELETE FROM records") if self.sql("SELECT to_regclass('records')")[0][0] else None
                self.assertEqual(self.run_writer(messages), b"OK\n" * (len(messages) + 1))
                self.assertEqual(self.sql("SELECT server, path FROM records ORDER BY server, time"), stored)
        # The columns of one record, its time in UTC, its day's partition.
        self.sql("DELETE FROM records")
        self.run_writer([msg(b"fs1", b"0", A), msg(b"fs1", b"85", B)])
        rows = self.sql("SELECT tableoid::regclass::text, to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'),"
                        " session_id, tree_id, host(client_ip), user_name, account, account_domain, kind, status,"
                        " raw = convert_from(%s, 'UTF8') FROM records ORDER BY time", (A,))
        self.assertEqual(rows[0], ("records_20261214", "2026-12-14 03:43:00.172602", "18446744073709551615", 5,
                                   "10.0.0.2", "TOVDOM\\jsmith", "jsmith", "tovdom", "View", "STATUS_SUCCESS", True))
        self.assertEqual(rows[1][:2], ("records_20261215", "2026-12-15 01:30:00.000001"))
        self.assertEqual(rows[1][5:8], ("jsmith@tovdom.test", "jsmith", "tovdom"))

    def test_sent_again_after_a_restart_of_the_writer(self):
        self.run_writer([msg(b"fs1", b"0", A), msg(b"fs1", b"85", B)])
        self.run_writer([msg(b"fs1", b"85", B), msg(b"fs1", b"170", A)])
        self.assertEqual(self.sql("SELECT place FROM records ORDER BY place"), [("0",), ("170",), ("85",)])

    def test_a_store_away_is_answered_with_an_error_until_it_is_back(self):
        writer = subprocess.Popen([WRITER, "--settings", self.settings], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            def send(key, line):
                writer.stdin.write(msg(b"fs1", key, line))
                writer.stdin.flush()
                return writer.stdout.readline()

            self.assertEqual(writer.stdout.readline(), b"OK\n")
            self.assertEqual(send(b"0", A), b"OK\n")
            self.cluster.pg("stop")
            try:
                # rsyslog sends the message again until it is answered OK.
                self.assertNotEqual(send(b"85", B), b"OK\n")
                self.assertNotEqual(send(b"85", B), b"OK\n")
            finally:
                self.cluster.pg("start")
            self.assertEqual(send(b"85", B), b"OK\n")
            self.assertEqual(send(b"85", B), b"OK\n")
        finally:
            _, err = writer.communicate(timeout=60)
        self.assertEqual(self.sql("SELECT place FROM records ORDER BY place"), [("0",), ("85",)])
        self.assertIn(b"store unreachable", err)
        self.assertIn(b"1 sent again left out", err)

    def test_days_past_keep_days_are_dropped(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        old = record((now - datetime.timedelta(days=31)).isoformat(), "/srv/old.txt")
        recent = record((now - datetime.timedelta(days=29)).isoformat(), "/srv/recent.txt")
        self.run_writer([msg(b"fs1", b"0", old), msg(b"fs1", b"85", recent)])
        self.assertEqual(len(self.sql("SELECT * FROM records")), 2)
        # A day older than KeepDays (counted from today, UTC) goes at the next start.
        self.settings = self.write_settings(keep_days=30)
        self.run_writer([], "--prepare")
        self.assertEqual(self.sql("SELECT path FROM records"), [("/srv/recent.txt",)])
        self.assertEqual(self.sql("SELECT count(*) FROM pg_inherits WHERE inhparent = 'records'::regclass"), [(1,)])

    def test_lines_that_are_no_record_are_kept_aside(self):
        no_time = b'{"record":"Access"}'
        bad_address = record("2026-12-14T04:43:00+00:00", "/srv/c.txt", client_ip="no address")
        answers = self.run_writer([msg(b"fs1", b"0", b"not json"), msg(b"fs1", b"9", no_time),
                                   msg(b"fs1", b"30", bad_address), msg(b"fs1", b"30", bad_address),
                                   msg(b"fs1", b"99", A)])
        # Retrying cannot mend them: answered OK, not held back.
        self.assertEqual(answers, b"OK\n" * 6)
        self.assertEqual(self.sql("SELECT place FROM unread_lines ORDER BY place"), [("0",), ("30",), ("9",)])
        self.assertEqual(self.sql("SELECT place FROM records"), [("99",)])

    def test_the_schema_is_made_once_and_a_newer_one_refused(self):
        self.run_writer([], "--prepare")
        self.run_writer([msg(b"fs1", b"0", A)])
        self.assertEqual(self.sql("SELECT version FROM store_schema"), [(1,)])
        self.sql("UPDATE store_schema SET version = 99")
        done = subprocess.run([WRITER, "--settings", self.settings, "--prepare"], capture_output=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"version 99, newer", done.stderr)

    def test_files_beside_the_store(self):
        folder = os.path.join(self.tmp.name, "servers")
        self.run_writer([msg(b"fs1", b"0", A), msg(b"fs1", b"0", A)], folder)
        with open(os.path.join(folder, "fs1.jsonl"), "rb") as f:
            self.assertEqual(f.read(), A + b"\n")
        self.assertEqual(self.sql("SELECT count(*) FROM records"), [(1,)])


if __name__ == "__main__":
    unittest.main()
