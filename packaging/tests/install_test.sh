#!/bin/sh
# Installs the build into a temporary prefix and runs what was installed there
# (run_installed.sh).
# Usage: install_test.sh BUILD_DIR
set -eu
build=$(realpath "$1")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
sh "$(dirname "$0")/run_installed.sh" "$prefix" "$build"
