#!/usr/bin/env bash
# Retakes the help manual's illustrations (vel_ui/static/vel_ui/ayuda/*.png)
# from the real screens on the showcase workshop: builds the desktop program
# and the management command in BUILD_DIR (default build/test, configured
# there when missing), then runs scripts/capturas_ayuda.mjs, which works on a
# throw-away data folder and stops its server when done.
#
#   scripts/capturas_ayuda.sh [BUILD_DIR]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

vel_install_deps
BUILD_DIR="${1:-$VEL_ROOT/build/test}"
vel_ccache_env
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$VEL_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_TESTS=OFF \
    -DVEL_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$(vel_jobs)" --target velmora-desktop velmora-manage
export VEL_SOURCE_DIR="$VEL_ROOT"
exec node "$VEL_ROOT/scripts/capturas_ayuda.mjs" "$BUILD_DIR"
