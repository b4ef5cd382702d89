#!/usr/bin/python3
"""Checks a metrics file against the run it describes.

    metrics_check.py METRICS ERRLOG DATALOG REASONS_H

METRICS must parse as Prometheus text (prometheus_client's own parser), each
family with its help and type, and its counts must be those of the closing
summary line in ERRLOG; the newest record's time must be the time of the
last line of DATALOG (read in UTC). The reasons' summary names and metric
labels are read from REASONS_H (common/reasons.h), so that both stay tied to
the program's one table. Prints each difference; exit 1 when there is one.
"""
import datetime
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

SUMMARY = re.compile(
    r"\[Info\]: frames read (?P<frames_read>\d+), SMB2 frames (?P<smb2_frames>\d+), "
    r"messages decided (?P<messages_decided>\d+), records written (?P<records_written>\d+), "
    r"records lost (?P<records_lost>\d+), frames dropped by the kernel (?P<kernel>\d+) "
    r"and by the queue (?P<queue>\d+), encrypted messages (?P<encrypted>\d+), "
    r"stream gaps (?P<stream_gaps>\d+), server queries (?P<server_queries>\d+)(?P<rest>[^\r\n]*)")

# The summary's leading counts and the samples that must equal them.
LEADING = {
    "frames_read": ("tovagent_frames_read_total", ()),
    "smb2_frames": ("tovagent_smb2_frames_total", ()),
    "messages_decided": ("tovagent_messages_decided_total", ()),
    "records_written": ("tovagent_records_written_total", ()),
    "records_lost": ("tovagent_records_lost_total", ()),
    "kernel": ("tovagent_frames_dropped_total", (("by", "kernel"),)),
    "queue": ("tovagent_frames_dropped_total", (("by", "queue"),)),
    "encrypted": ("tovagent_not_acted_on_total", (("reason", "encrypted"),)),
    "stream_gaps": ("tovagent_not_acted_on_total", (("reason", "stream_gap"),)),
    "server_queries": ("tovagent_server_queries_total", ()),
}

# The counted parts after the reasons, 0 when the summary leaves one out.
COUNTED = {
    "requests of sessions without a known user": "tovagent_requests_without_user_total",
    "access-table entries taken over": "tovagent_access_entries_taken_over_total",
    "file requests on trees of unknown shares": "tovagent_unknown_share_requests_total",
    "connections joined mid-stream": "tovagent_connections_joined_total",
    "server queries failed": "tovagent_server_queries_failed_total",
    "sessions sending encrypted messages": "tovagent_encrypted_sessions_total",
    "mass-change alerts": "tovagent_alerts_total",
}

GAUGES = {"tovagent_queue_bytes", "tovagent_decision_lag_seconds", "tovagent_last_record_timestamp_seconds",
          "tovagent_alert_session_changes"}


def reason_table(reasons_h):
    """{summary name: label} from the two arrays of common/reasons.h."""
    text = open(reasons_h, encoding="utf-8").read()

    def array(name):
        body = re.search(name + r" = \{(.*?)\};", text, re.S).group(1)
        return re.findall(r'"([^"]*)"', body)

    names, labels = array("kReasonNames"), array("kReasonLabels")
    assert len(names) == len(labels) and names, (names, labels)
    return dict(zip(names, labels))


def samples(metrics_text, problems):
    """{(name, labels): value}; every family must say its help and type."""
    out = {}
    for family in text_string_to_metric_families(metrics_text):
        if not family.documentation:
            problems.append(f"{family.name}: no HELP")
        want = "gauge" if family.name in GAUGES else "counter"
        if family.type != want:
            problems.append(f"{family.name}: TYPE {family.type}, not {want}")
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def expected_counts(summary, reasons):
    """{(name, labels): value} that the summary line says."""
    want = {LEADING[k]: int(summary.group(k)) for k in LEADING}
    for label in reasons.values():
        want.setdefault(("tovagent_not_acted_on_total", (("reason", label),)), 0)
    for name in COUNTED.values():
        want[(name, ())] = 0
    for part in summary.group("rest").split("; "):
        part = part.removeprefix("not acted on: ")
        for item in filter(None, part.split(", ")):
            what, n = item.rsplit(" ", 1)
            if what in COUNTED:
                want[(COUNTED[what], ())] = int(n)
            else:
                want[("tovagent_not_acted_on_total", (("reason", reasons[what]),))] = int(n)
    return want


def last_record_time(datalog):
    lines = [l for l in open(datalog, encoding="utf-8", newline="").read().split("\r\n") if l]
    stamp = datetime.datetime.strptime(lines[-1].split(",")[0], "%Y%m%d %H:%M:%S.%f")
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


def main(metrics, errlog, datalog, reasons_h):
    problems = []
    got = samples(open(metrics, encoding="utf-8").read(), problems)
    found = list(SUMMARY.finditer(open(errlog, encoding="utf-8").read()))
    if len(found) != 1:
        print(f"{len(found)} summary lines in {errlog}, not 1")
        return 1
    for key, value in expected_counts(found[0], reason_table(reasons_h)).items():
        if got.get(key) != value:
            problems.append(f"{key}: {got.get(key)} in the metrics file, {value} in the summary")
    stamp = got.get(("tovagent_last_record_timestamp_seconds", ()))
    if stamp is None or abs(stamp - last_record_time(datalog)) > 1e-6:
        problems.append(f"newest record at {stamp}, the data log's last line at {last_record_time(datalog)}")
    for gauge in ("tovagent_queue_bytes", "tovagent_decision_lag_seconds"):
        if got.get((gauge, ())) is None:
            problems.append(f"{gauge} missing")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
