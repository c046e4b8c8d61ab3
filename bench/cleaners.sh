#!/bin/sh
# Builds optimised, generates the cleaners' tree once (20,000 files in 166 folders, 1%
# infected) and times SUMSCLN and OMEGACLN going through it as drive D beside the floor in
# alternating pairs (bench/pairs.py: the median ratio, wall and CPU time, system calls per
# checked file), the infected files laid down again before each run; then the same once the
# tree is cured (nothing to cure). With BENCH_DETAIL=1 the Google Benchmark means follow.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=OFF -DTOOLKIT_BENCH=ON >/dev/null
cmake --build build-bench
tree="${BENCH_CLEANER_TREE_DIR:-bench/work/cleaner_tree}"
if [ ! -f "$tree.v3.done" ]; then
  build-bench/bench/make_tree "$tree" "${BENCH_FILES:-20000}" cleaners
  touch "$tree.v3.done"
fi
scratch="${TMPDIR:-/tmp}/cleaner-bench-c"
mkdir -p "$scratch"
export DOS_DRIVES="C=$scratch;D=$(realpath "$tree")" DOS_START='C:\' DOS_SPEAKER=off
echo "cores: $(nproc)"
# The cleaners read 5 bytes at the end of a .com file and 1805 bytes before the end of an .exe
# file: the floor reads each file's last 1805 bytes.
lay_down="cp -r $tree.infected/. $tree/"
for cleaner in sumscln omegacln; do
  python3 bench/pairs.py "$cleaner" --floor "build-bench/bench/floor $tree 1805" \
    --before "$lay_down" -- "build-bench/bin/$cleaner" D:
done
for cleaner in sumscln omegacln; do
  python3 bench/pairs.py "$cleaner-0" --floor "build-bench/bench/floor $tree 1805" -- \
    "build-bench/bin/$cleaner" D:
done
$lay_down
[ -n "$BENCH_DETAIL$*" ] || exit 0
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
