#!/usr/bin/python3
"""The store at scale: N generated records of 50 servers over DAYS days
written straight into a private PostgreSQL cluster with COPY, one day's
partition at a time (COPY into the bare table, then ATTACH, which builds its
indexes), then tovquery's questions timed as a user runs them.

    store_bench.py [--records 10000000] [--days 30] [--dir /var/tmp/tovstore-bench] [--keep]
    store_bench.py --questions-only [--dir ...]   the questions again over a kept store

Prints the load time (COPY, indexes), the store's size on disk and each
question's time (best of 3 runs, tovquery's whole run: Python's start, the
connection and the query). The cluster lives in DIR (made anew; --keep
keeps it, stopped, for another look). As root the cluster runs as the user
postgres. 100 million records need some 100 GB in DIR.
"""

import argparse
import datetime
import hashlib
import io
import json
import os
import random
import shutil
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PRIVATE_PG = os.path.join(REPO, "tests", "support", "private_pg.sh")
TOVCOLLECT = os.path.join(REPO, "tools", "tovcollect")
TOVQUERY = os.path.join(REPO, "tools", "tovquery")

SERVERS = ["fs%02d" % n for n in range(1, 51)]
ACCOUNTS = ["u%04d" % n for n in range(1, 5001)]
KINDS = ["View"] * 50 + ["Open"] * 20 + ["Write"] * 12 + ["New"] * 8 + ["NotFind"] * 6 + ["Delete"] * 2 + ["Rename"] * 2
EXTENSIONS = ["docx", "xlsx", "pdf", "txt", "pptx", "csv", "jpg", "msg"]
RARE = "budget-q3-final"  # one file in some 200,000, for the rare path question
COLUMNS = ("time, server, place, digest, record, process_id, session_id, tree_id, server_ip, server_port, "
           "client_ip, client_port, client_name, user_name, seconds_idle, seconds_exists, kind, path, share, "
           "file, rename_to, status, create_action, raw")


def spelling(account, server_index):
    """Each server names an account its own way, as Samba's setups do."""
    form = server_index % 3
    return ("TOVDOM\\" + account, account + "@tovdom.test", account)[form]


def copy_text(value):
    # COPY's text format: a backslash is its escape character.
    return "\\N" if value is None else str(value).replace("\\", "\\\\")


class DayRows(io.TextIOBase):
    """One day's rows in COPY's text format, made as COPY reads them."""

    def __init__(self, day, count, rng, places):
        self.rows = self.generate(day, count, rng, places)
        self.buffer = ""

    def readable(self):
        return True

    def read(self, size=-1):
        while size < 0 or len(self.buffer) < size:
            chunk = "".join(next(self.rows, "") for _ in range(2000))
            if not chunk:
                break
            self.buffer += chunk
        out, self.buffer = (self.buffer, "") if size < 0 else (self.buffer[:size], self.buffer[size:])
        return out

    readline = read

    @staticmethod
    def generate(day, count, rng, places):
        start = datetime.datetime.combine(day, datetime.time(), datetime.timezone.utc).timestamp()
        seconds = sorted(rng.random() * 86400 for _ in range(count))
        for s in seconds:
            when = datetime.datetime.fromtimestamp(start + s, datetime.timezone.utc)
            server_index = rng.randrange(len(SERVERS))
            server = SERVERS[server_index]
            account = ACCOUNTS[min(int(rng.paretovariate(1.2)) - 1, len(ACCOUNTS) - 1)] \
                if rng.random() < 0.5 else rng.choice(ACCOUNTS)
            user = spelling(account, server_index)
            kind = rng.choice(KINDS)
            share = "share%d" % (server_index % 7)
            name = RARE if rng.random() < 5e-6 else "file%d" % rng.randrange(2000)
            file = "dept%d/project%03d/%s.%s" % (rng.randrange(20), rng.randrange(300), name, rng.choice(EXTENSIONS))
            path = "/srv/%s/%s" % (share, file)
            rename_to = None
            if kind == "Rename":
                rename_to = file.rsplit("/", 1)[0] + "/renamed%d.docx" % rng.randrange(1000)
                path += " >> " + rename_to.rsplit("/", 1)[1]
            status = "STATUS_SUCCESS" if kind != "NotFind" else "STATUS_OBJECT_NAME_NOT_FOUND"
            create_action = "opened" if kind in ("View", "Open", "Write") else "created" if kind == "New" else None
            client = "10.%d.%d.%d" % (server_index, rng.randrange(40), rng.randrange(1, 250))
            session = rng.randrange(1, 2 ** 63)
            tree = rng.randrange(1, 2 ** 31)
            t = when.isoformat(timespec="microseconds")
            record = {"time": t, "record": "Access", "process_id": 0, "session_id": str(session),
                      "tree_id": tree, "server_ip": "10.200.0.%d" % (server_index + 1), "server_port": 445,
                      "client_ip": client, "client_port": 49152 + rng.randrange(16000), "client_name": "",
                      "user": user, "seconds_idle": 0, "seconds_exists": rng.randrange(86400), "kind": kind,
                      "path": path, "share": None, "file": file, "rename_to": rename_to, "status": status,
                      "create_action": create_action}
            raw = json.dumps(record, separators=(",", ":"), ensure_ascii=False)
            place = places[server_index]
            places[server_index] += len(raw) + 1
            digest = "\\x" + hashlib.blake2b(raw.encode(), digest_size=12).hexdigest()
            values = [t, server, place, digest, "Access", 0, session, tree, record["server_ip"], 445, client,
                      record["client_port"], "", user, 0, record["seconds_exists"], kind, path, None, file,
                      rename_to, status, create_action, raw]
            yield "\t".join(map(copy_text, values)) + "\n"


def psql(conninfo, sql):
    return subprocess.run(["psql", conninfo, "-tAq", "-v", "ON_ERROR_STOP=1", "-c", sql], capture_output=True,
                          text=True, check=True).stdout.strip()


def load(conninfo, records, days, seed):
    import psycopg2
    rng = random.Random(seed)
    last = datetime.datetime.now(datetime.timezone.utc).date()
    day_list = [last - datetime.timedelta(days=d) for d in range(days - 1, -1, -1)]
    places = [0] * len(SERVERS)
    copy_secs = index_secs = 0.0
    conn = psycopg2.connect(conninfo)
    conn.autocommit = True
    with conn.cursor() as cur:
        for n, day in enumerate(day_list):
            count = records // days + (1 if n < records % days else 0)
            part = "records_" + day.strftime("%Y%m%d")
            lower = datetime.datetime.combine(day, datetime.time(), datetime.timezone.utc)
            cur.execute("CREATE TABLE %s (LIKE records INCLUDING DEFAULTS INCLUDING GENERATED)" % part)
            began = time.monotonic()
            cur.copy_expert("COPY %s (%s) FROM STDIN" % (part, COLUMNS), DayRows(day, count, rng, places),
                            size=1 << 20)
            copied = time.monotonic()
            # ATTACH builds the partition's share of every index of records.
            cur.execute("ALTER TABLE records ATTACH PARTITION %s FOR VALUES FROM (%%s) TO (%%s)" % part,
                        (lower, lower + datetime.timedelta(days=1)))
            cur.execute("VACUUM (ANALYZE) %s" % part)
            copy_secs += copied - began
            index_secs += time.monotonic() - copied
            print("  %s: %d records, COPY %.1f s, indexes %.1f s" %
                  (day, count, copied - began, time.monotonic() - copied), flush=True)
    conn.close()
    return copy_secs, index_secs


QUESTIONS = [
    ("a rare file, anywhere (trigram index)", ["path", RARE]),
    ("one project's folder, last 7 days", ["path", "/srv/share3/dept7/project123/*", "--since", "7d"]),
    ("one user, newest 1000 (TOVDOM\\u0042 in every spelling)", ["user", "TOVDOM\\u0042"]),
    ("one user's deletes and renames, last 7 days, all", ["user", "u0042@tovdom.test", "--since", "7d",
                                                           "--kind", "Delete,Rename", "--limit", "0"]),
    ("a rarely seen user, all days, all", ["user", "u4999", "--limit", "0"]),
    ("one server, newest 1000", ["server", "fs17"]),
    ("one server, one hour, all", ["server", "fs17", "--since", "2h", "--until", "1h", "--limit", "0"]),
    ("one server's denied or missing files, last 24 h", ["server", "fs17", "--since", "1d", "--status",
                                                          "object_name_not_found", "--limit", "0"]),
    ("a common extension, last 24 h, newest 1000 (many matches)", ["path", "*.xlsx", "--since", "1d"]),
]


def time_questions(conninfo):
    results = []
    for what, args in QUESTIONS:
        best, count = None, 0
        for _ in range(3):
            began = time.monotonic()
            done = subprocess.run([TOVQUERY, *args, "--store", conninfo, "--format", "csv"], capture_output=True,
                                  text=True)
            took = time.monotonic() - began
            if done.returncode != 0:
                raise SystemExit("tovquery %s: %s" % (" ".join(args), done.stderr))
            count = max(len(done.stdout.splitlines()) - 1, 0)
            best = took if best is None else min(best, took)
        results.append((what, args, count, best))
        print("  %-62s %8d records  %6.2f s" % (what, count, best), flush=True)
    return results


def questions_only(folder):
    pg = os.path.join(folder, "pg")
    conninfo = subprocess.run(["bash", PRIVATE_PG, "start", pg], capture_output=True, text=True,
                              check=True).stdout.strip()
    try:
        print("records: %s" % psql(conninfo, "SELECT count(*) FROM records"))
        print("questions (best of 3, tovquery's whole run):", flush=True)
        time_questions(conninfo)
    finally:
        subprocess.run(["bash", PRIVATE_PG, "stop", pg], capture_output=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=10_000_000)
    parser.add_argument("--days", type=int, default=30)
    parser.add_argument("--dir", default="/var/tmp/tovstore-bench")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--questions-only", action="store_true", help="time the questions over a kept store")
    args = parser.parse_args()
    if args.questions_only:
        return questions_only(args.dir)
    if os.path.exists(args.dir):
        shutil.rmtree(args.dir)
    os.makedirs(args.dir)
    pg = os.path.join(args.dir, "pg")
    conninfo = subprocess.run(["bash", PRIVATE_PG, "start", pg], capture_output=True, text=True,
                              check=True).stdout.strip()
    try:
        settings = os.path.join(args.dir, "tovcollect.ini")
        with open(settings, "w") as f:
            f.write("[Store]\nConnection=%s\nKeepDays=0\n" % conninfo)
        subprocess.run([TOVCOLLECT, "--settings", settings, "--prepare"], check=True)
        print("loading %d records of %d servers over %d days" % (args.records, len(SERVERS), args.days), flush=True)
        began = time.monotonic()
        copy_secs, index_secs = load(conninfo, args.records, args.days, args.seed)
        total = time.monotonic() - began
        table = int(psql(conninfo, "SELECT sum(pg_table_size(inhrelid)) FROM pg_inherits "
                                   "WHERE inhparent = 'records'::regclass"))
        indexes = int(psql(conninfo, "SELECT sum(pg_indexes_size(inhrelid)) FROM pg_inherits "
                                     "WHERE inhparent = 'records'::regclass"))
        database = int(psql(conninfo, "SELECT pg_database_size(current_database())"))
        print("load: %.0f s in all (%.0f records/s): COPY %.0f s, indexes and ANALYZE %.0f s" %
              (total, args.records / total, copy_secs, index_secs))
        print("size: table %.2f GB, indexes %.2f GB, database %.2f GB (%.0f bytes a record)" %
              (table / 1e9, indexes / 1e9, database / 1e9, database / max(args.records, 1)))
        print("questions (best of 3, tovquery's whole run):", flush=True)
        time_questions(conninfo)
    finally:
        subprocess.run(["bash", PRIVATE_PG, "stop", pg], capture_output=True)
        if not args.keep:
            shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
