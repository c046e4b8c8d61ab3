#!/bin/sh
# Builds the toolkit and starts its shell, with a sample tree it generates as drive D.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLKIT_TESTS=OFF -DTOOLKIT_BENCH=OFF >/dev/null
cmake --build build
build/tools/make_sample build/sample
# The shell in the toolkit's folder (drive C, with ormx.dat and ormx.hlp) and the sample
# tree as drive D.
cd build/bin
if [ -t 0 ]; then
  DOS_DRIVES="C=.;D=../sample" DOS_START='C:\' ./ormx
else
  # A short session: drive D, the first tool (det2885) on it, a key, then Esc, "Выход" and " Да ".
  printf '\rd\033[B\033[B\r\r \033\033[F\r\r' | DOS_DRIVES="C=.;D=../sample" DOS_START='C:\' ./ormx
fi
