#!/bin/sh
# Builds optimised, generates the tree once (20,000 files) and times the three finders in
# detect mode beside the floor in alternating pairs (bench/pairs.py: the median ratio, wall and
# CPU time, system calls per checked file). With BENCH_DETAIL=1 (or arguments, which go to it)
# the Google Benchmark rows follow: TROVALEN declining every cure, peak memory, a cold round
# and the FAT16 image.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=OFF -DTOOLKIT_BENCH=ON >/dev/null
cmake --build build-bench
tree="${BENCH_TREE_DIR:-bench/work/tree}"
# The marker names the tree's shape: a tree of an older shape is made again.
if [ ! -f "$tree.v3.done" ]; then
  build-bench/bench/make_tree "$tree" "${BENCH_FILES:-20000}"
  touch "$tree.v3.done"
fi
scratch="${TMPDIR:-/tmp}/finder-bench-c"
mkdir -p "$scratch"
export DOS_DRIVES="C=$scratch;D=$(realpath "$tree")" DOS_START='C:\' DOS_SPEAKER=off
echo "cores: $(nproc)"
for finder in pim1800:1800 pim2885:3000 det2885:3000; do
  python3 bench/pairs.py "${finder%%:*}" --floor "build-bench/bench/floor $tree ${finder#*:}" -- \
    "build-bench/bin/${finder%%:*}" D:
done
[ -n "$BENCH_DETAIL$*" ] || exit 0
# The same files on a FAT16 image (made once with mkfs.fat and mcopy), read write-protected.
image="$tree.fat16.img"
if [ ! -f "$image.v3.done" ]; then
  rm -f "$image"
  PATH="$PATH:/usr/sbin:/sbin" mkfs.fat -F 16 -s 64 -C "$image" 1500000 >/dev/null
  (cd "$tree" && MTOOLS_SKIP_CHECK=1 mcopy -s -i "$(realpath "../$(basename "$image")")" ./* ::/)
  touch "$image.v3.done"
fi
BENCH_TREE="$(realpath "$tree")" BENCH_BIN="$(realpath build-bench/bin)" BENCH_IMAGE="$(realpath "$image")" \
  build-bench/bench/finder_bench --benchmark_out=build-bench/bench.json --benchmark_out_format=json "$@"
python3 - build-bench/bench.json <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))["benchmarks"]
runs = {b["name"].split("/iterations")[0]: b["real_time"] for b in data}
peak = {b["name"].split("/iterations")[0]: b.get("peak_MiB", 0) for b in data}
labels = {b["name"].split("/iterations")[0]: b.get("label", "") for b in data}
for program, tail in (("pim1800", "1800"), ("pim2885", "3000"), ("det2885", "3000"), ("trovalen", "1800")):
    if program not in runs or "floor_%s/%s" % (tail, program) not in runs:
        continue
    floor = runs["floor_%s/%s" % (tail, program)]
    mine = runs[program]
    print("%-8s %8.1f ms   floor %8.1f ms   speed vs floor %.2f   peak %5.1f MiB" % (program, mine, floor, floor / mine, peak[program]))
if "pim1800_cold" in runs and "floor_1800/cold" in runs:
    floor, mine = runs["floor_1800/cold"], runs["pim1800_cold"]
    print("pim1800  %8.1f ms cold   floor %8.1f ms   speed vs floor %.2f   (%s)" % (mine, floor, floor / mine, labels["pim1800_cold"]))
for program in ("pim1800", "det2885"):
    if program + "_image" in runs and program in runs:
        folder, on_image = runs[program], runs[program + "_image"]
        print("%-8s %8.1f ms on the FAT16 image   folder %8.1f ms   image vs folder %.2f" % (program, on_image, folder, folder / on_image))
PY
