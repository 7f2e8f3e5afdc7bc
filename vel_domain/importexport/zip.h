#pragma once
// Reading a ZIP archive's bytes by hand: little-endian fields and the end
// record of its central directory, shared by the workbook checks and the
// workbook rewriter.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vel::domain::importexport::detalle {

inline std::uint32_t le32(std::string_view b, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + 3])) << 24;
}
inline std::uint16_t le16(std::string_view b, std::size_t i) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8);
}

// The end record of the central directory.
struct FinZip {
  std::size_t posicion;    // of the end record
  std::size_t entradas;    // entries of the directory
  std::size_t tamano_dir;  // bytes of the directory
  std::size_t inicio_dir;  // offset of its first entry
};

// The last end record within the final 64 KiB; throws ErrorLectura when
// there is none ("no es un archivo ZIP") and for an archive of several disks
// or whose two entry counts differ (readers take either).
FinZip fin_de_zip(std::string_view b);

}  // namespace vel::domain::importexport::detalle
