#!/usr/bin/env bash
# Long convergence soak of synchronisation: a cloud and two desktops of one
# workshop (plus a second workshop on the cloud) make random changes through
# a faulty in-process transport, then pass until quiet and compare every
# synchronised row on the three nodes.
#
#   bench/sync_soak.sh [SEMILLA] [CAMBIOS] [MOTOR]
#
# MOTOR: SqliteFile (default), SqliteMemory or Postgres (needs VEL_TEST_PG_DSN).
# Prints the seed, the changes applied, the rows compared and the rounds
# until quiet; exits non-zero when the nodes differ.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"

SEMILLA="${1:-$RANDOM}"
CAMBIOS="${2:-2000}"
MOTOR="${3:-SqliteFile}"
BUILD_DIR="${VEL_BENCH_BUILD_DIR:-$VEL_ROOT/build/test}"
BIN="$BUILD_DIR/vel_api/vel_api_tests"
[[ -x "$BIN" ]] || { echo "Falta $BIN: cmake --build $BUILD_DIR --target vel_api_tests" >&2; exit 2; }

export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$VEL_ROOT/scripts/lib/lsan.supp}"
VEL_SOAK_SEMILLA="$SEMILLA" VEL_SOAK_CAMBIOS="$CAMBIOS" \
  "$BIN" --gtest_filter="*SoakConvergencia*/$MOTOR" --gtest_brief=1 2>&1 | grep -v ' vel\.sync\.' 
