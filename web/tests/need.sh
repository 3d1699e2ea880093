#!/usr/bin/env bash
# Runs a web test when the files and programs it needs are there. Otherwise the test is
# skipped (exit 77), except where QUORVANE_REQUIRE_PEERS=1 (scripts/test, CI): then it fails.
#
# usage: need.sh NEEDED... -- COMMAND [ARG]...   (a NEEDED with a slash is a file, else a program)
set -uo pipefail
missing=()
while [[ $# -gt 0 && $1 != -- ]]; do
  if [[ $1 == */* ]]; then
    [[ -e $1 ]] || missing+=("$1")
  else
    command -v "$1" >/dev/null || missing+=("$1")
  fi
  shift
done
shift
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "missing: ${missing[*]} (scripts/web --build-only builds the module and page;" \
       "scripts/install-deps web installs the tools)"
  if [[ ${QUORVANE_REQUIRE_PEERS:-0} == 1 ]]; then exit 1; fi
  exit 77
fi
exec "$@"
