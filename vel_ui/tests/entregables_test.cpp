// The files delivered with the web application: the shared and legal page
// templates, the inspection drawings of every style, body type and view, the
// brand-logo folder and the help manual's illustrations. Each must exist, and
// a file of those folders that nothing names is flagged as left over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "vel_core/staticfiles/files.h"
#include "vel_domain/models/inspeccion.h"
#include "vel_domain/models/taller.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_ui/templatetags/marca_logos.h"
#include "vel_ui/views/ayuda.h"
#include "vel_ui/views/ordenes_recepcion.h"

namespace uitest {
namespace {

namespace fs = std::filesystem;
namespace domain = vel::domain;
namespace ui = vel::ui;

fs::path estaticos() { return vel::core::staticfiles::source_root() / "vel_ui/static"; }
fs::path plantillas() { return vel::core::staticfiles::source_root() / "vel_ui/templates"; }

std::string leer(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The regular files of a folder, by name.
std::set<std::string> ficheros(const fs::path& carpeta) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(carpeta))
    if (e.is_regular_file()) out.insert(e.path().filename().string());
  return out;
}

TEST(Entregables, SharedAndLegalPageTemplatesExist) {
  // Rendered by the sign-in refusal, the first-run terms, the portal's
  // public policy and the four legal pages (their screen tests check that).
  for (const char* nombre :
       {"vel_ui/403.html", "vel_ui/onboarding.html", "vel_ui/politica_privacidad.html", "vel_ui/legal/terminos.html",
        "vel_ui/legal/aviso.html", "vel_ui/legal/privacidad_app.html", "vel_ui/legal/acerca.html"}) {
    EXPECT_TRUE(fs::is_regular_file(plantillas() / nombre)) << nombre;
  }
  EXPECT_EQ(ficheros(plantillas() / "vel_ui/legal"),
            (std::set<std::string>{"terminos.html", "aviso.html", "privacidad_app.html", "acerca.html"}));
}

// Every template is named by the program (a view, a fragment include, a
// layout) or is the page of a help section, and every help section has its
// page: a template nothing renders is a leftover.
TEST(Entregables, EveryTemplateIsUsed) {
  const fs::path raiz = vel::core::staticfiles::source_root();
  std::string programa;
  for (const char* carpeta : {"vel_ui", "vel_server", "vel_desktop"}) {
    for (const auto& e : fs::recursive_directory_iterator(raiz / carpeta)) {
      const std::string ext = e.path().extension().string();
      const bool es_prueba = e.path().parent_path().filename() == "tests";
      if (e.is_regular_file() && !es_prueba && (ext == ".cpp" || ext == ".h" || ext == ".html"))
        programa += leer(e.path());
    }
  }
  std::set<std::string> ayuda;
  for (const auto& s : ui::SECCIONES_AYUDA()) {
    const std::string nombre = "vel_ui/ayuda/" + std::string(s.slug) + ".html";
    ayuda.insert(nombre);
    EXPECT_TRUE(fs::is_regular_file(plantillas() / nombre)) << nombre;
  }
  std::size_t vistas = 0;
  for (const auto& e : fs::recursive_directory_iterator(plantillas())) {
    if (!e.is_regular_file()) continue;
    const std::string nombre = fs::relative(e.path(), plantillas()).generic_string();
    ++vistas;
    if (ayuda.contains(nombre)) continue;
    EXPECT_NE(programa.find(nombre), std::string::npos) << "plantilla sin usar: " << nombre;
  }
  EXPECT_GT(vistas, 100u);
}

// One drawing per style, body type and view, each an SVG with its view box;
// and nothing else in the three folders.
TEST(Entregables, InspectionDrawingsForEveryStyleBodyAndView) {
  std::set<std::string> esperados;
  for (const auto& estilo : domain::EstiloInspeccion::choices().items()) {
    for (const auto& carroceria : domain::Carroceria::choices().items()) {
      for (const auto& vista : domain::VistaInspeccion::choices().items()) {
        const std::string ruta = ui::_svg_inspeccion(estilo.value, carroceria.value, vista.value);
        esperados.insert(ruta);
        const std::string svg = leer(estaticos() / ruta);
        EXPECT_NE(svg.find("<svg"), std::string::npos) << ruta;
        EXPECT_NE(svg.find("viewBox=\""), std::string::npos) << ruta;
      }
    }
  }
  EXPECT_EQ(esperados.size(), domain::EstiloInspeccion::choices().items().size() *
                                  domain::Carroceria::choices().items().size() *
                                  domain::VistaInspeccion::choices().items().size());
  std::set<std::string> presentes;
  for (const auto& carpeta : ui::ESTILO_FOLDER)
    for (const auto& f : ficheros(estaticos() / "vel_ui" / carpeta.valor))
      presentes.insert("vel_ui/" + std::string(carpeta.valor) + "/" + f);
  EXPECT_EQ(presentes, esperados);
}

// The brand logos are looked up by the brand's slug in this folder; it ships
// without logo files (brands then get their monogram), and whatever is added
// must be a kind of file the scan registers.
TEST(Entregables, BrandLogoFolderHoldsOnlyRegisteredLogos) {
  const fs::path carpeta = estaticos() / "vel_ui/marcas";
  ASSERT_TRUE(fs::is_directory(carpeta));
  std::size_t logos = 0;
  for (const auto& f : ficheros(carpeta)) {
    if (f == ".gitkeep") continue;
    ++logos;
  }
  EXPECT_EQ(ui::tags::escanear_logos(carpeta).size(), logos);
}

// Every illustration the manual names is there, is a PNG, and the help pages
// show exactly those; an image left in the folder that no page names fails.
TEST(Entregables, HelpIllustrationsExistAndAreShown) {
  const fs::path carpeta = estaticos() / "vel_ui/ayuda";
  std::set<std::string> nombradas;
  for (const auto& s : ui::SECCIONES_AYUDA()) {
    for (const auto& sub : s.subsecciones) {
      if (sub.imagen.empty()) continue;
      const std::string nombre(sub.imagen);
      nombradas.insert(nombre);
      const std::string png = leer(carpeta / nombre);
      EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << s.slug << "#" << sub.ancla << ": falta " << nombre;
    }
  }
  EXPECT_EQ(nombradas.size(), 16u);
  EXPECT_EQ(ficheros(carpeta), nombradas);

  // Every <img> of the help templates points at a static file that exists;
  // an <img> whose address is not a static file's would escape the check.
  const std::string prefijo = "src=\"{{static_url}}";
  std::size_t imagenes = 0;
  for (const auto& e : fs::directory_iterator(plantillas() / "vel_ui/ayuda")) {
    const std::string html = leer(e.path());
    const std::string plantilla = e.path().filename().string();
    for (std::size_t i = html.find("<img"); i != std::string::npos; i = html.find("<img", i + 1)) {
      ++imagenes;
      const std::string etiqueta = html.substr(i, html.find('>', i) - i);
      const std::size_t src = etiqueta.find(prefijo);
      ASSERT_NE(src, std::string::npos) << plantilla << ": " << etiqueta;
      const std::size_t desde = src + prefijo.size();
      const std::string ruta = etiqueta.substr(desde, etiqueta.find('"', desde) - desde);
      EXPECT_TRUE(fs::is_regular_file(estaticos() / ruta)) << plantilla << ": " << ruta;
    }
  }
  EXPECT_EQ(imagenes, nombradas.size());
}

}  // namespace
}  // namespace uitest
