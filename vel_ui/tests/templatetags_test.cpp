// The template helpers of the page shell: width classes, fuel chips, icons,
// brand logos and monograms, WhatsApp links and line-type codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vel_core/staticfiles/files.h"
#include "vel_core/templates/engine.h"
#include "vel_ui/templatetags/anchos.h"
#include "vel_ui/templatetags/combustibles.h"
#include "vel_ui/templatetags/iconos.h"
#include "vel_ui/templatetags/marca_logos.h"
#include "vel_ui/templatetags/telefono_tags.h"
#include "vel_ui/templatetags/tipos_linea.h"

namespace {

using namespace vel;
namespace tags = ui::tags;
using nlohmann::json;

// Lookup is exact and case-sensitive: "EMAIL" misses the entry for "email" and gets campo-md, the
// same answer as an unknown or empty name.
TEST(Anchos, ClassOfEachKindOfFieldAndMdByDefault) {
  const std::pair<const char*, const char*> casos[] = {
      {"cp", "campo-xs"},           {"hora", "campo-xs"},      {"nif", "campo-sm"},
      {"proximo_km", "campo-sm"},   {"matricula", "campo-md"}, {"email", "campo-lg"},
      {"vin_bastidor", "campo-lg"}, {"notas", "campo-full"},   {"activo", "campo-check"},
      {"sin_tabla", "campo-md"},    {"", "campo-md"},          {"EMAIL", "campo-md"},
  };
  for (const auto& [campo, clase] : casos) EXPECT_EQ(tags::clase_ancho(campo), clase) << campo;
}

// con_clase_ancho writes into the JSON it is given. The array under "fields" and the map under
// "field" hold separate copies of a field, so both have to be visited; "otro" is in no table and
// takes the default.
TEST(Anchos, FormContextFieldsGetTheirClass) {
  json form = {{"fields", {{{"name", "email"}}, {{"name", "otro"}}}}, {"field", {{"email", {{"name", "email"}}}}}};
  tags::con_clase_ancho(form);
  EXPECT_EQ(form["fields"][0]["clase_ancho"], "campo-lg");
  EXPECT_EQ(form["fields"][1]["clase_ancho"], "campo-md");
  EXPECT_EQ(form["field"]["email"]["clase_ancho"], "campo-lg");
}

TEST(Combustibles, ChipsInOrderWithLabelsAndUnlistedCodesUpperCased) {
  const json meta = tags::combustibles_meta();
  // A hard assertion, because indexing a shorter constant array below would be undefined.
  ASSERT_EQ(meta.size(), 7u);
  // Each abbreviation is followed by a blank, so the expected text ends in one; a single
  // comparison pins both content and order.
  std::string abrevs;
  for (const auto& c : meta) abrevs += c["abrev"].get<std::string>() + " ";
  EXPECT_EQ(abrevs, "G D H HE E GLP GNC ");
  EXPECT_EQ(meta[1], json({{"codigo", "diesel"}, {"abrev", "D"}, {"nombre", "Diésel"}}));
  EXPECT_EQ(meta[3]["nombre"], "Híbrido enchufable");
  EXPECT_EQ(tags::abrev_combustible("hibrido_enchufable"), "HE");
  // A code without a chip is shown in upper case, and an empty code stays empty.
  EXPECT_EQ(tags::abrev_combustible("otro"), "OTRO");
  EXPECT_EQ(tags::abrev_combustible(""), "");
}

TEST(Iconos, MarkupClassesAndTheFallbackSquare) {
  const std::string inicio = tags::icono("inicio");
  EXPECT_TRUE(
      inicio.starts_with("<svg class=\"ico\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
                         "stroke-width=\"1.7\" stroke-linecap=\"round\" stroke-linejoin=\"round\" "
                         "aria-hidden=\"true\">"))
      << inicio;
  EXPECT_TRUE(inicio.ends_with("</svg>"));
  EXPECT_TRUE(tags::icono("menu", "grande").starts_with("<svg class=\"ico grande\" "));
  // An extra class made of blanks counts as none, so no stray space is left after "ico".
  EXPECT_TRUE(tags::icono("menu", "  ").starts_with("<svg class=\"ico\" "));
  // The extra class cannot leave its attribute.
  EXPECT_TRUE(tags::icono("menu", "x\" onload=\"y").starts_with("<svg class=\"ico x&quot; onload=&quot;y\" "));
  // The drawing for an unknown name is kept as the reference for the loop below.
  const std::string desconocido = tags::icono("no-existe");
  EXPECT_NE(desconocido.find(R"(<rect x="4" y="4" width="16" height="16" rx="3"/>)"), std::string::npos);
  // Every name has its own drawing, except the bell drawn twice.
  const auto nombres = tags::nombres_iconos();
  // Adding or removing an icon means updating this count.
  EXPECT_EQ(nombres.size(), 29u);
  EXPECT_EQ(tags::icono("campana"), tags::icono("avisos"));
  // A listed name without a drawing would come back as the fallback square and fail here.
  for (const auto nombre : nombres) EXPECT_NE(tags::icono(nombre), desconocido) << nombre;
}

TEST(Iconos, EmpiezaPorTreatsNothingAsEmpty) {
  EXPECT_TRUE(tags::empieza_por("/clientes/3/", "/clientes/"));
  EXPECT_FALSE(tags::empieza_por("/vehiculos/", "/clientes/"));
  // A missing path behaves as "": it does not start with "/", but it does start with the empty
  // prefix.
  EXPECT_FALSE(tags::empieza_por(std::nullopt, "/"));
  EXPECT_TRUE(tags::empieza_por(std::nullopt, ""));
}

TEST(MarcaLogos, MonogramOfARecordAndOfAPlainName) {
  // The record is filled in memory and not saved; with no logo set, logo_src is null and the page
  // falls back to initial and colour.
  domain::MarcaVehiculo renault;
  renault.nombre = "Renault";
  EXPECT_EQ(
      tags::logo_marca(renault),
      json({{"logo_src", nullptr}, {"inicial", "R"}, {"color", "#b3261e"}, {"nombre", "Renault"}, {"size", "md"}}));
  // Slug "citroen" (the accent goes); no workshop is current, so no query.
  const json citroen = tags::logo_marca("Citroën", "lg");
  EXPECT_EQ(citroen["color"], "#0e7490");
  EXPECT_EQ(citroen["inicial"], "C");
  EXPECT_EQ(citroen["size"], "lg");
  // color_monograma takes the slug, so the name "Citroën" and the slug "citroen" must reach the
  // same colour.
  EXPECT_EQ(tags::color_monograma("citroen"), "#0e7490");
  EXPECT_EQ(tags::logo_marca("Mercedes-Benz")["color"], tags::color_monograma("mercedes-benz"));
  // Two fallbacks at once: a blank name becomes "?", which also picks the colour, and the size
  // "xl" is replaced by "md".
  const json vacio = tags::logo_marca("  ", "xl");
  EXPECT_EQ(vacio["inicial"], "?");
  EXPECT_EQ(vacio["size"], "md");
  EXPECT_EQ(vacio["color"], tags::color_monograma("?"));
  // Trimming comes before taking the initial, which is a whole character: "ñ" is two bytes in
  // UTF-8 and is upper-cased as one letter.
  EXPECT_EQ(tags::logo_marca(" ñandú")["inicial"], "Ñ");
}

TEST(MarcaLogos, StaticLogosByLowerCasedStemFirstFileWinning) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto carpeta = std::filesystem::temp_directory_path() / ("vel-marcas-" + std::to_string(::getpid()));
  // A directory whose name ends like an image; it must not appear among the logos.
  std::filesystem::create_directories(carpeta / "sub.svg");
  // "Seat.SVG" and "seat.png" share the stem "seat" once lower-cased, and the first keeps the key
  // with its file name unchanged. The .jpg and .txt files are left out by their extension.
  for (const char* f : {"Seat.SVG", "seat.png", "kia.webp", "mini.jpg", "notas.txt"}) std::ofstream(carpeta / f) << "x";
  const auto logos = tags::escanear_logos(carpeta);
  EXPECT_EQ(logos, (std::map<std::string, std::string>{{"kia", "kia.webp"}, {"seat", "Seat.SVG"}}));
  // A folder that does not exist gives an empty map, not an exception.
  EXPECT_TRUE(tags::escanear_logos(carpeta / "no-existe").empty());
  std::filesystem::remove_all(carpeta);
}

TEST(MarcaLogos, FragmentDrawsTheLogoOrTheMonogram) {
  core::templates::EngineOptions options;
  options.search_path.push_back(core::staticfiles::source_root() / "vel_ui/templates");
  const core::templates::Engine engine(options);
  json ctx = tags::logo_marca("Kia", "sm");
  std::string html = tags::render_logo_marca(engine, ctx);
  EXPECT_NE(html.find("marca-logo-sm"), std::string::npos) << html;
  EXPECT_NE(html.find(">K</span>"), std::string::npos) << html;
  EXPECT_NE(html.find("background-color: " + ctx["color"].get<std::string>()), std::string::npos) << html;
  // Only logo_src changes, so the different markup comes from that key alone: an image when it is
  // set, the monogram when it is null.
  ctx["logo_src"] = "/media/marcas/logos/kia.png";
  html = tags::render_logo_marca(engine, ctx);
  EXPECT_NE(html.find("<img src=\"/media/marcas/logos/kia.png\" alt=\"Kia\""), std::string::npos) << html;
  EXPECT_EQ(html.find("marca-monograma"), std::string::npos) << html;
}

TEST(TelefonoTags, ChatAddressOrEmpty) {
  // Blanks are dropped and the prefix 34 is put before the nine digits. Text without a usable
  // number gives an empty address.
  EXPECT_EQ(tags::wa_link("600 111 222", "Hola"), "https://wa.me/34600111222?text=Hola");
  EXPECT_EQ(tags::wa_link("", "Hola"), "");
  EXPECT_EQ(tags::wa_link("abc"), "");
}

TEST(TiposLinea, CodesInOrderAndNothingForNothing) {
  EXPECT_TRUE(tags::codigos_de({}).empty());
  std::vector<domain::TipoProducto> tipos(2);
  tipos[0].codigo = "pint";
  tipos[1].codigo = "mano_obra";
  EXPECT_EQ(tags::codigos_de(tipos), (std::vector<std::string>{"pint", "mano_obra"}));
}

}  // namespace
