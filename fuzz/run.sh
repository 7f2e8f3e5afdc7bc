#!/usr/bin/env bash
# Builds the fuzz targets of the CSV reader, the XLSX reader and the
# multipart parser with clang and libFuzzer (plus AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time.
#
#   fuzz/run.sh [seconds per target, default 60] [target...]
#
# Seeds and the inputs that found faults live in fuzz/corpus/<target>/ and
# are replayed by the ordinary test run (vel_domain_tests, FuzzCorpus.*).
# New findings are written to build/fuzz/hallazgos/<target>/; once fixed,
# copy them into the corpus. The working corpus grows in build/fuzz/corpus.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
segundos="${1:-60}"
shift || true
objetivos=("$@")
[ ${#objetivos[@]} -eq 0 ] && objetivos=(csv xlsx multipart)

salida=build/fuzz
mkdir -p "$salida"
comunes=(vel_core/text.cpp vel_core/errors.cpp)
declare -A fuentes=(
  [csv]="vel_domain/importexport/lectura.cpp vel_domain/importexport/lectura_xlsx.cpp vel_domain/importexport/xlsx_normalizar.cpp vel_core/datetime.cpp"
  [xlsx]="vel_domain/importexport/lectura.cpp vel_domain/importexport/lectura_xlsx.cpp vel_domain/importexport/xlsx_normalizar.cpp vel_core/datetime.cpp"
  [multipart]="vel_core/http/request.cpp vel_core/http/headers.cpp vel_core/uuid.cpp vel_core/datetime.cpp"
)
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -DUSE_OS_TZDB=1 -I. -Ibuild/fuzz/generated)
mkdir -p build/fuzz/generated/vel_core
[ -f build/fuzz/generated/vel_core/version.h ] || sed -e 's/@[A-Z_]*@/0/g' vel_core/version.h.in > build/fuzz/generated/vel_core/version.h
libs=($(pkg-config --libs liborcus-0.17 libutf8proc) -lz -ldate-tz -lfmt -lspdlog -lcrypto)
fallos=0
for t in "${objetivos[@]}"; do
  # shellcheck disable=SC2086
  clang++ "${flags[@]}" $(pkg-config --cflags liborcus-0.17) "fuzz/${t}_fuzz.cpp" ${fuentes[$t]} "${comunes[@]}" \
    "${libs[@]}" -o "$salida/${t}_fuzz"
  mkdir -p "$salida/corpus/$t" "$salida/hallazgos/$t"
  echo "== $t: ${segundos}s"
  if "$salida/${t}_fuzz" -max_total_time="$segundos" -max_len=262144 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$salida/hallazgos/$t/" "$salida/corpus/$t" "fuzz/corpus/$t" >"$salida/$t.log" 2>&1; then
    tail -n 1 "$salida/$t.log"
  else
    fallos=$((fallos + 1))
    grep -E 'ERROR|SUMMARY|Assertion|Test unit written' "$salida/$t.log" | head -n 6
  fi
done
echo "fuzz: ${#objetivos[@]} objetivos, $fallos con hallazgos"
[ "$fallos" -eq 0 ]
