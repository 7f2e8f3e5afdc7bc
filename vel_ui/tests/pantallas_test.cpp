// The screen core: the help manual and its pages, the WhatsApp link and the
// shared constants.
#include <gtest/gtest.h>

#include <set>

#include "ui_test_support.h"
#include "vel_ui/views/ayuda.h"

namespace uitest {
namespace {

// One pass over the table gathers the slugs and both totals, so the assertions after the loop pin
// the order and the size of the manual together.
TEST(Ayuda, ManualHasItsSectionsInOrderAndLookupBySlug) {
  const auto& secciones = ui::SECCIONES_AYUDA();
  std::vector<std::string> slugs;
  std::size_t subsecciones = 0, ilustradas = 0;
  for (const auto& s : secciones) {
    slugs.emplace_back(s.slug);
    // The set starts empty for each section because a section is a page of its own: two sections
    // may share an anchor, but one page may not hold the same id twice.
    std::set<std::string_view> anclas;
    for (const auto& sub : s.subsecciones) {
      EXPECT_TRUE(anclas.insert(sub.ancla).second) << s.slug << "#" << sub.ancla;
      // An illustration and its caption come together: both are set or both are empty.
      EXPECT_EQ(sub.imagen.empty(), sub.pie.empty()) << s.slug << "#" << sub.ancla;
      ilustradas += sub.imagen.empty() ? 0 : 1;
    }
    subsecciones += s.subsecciones.size();
    // Addresses are compared, not contents, so the lookup has to return the element of this very
    // table and not a copy.
    EXPECT_EQ(ui::ayuda_por_slug(s.slug), &s);
  }
  EXPECT_EQ(slugs, (std::vector<std::string>{"inicio", "clientes", "vehiculos", "presupuestos", "ordenes", "agenda",
                                             "avisos", "almacen", "facturacion", "informes", "configuracion", "portal",
                                             "escritorio", "faq"}));
  EXPECT_EQ(subsecciones, 75u);
  EXPECT_EQ(ilustradas, 16u);
  EXPECT_EQ(ui::ayuda_por_slug("nada"), nullptr);
  // Positions 4 and 8 are "ordenes" and "facturacion" in the order asserted above; moving a
  // section changes what these two lines read.
  EXPECT_EQ(secciones[4].titulo, "Órdenes de reparación");
  EXPECT_EQ(secciones[8].subsecciones[2].imagen, "facturar-asistente.png");
}

class Pantallas : public UiWeb {};

TEST_P(Pantallas, HelpPagesWithTheirNeighboursAndAnchors) {
  const domain::Taller t = taller("Uno");
  auto web = client(aplicacion());
  // Guarded like any staff page; every staff role may read it.
  EXPECT_EQ(web.get("/ayuda/").status, 302);
  // The login comes after the 302 check because both use the same client, which has to be
  // anonymous for the redirect.
  web.force_login(usuario(perfil(t, domain::Rol::mecanico, "600000002", "x")));

  // A null neighbour marks an end of the manual. "/ayuda/" carries no slug and shows the first
  // section, so it has no previous one.
  struct Case {
    std::string path, slug;
    nlohmann::json anterior, siguiente;
  } cases[] = {
      {"/ayuda/", "inicio", nullptr, "clientes"},
      {"/ayuda/ordenes/", "ordenes", "presupuestos", "agenda"},
      {"/ayuda/faq/", "faq", "escritorio", nullptr},
  };
  for (const auto& c : cases) {
    const http::Response r = web.get(c.path);
    ASSERT_EQ(r.status, 200) << c.path << ": " << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/ayuda/" + c.slug + ".html");
    // Kept non-const: operator[] then adds a null for a missing key, so an absent neighbour
    // compares like a null one.
    json ctx = contexto(r);
    EXPECT_EQ(ctx["ayuda_slug"], c.slug);
    EXPECT_EQ(ctx["seccion"]["slug"], c.slug);
    EXPECT_EQ(ctx["secciones_ayuda"].size(), 14u);
    // The null test comes first because only a present neighbour has a slug to compare with the
    // expected one.
    EXPECT_EQ(ctx["ayuda_anterior"].is_null() ? json(nullptr) : ctx["ayuda_anterior"]["slug"], c.anterior) << c.path;
    EXPECT_EQ(ctx["ayuda_siguiente"].is_null() ? json(nullptr) : ctx["ayuda_siguiente"]["slug"], c.siguiente) << c.path;
  }
  // Every section's page holds the anchors of its subsections and its images.
  for (const auto& s : ui::SECCIONES_AYUDA()) {
    const http::Response r = web.get("/ayuda/" + std::string(s.slug) + "/");
    ASSERT_EQ(r.status, 200) << s.slug << ": " << r.body;
    for (const auto& sub : s.subsecciones) {
      // The closing quote is part of the search, so a longer id that merely begins with this
      // anchor does not match.
      EXPECT_NE(r.body.find("id=\"" + std::string(sub.ancla) + "\""), std::string::npos) << s.slug << "#" << sub.ancla;
      if (!sub.imagen.empty()) {
        EXPECT_NE(r.body.find("vel_ui/ayuda/" + std::string(sub.imagen)), std::string::npos) << sub.imagen;
      }
    }
  }
  const http::Response nada = web.get("/ayuda/nada/");
  EXPECT_EQ(nada.status, 404);
  EXPECT_NE(nada.body.find("Sección de ayuda desconocida"), std::string::npos) << nada.body;
  EXPECT_EQ(web.get("/ayuda/a.b/").status, 404);
}

VEL_WEB_INSTANTIATE(Pantallas);

// Separators are dropped and a number without a country code gets 34: "600 11-12 22" becomes
// 34600111222. A leading 00 or + means the code is already there. The text is percent-encoded byte
// by byte in UTF-8, so "é" gives %C3%A9, a space %20 and a plus %2B, while / ~ _ . - stay as they
// are.
TEST(WaLink, ChatAddressForANormalisablePhone) {
  const struct {
    const char* telefono;
    const char* texto;
    std::optional<std::string> link;
  } cases[] = {
      {"600 11-12 22", "Hola", "https://wa.me/34600111222?text=Hola"},
      {"0034 600111222", "", "https://wa.me/34600111222?text="},
      {"+44 7700 900123", "a/b~c_d.e-f", "https://wa.me/447700900123?text=a/b~c_d.e-f"},
      {"600111222", "Hola, ¿qué tal? José",
       "https://wa.me/34600111222?text=Hola%2C%20%C2%BFqu%C3%A9%20tal%3F%20Jos%C3%A9"},
      {"600111222", "50% & más+", "https://wa.me/34600111222?text=50%25%20%26%20m%C3%A1s%2B"},
      {"12", "Hola", std::nullopt},
      {"", "Hola", std::nullopt},
      {"teléfono", "Hola", std::nullopt},
  };
  // An empty optional equals only another empty one, so a rejected phone cannot pass for an empty
  // link.
  for (const auto& c : cases) EXPECT_EQ(ui::wa_link(c.telefono, c.texto), c.link) << c.telefono;
}

TEST(Constantes, RoleSetsStatesAndColours) {
  // Copying into vectors compares the order of the roles as well as their membership.
  EXPECT_EQ(std::vector<std::string_view>(ui::TODO_STAFF.begin(), ui::TODO_STAFF.end()),
            (std::vector<std::string_view>{"admin", "mecanico", "facturacion"}));
  EXPECT_EQ(std::vector<std::string_view>(ui::GESTION.begin(), ui::GESTION.end()),
            (std::vector<std::string_view>{"admin", "facturacion"}));
  EXPECT_EQ(std::vector<std::string_view>(ui::SOLO_ADMIN.begin(), ui::SOLO_ADMIN.end()),
            (std::vector<std::string_view>{"admin"}));
  EXPECT_EQ(std::count(ui::ESTADOS_OR_ABIERTAS.begin(), ui::ESTADOS_OR_ABIERTAS.end(), "terminada"), 0);
  EXPECT_EQ(ui::ESTADOS_OR_ABIERTAS.front(), "abierta");
  EXPECT_EQ(ui::ESTADOS_OR_ABIERTAS.back(), "servicio_externo");
  EXPECT_EQ(ui::color_de(ui::COLORES_OR_ESTADO, "facturada"), "#c98a16");
  EXPECT_EQ(ui::color_de(ui::COLORES_OR_ESTADO, "pieza_pedida"), "#9aa4b2");
  EXPECT_EQ(ui::color_de(ui::COLORES_PRESUPUESTO, "convertido"), "#1b8f4d");
  EXPECT_EQ(ui::color_tipo(0), "#0b5cab");
  EXPECT_EQ(ui::color_tipo(9), "#137333");
}

}  // namespace
}  // namespace uitest

namespace uitest {
namespace {

TEST(RutasStaff, NamesOfTheAccessAndHelpRoutes) {
  // The null argument is enough here because reversing a name only builds a path and no request is
  // served.
  const http::Router router(http::Routes().include("", ui::urls(nullptr)));
  EXPECT_EQ(router.reverse("vel_ui:entrar"), "/entrar/");
  EXPECT_EQ(router.reverse("vel_ui:salir"), "/salir/");
  EXPECT_EQ(router.reverse("vel_ui:ayuda"), "/ayuda/");
  // The same name serves two paths, and the presence of the slug argument picks between them.
  EXPECT_EQ(router.reverse("vel_ui:ayuda", {{"slug", "faq"}}), "/ayuda/faq/");
}

}  // namespace
}  // namespace uitest
