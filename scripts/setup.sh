#!/bin/sh
# Installs what the toolkit needs on a fresh Debian machine (only what is missing).
set -e
need=""
for pkg in g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev dosfstools mtools tmux \
           python3 clang libclang-rt-14-dev libunicorn-dev pkg-config faketime \
           libarchive-dev libdeflate-dev libcli11-dev nlohmann-json3-dev nettle-dev zip e2fsprogs xz-utils zstd bzip2 time \
           mandoc lintian dpkg-dev file fdisk slurm-wlm munge strace; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need="$need $pkg"
done
if [ -n "$need" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need
fi
