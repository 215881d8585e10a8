#!/usr/bin/env bash
# Installs a build tree into a scratch prefix and builds a program against it, once
# through the CMake package and once through pkg-config.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$here/consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
"$scratch/consumer/consumer_c" 2>/dev/null
"$scratch/consumer/consumer_cpp"

export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
g++ -std=c++17 "$here/consumer/consumer.cpp" $(pkg-config --cflags --libs --static tarvik) \
  -o "$scratch/consumer_pc"
"$scratch/consumer_pc" | sed 's/consumer_cpp/consumer through pkg-config/'
