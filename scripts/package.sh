#!/bin/sh
# Builds the Debian package: an optimised build with Debian's hardening flags, linked without
# symbols (the programs' size stamps are taken after linking, so nothing may strip them
# later), packed by `cpack -G DEB`. The .deb lands in the build folder (default build-deb).
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
out="${1:-build-deb}"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLKIT_TESTS=OFF -DTOOLKIT_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS) -s" >/dev/null
cmake --build "$out"
cd "$out"
cpack -G DEB
