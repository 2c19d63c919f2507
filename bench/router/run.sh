#!/usr/bin/env bash
# Builds and runs the router matching benchmark; prints nanoseconds per Match.
# Usage: bench/router/run.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 bench_router >/dev/null
exe="$(find "$build" -name bench_router -type f -perm -u+x | head -n1)"
"$exe" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
