#!/bin/bash
# What the benchmarks need beyond the build: restic, the peer that
# bench_repository_store is timed beside. Not part of CI's test path.
set -euo pipefail
if ! command -v restic >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get install -y restic
fi
restic version
