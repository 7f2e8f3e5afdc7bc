/*
 * Checks the verification address built from an invoice, then the PNG that carries it as a QR
 * code. The image is tested in two independent ways: pixel by pixel against a matrix encoded here
 * with libqrencode, and by decoding it with an external reader when one is installed. Address
 * tests cover escaping, the choice of host and the settings that override it.
 */
#include "vel_verifactu/domain/qr.h"

#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vel_core/settings.h"

namespace vel::verifactu::domain {
namespace {

DatosQr datos() {
  return {.nif = " B12345678 ",
          .num_serie = "A/2026/7",
          .fecha = *core::Date::from_ymd(2026, 1, 31),
          .importe_total = 123.1};
}

TEST(UrlQr, DireccionDeProduccionConValoresCodificados) {
  EXPECT_EQ(build_url_qr(datos()),
            "https://www2.agenciatributaria.gob.es/wlpl/TIKE-CONT/ValidarQR?nif=B12345678&numserie=A%2F2026%2F7&"
            "fecha=31-01-2026&importe=123.10");
}

TEST(UrlQr, PreproduccionYCaracteresFueraDeAscii) {
  DatosQr d = datos();
  d.entorno = "preproduccion";
  // Ñ becomes its two UTF-8 bytes, %C3%91, and a space becomes %20 rather than a plus sign.
  // Escaping & and = keeps the number from splitting the query, while ~ _ . - pass through
  // unchanged.
  d.num_serie = "Ñ 1&2=3~a_b.c-d";
  d.importe_total = "45";
  EXPECT_EQ(build_url_qr(d),
            "https://prewww2.aeat.es/wlpl/TIKE-CONT/ValidarQR?nif=B12345678&numserie=%C3%91%201%262%3D3~a_b.c-d&"
            "fecha=31-01-2026&importe=45.00");
}

TEST(UrlQr, EntornoDesconocidoSeRechaza) {
  // Names must match exactly, including case, so Produccion is refused.
  for (const char* entorno : {"", "sandbox", "Produccion", "pruebas"}) {
    DatosQr d = datos();
    d.entorno = entorno;
    EXPECT_THROW(build_url_qr(d), std::invalid_argument) << entorno;
  }
}

TEST(UrlQr, HostsDeLosAjustes) {
  core::ScopedSettings ajustes(core::Settings(nlohmann::json{{"VEL_AEAT_QR_HOST_PRODUCCION", "qr.example.test"},
                                                             {"VEL_AEAT_QR_HOST_PREPRODUCCION", "pre.example.test"}}));
  EXPECT_EQ(BASE_QR("produccion"), "https://qr.example.test/wlpl/TIKE-CONT/ValidarQR");
  EXPECT_EQ(BASE_QR("preproduccion"), "https://pre.example.test/wlpl/TIKE-CONT/ValidarQR");
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // PNG stores integers with the high byte first. Each byte is widened before shifting, because a
  // promoted int could overflow at 24 bits. The caller must ensure that at + 3 is inside the
  // buffer.
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST(RenderPng, ImagenDelCodigoConZonaDeSilencioYEscala) {
  const std::string url = build_url_qr(datos());
  // Version 0 picks the smallest symbol that fits, and the last argument keeps letter case. The
  // renderer must encode with equivalent options, or the modules compared below would differ.
  QRcode* qr = QRcode_encodeString(url.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(qr, nullptr);
  const int modulos = qr->width;
  // The matrix is copied because QRcode_free releases it. Each byte describes one module, and its
  // lowest bit is set when the module is dark.
  const std::vector<unsigned char> matriz(qr->data, qr->data + modulos * modulos);
  QRcode_free(qr);

  for (int scale : {1, 4, 7}) {
    const std::vector<std::uint8_t> png = render_png(url, scale);
    // Four quiet modules on each side add 8 to the width; a 41-module symbol at scale 4 would
    // measure (41 + 8) * 4 = 196 pixels.
    const std::uint32_t lado = static_cast<std::uint32_t>((modulos + 8) * scale);
    // The signature takes 8 bytes and the IHDR chunk 25, so passing this check makes the fixed
    // offsets read below valid. The chunk type sits at 12, the width at 16 and the height at 20.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    EXPECT_EQ(be32(png, 16), lado);
    EXPECT_EQ(be32(png, 20), lado);

    png_image imagen{};
    imagen.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&imagen, png.data(), png.size()));
    // The format must be set after the header is read and before the buffer is sized, since
    // PNG_IMAGE_SIZE depends on it. Gray gives one byte per pixel.
    imagen.format = PNG_FORMAT_GRAY;
    std::vector<png_byte> pixeles(PNG_IMAGE_SIZE(imagen));
    ASSERT_TRUE(png_image_finish_read(&imagen, nullptr, pixeles.data(), 0, nullptr));
    // Every pixel is black exactly where its module is dark, white in the
    // quiet zone.
    int distintos = 0;
    for (std::uint32_t y = 0; y < lado; ++y) {
      for (std::uint32_t x = 0; x < lado; ++x) {
        // Maps a pixel back to its module. At scale 4, x = 15 gives 3 - 4 = -1, still in the quiet
        // zone, and x = 16 gives 0, the first module.
        const int mx = static_cast<int>(x) / scale - 4;
        const int my = static_cast<int>(y) / scale - 4;
        const bool oscuro = mx >= 0 && my >= 0 && mx < modulos && my < modulos && (matriz[my * modulos + mx] & 1);
        // Mismatches are counted so that a wrong image yields one failure per scale instead of
        // thousands.
        if (pixeles[y * lado + x] != (oscuro ? 0 : 255)) ++distintos;
      }
    }
    EXPECT_EQ(distintos, 0) << "escala " << scale;
  }
  // The top-left finder pattern starts right after the quiet zone.
  const std::vector<std::uint8_t> png = render_png(url);
  png_image imagen{};
  imagen.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&imagen, png.data(), png.size()));
  imagen.format = PNG_FORMAT_GRAY;
  std::vector<png_byte> pixeles(PNG_IMAGE_SIZE(imagen));
  ASSERT_TRUE(png_image_finish_read(&imagen, nullptr, pixeles.data(), 0, nullptr));
  // These coordinates assume a default scale of 4, where the quiet zone covers pixels 0 to 15.
  EXPECT_EQ(pixeles[15 * imagen.width + 15], 255);
  EXPECT_EQ(pixeles[16 * imagen.width + 16], 0);
}

// The command-line QR reader, found on PATH; empty when it is not installed.
std::string lector_qr() {
  const char* path = std::getenv("PATH");
  std::string resto = path ? path : "";
  while (!resto.empty()) {
    const std::size_t dos = resto.find(':');
    // Without a colon, dos is npos and substr takes the whole remainder as the last directory.
    const std::filesystem::path candidato = std::filesystem::path(resto.substr(0, dos)) / "zbarimg";
    std::error_code ec;
    // The error_code overload makes an unreadable or absent directory count as no match instead of
    // throwing.
    if (std::filesystem::is_regular_file(candidato, ec)) return candidato.string();
    resto = dos == std::string::npos ? "" : resto.substr(dos + 1);
  }
  return {};
}

// A reader decodes the image back to the very address, at the default scale
// and at the smallest one.
TEST(RenderPng, ElCodigoSeLeeDeVueltaConUnLectorDeQr) {
  const std::string lector = lector_qr();
  if (lector.empty()) GTEST_SKIP() << "zbarimg (paquete zbar-tools) no está instalado: no se puede leer el QR";
  DatosQr d = datos();
  d.num_serie = "FR-2026/00012 Ñ";
  const std::string url = build_url_qr(d);
  // The seed and a stack address go into the name to make a clash with another run less likely.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("vel_qr_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                     "_" + std::to_string(reinterpret_cast<std::uintptr_t>(&d)));
  std::filesystem::create_directories(dir);
  for (int scale : {4, 2}) {
    const std::filesystem::path fichero = dir / ("qr" + std::to_string(scale) + ".png");
    const std::vector<std::uint8_t> png = render_png(url, scale);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(fichero, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                   static_cast<std::streamsize>(png.size()));
    // Raw output leaves out the symbology prefix, so the text can be compared directly with the
    // address.
    const std::string orden = "'" + lector + "' --raw -q '" + fichero.string() + "'";
    FILE* salida = ::popen(orden.c_str(), "r");
    ASSERT_NE(salida, nullptr);
    std::string leido;
    char buf[512];
    // Reads until the pipe ends, before pclose waits for the reader and returns its exit status.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, salida)) > 0;) leido.append(buf, n);
    EXPECT_EQ(::pclose(salida), 0) << "escala " << scale;
    while (!leido.empty() && (leido.back() == '\n' || leido.back() == '\r')) leido.pop_back();
    EXPECT_EQ(leido, url) << "escala " << scale;
  }
  std::filesystem::remove_all(dir);
}

TEST(RenderPng, EscalaFueraDeRangoSeRechaza) {
  EXPECT_THROW(render_png("https://x.test/", 0), std::invalid_argument);
  EXPECT_THROW(render_png("https://x.test/", -3), std::invalid_argument);
  // The scale has an upper bound too, so a huge image is refused with the same exception as zero
  // or a negative value.
  EXPECT_THROW(render_png("https://x.test/", 100000), std::invalid_argument);
}

}  // namespace
}  // namespace vel::verifactu::domain
