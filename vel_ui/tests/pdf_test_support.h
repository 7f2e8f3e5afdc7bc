#pragma once
// Small PNG files for the tests and a reader of the uncompressed PDF files
// the documents write under SinCompresionParaPruebas: pages, the texts drawn
// (as Windows-1252 bytes, with the x at which each starts) and the images
// drawn.
#include <png.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vel::ui::pdf::pruebas {

// A w × h PNG, RGBA (half transparent) or RGB.
inline std::string png(int w, int h, bool alfa = true) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = alfa ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(img), 0x80);
  png_alloc_size_t n = 0;
  png_image_write_to_memory(&img, nullptr, &n, 0, px.data(), 0, nullptr);
  std::string out(n, '\0');
  png_image_write_to_memory(&img, out.data(), &n, 0, px.data(), 0, nullptr);
  out.resize(n);
  return out;
}

struct Texto {
  double x_pt = 0;
  std::string bytes;
};

struct PdfLeido {
  int paginas = 0;
  int imagenes_dibujadas = 0;
  std::vector<Texto> textos;

  // Every text drawn, joined by blanks (lines of a wrapped paragraph join
  // back at the blank where they were cut).
  std::string todo() const {
    std::string out;
    for (const auto& t : textos) out += t.bytes + " ";
    return out;
  }
  int veces(std::string_view bytes) const {
    int n = 0;
    for (const auto& t : textos) n += t.bytes == bytes;
    return n;
  }
  const Texto* buscar(std::string_view bytes) const {
    for (const auto& t : textos)
      if (t.bytes == bytes) return &t;
    return nullptr;
  }
};

// Reads "x y Td (…) Tj" and "/Xn Do" from the content streams and counts
// the page objects.
inline PdfLeido leer_pdf(const std::string& pdf) {
  PdfLeido out;
  for (std::size_t p = pdf.find("/Type /Page"); p != std::string::npos; p = pdf.find("/Type /Page", p + 1))
    if (pdf.compare(p, 12, "/Type /Pages") != 0) ++out.paginas;
  // "/Xn Do", the name right before the operator.
  for (std::size_t p = pdf.find(" Do"); p != std::string::npos; p = pdf.find(" Do", p + 1)) {
    const std::size_t nombre = pdf.find_last_of(" \n\r/", p - 1);
    if (nombre != std::string::npos && pdf[nombre] == '/' && p - nombre <= 8) ++out.imagenes_dibujadas;
  }
  double x = 0;
  std::size_t i = 0;
  while (i < pdf.size()) {
    const std::size_t td = pdf.find(" Td", i), tj = pdf.find(") Tj", i);
    if (tj == std::string::npos) break;
    if (td != std::string::npos && td < tj) {
      // "x y Td": the number two before Td.
      std::size_t fin = pdf.rfind(' ', td - 1);
      std::size_t ini = pdf.find_last_of(" \n\r", fin - 1);
      x = std::stod(pdf.substr(ini + 1, fin - ini - 1));
      i = td + 3;
      continue;
    }
    // The literal string ending at tj: walk back to its unescaped "(".
    std::size_t ini = pdf.rfind('(', tj);
    while (ini > 0 && pdf[ini - 1] == '\\') ini = pdf.rfind('(', ini - 1);
    std::string bytes;
    for (std::size_t k = ini + 1; k < tj; ++k) {
      if (pdf[k] != '\\') {
        bytes += pdf[k];
        continue;
      }
      ++k;
      if (pdf[k] >= '0' && pdf[k] <= '7') {
        int v = 0;
        for (int d = 0; d < 3 && pdf[k] >= '0' && pdf[k] <= '7'; ++d, ++k) v = v * 8 + (pdf[k] - '0');
        --k;
        bytes += static_cast<char>(v);
      } else {
        bytes += pdf[k];
      }
    }
    out.textos.push_back({x, bytes});
    i = tj + 4;
  }
  return out;
}

}  // namespace vel::ui::pdf::pruebas
