#!/bin/sh
# Builds optimised and times pim1800 over one folder of 1,000, 2,000 and 4,000 files: /K
# repairing them all, and a detect scan of long names that all need aliases; prints the time
# per file of each, which stays flat when the cost grows linearly.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=OFF -DTOOLKIT_BENCH=ON >/dev/null
cmake --build build-bench
BENCH_BIN="$(realpath build-bench/bin)" BENCH_WORK="$(realpath bench)/work/one_folder" \
  build-bench/bench/one_folder_bench --benchmark_out=build-bench/one_folder.json --benchmark_out_format=json "$@"
python3 - build-bench/one_folder.json <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name = b["name"].split("/iterations")[0]
    files = b.get("files", 0)
    if files:
        print("%-24s %8.1f ms   %6.1f us a file" % (name, b["real_time"], b["real_time"] * 1000 / files))
PY
