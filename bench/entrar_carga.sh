#!/usr/bin/env bash
# A page's latency on the desktop server while sixteen clients fail to sign
# in (bench/entrar_carga_bench.cpp): builds the benchmarks without sanitizers
# and runs that benchmark only.
#   bench/entrar_carga.sh            (VEL_BENCH_CARGA_SEGUNDOS, default 10)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"

vel_install_deps
BUILD_DIR="${VEL_BENCH_BUILD_DIR:-$VEL_ROOT/build/bench}"
vel_build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DVEL_BUILD_TESTS=OFF -DVEL_BUILD_BENCH=ON -DVEL_SANITIZE=OFF
export VEL_SOURCE_DIR="${VEL_SOURCE_DIR:-$VEL_ROOT}"
VEL_LOG_LEVEL="${VEL_LOG_LEVEL:-warning}" "$BUILD_DIR/bench/vel_bench" --benchmark_filter='PaginaConEntradasFallidas'
