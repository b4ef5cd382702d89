"""rotated_logs_check.py FOLDER EXPECTED_CREATES

The data log and the JSON log of a run whose logs were moved away while it
wrote (TOVagent.log.1, .2, ... and the current TOVagent.log): every line of
all of them together, in rotation order, is a whole record (15 columns; one
JSON object), no record is there twice, and the file-level records are the
CREATE requests of the load."""
import csv
import glob
import json
import sys


def in_rotation_order(folder, name):
    moved = glob.glob(f"{folder}/{name}.*")
    return sorted(moved, key=lambda f: int(f.rsplit(".", 1)[1])) + [f"{folder}/{name}"]


def data_rows(folder):
    rows, bad = [], 0
    for path in in_rotation_order(folder, "TOVagent.log"):
        with open(path, newline="", encoding="utf-8") as f:
            for row in csv.reader(f):
                if len(row) == 15:
                    rows.append(tuple(row))
                else:
                    bad += 1
    return rows, bad


def json_lines(folder):
    objects, bad = [], 0
    for path in in_rotation_order(folder, "TOVagent.jsonl"):
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    objects.append(json.dumps(json.loads(line), sort_keys=True))
                except ValueError:
                    bad += 1
    return objects, bad


def main():
    folder, expected = sys.argv[1], int(sys.argv[2])
    rows, bad_rows = data_rows(folder)
    objects, bad_json = json_lines(folder)
    file_level = sum(1 for r in rows if r[1] == "Access" and r[13] != "")
    print("rotation: %d data-log files, %d file-level records of %d CREATE requests, %d twice, %d cut or glued; "
          "JSON: %d lines for %d data-log lines, %d twice, %d unreadable"
          % (len(in_rotation_order(folder, "TOVagent.log")), file_level, expected, len(rows) - len(set(rows)),
             bad_rows, len(objects), len(rows), len(objects) - len(set(objects)), bad_json))


if __name__ == "__main__":
    main()
