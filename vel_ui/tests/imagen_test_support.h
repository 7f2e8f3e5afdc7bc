#pragma once
// Images drawn and encoded with libvips for the optimiser and photo-form
// tests, and readers of what the optimiser produced.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "vel_ui/imagenes.h"

namespace vel::ui::imagen_test {

// One reference to a libvips image.
class Img {
 public:
  explicit Img(VipsImage* p = nullptr) : p_(p) {}
  Img(Img&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Img& operator=(Img&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  Img(const Img&) = delete;
  ~Img() {
    if (p_) g_object_unref(p_);
  }
  VipsImage* get() const { return p_; }
  int width() const { return vips_image_get_width(p_); }
  int height() const { return vips_image_get_height(p_); }
  int bands() const { return vips_image_get_bands(p_); }

 private:
  VipsImage* p_;
};

inline void check(int r) {
  if (r != 0) {
    std::string e = vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error("libvips: " + e);
  }
}

// A w × h image of the colour `rgb` (uchar bands; a fourth value is alpha).
inline Img plano(int w, int h, std::vector<double> color) {
  imagenes::iniciar();
  VipsImage* negro = nullptr;
  check(vips_black(&negro, w, h, "bands", static_cast<int>(color.size()), nullptr));
  Img base(negro);
  std::vector<double> uno(color.size(), 1.0);
  VipsImage* lineal = nullptr;
  check(vips_linear(base.get(), &lineal, uno.data(), color.data(), static_cast<int>(color.size()), nullptr));
  Img l(lineal);
  VipsImage* u = nullptr;
  check(vips_cast_uchar(l.get(), &u, nullptr));
  Img out(u);
  VipsImage* copia = nullptr;  // sRGB interpretation for 3 and 4 bands
  check(vips_copy(out.get(), &copia, "interpretation",
                  color.size() >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W, nullptr));
  return Img(copia);
}

// `izquierda` on the left half, `derecha` on the right half.
inline Img dos_mitades(int w, int h, std::vector<double> izquierda, std::vector<double> derecha) {
  Img a = plano(w / 2, h, std::move(izquierda));
  Img b = plano(w - w / 2, h, std::move(derecha));
  VipsImage* out = nullptr;
  check(vips_join(a.get(), b.get(), &out, VIPS_DIRECTION_HORIZONTAL, nullptr));
  return Img(out);
}

inline std::string bytes_de(void* buf, size_t len) {
  std::string s(static_cast<const char*>(buf), len);
  g_free(buf);
  return s;
}

inline std::string jpeg(const Img& img, int orientacion = 0) {
  VipsImage* c = nullptr;
  check(vips_copy(img.get(), &c, nullptr));
  Img copia(c);
  if (orientacion) vips_image_set_int(copia.get(), VIPS_META_ORIENTATION, orientacion);
  void* buf = nullptr;
  size_t len = 0;
  check(vips_jpegsave_buffer(copia.get(), &buf, &len, "Q", 90, nullptr));
  return bytes_de(buf, len);
}

inline std::string png(const Img& img) {
  void* buf = nullptr;
  size_t len = 0;
  check(vips_pngsave_buffer(img.get(), &buf, &len, "compression", 1, nullptr));
  return bytes_de(buf, len);
}

// HEIC (HEVC) bytes, or "" when libheif has no encoder here.
inline std::string heic(const Img& img) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips_heifsave_buffer(img.get(), &buf, &len, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, nullptr) != 0) {
    vips_error_clear();
    return {};
  }
  return bytes_de(buf, len);
}

// Decodes what the optimiser produced.
inline Img leer(const std::string& bytes) {
  VipsImage* p = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (p == nullptr) check(-1);
  // Copy to memory: the image must not outlive `bytes` lazily.
  VipsImage* m = vips_image_copy_memory(p);
  g_object_unref(p);
  if (m == nullptr) check(-1);
  return Img(m);
}

// The pixel at (x, y), one value per band.
inline std::vector<double> pixel(const Img& img, int x, int y) {
  double* v = nullptr;
  int n = 0;
  check(vips_getpoint(img.get(), &v, &n, x, y, nullptr));
  std::vector<double> out(v, v + n);
  g_free(v);
  return out;
}

// Close to the colour, allowing for JPEG's losses.
inline bool cerca(const std::vector<double>& a, const std::vector<double>& b, double tol = 12) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::abs(a[i] - b[i]) > tol) return false;
  }
  return true;
}

}  // namespace vel::ui::imagen_test
