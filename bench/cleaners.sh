#!/bin/sh
# Builds optimised, generates the cleaners' tree once (20,000 files in 166 folders, 1%
# infected) and times SUMSCLN and OMEGACLN going through it as drive D beside the floor;
# prints each cleaner's speed as a fraction of the floor's.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=OFF -DTOOLKIT_BENCH=ON >/dev/null
cmake --build build-bench
tree="${BENCH_CLEANER_TREE_DIR:-bench/work/cleaner_tree}"
if [ ! -f "$tree.done" ]; then
  build-bench/bench/make_tree "$tree" "${BENCH_FILES:-20000}" cleaners
  touch "$tree.done"
fi
BENCH_TREE="$(realpath "$tree")" BENCH_BIN="$(realpath build-bench/bin)" \
  build-bench/bench/cleaner_bench --benchmark_out=build-bench/cleaner_bench.json --benchmark_out_format=json "$@"
python3 - build-bench/cleaner_bench.json <<'PY'
import json, sys
runs = {b["name"].split("/iterations")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
floor = runs["floor_1805"]
for program in ("sumscln", "omegacln"):
    mine = runs[program]
    print("%-8s %8.1f ms   floor %8.1f ms   speed vs floor %.2f" % (program, mine, floor, floor / mine))
PY
