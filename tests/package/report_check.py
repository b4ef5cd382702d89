"""Checks for report_test.sh.

  report_check.py tables DATALOG REPORT.html   the page's tables and summary
                                               agree with the data log
  report_check.py screenshot SHOT.png          the charts' bars are on screen
"""

import csv
import sys
from collections import Counter
from html.parser import HTMLParser


class Tables(HTMLParser):
    """Rows of every <table id=...> (header row left out), the <p id=...>
    texts and the attributes of every tag that loads something."""

    def __init__(self):
        super().__init__()
        self.tables, self.paragraphs, self.loads = {}, {}, []
        self._table = self._row = self._cell = self._para = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("img", "script", "link", "iframe", "object", "embed"):
            self.loads.append((tag, a.get("src") or a.get("href") or ""))
        if tag == "table":
            self._table = self.tables.setdefault(a.get("id"), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
        elif tag == "td" and self._row is not None:
            self._cell = ""
        elif tag == "p" and a.get("id"):
            self._para = a["id"]
            self.paragraphs[self._para] = ""

    def handle_endtag(self, tag):
        if tag == "td" and self._cell is not None:
            self._row.append(self._cell)
            self._cell = None
        elif tag == "tr" and self._row is not None:
            if self._row:
                self._table.append(self._row)
            self._row = None
        elif tag == "table":
            self._table = None
        elif tag == "p":
            self._para = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data
        if self._para is not None:
            self.paragraphs[self._para] += data


def read_log(name):
    with open(name, newline="", encoding="utf-8") as f:
        rows = [r for r in csv.reader(f) if r]
    assert all(len(r) == 15 for r in rows), "the test's own data log has 15 columns per line"
    return rows


def check_tables(log_name, page_name):
    rows = read_log(log_name)
    files = [r for r in rows if r[1] == "Access" and r[13]]
    removals = [r for r in files if r[13] in ("Delete", "Rename")]
    page = Tables()
    with open(page_name, encoding="utf-8") as f:
        page.feed(f.read())

    for tag, src in page.loads:
        assert tag == "img" and src.startswith("data:image/png;base64,"), f"{tag} loads {src[:60]}"
    assert len(page.loads) == 2, "a chart per user and one per share"

    summary = page.paragraphs["summary"]
    connects = sum(r[1] == "Connect" for r in rows)
    for part in (f"{len(rows)} records", f"{connects} share connections", f"{len(files)} file accesses",
                 f"{len(removals)} deletes and renames"):
        assert part in summary, (part, summary)

    shown = [(c[0], c[1], c[2], c[5], c[6]) for c in page.tables["removals"]]
    expected = []
    for r in removals:
        old, _, new = r[14].partition(" >> ")
        expected.append((r[0], r[13], r[10], old, new))
    assert shown == expected, (shown, expected)

    per_file = Counter(r[14].partition(" >> ")[0] for r in files)
    top = {c[0]: int(c[1]) for c in page.tables["top-files"]}
    assert top == dict(per_file), (top, per_file)

    clients = {(c[0], c[1], c[2]): (int(c[4]), int(c[5])) for c in page.tables["clients"]}
    expected_clients = {}
    for r in rows:
        connections, accesses = expected_clients.get((r[7], r[9], r[10]), (0, 0))
        expected_clients[(r[7], r[9], r[10])] = (connections + (r[1] == "Connect"),
                                                 accesses + (r[1] == "Access" and r[13] != ""))
    assert clients == expected_clients, (clients, expected_clients)


def check_screenshot(name):
    import matplotlib.image
    import numpy

    pixels = matplotlib.image.imread(name)[:, :, :3]
    # Bars are drawn in the plotting library's first two colours; nothing
    # else on the page has them.
    for colour, least in (((0x1F, 0x77, 0xB4), 2000), ((0xFF, 0x7F, 0x0E), 300)):
        near = numpy.all(numpy.abs(pixels - numpy.array(colour) / 255.0) < 0.05, axis=2)
        assert near.sum() >= least, f"{near.sum()} pixels of colour {colour}: the chart is not shown"


if __name__ == "__main__":
    if sys.argv[1] == "tables":
        check_tables(sys.argv[2], sys.argv[3])
    else:
        check_screenshot(sys.argv[2])
