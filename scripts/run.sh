#!/bin/sh
# Builds the toolkit and runs its main job on a sample tree it generates.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLKIT_TESTS=OFF -DTOOLKIT_BENCH=OFF >/dev/null
cmake --build build
build/tools/make_sample build/sample
cd build/sample
DOS_DRIVES="C=." DOS_START='C:\' ../bin/pim1800 || true
echo
