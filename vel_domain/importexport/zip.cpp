/*
 * Finds the record that closes a ZIP archive by searching backwards for its signature, and returns
 * the directory's place and size as the record states them, leaving their check against the
 * archive to the caller.
 */
#include "vel_domain/importexport/zip.h"

#include "vel_domain/importexport/lectura.h"

namespace vel::domain::importexport::detalle {

FinZip fin_de_zip(std::string_view b) {
  constexpr std::size_t kFinMin = 22;
  if (b.size() < kFinMin) throw ErrorLectura("no es un archivo ZIP");
  std::size_t fin = std::string_view::npos;
  // The record is 22 bytes plus a comment of at most 0xFFFF, so it cannot start earlier.
  const std::size_t desde = b.size() > kFinMin + 0xFFFF ? b.size() - kFinMin - 0xFFFF : 0;
  for (std::size_t i = b.size() - kFinMin + 1; i-- > desde;) {
    if (le32(b, i) == 0x06054b50) {
      fin = i;
      break;
    }
  }
  if (fin == std::string_view::npos) throw ErrorLectura("no es un archivo ZIP");
  const std::size_t entradas = le16(b, fin + 10);
  if (le16(b, fin + 8) != entradas || le16(b, fin + 4) != 0 || le16(b, fin + 6) != 0)
    throw ErrorLectura("archivo ZIP de varios discos");
  return {.posicion = fin, .entradas = entradas, .tamano_dir = le32(b, fin + 12), .inicio_dir = le32(b, fin + 16)};
}

}  // namespace vel::domain::importexport::detalle
