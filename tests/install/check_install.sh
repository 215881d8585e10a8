#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build tree into a scratch prefix and builds programs against it through the
# CMake package and through pkg-config (a C program with gcc alone, a C++ one with g++).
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
# Only the CMake consumer gets an RPATH; a shared libtarvik is found through the loader path.
export LD_LIBRARY_PATH="$scratch/prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# A plain C program, built by the C compiler with nothing but what pkg-config says.
gcc "$here/consumer/consumer.c" $(pkg-config --cflags --libs tarvik) -o "$scratch/consumer_pc_c"
"$scratch/consumer_pc_c" 2>/dev/null | sed 's/consumer_c/C consumer through pkg-config/'
g++ -std=c++17 "$here/consumer/consumer.cpp" $(pkg-config --cflags --libs --static tarvik) \
  -o "$scratch/consumer_pc"
"$scratch/consumer_pc" | sed 's/consumer_cpp/consumer through pkg-config/'

# The command-line tool is installed beside the library and runs from there.
if [ -e "$build/tools/bno055/bno055" ]; then
  "$scratch/prefix/bin/bno055" --sim mode >/dev/null
  # Its manual page and bash completion are installed with it.
  test -s "$scratch/prefix/share/man/man1/bno055.1"
  test -s "$scratch/prefix/share/bash-completion/completions/bno055"
  echo "bno055 installed and runs, with its manual page and completion"
fi
