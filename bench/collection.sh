#!/bin/sh
# Builds optimised, generates once a collection of 1,000 floppy images (mkfs.fat/mcopy, a few
# with each infected layout, a tenth zipped, two in a hundred damaged) and a folder tree, checks
# that a scan reports exactly what was planted, then times collection-scan with --jobs equal to
# the cores beside the floor, bench/read_all (every file read whole through one reused 1 MiB
# buffer, a process for each core), in alternating pairs on a warm page cache (bench/pairs.py:
# the median ratio, wall and CPU time, system calls per file).
set -e
cd "$(dirname "$0")/.."
. bench/collection_work.sh
cd "$work"
scan="$top/build-bench/bin/collection-scan"
jobs=$(nproc)
"$scan" -q --jobs "$jobs" --json check.jsonl coll >/dev/null || true
python3 - <<'PY'
import json
expected = set()
for line in open("ref/expected.txt"):
    f = line.rstrip("\n").split("\t")
    expected.add(("finding", f[1], f[2], f[3], f[4]) if f[0] == "finding" else ("damaged", f[1], f[2]))
reported = []
for line in open("check.jsonl"):
    j = json.loads(line)
    if j["type"] == "finding":
        reported.append(("finding", j["container"], j["member"], "" if j["boot_sector"] else j["path"], j["finding"]))
    elif j["status"] != "scanned":
        reported.append((j["status"], j["container"], j["member"]))
assert len(reported) == len(set(reported)), "a finding reported twice"
assert set(reported) == expected, (set(reported) ^ expected)
print("report: all %d planted findings and damaged images, nothing else" % len(expected))
PY
python3 "$top/bench/pairs.py" collection --floor "$top/build-bench/bench/read_all coll" -- \
  "$scan" -q --jobs "$jobs" coll
