#!/usr/bin/python3
"""Checks of a data log (TOVagent.log) written on the Samba test bed.

  datalog_check.py live LOG POLLS --share-dir DIR --server IP --share NAME
                   --user ADDR=USER... [--expect FILE=USER[=KIND]...]
      The records of a live run against the sessions smbstatus showed during
      it (POLLS, see state_timeline.py). Prints the file-level records and
      the count of each path form; exits 1 with the failures listed.
  datalog_check.py compare LIVE REPLAY --share-dir DIR --server IP --share NAME
                   [--stable FILE...]
      The records of a live run against those of a replay of its capture:
      the same share connection records (but for times and session ages);
      file-level records of the same files and users, in the same number;
      the same kinds
      for the STABLE files (those whose state on disk did not change after
      the live agent probed them, since a replay probes the disk as it is
      after the run).

A file-level record's file is its path column without the share's local
folder or its network path; "OLD >> NEW" (a rename after a Delete record)
names NEW for --expect.
"""
import argparse
import collections
import json
import re
import sys

COLUMNS = ("time", "record", "pid", "sid", "tid", "sv_ip", "sv_port", "cl_ip", "cl_port",
           "computer", "user", "idle", "exists", "kind", "path")
TIME = re.compile(r"^\d{8} \d{2}:\d{2}:\d{2}\.\d{6}$")
KINDS = {"NotFind", "Write", "View", "New", "Delete", "Open", "Rename"}
Record = collections.namedtuple("Record", COLUMNS + ("line",))


class Failures(list):
    def check(self, ok, text):
        if not ok:
            self.append(text)
        return ok


def read_log(path, failures):
    records = []
    with open(path, "rb") as f:
        data = f.read().decode("utf-8")
    for n, line in enumerate(data.split("\r\n")[:-1] if data else [], 1):
        cols = line.split(",")
        if not failures.check(len(cols) == 15, f"line {n}: {len(cols)} columns, not 15: {line}"):
            continue
        r = Record(*cols, line=n)
        failures.check(TIME.match(r.time), f"line {n}: time column {r.time!r}")
        failures.check(r.record in ("Connect", "Access"), f"line {n}: record kind {r.record!r}")
        records.append(r)
    failures.check(data.endswith("\r\n") or not data, "the data log does not end with CR LF")
    return records


def is_share_level(r):
    return r.record == "Access" and r.kind == ""


def file_level(records):
    return [r for r in records if r.record == "Access" and r.kind != ""]


class Paths:
    def __init__(self, share_dir, server, share):
        self.server = server
        self.local = share_dir.rstrip("/") + "/"
        self.network = f"\\\\{server}\\{share}\\"

    def split(self, path):
        """(form, file inside the share) of a file-level path column."""
        for form, prefix in (("local", self.local), ("network", self.network)):
            if path.startswith(prefix):
                return form, path[len(prefix):].replace("\\", "/")
        return "other", path


def names(file):
    """The file a record names, and the new name of a joined rename."""
    return file.rsplit(" >> ", 1)[-1]


def connections_seen(polls_path, users):
    """(address, port) -> (user, session id) of every session of a client."""
    seen = {}
    with open(polls_path) as f:
        for line in f:
            for s in json.loads(line)["status"].get("sessions", {}).values():
                host = s.get("hostname", "")
                if not host.startswith("ipv4:"):
                    continue
                addr, port = host[5:].rsplit(":", 1)
                if addr in users:
                    seen[(addr, port)] = (s["username"], s["session_id"])
    return seen


def check_connection(conn, user, sid, records, paths, failures):
    mine = [r for r in records if (r.cl_ip, r.cl_port) == conn]
    where = f"connection {conn[0]}:{conn[1]} ({user})"
    connects = [r for r in mine if r.record == "Connect"]
    shares = [r for r in mine if is_share_level(r)]
    if not failures.check(len(connects) == 1 and len(shares) == 1,
                          f"{where}: {len(connects)} Connect and {len(shares)} share-level records, not 1 and 1"):
        return
    connect, share = connects[0], shares[0]
    for r in (connect, share):
        failures.check(r.path == paths.network, f"{where}: share path {r.path!r}, not {paths.network!r}")
        failures.check(r.tid == "" if r is connect else r.tid != "", f"{where}: tree id column of line {r.line}")
    for r in mine:
        failures.check(r.user == user, f"{where}: line {r.line} names user {r.user!r}")
        failures.check(r.sid == sid, f"{where}: line {r.line} has session {r.sid}, smbstatus {sid}")
        failures.check(r.pid == connect.pid, f"{where}: line {r.line} has process id {r.pid}, Connect {connect.pid}")
        failures.check((r.sv_ip, r.sv_port) == (paths.server, "445"),
                       f"{where}: line {r.line} server endpoint {r.sv_ip}:{r.sv_port}")
        if r.kind:
            failures.check(r.tid == share.tid, f"{where}: line {r.line} has tree {r.tid}, share record {share.tid}")
            failures.check(r.line > share.line, f"{where}: file record line {r.line} before the share record")


def live(a):
    failures = Failures()
    paths = Paths(a.share_dir, a.server, a.share)
    users = dict(u.split("=", 1) for u in a.user)
    records = read_log(a.log, failures)
    seen = connections_seen(a.polls, users)
    failures.check(set(addr for addr, _ in seen) == set(users), f"smbstatus showed sessions of {sorted(seen)} only")
    for conn, (user, sid) in sorted(seen.items()):
        failures.check(users[conn[0]] == user, f"smbstatus: {conn} is {user}, expected {users[conn[0]]}")
        check_connection(conn, user, sid, records, paths, failures)
    for r in records:
        failures.check((r.cl_ip, r.cl_port) in seen, f"line {r.line}: from {r.cl_ip}:{r.cl_port}, no such session")
        failures.check("ipc$" not in r.path.lower(), f"line {r.line}: a record of IPC$")
        failures.check(users.get(r.cl_ip) == r.user, f"line {r.line}: client {r.cl_ip} with user {r.user}")

    forms = collections.Counter()
    print(f"{'line':>4}  {'client':<21} {'user':<9} {'kind':<8} {'form':<8} file")
    for r in file_level(records):
        form, file = paths.split(r.path)
        forms[form] += 1
        failures.check(r.kind in KINDS, f"line {r.line}: access kind {r.kind!r}")
        failures.check(form != "other", f"line {r.line}: path {r.path!r} names no file of the share")
        print(f"{r.line:>4}  {r.cl_ip + ':' + r.cl_port:<21} {r.user:<9} {r.kind:<8} {form:<8} {file}")
    print("path forms: " + ", ".join(f"{k} {v}" for k, v in sorted(forms.items())))

    for expect in a.expect:
        file, user, *kind = expect.split("=")
        hits = [r for r in file_level(records) if names(paths.split(r.path)[1]) == file and r.user == user]
        if failures.check(hits, f"no file-level record of {file} by {user}") and kind:
            failures.check(any(r.kind == kind[0] for r in hits),
                           f"{file} by {user}: kinds {[r.kind for r in hits]}, expected {kind[0]}")
    return failures


def accesses(path, paths, failures):
    """(file, user, kind) of each file-level record. A rename is known by its
    new name: whether it is joined to the old one depends on the kind of the
    record before it, which the disk decides."""
    return [(names(paths.split(r.path)[1]), r.user, r.kind) for r in file_level(read_log(path, failures))]


def compare(a):
    failures = Failures()
    paths = Paths(a.share_dir, a.server, a.share)
    live_rows = accesses(a.live, paths, failures)
    replay_rows = accesses(a.replay, paths, failures)
    # Share connections do not depend on the disk: the replay must agree
    # in everything but the capture time and the session's age.
    live_conns, replay_conns = (
        [(r.record, r.pid, r.sid, r.tid, r.cl_ip, r.cl_port, r.user, r.path)
         for r in read_log(log, failures) if r.record == "Connect" or is_share_level(r)]
        for log in (a.live, a.replay))
    print(f"share connection records: live {len(live_conns)}, replay {len(replay_conns)}")
    failures.check(live_conns == replay_conns, f"share connection records differ: live {live_conns}, "
                                               f"replay {replay_conns}")
    live_fu = collections.Counter((f, u) for f, u, _ in live_rows)
    replay_fu = collections.Counter((f, u) for f, u, _ in replay_rows)
    print(f"file-level records: live {len(live_rows)}, replay {len(replay_rows)}")
    for (f, u), n in sorted((replay_fu - live_fu).items()):
        failures.append(f"the live run missed {n} record(s) of {f} by {u} that the replay wrote")
    for (f, u), n in sorted((live_fu - replay_fu).items()):
        failures.append(f"the replay missed {n} record(s) of {f} by {u} that the live run wrote")
    live_kinds = collections.defaultdict(list)
    replay_kinds = collections.defaultdict(list)
    for f, u, k in live_rows:
        live_kinds[(f, u)].append(k)
    for f, u, k in replay_rows:
        replay_kinds[(f, u)].append(k)
    for key in sorted(set(live_kinds) | set(replay_kinds)):
        lk, rk = live_kinds.get(key, []), replay_kinds.get(key, [])
        stable = key[0] in a.stable
        same = "same" if lk == rk else "differ"
        print(f"  {key[0]:<28} {key[1]:<9} live {','.join(lk):<20} replay {','.join(rk):<20} {same}"
              f"{' (stable)' if stable else ''}")
        if stable:
            failures.check(lk == rk, f"{key[0]} by {key[1]}: kinds live {lk}, replay {rk}")
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    lv = sub.add_parser("live")
    lv.add_argument("log")
    lv.add_argument("polls")
    lv.add_argument("--user", action="append", default=[])
    lv.add_argument("--expect", action="append", default=[])
    cp = sub.add_parser("compare")
    cp.add_argument("live")
    cp.add_argument("replay")
    cp.add_argument("--stable", nargs="*", default=[])
    for p in (lv, cp):
        p.add_argument("--share-dir", required=True)
        p.add_argument("--server", required=True)
        p.add_argument("--share", required=True)
    a = ap.parse_args()
    failures = live(a) if a.command == "live" else compare(a)
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
