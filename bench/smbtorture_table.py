#!/usr/bin/python3
"""The table of bench/smbtorture_bed.sh: per suite (its time window), the
CREATE and rename SET_INFO requests on the wire as tshark counts them, the
file-level records of the window, and the requests without a record of
their capture time and client port, less those the agent leaves out on
purpose. Then a few of the unexplained ones and how long after its
request a record was on disk.

  smbtorture_table.py --pcap PCAP --windows FILE --datalog LOG --sizes FILE

FILE of --windows: "SUITE START END STATUS" lines (epoch seconds);
of --sizes: "TIME BYTES" samples of the data log's size.
"""
import argparse
import bisect
import collections
import datetime
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from datalog_check import Failures, file_level, read_log, smb2_messages  # noqa: E402
from streams_check import CREATE, FILE_RENAME_INFORMATION, PIPES, SET_INFO, is_set  # noqa: E402

TREE_CONNECT = 3
STATUS_PENDING = 0x00000103
STATUS_USER_SESSION_DELETED = 0xC0000203
STATUS_NETWORK_NAME_DELETED = 0xC00000C9
SMB2_FLAGS_RESPONSE = 0x1
SMB2_FLAGS_ASYNC = 0x2
FILE_INFO = 1


class Suite:
    def __init__(self, name, start, end, status):
        self.name, self.start, self.end, self.status = name, float(start), float(end), status
        self.creates = self.renames = self.encrypted = self.records = 0
        self.requests = collections.Counter()  # class -> wire requests
        self.missing = 0


def read_windows(path):
    with open(path) as f:
        return [Suite(*line.split()) for line in f if line.strip()]


def suite_at(suites, t):
    for s in suites:
        if s.start <= t <= s.end:
            return s
    return None


def tshark_counts(pcap, suites):
    """CREATE and rename requests, and encrypted messages, from the client,
    counted per SMB2 message (compounds and several messages a segment too)."""
    out = subprocess.run(
        ["tshark", "-r", pcap, "-n", "-Y", "smb2 && tcp.dstport == 445", "-T", "fields",
         "-E", "occurrence=a", "-E", "aggregator=,", "-e", "frame.time_epoch", "-e", "smb2.cmd",
         "-e", "smb2.flags.response", "-e", "smb2.file_info.infolevel", "-e", "smb2.header.transform.nonce"],
        check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        t, cmds, responses, levels, nonces = (line.split("\t") + [""] * 5)[:5]
        s = suite_at(suites, float(t))
        if s is None:
            continue
        pairs = zip(cmds.split(",") if cmds else [], responses.split(","))
        s.creates += sum(1 for c, r in pairs if int(c) == CREATE and not is_set(r))
        # Only SET_INFO carries FileRenameInformation: QUERY_INFO cannot ask for it.
        s.renames += sum(1 for v in levels.split(",") if v and int(v, 0) == FILE_RENAME_INFORMATION)
        s.encrypted += len(nonces.split(",")) if nonces else 0


class Request:
    def __init__(self, time_us, client, frame_message):
        self.time_us, self.client = time_us, client
        self.command, self.flags, self.msg_id, self.tree_id = frame_message
        self.name, self.tree, self.status = "", "", None


def header(m):
    status, command = struct.unpack_from("<IH", m, 8)
    flags, _, msg_id = struct.unpack_from("<IIQ", m, 16)
    tree_id = struct.unpack_from("<I", m, 36)[0]
    return status, command, flags, msg_id, tree_id


def utf16(m, offset, length):
    return m[offset:offset + length].decode("utf-16-le", "replace")


def request_name(command, m):
    """The name a CREATE opens, or a rename's new name; None for any other
    request."""
    if command == CREATE and len(m) >= 64 + 48:
        offset, length = struct.unpack_from("<HH", m, 64 + 44)
        return utf16(m, offset, length)
    if command == SET_INFO and len(m) >= 64 + 32 and m[64 + 2] == FILE_INFO and m[64 + 3] == FILE_RENAME_INFORMATION:
        offset = struct.unpack_from("<H", m, 64 + 8)[0]
        length = struct.unpack_from("<I", m, offset + 16)[0]
        return utf16(m, offset + 20, length)
    return None


def tree_path(m):
    offset, length = struct.unpack_from("<HH", m, 64 + 4)
    return utf16(m, offset, length)


def wire_requests(pcap):
    """Every CREATE and rename request, each with its name, its tree's path
    and the final status the server answered it with (None: no answer)."""
    asked, trees_asked, trees, requests = {}, {}, {}, []
    for t, _, port, m in smb2_messages(pcap):
        status, command, flags, msg_id, tree_id = header(m)
        key = (port, msg_id)
        if not flags & SMB2_FLAGS_RESPONSE:
            if command == TREE_CONNECT:
                trees_asked[key] = tree_path(m)
            name = request_name(command, m)
            if name is not None:
                r = Request(round(t * 1e6), port, (command, flags, msg_id, tree_id))
                r.name, r.tree = name, trees.get((port, tree_id), "")
                asked[key] = r
                requests.append(r)
            continue
        if status == STATUS_PENDING and flags & SMB2_FLAGS_ASYNC:
            continue
        if command == TREE_CONNECT and key in trees_asked and status == 0:
            trees[(port, tree_id)] = trees_asked.pop(key)
        if key in asked:
            asked.pop(key).status = status
    return requests


def why_no_record(r):
    """The reason the agent writes no record for R on purpose, or None."""
    if r.tree.upper().endswith("\\IPC$") or r.name.lstrip("\\").lower() in PIPES:
        return "pipe"
    if r.name == "":
        return "share root"
    if r.status == STATUS_USER_SESSION_DELETED:
        return "session refused"
    if r.status == STATUS_NETWORK_NAME_DELETED:
        return "tree gone"  # sent after the client's own TREE_DISCONNECT
    return None


def record_time_us(text):
    whole, usec = text.split(".")
    t = datetime.datetime.strptime(whole, "%Y%m%d %H:%M:%S")
    return int(t.timestamp()) * 1_000_000 + int(usec)


def line_ends(datalog):
    with open(datalog, "rb") as f:
        data = f.read()
    ends, at = [], data.find(b"\r\n")
    while at >= 0:
        ends.append(at + 2)
        at = data.find(b"\r\n", at + 2)
    return ends


def lags(records, datalog, sizes_path):
    """Seconds from each record's request to the first size sample that
    holds its line."""
    ends = line_ends(datalog)
    with open(sizes_path) as f:
        samples = [(float(t), int(b)) for t, b in (line.split() for line in f if line.strip())]
    sizes = [b for _, b in samples]
    out = []
    for r in records:
        i = bisect.bisect_left(sizes, ends[r.line - 1])
        if i < len(samples):
            out.append(samples[i][0] - record_time_us(r.time) / 1e6)
    return out


# The agent's capture and tcpdump's stamp each frame on their own socket:
# the same frame's two times differ by a few microseconds.
TOLERANCE_US = 200


def match(requests, records, suites):
    """Per client port, in time order: each request the agent should record
    takes the first unused record within TOLERANCE_US of its time. Returns
    the requests left without one, the records left without a request and
    the largest time difference of a pair."""
    for r in requests:
        reason = why_no_record(r)
        s = suite_at(suites, r.time_us / 1e6)
        if s is not None:
            s.requests[reason or "recordable"] += 1
    by_port = collections.defaultdict(list)
    for x in records:
        t = record_time_us(x.time)
        by_port[int(x.cl_port)].append(t)
        s = suite_at(suites, t / 1e6)
        if s is not None:
            s.records += 1
    for times in by_port.values():
        times.sort()
    used = collections.Counter()
    missing, widest = [], 0
    for r in sorted((r for r in requests if why_no_record(r) is None), key=lambda r: r.time_us):
        times, i = by_port[r.client], used[r.client]
        while i < len(times) and times[i] < r.time_us - TOLERANCE_US:
            i += 1
        if i < len(times) and times[i] <= r.time_us + TOLERANCE_US:
            widest = max(widest, abs(times[i] - r.time_us))
            used[r.client] = i + 1
            continue
        used[r.client] = i
        missing.append(r)
        s = suite_at(suites, r.time_us / 1e6)
        if s is not None:
            s.missing += 1
    matched = len([r for r in requests if why_no_record(r) is None]) - len(missing)
    return missing, len(records) - matched, widest


def status_text(status):
    return "no answer" if status is None else f"0x{status:08X}"


def print_table(suites):
    cols = ("suite", "secs", "exit", "CREATE", "rename", "encrypted", "pipe", "share root",
            "session refused", "tree gone", "records", "missing")
    print(" | ".join(cols))
    totals = collections.Counter()
    for s in suites:
        row = {"CREATE": s.creates, "rename": s.renames, "encrypted": s.encrypted, "pipe": s.requests["pipe"],
               "share root": s.requests["share root"], "session refused": s.requests["session refused"],
               "tree gone": s.requests["tree gone"],
               "records": s.records, "missing": s.missing}
        totals.update(row)
        print(" | ".join([s.name, f"{s.end - s.start:.0f}", s.status] + [str(row[c]) for c in cols[3:]]))
    print(" | ".join(["total", f"{sum(s.end - s.start for s in suites):.0f}", ""] + [str(totals[c]) for c in cols[3:]]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pcap", required=True)
    ap.add_argument("--windows", required=True)
    ap.add_argument("--datalog", required=True)
    ap.add_argument("--sizes", required=True)
    a = ap.parse_args()
    suites = read_windows(a.windows)
    tshark_counts(a.pcap, suites)
    requests = wire_requests(a.pcap)
    failures = Failures()
    records = file_level(read_log(a.datalog, failures))
    missing, spare, widest = match(requests, records, suites)
    print_table(suites)
    walked = sum(1 for r in requests if suite_at(suites, r.time_us / 1e6))
    counted = sum(s.creates + s.renames for s in suites)
    if walked != counted:
        print(f"note: tshark counts {counted} CREATE and rename requests in the windows, "
              f"the message walk {walked}")
    print(f"records of no recordable wire request at their time and port: {spare}; "
          f"largest time difference of a request and its record: {widest} us")
    for f in failures[:5]:
        print(f"data log: {f}")
    for r in missing[:12]:
        s = suite_at(suites, r.time_us / 1e6)
        when = datetime.datetime.fromtimestamp(r.time_us / 1e6).strftime("%H:%M:%S.%f")
        what = "CREATE" if r.command == CREATE else "rename to"
        print(f"missing: {s.name if s else '-'} {when} port {r.client} msg {r.msg_id} {what} "
              f"{r.name!r} on {r.tree or '?'}: {status_text(r.status)}")
    delays = sorted(lags(records, a.datalog, a.sizes))
    if delays:
        print(f"request to record on disk: median {delays[len(delays) // 2]:.2f} s, max {delays[-1]:.2f} s "
              f"(data log size sampled every 0.1 s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
