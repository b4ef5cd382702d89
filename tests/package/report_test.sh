#!/usr/bin/env bash
# tovreport over a recorded session's data log plus crafted deletes and
# renames (one with quoted fields): the page's tables agree with the log, it
# needs nothing from outside, and headless Chromium shows its charts.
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
