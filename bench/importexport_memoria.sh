#!/usr/bin/env bash
# The import screen's benchmarks (bench/importexport_bench.cpp), each case in
# a process of its own so its resident-set peak is its own: builds the
# benchmark program without sanitizers (that target only) and runs the CSV
# and XLSX imports of 10,000 customers, the readers alone and the wide header.
#   bench/importexport_memoria.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"

BUILD_DIR="${VEL_BENCH_BUILD_DIR:-$VEL_ROOT/build/bench}"
vel_ccache_env
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$VEL_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEL_BUILD_TESTS=OFF -DVEL_BUILD_BENCH=ON \
    -DVEL_SANITIZE=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$(vel_jobs)" --target vel_bench
export VEL_SOURCE_DIR="${VEL_SOURCE_DIR:-$VEL_ROOT}"
for caso in BM_ImportarClientesCsv10000 BM_ImportarClientesXlsx10000 BM_LeerClientesCsv10000 BM_LeerClientesXlsx10000 \
  BM_LeerCabeceraAncha; do
  VEL_LOG_LEVEL="${VEL_LOG_LEVEL:-warning}" "$BUILD_DIR/bench/vel_bench" --benchmark_filter="^${caso}(/|\$)"
done
