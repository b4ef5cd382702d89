#!/usr/bin/python3
"""smbstatus snapshots taken during a live run, turned into a state timeline
that tovreplay --state reads, so a capture of the run can be replayed with
the server state the live agent saw.

  state_timeline.py poll --out POLLS --stop FILE -- SMBSTATUS_CMD...
      runs SMBSTATUS_CMD (which prints smbstatus --json) again and again
      until FILE exists; one JSON line per snapshot: {"t0", "t1", "status"},
      t0/t1 the wall-clock seconds before and after the run.
  state_timeline.py build POLLS [--wire PCAP] [--leave-out USER]
      prints the timeline: {"sessions": [ROW...], "open_files": [ROW...],
      "tcons": [ROW...]}.
      With PCAP (the capture of the run), a session signed in on the wire
      that no snapshot listed (one shorter than the polling interval) is
      added, with the user it signed in as, valid from its SESSION_SETUP
      request until a second after its last message: the server had it,
      the polls only missed it. With USER, the sessions smbstatus listed
      with that user are left out, as a recording that missed them.

Rows carry the property names the agent's Samba source gives (SessionId,
ClientComputerName, ClientUserName, Dialect; FileId, Path, ShareRelativePath,
SessionId, ClientComputerName, ClientUserName, Permissions); tree connects
keep smbstatus's keys (tcon_id, session_id, service, machine, connected_at).
Each row is
valid from the last snapshot that did not show it to the first one after it
that no longer did: a session is set up and its share connected before any
snapshot can show it, so the window must reach back to the snapshot before.
A row's properties are those of its last snapshot (smbstatus shows a session
that is still being set up with the user "(auth in progress)"); a session
signed in again as another user gets a row for each user. Counters that
change from snapshot to snapshot (NumOpens, SecondsExists) are left out.
"""
import json
import os
import subprocess
import sys
import time

from datalog_check import AUTH_IN_PROGRESS, canonical_address, wire_sessions

DIALECTS = {"SMB2_02": "2.0.2", "SMB2_10": "2.1", "SMB3_00": "3.0", "SMB3_02": "3.0.2", "SMB3_11": "3.1.1"}


def poll(out_path, stop_path, command):
    with open(out_path, "w") as out:
        while not os.path.exists(stop_path):
            t0 = time.time()
            run = subprocess.run(command, capture_output=True, text=True)
            t1 = time.time()
            if run.returncode == 0:
                try:
                    status = json.loads(run.stdout)
                except ValueError:
                    status = None
                if status is not None:
                    out.write(json.dumps({"t0": t0, "t1": t1, "status": status}) + "\n")
                    out.flush()
            time.sleep(0.05)


def client_address(session):
    host = session.get("hostname", "")
    if host.startswith(("ipv4:", "ipv6:")):
        return canonical_address(host[5:].rsplit(":", 1)[0])
    return session.get("remote_machine", "")


def session_rows(status):
    for s in status.get("sessions", {}).values():
        row = {"SessionId": s["session_id"], "ClientComputerName": client_address(s),
               "ClientUserName": s["username"], "SmbInstance": 0}
        if "session_dialect" in s:
            row["Dialect"] = DIALECTS.get(s["session_dialect"], s["session_dialect"])
        # A session caught signing in gets its user's row from the snapshot
        # before; signed in again as another user, another row.
        yield (s["session_id"], s.get("hostname"), s["username"]), row


def open_file_rows(status):
    session_of_pid = {}
    for s in status.get("sessions", {}).values():
        session_of_pid.setdefault(s["server_id"]["pid"], s)
    for key, f in status.get("open_files", {}).items():
        relative = "" if f["filename"] == "." else f["filename"]
        folder = f["service_path"]
        path = folder + relative if folder.endswith("/") else folder + "/" + relative
        for open_key, o in f.get("opens", {}).items():
            row = {"FileId": f["fileid"]["inode"], "Path": path, "ShareRelativePath": relative}
            s = session_of_pid.get(o["server_id"]["pid"])
            if s is not None:
                row.update(SessionId=s["session_id"], ClientComputerName=client_address(s),
                           ClientUserName=s["username"])
            row["Permissions"] = int(o["access_mask"]["hex"], 16)
            yield (key, open_key), row


TREE_KEYS = ("tcon_id", "session_id", "service", "machine", "connected_at")


def tree_connect_rows(status):
    for t in status.get("tcons", {}).values():
        yield (t["session_id"], t["tcon_id"]), {k: t[k] for k in TREE_KEYS if k in t}


def windows(polls, rows_of):
    """Rows in order of first sight, each with its conservative window."""
    seen = {}  # key -> [row, first index, last index] of the current run
    done = []
    for i, p in enumerate(polls):
        present = dict(rows_of(p["status"]))
        for key in list(seen):
            if key not in present:
                done.append(seen.pop(key) + [i])
        for key, row in present.items():
            if key in seen:
                # The newest properties count.
                seen[key][0] = row
                seen[key][2] = i
            else:
                seen[key] = [row, i, i]
    done.extend(entry + [None] for entry in seen.values())
    done.sort(key=lambda e: e[1])
    out = []
    for row, first, _last, gone in done:
        row = dict(row)
        if first > 0:
            row["from"] = polls[first - 1]["t0"]
        if gone is not None:
            row["until"] = polls[gone]["t1"]
        out.append(row)
    return out


def unlisted_wire_sessions(pcap_path, sessions):
    listed = {(row["SessionId"], row["ClientComputerName"]) for row in sessions}
    for (addr, _port, sid), wire in sorted(wire_sessions(pcap_path).items(), key=lambda kv: kv[1].first):
        if (sid, addr) not in listed:
            yield {"SessionId": sid, "ClientComputerName": addr, "ClientUserName": wire.user.rsplit("\\", 1)[-1],
                   "SmbInstance": 0, "from": wire.first, "until": wire.last + 1}


def build(polls_path, pcap_path=None, leave_out=None):
    with open(polls_path) as f:
        polls = [json.loads(line) for line in f if line.strip()]
    polls.sort(key=lambda p: p["t0"])
    # A session only ever caught signing in has no user to give.
    sessions = [row for row in windows(polls, session_rows)
                if row["ClientUserName"] not in (AUTH_IN_PROGRESS, leave_out)]
    if pcap_path is not None:
        sessions += list(unlisted_wire_sessions(pcap_path, sessions))
    json.dump({"sessions": sessions, "open_files": windows(polls, open_file_rows),
               "tcons": windows(polls, tree_connect_rows)}, sys.stdout, indent=1)
    sys.stdout.write("\n")


def main(argv):
    if len(argv) >= 8 and argv[1] == "poll" and argv[2] == "--out" and argv[4] == "--stop" and argv[6:7] == ["--"]:
        poll(argv[3], argv[5], argv[7:])
    elif len(argv) >= 3 and argv[1] == "build" and len(argv) % 2 == 1:
        options = dict(zip(argv[3::2], argv[4::2]))
        if set(options) - {"--wire", "--leave-out"}:
            sys.exit(__doc__)
        build(argv[2], options.get("--wire"), options.get("--leave-out"))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
