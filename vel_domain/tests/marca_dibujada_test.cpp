// The drawn branding: the gear outline's points, the favicon's size and
// transparent corners, and a logo as wide as its name.
#include "vel_domain/services/marca_dibujada.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace marca {
namespace {

using namespace vel::domain::services;

struct Png {
  int ancho = 0, alto = 0;
  std::vector<std::uint8_t> rgba;
  // Four bytes per pixel, row by row, alpha last: in a 64-wide image (3, 3) is byte (3 * 64 + 3) *
  // 4 + 3 = 783. Coordinates are not checked.
  std::uint8_t alfa(int x, int y) const { return rgba[(static_cast<std::size_t>(y) * ancho + x) * 4 + 3]; }
};

Png leer(const std::string& bytes) {
  // The simplified libpng reader wants a zeroed struct with its version set. The format chosen
  // between the two calls makes the second one convert to RGBA, whatever the file stores.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_NE(png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()), 0) << img.message;
  img.format = PNG_FORMAT_RGBA;
  Png out{static_cast<int>(img.width), static_cast<int>(img.height), std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
  EXPECT_NE(png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr), 0) << img.message;
  return out;
}

TEST(MarcaDibujada, GearOutlineOfEightTeeth) {
  const Punto c{100, 50};
  const std::vector<Punto> p = _puntos_engranaje(c, 40, 29, 8);
  ASSERT_EQ(p.size(), 32u);
  const auto en = [&](double r, double grados) {
    const double t = grados * std::numbers::pi / 180;
    return Punto{c.x + r * std::cos(t), c.y + r * std::sin(t)};
  };
  // Tooth i owns points 4i to 4i + 3. For i = 1, a is 45: tips at 31.5° and 58.5° on radius 40,
  // valley at 54° and 81° on radius 29. The valley starts at a smaller angle than the tip ends, so
  // a tooth is wider at its tip in degrees.
  for (int i = 0; i < 8; ++i) {
    const double a = 45.0 * i;
    // Tooth tips at a ∓ 13.5°, valley floor at a + 9° and a + 36°.
    const Punto esperado[] = {en(40, a - 13.5), en(40, a + 13.5), en(29, a + 9), en(29, a + 36)};
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(p[4 * i + k].x, esperado[k].x, 1e-9) << i << "/" << k;
      EXPECT_NEAR(p[4 * i + k].y, esperado[k].y, 1e-9) << i << "/" << k;
    }
  }
  // y points down: the second tooth (45°) lies below and right of the centre.
  EXPECT_GT(p[4].y, c.y);
  EXPECT_GT(p[4].x, c.x);
}

TEST(MarcaDibujada, FaviconIs64WithTransparentCornersAndOpaqueBadge) {
  const Png f = leer(_generar_favicon());
  ASSERT_EQ(f.ancho, 64);
  ASSERT_EQ(f.alto, 64);
  // (3, 3) and (60, 60) lie on the diagonal, so a corner cut of a single pixel would not pass.
  for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {3, 3}, {60, 60}})
    EXPECT_EQ(f.alfa(x, y), 0) << x << "," << y;
  // Inside the badge and on the gear: opaque.
  EXPECT_EQ(f.alfa(32, 8), 255);
  EXPECT_EQ(f.alfa(10, 32), 255);
  // The hole (blue) at the centre, the gear body (yellow) beside it.
  const auto px = [&](int x, int y) { return &f.rgba[(static_cast<std::size_t>(y) * 64 + x) * 4]; };
  // Index 0 is red and 2 is blue, so each pair of bounds tells blue from yellow without fixing the
  // exact shade.
  EXPECT_LT(px(32, 32)[0], 40);
  EXPECT_GT(px(32, 32)[2], 200);
  EXPECT_GT(px(32, 22)[0], 230);
  EXPECT_LT(px(32, 22)[2], 40);
}

TEST(MarcaDibujada, LogoWidthFollowsTheMeasuredName) {
  const auto fuente = _fuente(288);
  if (!fuente->cargada()) GTEST_SKIP() << "sin fuente TrueType en esta máquina";
  const CajaTinta caja = fuente->medir(NOMBRE_TALLER_LOGO);
  // The ink box measured at 288 is divided by 4, dropping the remainder. A tw of 300 gives a logo
  // 18 + 80 + 24 + 300 + 18 = 440 wide; the height is 116 unless the text is taller than 80.
  const int tw = (caja.derecha - caja.izquierda) / 4;
  const Png corto = leer(_generar_logo(NOMBRE_TALLER_LOGO));
  EXPECT_EQ(corto.ancho, 18 + 80 + 24 + tw + 18);
  EXPECT_EQ(corto.alto, std::max(80, (caja.abajo - caja.arriba) / 4) + 36);
  const Png largo = leer(_generar_logo("Talleres Mecánicos del Sur"));
  EXPECT_GT(largo.ancho, corto.ancho + 200);
  EXPECT_EQ(largo.alto, corto.alto);
  EXPECT_EQ(corto.alfa(0, 0), 0);
  EXPECT_EQ(corto.alfa(corto.ancho - 1, corto.alto - 1), 0);
  EXPECT_EQ(corto.alfa(corto.ancho / 2, corto.alto / 2), 255);
}

TEST(MarcaDibujada, WithoutFontFilesTheTextFallsBackToTheLibraryRenderer) {
  const auto fuente = _fuente(72, {"/no/existe.ttf"});
  EXPECT_FALSE(fuente->cargada());
  const CajaTinta corta = fuente->medir("Taller");
  const CajaTinta larga = fuente->medir("Taller Demo & Cía");
  // A right edge of zero means the fallback measured no ink, so there is nothing to compare.
  if (corta.derecha == 0) GTEST_SKIP() << "sin fuentes del sistema para el texto de respaldo";
  EXPECT_GT(larga.derecha - larga.izquierda, corta.derecha - corta.izquierda);
  EXPECT_GT(corta.abajo - corta.arriba, 20);
  Lienzo lienzo(corta.derecha + 10, corta.abajo + 10);
  fuente->dibujar(lienzo, 5, 5, "Taller", COLOR_TEXTO);
  // Each pixel more than half opaque adds one, which shows that text was really drawn and not just
  // measured.
  int tinta = 0;
  for (int y = 0; y < lienzo.alto(); ++y)
    for (int x = 0; x < lienzo.ancho(); ++x) tinta += lienzo.alfa(x, y) > 128;
  EXPECT_GT(tinta, 100);
}

}  // namespace
}  // namespace marca
