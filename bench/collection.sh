#!/bin/sh
# Builds optimised, generates once a collection of 1,000 floppy images (mkfs.fat/mcopy, a few
# with each infected layout, a tenth zipped, two in a hundred damaged) and a folder tree, checks
# that a scan reports exactly what was planted, then times collection-scan with --jobs equal to
# the cores beside the floor: cat over every file of the collection to /dev/null, in one run.
# Each figure is the median of 5 runs on a warm page cache.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=OFF -DTOOLKIT_BENCH=ON >/dev/null
cmake --build build-bench --target collection-scan make_collection pim1800 pim2885 dulm chk2889 >/dev/null
work="${BENCH_COLLECTION_DIR:-bench/work/collection}"
images="${BENCH_IMAGES:-1000}"
mkdir -p "$work"
if [ ! -f "$work/done-$images" ]; then
  (cd "$work" && rm -f done-* && "$OLDPWD/build-bench/tools/make_collection" coll ref "$images")
  touch "$work/done-$images"
fi
cd "$work"
scan="$OLDPWD/build-bench/bin/collection-scan"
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
files=$(find coll -type f | wc -l)
count=$(grep -c . ref/expected.txt)
find coll -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache
python3 - "$scan" "$jobs" "$images" <<'PY'
import statistics, subprocess, sys, time
scan, jobs, images = sys.argv[1], sys.argv[2], int(sys.argv[3])
def timed(cmd):
    runs = []
    for _ in range(5):
        t = time.perf_counter()
        subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL)
        runs.append(time.perf_counter() - t)
    return statistics.median(runs)
floor = timed("find coll -type f -print0 | xargs -0 cat > /dev/null")
mine = timed("%s -q --jobs %s coll" % (scan, jobs))
print("floor (cat)   %7.3f s  %7.0f images/s" % (floor, images / floor))
print("collection    %7.3f s  %7.0f images/s  (--jobs %s)" % (mine, images / mine, jobs))
print("speed vs floor %.2f" % (floor / mine))
PY
