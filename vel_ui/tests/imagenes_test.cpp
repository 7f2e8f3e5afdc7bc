// The image optimiser on images drawn in the test: fitting within the
// limit with the aspect ratio kept and never enlarging, EXIF orientation,
// HEIC input, logos keeping their transparency, no metadata written, and
// refusal of what is not a photo.
#include "vel_ui/imagenes.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <string>

#include "vel_ui/tests/imagen_test_support.h"

namespace imagenestest {
namespace {

using namespace vel::ui;
using namespace vel::ui::imagen_test;

// Each test draws an image in known colours, encodes it to bytes, passes those to the optimiser
// and decodes the result with `leer`, so sizes, bands and pixels can be compared with what was
// drawn. Photos go through `optimizar_imagen` and must come back as three-band JPEG; logos go
// through `optimizar_logo` and must come back as four-band PNG. The last test gives both functions
// input that they must refuse with `ErrorImagen`.
const std::vector<double> kRojo = {220, 20, 30};
const std::vector<double> kAzul = {20, 40, 210};

// libvips reports type 0 for a field the image lacks, so this tests presence without raising a
// libvips error.
bool tiene_metadato(const Img& img, const char* nombre) { return vips_image_get_typeof(img.get(), nombre) != 0; }

TEST(OptimizarImagen, FitsWithinTheLimitKeepingTheAspectAndNeverEnlarges) {
  struct Caso {
    int w, h, ew, eh;
  };
  // The longer side comes down to 1600 and the other follows in proportion: 5000x1000 is scaled by
  // 0.32 to 1600x320. For 1601x10 the height works out at 9.99 and must round to 10, not drop to
  // 9.
  const Caso casos[] = {
      {4000, 3000, 1600, 1200}, {3000, 4000, 1200, 1600}, {800, 600, 800, 600},
      {1600, 1600, 1600, 1600}, {5000, 1000, 1600, 320},  {1601, 10, 1600, 10},
  };
  for (const Caso& c : casos) {
    for (const bool como_png : {false, true}) {
      const Img origen = plano(c.w, c.h, kRojo);
      const imagenes::ImagenEnMemoria out = imagenes::optimizar_imagen(como_png ? png(origen) : jpeg(origen));
      EXPECT_EQ(out.content_type, "image/jpeg");
      EXPECT_EQ(out.extension, ".jpg");
      const Img leida = leer(out.bytes);
      // libvips picks the loader from the bytes themselves, so this checks the real format and not
      // just the declared content type.
      EXPECT_EQ(std::string(vips_foreign_find_load_buffer(out.bytes.data(), out.bytes.size())),
                "VipsForeignLoadJpegBuffer");
      EXPECT_EQ(leida.width(), c.ew) << c.w << "x" << c.h << (como_png ? " png" : " jpeg");
      EXPECT_EQ(leida.height(), c.eh) << c.w << "x" << c.h;
      EXPECT_EQ(leida.bands(), 3);
      EXPECT_EQ(out.ancho, c.ew);
      EXPECT_EQ(out.alto, c.eh);
      EXPECT_TRUE(cerca(pixel(leida, c.ew / 2, c.eh / 2), kRojo));
    }
  }
}

TEST(OptimizarImagen, HonoursTheLimitAndQualityGiven) {
  const std::string origen = jpeg(plano(1000, 500, kAzul));
  const auto pequena = imagenes::optimizar_imagen(origen, 100, 82);
  EXPECT_EQ(leer(pequena.bytes).width(), 100);
  EXPECT_EQ(leer(pequena.bytes).height(), 50);
  // Picture and limit are the same in both calls, and 800 pixels is under 1600, so nothing but the
  // quality can explain the difference in size.
  const auto baja = imagenes::optimizar_imagen(jpeg(dos_mitades(800, 800, kRojo, kAzul)), 1600, 10);
  const auto alta = imagenes::optimizar_imagen(jpeg(dos_mitades(800, 800, kRojo, kAzul)), 1600, 95);
  EXPECT_LT(baja.bytes.size(), alta.bytes.size());
}

TEST(OptimizarImagen, AppliesTheExifOrientationAndWritesNoMetadata) {
  // Stored landscape with "rotate 90° clockwise to show": the left half
  // (red) is the top of the upright photo.
  const std::string origen = jpeg(dos_mitades(400, 200, kRojo, kAzul), 6);
  // Without EXIF in the input, the checks below that the output has none would prove nothing.
  ASSERT_TRUE(tiene_metadato(leer(origen), VIPS_META_EXIF_NAME));
  const Img out = leer(imagenes::optimizar_imagen(origen).bytes);
  EXPECT_EQ(out.width(), 200);
  EXPECT_EQ(out.height(), 400);
  // The upright photo is 200x400 with the colours meeting at y = 200, so rows 20 and 380 are well
  // clear of the blurred border.
  EXPECT_TRUE(cerca(pixel(out, 100, 20), kRojo));
  EXPECT_TRUE(cerca(pixel(out, 100, 380), kAzul));
  EXPECT_FALSE(tiene_metadato(out, VIPS_META_EXIF_NAME));
  EXPECT_FALSE(tiene_metadato(out, VIPS_META_ICC_NAME));
  EXPECT_FALSE(tiene_metadato(out, VIPS_META_XMP_NAME));
  // Upright pixels need no orientation tag.
  int orientacion = 1;
  // The variable starts at 1, the upright value, so a missing tag passes just as an explicit 1
  // does.
  if (tiene_metadato(out, VIPS_META_ORIENTATION)) vips_image_get_int(out.get(), VIPS_META_ORIENTATION, &orientacion);
  EXPECT_EQ(orientacion, 1);
}

TEST(OptimizarImagen, TransparentPartsOfAPhotoBecomeWhite) {
  // The transparent half is black underneath: dropping the alpha band would leave black, so white
  // at x = 20 shows that the photo was laid over a white background.
  const Img origen = dos_mitades(200, 100, {0, 0, 0, 0}, {20, 40, 210, 255});
  const Img out = leer(imagenes::optimizar_imagen(png(origen)).bytes);
  EXPECT_EQ(out.bands(), 3);
  EXPECT_TRUE(cerca(pixel(out, 20, 50), {255, 255, 255}));
  EXPECT_TRUE(cerca(pixel(out, 180, 50), kAzul));
}

TEST(OptimizarImagen, DecodesHeicPhotos) {
  if (!imagenes::heif_disponible()) GTEST_SKIP() << "libvips no tiene el cargador HEIF (libheif) instalado";
  // Reading and writing HEIC are separate abilities of libheif: the check above covers the loader,
  // this one the encoder that the test needs for its own input.
  if (!heif_have_encoder_for_format(heif_compression_HEVC))
    GTEST_SKIP() << "libheif no tiene codificador HEVC aquí: no se puede crear un HEIC de prueba";
  const std::string origen = heic(dos_mitades(2000, 1000, kRojo, kAzul));
  if (origen.empty()) GTEST_SKIP() << "libvips no pudo codificar HEIC con libheif";
  EXPECT_TRUE(imagenes::es_imagen_decodificable(origen));
  const Img out = leer(imagenes::optimizar_imagen(origen).bytes);
  EXPECT_EQ(out.width(), 1600);
  EXPECT_EQ(out.height(), 800);
  // The tolerance is wider than the default 12 because the colours pass through two lossy
  // encodings, HEVC and then JPEG.
  EXPECT_TRUE(cerca(pixel(out, 100, 400), kRojo, 25));
  EXPECT_TRUE(cerca(pixel(out, 1500, 400), kAzul, 25));
}

TEST(OptimizarLogo, KeepsTransparencyAsPngWithinTheLogoLimit) {
  const Img origen = dos_mitades(1024, 512, {0, 0, 0, 0}, {20, 40, 210, 255});
  const imagenes::ImagenEnMemoria out = imagenes::optimizar_logo(png(origen));
  EXPECT_EQ(out.content_type, "image/png");
  EXPECT_EQ(out.extension, ".png");
  const Img logo = leer(out.bytes);
  EXPECT_EQ(std::string(vips_foreign_find_load_buffer(out.bytes.data(), out.bytes.size())), "VipsForeignLoadPngBuffer");
  EXPECT_EQ(logo.width(), 256);
  EXPECT_EQ(logo.height(), 128);
  ASSERT_EQ(logo.bands(), 4);
  // PNG is lossless, so alpha is compared exactly, at a column far from the border at x = 128.
  EXPECT_EQ(pixel(logo, 10, 64)[3], 0);
  EXPECT_TRUE(cerca(pixel(logo, 240, 64), {20, 40, 210, 255}, 2));
}

TEST(OptimizarLogo, OpaqueLogosGainAnAlphaChannelAndSmallOnesKeepTheirSize) {
  const Img logo = leer(imagenes::optimizar_logo(jpeg(plano(100, 40, kRojo))).bytes);
  EXPECT_EQ(logo.width(), 100);
  EXPECT_EQ(logo.height(), 40);
  ASSERT_EQ(logo.bands(), 4);
  EXPECT_EQ(pixel(logo, 50, 20)[3], 255);
  // A single grey band must also grow to four, here while the logo shrinks from 600x300.
  const Img gris = leer(imagenes::optimizar_logo(png(plano(600, 300, {128}))).bytes);
  EXPECT_EQ(gris.width(), 256);
  EXPECT_EQ(gris.bands(), 4);
}

TEST(Optimizador, RefusesWhatIsNotAPhoto) {
  const std::string buena = jpeg(plano(300, 200, kRojo));
  // Half the file keeps a valid JPEG header, so the refusal has to come from decoding the pixels,
  // not from looking at the first bytes.
  const std::string truncada = buena.substr(0, buena.size() / 2);
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40"/></svg>)";
  const std::string casos[] = {"",  "esto no es una imagen", std::string(4096, '\0'), truncada,
                               svg, buena.substr(0, 40)};
  for (const std::string& c : casos) {
    // The length identifies the failing case, as some of the inputs are binary or empty.
    EXPECT_THROW(imagenes::optimizar_imagen(c), imagenes::ErrorImagen) << c.size();
    EXPECT_THROW(imagenes::optimizar_logo(c), imagenes::ErrorImagen) << c.size();
  }
  EXPECT_FALSE(imagenes::es_imagen_decodificable(""));
  EXPECT_FALSE(imagenes::es_imagen_decodificable("esto no es una imagen"));
  EXPECT_FALSE(imagenes::es_imagen_decodificable(svg));  // a drawing, not a photo format
  EXPECT_FALSE(imagenes::es_imagen_decodificable(buena.substr(0, 40)));
  EXPECT_TRUE(imagenes::es_imagen_decodificable(buena));
  EXPECT_TRUE(imagenes::es_imagen_decodificable(png(plano(10, 10, kAzul))));
}

}  // namespace
}  // namespace imagenestest
