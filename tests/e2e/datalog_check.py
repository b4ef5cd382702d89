#!/usr/bin/python3
"""Checks of a data log (TOVagent.log) written on the Samba test bed.

  datalog_check.py live LOG POLLS --json JSONLOG --pcap PCAP --errlog ERRLOG
                   --share-dir DIR --server IP [--server IP...] --share NAME
                   [--same-address ADDR...] [--expect FILE=USER[=KIND[|KIND]]...]
      The records of a live run (LOG, read with Python's csv module) against
      the sessions signed in on the wire (PCAP) and listed by smbstatus
      during the run (POLLS, see state_timeline.py): each record carries the
      user and ids of its own session. Every JSON line equals its data-log
      line field by field; the agent's closing summary counts every record
      and no lost frame; at each ADDR two users worked at the same time.
      Prints the file-level records, the count of each path form and of
      each kind; exits 1 with the failures listed.
  datalog_check.py compare LIVE REPLAY --share-dir DIR --server IP [--server IP...] --share NAME
                   [--stable FILE...]
      The records of a live run against those of a replay of its capture:
      the same share connection records (but for times and session ages);
      file-level records of the same files and users, in the same number;
      the same kinds
      for the STABLE files (those whose state on disk did not change after
      the live agent probed them, since a replay probes the disk as it is
      after the run).

  datalog_check.py held LOG --pcap PCAP --after T --user USER
                   --share-dir DIR --server IP --share NAME [--expect FILE=KIND[|KIND]...]
      The records of an agent started while a client held its session and
      tree (connected before the start): no Connect or share-level record;
      each CREATE of a file and each rename the client sent after T (wall
      clock seconds, from PCAP) has its file-level record, in order, of the
      same tree and file, by USER, under the share's local folder, a rename
      as Rename; each FILE has a record of one of the KINDs. Prints the requests and
      how many have a right record.

A file-level record's file is its path column without the share's local
folder or its network path; "OLD >> NEW" (a rename after a Delete record)
names NEW for --expect. Each --server is one of the server's addresses; a
client reaches the share by the network path of the address it connected to.
"""
import argparse
import collections
import csv
import datetime
import ipaddress
import json
import os
import re
import struct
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
    """The records as Python's csv module splits them: what any CSV reader
    sees, quoted fields included."""
    with open(path, "rb") as f:
        data = f.read().decode("utf-8")
    failures.check(data.endswith("\r\n") or not data, "the data log does not end with CR LF")
    lines = data.split("\r\n")[:-1] if data else []
    rows = list(csv.reader(lines))
    records = []
    for n, cols in enumerate(rows, 1):
        if not failures.check(len(cols) == 15, f"line {n}: {len(cols)} columns, not 15: {lines[n - 1]}"):
            continue
        r = Record(*cols, line=n)
        failures.check(TIME.match(r.time), f"line {n}: time column {r.time!r}")
        failures.check(r.record in ("Connect", "Access"), f"line {n}: record kind {r.record!r}")
        records.append(r)
    return records


def is_share_level(r):
    return r.record == "Access" and r.kind == ""


def file_level(records):
    return [r for r in records if r.record == "Access" and r.kind != ""]


class Paths:
    def __init__(self, share_dir, servers, share):
        self.servers = servers
        self.share = share
        self.local = share_dir.rstrip("/") + "/"
        self.networks = {server: f"\\\\{server}\\{share}\\" for server in servers}

    def split(self, path):
        """(form, file inside the share) of a file-level path column."""
        prefixes = [("local", self.local)] + [("network", n) for n in self.networks.values()]
        for form, prefix in prefixes:
            if path.startswith(prefix):
                return form, path[len(prefix):].replace("\\", "/")
        return "other", path


def names(file):
    """The file a record names, and the new name of a joined rename."""
    return file.rsplit(" >> ", 1)[-1]


def canonical_address(text):
    """The address as the agent writes it: RFC 5952 text for IPv6, and an
    IPv4-mapped address as the IPv4 one."""
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        return text
    return str(getattr(address, "ipv4_mapped", None) or address)


def ip_packet(frame):
    """(src, dst, TCP bytes) of an untagged IPv4 or IPv6 frame carrying TCP
    right after its IP header (the bed sends no extension headers), else None."""
    if frame[12:14] == b"\x08\x00" and len(frame) >= 34 and frame[23] == 6:
        ihl = (frame[14] & 0x0F) * 4
        total = struct.unpack_from(">H", frame, 16)[0]
        return (str(ipaddress.IPv4Address(frame[26:30])), str(ipaddress.IPv4Address(frame[30:34])),
                frame[14 + ihl:14 + total])
    if frame[12:14] == b"\x86\xdd" and len(frame) >= 54 and frame[20] == 6:
        length = struct.unpack_from(">H", frame, 18)[0]
        return (canonical_address(str(ipaddress.IPv6Address(frame[22:38]))),
                canonical_address(str(ipaddress.IPv6Address(frame[38:54]))), frame[54:54 + length])
    return None


def tcp_payloads(pcap_path):
    """(time, src, sport, dst, dport, seq, flags, payload) of each TCP
    segment of an Ethernet pcap file (microsecond times), in capture order."""
    with open(pcap_path, "rb") as f:
        data = f.read()
    endian = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    at = 24
    while at + 16 <= len(data):
        sec, usec, caplen = struct.unpack_from(endian + "III", data, at)
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        packet = ip_packet(frame)
        if packet is None or len(packet[2]) < 20:
            continue
        src, dst, tcp = packet
        sport, dport, seq = struct.unpack_from(">HHI", tcp)
        yield sec + usec / 1e6, src, sport, dst, dport, seq, tcp[13], tcp[(tcp[12] >> 4) * 4:]


def smb2_messages(pcap_path):
    """(time, client address, client port, SMB2 message bytes) of every whole
    SMB2 message on port 445, from the byte stream of each direction; the
    time is that of the segment that completes the message."""
    streams = {}  # (src, sport, dst, dport) -> [next sequence number, bytes]
    for time, src, sport, dst, dport, seq, flags, payload in tcp_payloads(pcap_path):
        key = (src, sport, dst, dport)
        if flags & 0x02:  # SYN
            streams[key] = [seq + 1, b""]
            continue
        if key not in streams or not payload:
            continue
        stream = streams[key]
        skip = (stream[0] - seq) & 0xFFFFFFFF
        if skip >= len(payload):
            continue  # a retransmission
        stream[0] = (seq + len(payload)) & 0xFFFFFFFF
        stream[1] += payload[skip:]
        client = (dst, dport) if sport == 445 else (src, sport)
        while len(stream[1]) >= 4:
            size = int.from_bytes(stream[1][1:4], "big")
            if len(stream[1]) < 4 + size:
                break
            message, stream[1] = stream[1][4:4 + size], stream[1][4 + size:]
            while message[:4] == b"\xfeSMB" and len(message) >= 64:
                yield (time,) + client + (message,)
                following = struct.unpack_from("<I", message, 20)[0]
                message = message[following:] if following else b""


def ntlm_user(message):
    """DOMAIN\\user of the NTLMSSP AUTHENTICATE message inside a request."""
    at = message.find(b"NTLMSSP\x00\x03\x00\x00\x00")
    if at < 0:
        return None
    auth = message[at:]

    def field(offset):
        size, _, where = struct.unpack_from("<HHI", auth, offset)
        return auth[where:where + size].decode("utf-16-le")
    return field(28) + "\\" + field(36)


WireSession = collections.namedtuple("WireSession", "user first last")


def wire_sessions(pcap_path):
    """(client address, port, session id) -> WireSession of every
    SESSION_SETUP the server answered with success: the user as the client
    signed in (DOMAIN\\user), the times of its first and last SMB2 message."""
    signing_in, sessions = {}, {}
    for time, addr, port, message in smb2_messages(pcap_path):
        status, command, flags = struct.unpack_from("<IHxxI", message, 8)
        key = (addr, str(port), str(struct.unpack_from("<Q", message, 40)[0]))
        if key in sessions:
            sessions[key] = sessions[key]._replace(last=time)
        elif command == 1 and not flags & 1:
            user = ntlm_user(message)
            if user is not None:
                signing_in[key] = (user, time)
        elif command == 1 and status == 0 and key in signing_in:
            user, first = signing_in[key]
            sessions[key] = WireSession(user, first, time)
    return sessions


# smbstatus's user of a session caught while it signs in.
AUTH_IN_PROGRESS = "(auth in progress)"


def polled_sessions(polls_path):
    """(address, port, session id) -> user of every session smbstatus listed
    signed in."""
    seen = {}
    with open(polls_path) as f:
        for line in f:
            for s in json.loads(line)["status"].get("sessions", {}).values():
                host = s.get("hostname", "")
                if host.startswith(("ipv4:", "ipv6:")) and s["username"] != AUTH_IN_PROGRESS:
                    addr, port = host[5:].rsplit(":", 1)
                    seen[(canonical_address(addr), port, s["session_id"])] = s["username"]
    return seen


def check_session(session, user, records, paths, failures):
    """One Connect and one share-level record of the share, then its file
    records, all carrying the session's own ids and user."""
    mine = [r for r in records if (r.cl_ip, r.cl_port, r.sid) == session]
    where = f"session {session[2]} of {session[0]}:{session[1]} ({user})"
    connects = [r for r in mine if r.record == "Connect"]
    shares = [r for r in mine if is_share_level(r)]
    if not failures.check(len(connects) == 1 and len(shares) == 1,
                          f"{where}: {len(connects)} Connect and {len(shares)} share-level records, not 1 and 1"):
        return
    connect, share = connects[0], shares[0]
    network = paths.networks.get(connect.sv_ip)
    for r in (connect, share):
        failures.check(r.path == network, f"{where}: share path {r.path!r}, not {network!r}")
        failures.check(r.tid == "" if r is connect else r.tid != "", f"{where}: tree id column of line {r.line}")
    for r in mine:
        failures.check(r.user == user, f"{where}: line {r.line} names user {r.user!r}")
        failures.check(r.pid == connect.pid, f"{where}: line {r.line} has process id {r.pid}, Connect {connect.pid}")
        failures.check(r.sv_ip == connect.sv_ip and r.sv_ip in paths.servers and r.sv_port == "445",
                       f"{where}: line {r.line} server endpoint {r.sv_ip}:{r.sv_port}")
        if r.kind:
            failures.check(r.tid == share.tid, f"{where}: line {r.line} has tree {r.tid}, share record {share.tid}")
            failures.check(r.line > share.line, f"{where}: file record line {r.line} before the share record")


def check_same_address(addr, sessions, records, failures):
    """Two users' sessions from ADDR whose records interleave in time."""
    spans = {}
    for r in records:
        if r.cl_ip == addr and (r.cl_ip, r.cl_port, r.sid) in sessions:
            first, last = spans.get((r.cl_port, r.sid, r.user), (r.time, r.time))
            spans[(r.cl_port, r.sid, r.user)] = (min(first, r.time), max(last, r.time))
    overlapping = [(a, b) for a in spans for b in spans
                   if a[2] < b[2] and spans[a][0] < spans[b][1] and spans[b][0] < spans[a][1]]
    failures.check(overlapping, f"no two users' sessions from {addr} at the same time: {sorted(spans)}")


def json_time(text):
    """The RFC 3339 time as the data log writes it, if its offset is this
    machine's local offset at that moment."""
    t = datetime.datetime.fromisoformat(text)
    local = datetime.datetime.fromtimestamp(t.timestamp()).astimezone()
    return t.strftime("%Y%m%d %H:%M:%S.%f") if t.utcoffset() == local.utcoffset() else f"offset of {text}"


def check_json(path, records, paths, failures):
    """Each JSON line against its data-log line, field by field; the fields
    the data log lacks against its path column."""
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8").split("\n")
    failures.check(lines[-1] == "", "the JSON log does not end with LF")
    objects = [json.loads(line) for line in lines[:-1]]
    last_line = records[-1].line if records else 0
    failures.check(len(objects) == last_line, f"{len(objects)} JSON lines, {last_line} data-log lines")
    text = lambda v: "" if v is None else str(v)
    for r in records:
        where = f"line {r.line}"
        if not failures.check(r.line <= len(objects), f"{where}: no JSON line"):
            continue
        j = objects[r.line - 1]
        failures.check(json_time(j["time"]) == r.time, f"{where}: JSON time {j['time']}, data log {r.time}")
        pairs = (("record", r.record), ("process_id", r.pid), ("session_id", r.sid), ("tree_id", r.tid),
                 ("server_ip", r.sv_ip), ("server_port", r.sv_port), ("client_ip", r.cl_ip),
                 ("client_port", r.cl_port), ("client_name", r.computer), ("user", r.user),
                 ("seconds_idle", r.idle), ("seconds_exists", r.exists), ("kind", r.kind), ("path", r.path))
        for name, column in pairs:
            failures.check(text(j[name]) == column, f"{where}: JSON {name} {j[name]!r}, data log {column!r}")
        failures.check(isinstance(j["session_id"], str), f"{where}: JSON session_id is not a string")
        failures.check(j["tree_id"] is None if r.record == "Connect" else isinstance(j["tree_id"], int),
                       f"{where}: JSON tree_id {j['tree_id']!r}")
        form, _ = paths.split(r.path)
        failures.check(j["share"] == (paths.share if form == "network" else None),
                       f"{where}: JSON share {j['share']!r} for a path in the {form} form")
        if not r.kind:
            failures.check(j["file"] is None and j["rename_to"] is None, f"{where}: file or rename_to in {j}")
            continue
        prefix = paths.network if form == "network" else paths.local
        if j["rename_to"] is None:
            expected = prefix + text(j["file"])
        elif j["file"] is None:
            expected = prefix + j["rename_to"]
        else:
            expected = prefix + j["file"] + " >> " + j["rename_to"]
        failures.check(r.kind == "Rename" or j["rename_to"] is None, f"{where}: rename_to in a {r.kind} record")
        failures.check(j["file"] is not None or j["rename_to"] is not None, f"{where}: neither file nor rename_to")
        failures.check(r.path == expected, f"{where}: path {r.path!r}, JSON file and rename_to give {expected!r}")


SUMMARY = re.compile(r"frames read \d+, SMB2 frames \d+, messages decided \d+, records written (\d+), "
                     r"records lost (\d+), frames dropped by the kernel (\d+) and by the queue (\d+), "
                     r"encrypted messages \d+, stream gaps (\d+)")


def check_summary(errlog, records, failures):
    """The agent's closing line: it wrote every record it decided and lost no
    frame, so nothing queued before the stop is missing."""
    with open(errlog, encoding="utf-8", errors="replace") as f:
        found = [m for m in map(SUMMARY.search, f) if m]
    if not failures.check(len(found) == 1, f"{len(found)} closing summary lines in the error log, not 1"):
        return
    written, lost, kernel, queue, gaps = map(int, found[0].groups())
    failures.check((written, lost, kernel, queue, gaps) == (len(records), 0, 0, 0, 0),
                   f"summary: {written} records written ({len(records)} in the data log), {lost} lost, "
                   f"{kernel} + {queue} frames dropped, {gaps} stream gaps")
    print(f"closing summary: {found[0].group(0)}")


def live(a):
    failures = Failures()
    paths = Paths(a.share_dir, a.server, a.share)
    records = read_log(a.log, failures)
    signed_in = wire_sessions(a.pcap)
    polled = polled_sessions(a.polls)
    sessions = {}
    for session, wire in sorted(signed_in.items()):
        user = wire.user.rsplit("\\", 1)[-1]
        failures.check(polled.get(session, user) == user,
                       f"session {session}: smbstatus says {polled.get(session)}, the wire {wire.user}")
        sessions[session] = user
        check_session(session, user, records, paths, failures)
    print(f"sessions on the wire: {len(sessions)}, of them listed by smbstatus: {len(set(sessions) & set(polled))}")
    # Samba lists a session under the id its client sees on the wire.
    for session in sorted(set(polled) - set(sessions)):
        failures.check(False, f"smbstatus listed session {session[2]} of {session[0]}:{session[1]}, not on the wire")
    for r in records:
        failures.check((r.cl_ip, r.cl_port, r.sid) in sessions,
                       f"line {r.line}: session {r.sid} of {r.cl_ip}:{r.cl_port}, not on the wire")
        failures.check("ipc$" not in r.path.lower(), f"line {r.line}: a record of IPC$")
    for addr in a.same_address:
        check_same_address(addr, sessions, records, failures)
    check_json(a.json, records, paths, failures)
    check_summary(a.errlog, records, failures)

    forms = collections.Counter()
    print(f"{'line':>4}  {'client':<21} {'user':<9} {'kind':<8} {'form':<8} file")
    for r in file_level(records):
        form, file = paths.split(r.path)
        forms[form] += 1
        failures.check(r.kind in KINDS, f"line {r.line}: access kind {r.kind!r}")
        failures.check(form != "other", f"line {r.line}: path {r.path!r} names no file of the share")
        print(f"{r.line:>4}  {r.cl_ip + ':' + r.cl_port:<21} {r.user:<9} {r.kind:<8} {form:<8} {file}")
    print("path forms: " + ", ".join(f"{k} {v}" for k, v in sorted(forms.items())))
    kinds = collections.Counter(r.kind or ("Connect" if r.record == "Connect" else "(share)") for r in records)
    print("records by kind: " + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())))

    for expect in a.expect:
        file, user, *kind = expect.split("=")
        hits = [r for r in file_level(records) if names(paths.split(r.path)[1]) == file and r.user == user]
        if failures.check(hits, f"no file-level record of {file} by {user}") and kind:
            failures.check(any(r.kind in kind[0].split("|") for r in hits),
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


def file_requests(pcap_path, after):
    """(tree id, file, is rename) of each CREATE naming a file and each
    rename a client sent after `after`, in capture order. A related member
    of a compound is on the tree of the member before it."""
    tree = None
    for time, _addr, _port, message in smb2_messages(pcap_path):
        command, flags = struct.unpack_from("<H", message, 12)[0], struct.unpack_from("<I", message, 16)[0]
        if time < after or flags & 1:
            continue
        if not flags & 4 or tree is None:
            tree = str(struct.unpack_from("<I", message, 36)[0])
        if command == 5:
            offset, size = struct.unpack_from("<HH", message, 64 + 44)
            name = message[offset:offset + size].decode("utf-16-le")
            if name:
                yield tree, name.replace("\\", "/"), False
        elif command == 17 and message[64 + 2:64 + 4] == b"\x01\x0a":
            offset = struct.unpack_from("<H", message, 64 + 8)[0]
            size = struct.unpack_from("<I", message, offset + 16)[0]
            yield tree, message[offset + 20:offset + 20 + size].decode("utf-16-le").replace("\\", "/"), True


def held(a):
    failures = Failures()
    paths = Paths(a.share_dir, a.server, a.share)
    # An agent that wrote no record makes no data log.
    records = read_log(a.log, failures) if os.path.exists(a.log) else []
    for r in records:
        failures.check(r.record == "Access" and r.kind != "",
                       f"line {r.line}: a {r.record} record of the share connected before the start: {r.path}")
    files = file_level(records)
    requests = list(file_requests(a.pcap, a.after))
    right = 0
    print(f"{'tree':>10}  {'request':<24} record")
    for n, (tree, name, rename) in enumerate(requests):
        r = files[n] if n < len(files) else None
        form, file = paths.split(r.path) if r else ("", "")
        ok = (r is not None and r.tid == tree and form == "local" and names(file) == name and r.user == a.user
              and r.kind in KINDS and (r.kind == "Rename") == rename)
        right += ok
        failures.check(ok, f"request {n + 1} ({'rename to ' if rename else ''}{name} on tree {tree}): "
                           f"record {r.line if r else None} {r.kind + ' ' + r.path if r else 'missing'}")
        print(f"{tree:>10}  {('rename ' if rename else '') + name:<24} {r.kind + ' ' + r.path if r else '-'}")
    failures.check(len(files) == len(requests), f"{len(files)} file-level records for {len(requests)} requests")
    print(f"requests after the start: {len(requests)}, with a right record (share, path, kind): {right}")
    for expect in a.expect:
        file, kind = expect.split("=")
        failures.check(any(names(paths.split(r.path)[1]) == file and r.kind in kind.split("|") for r in files),
                       f"no {kind} record of {file}")
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    lv = sub.add_parser("live")
    lv.add_argument("log")
    lv.add_argument("polls")
    lv.add_argument("--json", required=True)
    lv.add_argument("--pcap", required=True)
    lv.add_argument("--errlog", required=True)
    lv.add_argument("--same-address", action="append", default=[])
    lv.add_argument("--expect", action="append", default=[])
    cp = sub.add_parser("compare")
    cp.add_argument("live")
    cp.add_argument("replay")
    cp.add_argument("--stable", nargs="*", default=[])
    hd = sub.add_parser("held")
    hd.add_argument("log")
    hd.add_argument("--pcap", required=True)
    hd.add_argument("--after", type=float, required=True)
    hd.add_argument("--user", required=True)
    hd.add_argument("--expect", action="append", default=[])
    for p in (lv, cp, hd):
        p.add_argument("--share-dir", required=True)
        p.add_argument("--server", required=True, action="append")
        p.add_argument("--share", required=True)
    a = ap.parse_args()
    failures = {"live": live, "compare": compare, "held": held}[a.command](a)
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
