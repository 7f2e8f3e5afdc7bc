#!/usr/bin/env bash
# Loopback load test of the page shell through the whole pipeline against a bare
# cpp-httplib handler (same 8 workers), with wrk: builds the benchmarks without
# sanitizers, installs wrk when missing, and prints both request rates and their ratio.
# With a benchmark name filter it runs those wrk benchmarks instead (for example
# ClientesList: the customer list of a workshop with 100,000 customers).
#   bench/pipeline_wrk.sh [FILTER]   (VEL_BENCH_WRK_SECONDS, VEL_BENCH_WRK_CONNECTIONS)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"

vel_install_deps
if ! command -v wrk >/dev/null 2>&1; then
  vel_log "instalando wrk"
  vel_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
fi
BUILD_DIR="${VEL_BENCH_BUILD_DIR:-$VEL_ROOT/build/bench}"
vel_build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DVEL_BUILD_TESTS=OFF -DVEL_BUILD_BENCH=ON -DVEL_SANITIZE=OFF
export VEL_SOURCE_DIR="${VEL_SOURCE_DIR:-$VEL_ROOT}"
VEL_LOG_LEVEL="${VEL_LOG_LEVEL:-warning}" "$BUILD_DIR/bench/vel_bench" --benchmark_filter="${1:-PageShell}"
