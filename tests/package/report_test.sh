#!/usr/bin/env bash
# tovreport over a recorded session's data log plus crafted deletes and
# renames (one with quoted fields): the page's tables agree with the log, it
# needs nothing from outside, and headless Chromium shows its charts. Then
# the same records as JSON in the collector's store, beside another
# server's and a later day's: the report of that server and period has the
# same tables.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
source "$here/package_lib.sh"
# The tool runs on Debian's own Python, where python3-matplotlib lives.
pkg_need_tools chromium unshare /usr/bin/python3
/usr/bin/python3 -c "import matplotlib, pandas" 2>/dev/null || cannot_run "python3-matplotlib or python3-pandas missing"

work="$(mktemp -d /tmp/tovreport.XXXXXX)"
trap 'rm -rf "$work"' EXIT
log="$work/TOVagent.log"
sed 's|@SHARE@|/srv/data|' "$src/tests/fixtures/smb_session.expected.log" >"$log"
# A second user on a second client, a day later: a new file deleted, a file
# renamed, and a rename whose names hold a comma and a quote (quoted fields).
cat "$here/report_extra.log" >>"$log"

"$src/tools/tovreport" "$log" -o "$work/report.html" >/dev/null
/usr/bin/python3 "$here/report_check.py" tables "$log" "$work/report.html"

# The page as a person sees it. No network: it must need none.
unshare -n chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --user-data-dir="$work/chromium" \
    --window-size=1100,1300 --screenshot="$work/shot.png" "file://$work/report.html" >"$work/chromium.txt" 2>&1 || true
[ -s "$work/shot.png" ] || { cat "$work/chromium.txt" >&2; pkg_fail "chromium took no screenshot"; }
/usr/bin/python3 "$here/report_check.py" screenshot "$work/shot.png"
[ -z "${REPORT_KEEP:-}" ] || cp "$work/report.html" "$work/shot.png" "$REPORT_KEEP"
pkg_log "ok: report renders, tables agree with the data log"

if ! bash "$src/tests/support/private_pg.sh" bin >/dev/null || ! /usr/bin/python3 -c "import psycopg2" 2>/dev/null; then
    in_ci && pkg_fail "PostgreSQL's server or python3-psycopg2 missing"
    pkg_log "PostgreSQL's server or python3-psycopg2 missing: the report over the store not checked"
    exit 0
fi
conninfo="$(bash "$src/tests/support/private_pg.sh" start "$work/pg")"
trap 'bash "$src/tests/support/private_pg.sh" stop "$work/pg"; rm -rf "$work"' EXIT
printf '[Store]\nConnection=%s\nKeepDays=0\n' "$conninfo" >"$work/tovcollect.ini"
/usr/bin/python3 - "$log" >"$work/messages" <<'EOF'
import csv, datetime, json, sys
FIELDS = ["time", "record", "process_id", "session_id", "tree_id", "server_ip", "server_port", "client_ip",
          "client_port", "client_name", "user", "seconds_idle", "seconds_exists", "kind", "path"]
NUMBERS = {"process_id", "tree_id", "server_port", "client_port", "seconds_idle", "seconds_exists"}

def record(row, shift=datetime.timedelta()):
    r = dict(zip(FIELDS, row))
    when = datetime.datetime.strptime(r["time"], "%Y%m%d %H:%M:%S.%f").astimezone() + shift
    r["time"] = when.isoformat(timespec="microseconds")
    for f in FIELDS:
        if r[f] == "" and f not in ("client_name",):
            r[f] = None
        elif f in NUMBERS:
            r[f] = int(r[f])
    return json.dumps(r)

with open(sys.argv[1], newline="", encoding="utf-8") as f:
    rows = [r for r in csv.reader(f) if r]
for n, row in enumerate(rows):
    print("fs1\t%d\t%s" % (n, record(row)))
    # The same records on another server, and on fs1 a week later.
    print("fs2\t%d\t%s" % (n, record(row)))
    print("fs1\t%d\t%s" % (n + 100000, record(row, datetime.timedelta(days=7))))
EOF
"$src/tools/tovcollect" --settings "$work/tovcollect.ini" <"$work/messages" >/dev/null 2>"$work/tovcollect.txt"
"$src/tools/tovreport" --settings "$work/tovcollect.ini" --server FS1 --since 2026-12-13 --until 2026-12-14 \
    -o "$work/store.html" >/dev/null
/usr/bin/python3 "$here/report_check.py" tables "$log" "$work/store.html"
pkg_log "ok: the report of one server and period in the store agrees with its data log"
