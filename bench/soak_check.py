#!/usr/bin/python3
"""Figures and accounting of a soak run (bench/soak.sh).

  soak_check.py SAMPLES_CSV PCAP AGENT_DIR --share-dir DIR --server IP --share NAME

Memory and descriptors: the samples (seconds, rss_kib, fds, ...) after a
warm-up of five minutes (a third of the run when it is shorter than 15
minutes) give least-squares slopes per hour. RSS grows if its slope exceeds
1 MiB/hour; descriptors grow if their slope is above zero and the least
count of the last quarter of those samples is above that of the first:
the pipes of an smbstatus run open at a sample (two, about every other
sample under load) are no growth, a descriptor never closed is.

Accounting: each TREE_CONNECT to the share on the wire against a Connect
record and a share-level record of its session; each CREATE naming a file
on a tree of the share, and each rename, against a file-level record of the
same connection, session, tree and file (a rename by its new name). Either
side left over is listed. Exits 1 on growth or anything unmatched.
"""
import argparse
import collections
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import datalog_check as dl  # noqa: E402

RSS_LIMIT_MIB_PER_HOUR = 1.0
FULL_WARMUP_SECONDS = 300


def read_samples(path):
    with open(path) as f:
        header = f.readline().strip().split(",")
        rows = [dict(zip(header, map(int, line.strip().split(",")))) for line in f
                if line.strip() and "" not in line.strip().split(",")]
    return rows


def slope_per_hour(xs, ys):
    n = len(xs)
    if n < 2:
        return 0.0
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    return 0.0 if sxx == 0 else 3600 * sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx


def warmup_seconds(samples):
    run = samples[-1]["seconds"] if samples else 0
    return FULL_WARMUP_SECONDS if run >= 3 * FULL_WARMUP_SECONDS else run // 3


def growth(samples, failures):
    warmup = warmup_seconds(samples)
    after = [s for s in samples if s["seconds"] >= warmup]
    xs = [s["seconds"] for s in after]
    rss_slope = slope_per_hour(xs, [s["rss_kib"] / 1024 for s in after])
    fd_slope = slope_per_hour(xs, [s["fds"] for s in after])
    quarter = max(1, len(after) // 4)
    fd_start = min((s["fds"] for s in after[:quarter]), default=0)
    fd_end = min((s["fds"] for s in after[-quarter:]), default=0)
    at_warmup = after[0]["rss_kib"] if after else 0
    print(f"samples: {len(samples)} (every 10 s), {len(after)} after the warm-up of {warmup} s")
    print(f"RSS: {at_warmup / 1024:.1f} MiB at {warmup} s, {samples[-1]['rss_kib'] / 1024:.1f} MiB at the end "
          f"({samples[-1]['seconds']} s), max {max(s['rss_kib'] for s in samples) / 1024:.1f} MiB")
    second_half = after[len(after) // 2:]
    late_slope = slope_per_hour([s["seconds"] for s in second_half], [s["rss_kib"] / 1024 for s in second_half])
    print(f"RSS slope after the warm-up: {rss_slope:+.3f} MiB/hour ({late_slope:+.3f} over its second half)")
    if after and "rss_anon_kib" in after[0]:
        anon_slope = slope_per_hour(xs, [s["rss_anon_kib"] / 1024 for s in after])
        print(f"anonymous RSS: {after[0]['rss_anon_kib'] / 1024:.1f} MiB at {warmup} s, "
              f"{samples[-1]['rss_anon_kib'] / 1024:.1f} MiB at the end, slope {anon_slope:+.3f} MiB/hour")
    print(f"fds: {samples[0]['fds']} at the start, {min(s['fds'] for s in samples)}..{max(s['fds'] for s in samples)};"
          f" slope after the warm-up {fd_slope:+.2f}/hour, least of the first and last quarter {fd_start} -> {fd_end}")
    print(f"threads: {min(s['threads'] for s in samples)}..{max(s['threads'] for s in samples)}; "
          f"sessions listed by smbstatus: {min(s['sessions'] for s in samples)}.."
          f"{max(s['sessions'] for s in samples)}")
    failures.check(rss_slope <= RSS_LIMIT_MIB_PER_HOUR,
                   f"RSS grows {rss_slope:.3f} MiB/hour (limit {RSS_LIMIT_MIB_PER_HOUR})")
    failures.check(not (fd_slope > 0 and fd_end > fd_start),
                   f"descriptors grow {fd_slope:.2f}/hour, least {fd_start} -> {fd_end}")


def text_at(message, offset, size):
    return message[offset:offset + size].decode("utf-16-le", errors="replace")


def rename_target(message):
    offset = struct.unpack_from("<H", message, 64 + 8)[0]
    size = struct.unpack_from("<I", message, offset + 16)[0]
    return text_at(message, offset + 20, size)


def wire_requests(pcap):
    """(connects, files): the Counter of (client ip, port, session) of
    TREE_CONNECTs to a share other than IPC$, and the Counter of (client ip,
    port, session, tree, file) of CREATEs naming a file and of renames on
    those trees. A related member of a compound has the session and tree of
    the member before it."""
    connects, files = collections.Counter(), collections.Counter()
    asked = {}        # (ip, port, message id) -> share path of a TREE_CONNECT
    ipc_trees = set()  # (ip, port, tree id)
    session = tree = None
    for _time, ip, port, message in dl.smb2_messages(pcap):
        status, command, flags = struct.unpack_from("<IHxxI", message, 8)
        message_id = struct.unpack_from("<Q", message, 24)[0]
        if flags & 1:
            if command == 3 and status == 0:
                path = asked.pop((ip, port, message_id), "")
                if path.upper().endswith("\\IPC$"):
                    ipc_trees.add((ip, port, struct.unpack_from("<I", message, 36)[0]))
            continue
        if not flags & 4 or session is None:
            session = struct.unpack_from("<Q", message, 40)[0]
            tree = struct.unpack_from("<I", message, 36)[0]
        key = (ip, str(port), str(session))
        if command == 3:
            offset, size = struct.unpack_from("<HH", message, 64 + 4)
            path = text_at(message, offset, size)
            asked[(ip, port, message_id)] = path
            if not path.upper().endswith("\\IPC$"):
                connects[key] += 1
        elif (ip, port, tree) in ipc_trees:
            continue
        elif command == 5:
            offset, size = struct.unpack_from("<HH", message, 64 + 44)
            name = text_at(message, offset, size)
            if name:
                files[key + (str(tree), name.replace("\\", "/"))] += 1
        elif command == 17 and message[64 + 2:64 + 4] == b"\x01\x0a":
            files[key + (str(tree), rename_target(message).replace("\\", "/"))] += 1
    return connects, files


def agent_records(agent_dir, paths, failures):
    records = dl.read_log(os.path.join(agent_dir, "TOVagent.log"), failures)
    connects = collections.Counter((r.cl_ip, r.cl_port, r.sid) for r in records if r.record == "Connect")
    shares = collections.Counter((r.cl_ip, r.cl_port, r.sid) for r in records if dl.is_share_level(r))
    files = collections.Counter((r.cl_ip, r.cl_port, r.sid, r.tid, dl.names(paths.split(r.path)[1]))
                                for r in dl.file_level(records))
    return records, connects, shares, files


def unmatched(what, wire, records, failures):
    missing, extra = wire - records, records - wire
    print(f"{what}: {sum(wire.values())} on the wire, {sum(records.values())} records, "
          f"{sum(missing.values())} without a record, {sum(extra.values())} records without a request")
    for key, n in sorted(missing.items()):
        failures.append(f"{what}: {n} request(s) without a record: {key}")
    for key, n in sorted(extra.items()):
        failures.append(f"{what}: {n} record(s) without a request: {key}")


def accounting(pcap, agent_dir, paths, failures):
    wire_connects, wire_files = wire_requests(pcap)
    records, connects, shares, files = agent_records(agent_dir, paths, failures)
    unmatched("TREE_CONNECT -> Connect", wire_connects, connects, failures)
    unmatched("TREE_CONNECT -> share-level", wire_connects, shares, failures)
    unmatched("CREATE/rename -> file-level", wire_files, files, failures)
    kinds = collections.Counter(r.kind for r in dl.file_level(records))
    print("file-level kinds: " + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())))
    print(f"sessions with records: {len({(r.cl_ip, r.cl_port, r.sid) for r in records})}")
    dl.check_json(os.path.join(agent_dir, "TOVagent.json"), records, paths, failures)
    dl.check_summary(os.path.join(agent_dir, "TOVagentERR.log"), records, failures)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("samples")
    ap.add_argument("pcap")
    ap.add_argument("agent_dir")
    ap.add_argument("--share-dir", required=True)
    ap.add_argument("--server", required=True, action="append")
    ap.add_argument("--share", required=True)
    a = ap.parse_args()
    failures = dl.Failures()
    print("== memory and descriptors")
    growth(read_samples(a.samples), failures)
    print("== requests on the wire against records")
    accounting(a.pcap, a.agent_dir, dl.Paths(a.share_dir, a.server, a.share), failures)
    shown = failures[:40]
    for f in shown:
        print("FAIL: " + f, file=sys.stderr)
    if len(failures) > len(shown):
        print(f"FAIL: ... and {len(failures) - len(shown)} more", file=sys.stderr)
    print("== soak " + ("FAILED" if failures else "passed"))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
