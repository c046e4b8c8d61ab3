# Sourced by the collection benchmarks from the checkout's top: builds optimised and generates
# the collection once (BENCH_IMAGES floppy images, 1,000 by default, and a folder tree) in
# BENCH_COLLECTION_DIR. Leaves `top`, `work` and `images` set.
sh scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=OFF -DTOOLKIT_BENCH=ON >/dev/null
cmake --build build-bench --target collection-scan make_collection read_all pim1800 pim2885 dulm chk2889 >/dev/null
top=$(pwd)
work="${BENCH_COLLECTION_DIR:-bench/work/collection}"
images="${BENCH_IMAGES:-1000}"
mkdir -p "$work"
if [ ! -f "$work/done-$images" ]; then
  (cd "$work" && rm -f done-* && "$top/build-bench/tools/make_collection" coll ref "$images")
  touch "$work/done-$images"
fi
