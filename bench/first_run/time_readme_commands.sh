#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times what a new user pays: the README's two commands and `pip install .`, each from a
# fresh clone of this repository's HEAD, with ccache off (a fresh machine has no cache).
#
#   bench/first_run/time_readme_commands.sh [demo] [pip] [tests]    (default: all three)
#
# demo:  `bash scripts/demo.sh` until its first orientation line
# pip:   `pip install .` into a new venv (the wheel: library, both modules, the tool)
# tests: `bash scripts/setup.sh && bash scripts/test.sh`, with the test script's summary
# The Debian packages are whatever this machine has: the first lines say which were missing.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
what=("$@")
[ ${#what[@]} -eq 0 ] && what=(demo pip tests)
scratch=$(mktemp -d /tmp/tarvik-timing-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export CCACHE_DISABLE=1

fresh_clone() {  # fresh_clone NAME: a clone of HEAD in $scratch/NAME
  git clone -q "$root" "$scratch/$1" && echo "$scratch/$1"
}
elapsed() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

for item in "${what[@]}"; do
  case "$item" in
    demo)
      clone=$(fresh_clone demo) || exit 1
      started=$SECONDS
      first=""
      # The demo prints its steps, then one orientation line per reading.
      while IFS= read -r line; do
        echo "    $line"
        if [ -z "$first" ] && [[ "$line" == roll* ]]; then
          first=$((SECONDS - started))
        fi
      done < <(bash "$clone/scripts/demo.sh" 2 2>&1)
      if [ -n "$first" ]; then
        echo "demo: first orientation line after $(elapsed "$first")"
      else
        echo "demo: no orientation line (the demo failed)"
      fi
      ;;
    pip)
      clone=$(fresh_clone pip) || exit 1
      python3 -m venv "$scratch/pip-venv" || exit 1
      started=$SECONDS
      "$scratch/pip-venv/bin/pip" install -q "$clone" >"$scratch/pip.log" 2>&1 ||
        { tail -n 30 "$scratch/pip.log"; exit 1; }
      echo "pip install .: $(elapsed $((SECONDS - started)))"
      ;;
    tests)
      clone=$(fresh_clone tests) || exit 1
      started=$SECONDS
      (cd "$clone" && bash scripts/setup.sh && bash scripts/test.sh) 2>&1 |
        sed -n '/^==== Summary/,$p'
      echo "setup + test: $(elapsed $((SECONDS - started)))"
      ;;
    *)
      echo "usage: $0 [demo] [pip] [tests]" >&2
      exit 2
      ;;
  esac
done
