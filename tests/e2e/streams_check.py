#!/usr/bin/python3
"""The requests of a recording, as tshark reads them, against the records
the agent wrote for it.

  streams_check.py wire PCAP --server IP
      prints JSON: every SMB2 CREATE request with a name (but named pipes),
      every SET_INFO rename request (FileRenameInformation) with its new
      name, and every encrypted session (transform header: session id,
      client address and port), each with its client port. tshark follows
      the TCP streams itself, so pipelined and compound messages count.
  streams_check.py check WIRE DATALOG ERRLOG --user USER [--warn-user]
                         [--absent NAME...] [--expect NAME...]
      every CREATE on the wire has a file-level record of its name (as many
      records as requests), every rename a Rename record with its new
      name, every encrypted session one Warn line (with USER when
      --warn-user) and no record from its client port; no record names an
      ABSENT file; every EXPECT file has a record. Prints the figures; exits
      1 with the failures listed.
"""
import argparse
import collections
import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, __import__("os").path.dirname(__import__("os").path.abspath(__file__)))
from datalog_check import Failures, file_level, read_log  # noqa: E402

CREATE, SET_INFO = 5, 17
FILE_RENAME_INFORMATION = 10
PIPES = {"spoolss", "winreg", "samr", "srvsvc", "netdfs", "lsarpc", "wkssvc", "msftewds"}


def fields(element):
    """The first value tshark shows for each field name under ELEMENT."""
    seen = {}
    for f in element.iter("field"):
        name = f.get("name")
        if name and name not in seen:
            seen[name] = f.get("show", "")
    return seen


def is_set(value):
    return value in ("1", "True", "true")


def wire(pcap, server):
    out = {"creates": [], "renames": [], "encrypted": []}
    pdml = subprocess.run(["tshark", "-r", pcap, "-n", "-T", "pdml", "-Y", "smb2 && tcp.port == 445"],
                          check=True, capture_output=True).stdout
    encrypted = {}
    for packet in ET.fromstring(pdml).iter("packet"):
        f = fields(packet)
        if f.get("ip.dst") != server:
            continue
        client, port = f.get("ip.src"), int(f.get("tcp.srcport", "0"))
        for proto in packet.iter("proto"):
            if proto.get("name") != "smb2":
                continue
            m = fields(proto)
            if "smb2.header.transform.nonce" in m:
                encrypted.setdefault((m.get("smb2.sesid"), client, port), 0)
                encrypted[(m.get("smb2.sesid"), client, port)] += 1
                continue
            if is_set(m.get("smb2.flags.response", "0")) or "smb2.cmd" not in m:
                continue
            command, name = int(m["smb2.cmd"]), m.get("smb2.filename", "")
            if command == CREATE and name and name.lstrip("\\").lower() not in PIPES:
                out["creates"].append({"name": name, "port": port})
            elif command == SET_INFO and int(m.get("smb2.file_info.infolevel", "0"), 0) == FILE_RENAME_INFORMATION:
                out["renames"].append({"new": name, "port": port})
    out["encrypted"] = [{"session": int(s, 0) if s else None, "client": c, "port": p, "messages": n}
                        for (s, c, p), n in encrypted.items()]
    json.dump(out, sys.stdout, indent=1)
    print()


def leaf(path):
    """The file a path column names (the new one of "OLD >> NEW")."""
    if " >> " in path:
        path = path.split(" >> ", 1)[1]
    return path.replace("\\", "/").rsplit("/", 1)[-1]


def check(a):
    failures = Failures()
    with open(a.wire) as fh:
        w = json.load(fh)
    records = file_level(read_log(a.datalog, failures))
    opens = collections.Counter(leaf(r.path) for r in records if r.kind != "Rename")
    renames = collections.Counter(leaf(r.path) for r in records if r.kind == "Rename")
    wanted_opens = collections.Counter(c["name"].replace("\\", "/").rsplit("/", 1)[-1] for c in w["creates"])
    wanted_renames = collections.Counter(r["new"].replace("\\", "/").rsplit("/", 1)[-1] for r in w["renames"])
    for name, n in sorted(wanted_opens.items()):
        failures.check(opens[name] == n, f"{name}: {n} CREATE request(s) on the wire, {opens[name]} record(s)")
    for name, n in sorted(wanted_renames.items()):
        failures.check(renames[name] == n, f"rename to {name}: {n} on the wire, {renames[name]} Rename record(s)")
    for name in a.absent:
        failures.check(opens[name] + renames[name] == 0, f"{name} must have no record")
    for name in a.expect:
        failures.check(opens[name] > 0, f"{name} has no record")
    with open(a.errlog, encoding="utf-8", errors="replace") as fh:
        errlog = fh.read().splitlines()
    failures.check(w["encrypted"], "no encrypted message on the wire")
    for e in w["encrypted"]:
        text = f"Session {e['session']} of client {e['client']} port {e['port']} ("
        lines = [line for line in errlog if "Warn" in line and text in line and "is encrypted" in line]
        failures.check(len(lines) == 1, f"{len(lines)} Warn lines for the encrypted session ({text}...), not 1")
        # The user as the server lists it, or as the client signed in
        # (DOMAIN\user) when the session was too short for any listing.
        if a.warn_user and lines:
            failures.check(re.search(rf"\(user ([^)\\]*\\)?{re.escape(a.user)}\)", lines[0]),
                           f"Warn line without user {a.user}: {lines[0]}")
        guessed = [r.line for r in records if r.cl_port == str(e["port"])]
        failures.check(not guessed, f"records guessed from the encrypted session: lines {guessed}")
    print(f"{a.datalog}: {len(w['creates'])} CREATE requests on the wire, "
          f"{sum(opens[n] for n in wanted_opens)} records of them; {len(w['renames'])} renames, "
          f"{sum(renames.values())} Rename records; encrypted sessions {len(w['encrypted'])} "
          f"({sum(e['messages'] for e in w['encrypted'])} messages)")
    if failures:
        print("\n".join(f"FAIL: {f}" for f in failures), file=sys.stderr)
        return 1
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("wire")
    p.add_argument("pcap")
    p.add_argument("--server", required=True)
    p = sub.add_parser("check")
    p.add_argument("wire")
    p.add_argument("datalog")
    p.add_argument("errlog")
    p.add_argument("--user", required=True)
    p.add_argument("--warn-user", action="store_true")
    p.add_argument("--absent", action="append", default=[])
    p.add_argument("--expect", action="append", default=[])
    a = ap.parse_args()
    if a.mode == "wire":
        wire(a.pcap, a.server)
        return 0
    return check(a)


if __name__ == "__main__":
    sys.exit(main())
