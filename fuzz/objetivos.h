#pragma once
// The entry points of the fuzz targets, shared by the libFuzzer harnesses
// (fuzz/*_fuzz.cpp, built with clang by fuzz/run.sh) and by the replay of the
// committed corpus in the ordinary test run. Each takes any bytes and must
// return without crashing, hanging or growing without bound; the readers'
// own refusals (exceptions of their documented kinds) are fine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vel_core/errors.h"
#include "vel_core/http/request.h"
#include "vel_domain/importexport/lectura.h"

namespace vel::fuzz {

// CSV: decoding, delimiter detection, records and row shaping.
inline void csv(std::string_view bytes) {
  (void)domain::importexport::leer_filas(bytes, "csv");
  (void)domain::importexport::decodificar_csv(bytes, "latin-1");
}

// XLSX through the upload's checks and bounds, as the import screen reads it.
inline void xlsx(std::string_view bytes) {
  try {
    (void)domain::importexport::leer_fichero_subido(bytes, "fichero.xlsx");
  } catch (const core::DomainError&) {
  }
}

// A multipart body: the first line (up to CRLF) is the boundary, the rest the body.
inline void multipart(std::string_view bytes) {
  const auto fin = bytes.find("\r\n");
  if (fin == std::string_view::npos || fin == 0) return;
  core::http::MultiDict campos;
  core::http::Files ficheros;
  try {
    core::http::parse_multipart(bytes.substr(fin + 2), bytes.substr(0, fin), 1u << 20, campos, ficheros);
  } catch (const core::http::BadRequest&) {
  }
}

}  // namespace vel::fuzz
