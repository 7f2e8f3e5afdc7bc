// The screen utilities: paging, the origin filter, lenient readers of posted
// values, the posted document line, the vehicle form context and the
// customer-facing address.
#include <gtest/gtest.h>

#include "ui_test_support.h"
#include "vel_ui/templatetags/tipos_linea.h"

namespace uitest {
namespace {

// Lets the tables below tell a parameter that was not sent (nullptr) from one sent empty. Building
// a string straight from a null pointer would be undefined.
std::optional<std::string> texto(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// Each kept pair ends in "&", so a page parameter can be appended directly, and with nothing to
// keep the result is empty. Values are form-encoded: the blank becomes "+", "é" its two UTF-8
// bytes and "&" becomes %26, which would otherwise split the value.
TEST(Utilidades, QsPaginaKeepsParametersWithAValue) {
  EXPECT_EQ(ui::_qs_pagina({{"q", "ana"}, {"estado", ""}, {"importado", ""}}), "q=ana&");
  EXPECT_EQ(ui::_qs_pagina({{"q", ""}, {"estado", ""}}), "");
  EXPECT_EQ(ui::_qs_pagina({{"q", "ana pérez&co"}, {"estado", "en_curso"}}), "q=ana+p%C3%A9rez%26co&estado=en_curso&");
}

// Two different fallbacks: text that is not a whole number, such as "2.0", gives page 1, while a
// whole number outside the range gives the last page. That includes 0 and -1, and a number too
// large for 64 bits.
TEST(Utilidades, PageNumberFallsBackToFirstOrLast) {
  const struct {
    const char* valor;
    std::int64_t paginas, numero;
  } casos[] = {{nullptr, 3, 1},
               {"", 3, 1},
               {"abc", 3, 1},
               {"2.0", 3, 1},
               {"2", 3, 2},
               {" 2 ", 3, 2},
               {"\u00a02\u3000", 3, 2},  // pasted with Unicode blanks
               {"+3", 3, 3},
               {"0", 3, 3},
               {"-1", 3, 3},
               {"999", 3, 3},
               {"99999999999999999999", 3, 3},
               {"1", 1, 1},
               {"5", 1, 1}};
  for (const auto& c : casos)
    EXPECT_EQ(ui::numero_de_pagina(texto(c.valor), c.paginas), c.numero) << (c.valor ? c.valor : "(nada)");
  // Pages hold 50 rows: 101 rows make 50 + 50 + 1, so three pages. No rows still count as one
  // page, which keeps the page number at 1 or more.
  EXPECT_EQ(ui::numero_de_paginas(0), 1);
  EXPECT_EQ(ui::numero_de_paginas(50), 1);
  EXPECT_EQ(ui::numero_de_paginas(101), 3);
}

TEST(Utilidades, InMemoryListsAndTheEmptyPage) {
  // With 120 rows the third page starts at index 100 and holds 20 rows. Each value equals its
  // index, so front() shows where the page begins.
  std::vector<int> filas(120);
  for (int i = 0; i < 120; ++i) filas[i] = i;
  http::Request r;
  r.set_target("/articulos/?pagina=999");
  const auto ultima = ui::_pagina(filas, r);
  EXPECT_EQ(ultima.numero, 3);
  EXPECT_EQ(ultima.total, 120);
  // Asserted, since front() on an empty vector is undefined.
  ASSERT_EQ(ultima.filas.size(), 20u);
  EXPECT_EQ(ultima.filas.front(), 100);
  EXPECT_TRUE(ultima.tiene_anterior());
  EXPECT_FALSE(ultima.tiene_siguiente());
  EXPECT_EQ(ui::contexto_pagina(ultima)["anterior"], 2);
  // On the last page the next number is null, not 4.
  EXPECT_EQ(ui::contexto_pagina(ultima)["siguiente"], nullptr);

  const auto vacia = ui::_pagina_vacia<int>();
  EXPECT_EQ(vacia.numero, 1);
  EXPECT_EQ(vacia.num_paginas, 1);
  EXPECT_TRUE(vacia.filas.empty());
  EXPECT_EQ(ui::contexto_pagina(vacia)["varias_paginas"], false);
  // Page 4 of an empty list is clamped to the single page that an empty list has.
  r.set_target("/articulos/?pagina=4");
  EXPECT_EQ(ui::_pagina(std::vector<int>{}, r).numero, 1);
}

TEST(Utilidades, LenientNumbersAndIdentifiers) {
  // A comma is read as the decimal mark, so "1,5" is 1.5 but "1,000.5" is no number and takes the
  // default. NaN and the infinities are refused too. If the default itself cannot be read, as with
  // "no", the result is 0. Blanks are trimmed at the ends only: a no-break space inside the digits
  // makes the text invalid.
  const struct {
    const char* valor;
    const char* defecto;
    const char* esperado;
  } decimales[] = {{"1,5", "1", "1.5"},   {"", "21", "21"},       {nullptr, "21", "21"}, {"abc", "0", "0"},
                   {"NaN", "7", "7"},     {"Infinity", "7", "7"}, {"-inf", "7", "7"},    {" 2.50 ", "0", "2.50"},
                   {"1,000.5", "3", "3"}, {"x", "no", "0"},
                   // Pasted with a no-break space, an em space, a narrow no-break space.
                   {"12,50\u00a0", "0", "12.50"}, {"\u2003-3,5", "0", "-3.5"}, {"\u202f", "4", "4"},
                   {"1\u00a0000", "9", "9"}};
  // Compared as decimals, so the table gives the expected value as text and no binary rounding
  // enters.
  for (const auto& c : decimales)
    EXPECT_EQ(ui::_dec(texto(c.valor), c.defecto), core::Decimal::from_string(c.esperado))
        << (c.valor ? c.valor : "(nada)");

  EXPECT_EQ(ui::_entero(texto(" 12 ")), 12);
  EXPECT_EQ(ui::_entero(texto("-7")), -7);
  EXPECT_EQ(ui::_entero(texto("\u00a012\u2009")), 12);
  // Unlike _dec there is no default: fractions, exponents, a lone sign and values beyond 64 bits
  // all give nullopt.
  for (const char* malo : {"12.5", "", "1e3", "doce", "+", "99999999999999999999", "1\u00a0000", "\u00a0"})
    EXPECT_EQ(ui::_entero(texto(malo)), std::nullopt) << malo;
  EXPECT_EQ(ui::_entero(std::nullopt), std::nullopt);

  const core::Uuid id = core::Uuid::v7();
  std::string mayusculas = id.str();
  // The cast to unsigned char is required because toupper is undefined for negative char values.
  for (auto& c : mayusculas) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ui::_uuid_o_none(id.str()), id);
  // Upper-case hexadecimal digits name the same identifier.
  EXPECT_EQ(ui::_uuid_o_none(mayusculas), id);
  for (const char* malo : {"", "abc", "1234", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"})
    EXPECT_EQ(ui::_uuid_o_none(texto(malo)), std::nullopt) << malo;
  EXPECT_EQ(ui::_uuid_o_none(std::nullopt), std::nullopt);
}

TEST(Utilidades, FiltroImportadoOnlyKnownValues) {
  const std::pair<const char*, const char*> casos[] = {{"/c/", ""},
                                                       {"/c/?importado=importados", "importados"},
                                                       {"/c/?importado=nativos", "nativos"},
                                                       {"/c/?importado=todos", ""},
                                                       {"/c/?importado=NATIVOS", ""}};
  for (const auto& [target, filtro] : casos) {
    http::Request r;
    r.set_target(target);
    EXPECT_EQ(ui::_filtro_importado(r), filtro) << target;
  }
}

TEST(Utilidades, PostedLineDescriptionAndType) {
  EXPECT_EQ(ui::_linea_descripcion({{"descripcion", "  Filtro de aceite  "}}), "Filtro de aceite");
  EXPECT_EQ(ui::_linea_descripcion({}), "");
  // NUL characters go before trimming and cutting.
  const std::string nul("\0", 1);
  // If trimming ran first, the outer NULs would shield the blanks beside them and the result would
  // keep a space at each end.
  EXPECT_EQ(ui::_linea_descripcion({{"descripcion", nul + " Tuer" + nul + "cas " + nul}}), "Tuercas");
  // The limit is 200 characters. Cutting before removing the ten NULs would leave only 190 of the
  // x's; done in the right order, just the final "y" is lost.
  EXPECT_EQ(ui::_linea_descripcion({{"descripcion", std::string(10, '\0') + std::string(200, 'x') + "y"}}),
            std::string(200, 'x'));
  const std::string larga(150, 'a');
  const std::string ene(100, 'n');
  // The limit counts characters, not bytes: 150 + 1 + 49 = 200. Counting the two bytes of "ñ"
  // would leave only 48 n's.
  EXPECT_EQ(ui::_linea_descripcion({{"descripcion", larga + "ñ" + ene}}), larga + "ñ" + std::string(49, 'n'));

  std::vector<domain::TipoProducto> tipos(1);
  tipos[0].codigo = "pintura";
  // The type already stored on a line that is being edited.
  const std::optional<std::string> actual = "tasa";
  const struct {
    const char* tipo;
    // The expected type for a new line, without a current type, and for an edited one, with "tasa"
    // as its current type.
    std::string creada, editada;
  } casos[] = {
      {" mano_obra ", "mano_obra", "mano_obra"}, {"pintura", "pintura", "pintura"}, {"raro", "recambio", "tasa"},
      {"abcdefghijk", "recambio", "tasa"},       {"", "recambio", "tasa"},          {"MANO_OBRA", "recambio", "tasa"}};
  // "mano_obra" is accepted although the workshop list lacks it, and "pintura" because the list
  // has it. Anything else, wrong case included, becomes "recambio" on a new line and leaves an
  // edited line's type as it was, so a bad post does not change stored data.
  for (const auto& c : casos) {
    const http::MultiDict post{{"tipo", c.tipo}};
    EXPECT_EQ(ui::_linea_tipo(post, tipos), c.creada) << c.tipo;
    EXPECT_EQ(ui::_linea_tipo(post, tipos, actual), c.editada) << c.tipo;
  }
}

TEST(Utilidades, VehicleFormContext) {
  core::ScopedSettings s(core::Settings(json{{"VEL_TRODO_BETA", true}}));
  domain::Cliente cliente;
  cliente.nombre = "Ana";
  // The brand list is not given here, but the extra keys contain "marcas" to show which value
  // survives.
  const json ctx = ui::_ctx_vehiculo(cliente, std::nullopt, {{"modo", "nuevo"}, {"marcas", "ignorado?"}});
  EXPECT_EQ(ctx["cliente"]["nombre"], "Ana");
  // The form offers eight fuels while combustibles_meta has seven chips, so the two lists cannot
  // be swapped for each other. Entries here use value and label as keys.
  EXPECT_EQ(ctx["combustibles"].size(), 8u);
  EXPECT_EQ(ctx["combustibles"][1], json({{"value", "diesel"}, {"label", "Diésel"}}));
  EXPECT_EQ(ctx["trodo_beta_disponible"], true);
  EXPECT_EQ(ctx["modo"], "nuevo");
  // Extra keys come last and win.
  EXPECT_EQ(ctx["marcas"], "ignorado?");
  // These settings take over from the ones above until the end of the test. With the key absent,
  // the beta flag reads as false.
  core::ScopedSettings sin(core::Settings(json::object()));
  const json otro = ui::_ctx_vehiculo(cliente, json::array({"Seat"}));
  EXPECT_EQ(otro["marcas"], json::array({"Seat"}));
  EXPECT_EQ(otro["trodo_beta_disponible"], false);
}

TEST(Utilidades, PublicAddressInTheCloudAndOnTheDesktop) {
  http::Request r;
  r.headers.set("Host", "taller.example");
  r.scheme = "https";
  // The address source is global. Clearing it in a destructor also covers a test that ends early,
  // so no later test calls a lambda whose captures are gone.
  struct Restaurar {
    ~Restaurar() { ui::registrar_fuente_url_cloud(nullptr); }
  } restaurar;
  {
    // On the "web" node the address comes from the request's own scheme and host; the registered
    // source is set to another host to prove that it is ignored.
    core::ScopedSettings cloud(core::Settings(json{{"VEL_NODO", "web"}}));
    ui::registrar_fuente_url_cloud([] { return std::string("https://otra.example"); });
    EXPECT_EQ(ui::url_publica(r, "/portal/"), "https://taller.example/portal/");
  }
  core::ScopedSettings pc(core::Settings(json::object()));  // VEL_NODO defaults to "pc"
  r.headers.set("Host", "127.0.0.1:8123");
  // On the desktop the request host is a loopback address, so the linked cloud address is used
  // instead. Its trailing slashes are removed before the path is joined, and when nothing is left,
  // as with "/", there is no public address.
  const struct {
    std::string enlazada;
    std::optional<std::string> esperada;
  } casos[] = {{"https://nube.example//", "https://nube.example/politica/"},
               {"https://nube.example", "https://nube.example/politica/"},
               {"", std::nullopt},
               {"/", std::nullopt}};
  for (const auto& c : casos) {
    // The lambda refers to the loop's current case, so it is valid only in this pass; the next
    // pass replaces it.
    ui::registrar_fuente_url_cloud([&] { return c.enlazada; });
    EXPECT_EQ(ui::url_publica(r, "/politica/"), c.esperada) << c.enlazada;
  }
  // Having no source registered gives the same answer as an empty address.
  ui::registrar_fuente_url_cloud(nullptr);
  EXPECT_EQ(ui::url_publica(r, "/portal/"), std::nullopt);
}

TEST(Utilidades, OrdenEditableUnlessInvoicedOrCancelled) {
  domain::OrdenReparacion orden;
  // "entregada" still allows changes; handing the vehicle over does not lock the order, invoicing
  // or cancelling does.
  for (const char* estado : {"abierta", "terminada", "entregada"}) {
    orden.estado = estado;
    EXPECT_TRUE(ui::_or_editable(orden)) << estado;
  }
  for (const char* estado : {"facturada", "anulada"}) {
    orden.estado = estado;
    EXPECT_FALSE(ui::_or_editable(orden)) << estado;
  }
}

// Separate from the plain tests above, which need no database.
class UtilidadesDb : public UiWeb {};

TEST_P(UtilidadesDb, PagesOfAQueryAndTheOriginFilter) {
  const domain::Taller t = taller("Uno");
  // Stays in force to the end of the test, so the saves and the queries below all run for this
  // workshop.
  domain::UsarTaller scope(t.id.get());
  for (int i = 0; i < 101; ++i) {
    domain::Cliente c;
    c.taller = t.id.get();
    // Starting at 1000 gives every name four digits, up to 1100, so ordering by text equals
    // ordering by number and the first row of each page can be predicted.
    c.nombre = "Cliente " + std::to_string(1000 + i);
    // Marks 0, 10, ... 100 as imported: 11 clients, which leaves 90 native ones.
    if (i % 10 == 0) c.importado_de = "csv";
    c.save();
  }
  const auto todos = domain::Cliente::objects().order_by({"nombre"});
  const struct {
    const char* target;
    std::int64_t numero;
    std::size_t filas;
    const char* primero;
  } casos[] = {{"/c/", 1, 50, "Cliente 1000"},
               {"/c/?pagina=abc", 1, 50, "Cliente 1000"},
               {"/c/?pagina=2", 2, 50, "Cliente 1050"},
               {"/c/?pagina=3", 3, 1, "Cliente 1100"},
               {"/c/?pagina=0", 3, 1, "Cliente 1100"},
               {"/c/?pagina=999", 3, 1, "Cliente 1100"}};
  // The same page rules as for numero_de_pagina, now through a query: "abc" opens page 1, while 0
  // and 999 open page 3 with its single row.
  for (const auto& c : casos) {
    http::Request r;
    r.set_target(c.target);
    const auto pagina = ui::_pagina(todos, r);
    EXPECT_EQ(pagina.numero, c.numero) << c.target;
    EXPECT_EQ(pagina.num_paginas, 3) << c.target;
    EXPECT_EQ(pagina.total, 101) << c.target;
    ASSERT_EQ(pagina.filas.size(), c.filas) << c.target;
    EXPECT_EQ(pagina.filas.front().nombre.get(), c.primero) << c.target;
  }
  EXPECT_EQ(ui::_aplicar_filtro_importado(todos, "importados").count(), 11);
  EXPECT_EQ(ui::_aplicar_filtro_importado(todos, "nativos").count(), 90);
  EXPECT_EQ(ui::_aplicar_filtro_importado(todos, "").count(), 101);
  // An unknown filter value returns the whole query, not an empty one.
  EXPECT_EQ(ui::_aplicar_filtro_importado(todos, "otro").count(), 101);
  http::Request r;
  // The request has no target set, so no page is asked for and the first one is used. A query
  // without matches gives a page with no rows.
  EXPECT_TRUE(ui::_pagina(domain::Cliente::objects().filter({{"nombre", "nadie"}}), r).filas.empty());
  // A first page that is not full gives the total by itself.
  const auto importados = ui::_pagina(ui::_aplicar_filtro_importado(todos, "importados"), r);
  // The total must be that of the filtered query, 11, and not the 101 of the base one.
  EXPECT_EQ(importados.total, 11);
  EXPECT_EQ(importados.num_paginas, 1);
  EXPECT_EQ(importados.filas.size(), 11u);
}

TEST_P(UtilidadesDb, LineTypesOfTheWorkshopOnlyActiveInOrder) {
  const domain::Taller t = taller("Uno");
  const domain::Taller otro = taller("Dos");
  // Each save runs under the scope of the workshop that owns the type, so the two workshops can be
  // filled in turn.
  const auto tipo = [](const domain::Taller& tt, const char* codigo, const char* nombre, int orden, bool activo) {
    domain::UsarTaller scope(tt.id.get());
    domain::TipoProducto p;
    p.taller = tt.id.get();
    p.codigo = codigo;
    p.nombre = nombre;
    p.orden = orden;
    p.activo = activo;
    p.save();
  };
  // "pint" and "aceite" share position 2, so the name decides and Aceite comes before Pintura.
  // "viejo" and "ajeno" have position 0 and would head the list if inactive or foreign types
  // slipped in.
  tipo(t, "pint", "Pintura", 2, true);
  tipo(t, "gruas", "Grúa", 1, true);
  tipo(t, "aceite", "Aceite", 2, true);
  tipo(t, "viejo", "Antiguo", 0, false);
  tipo(otro, "ajeno", "Ajeno", 0, true);
  domain::UsarTaller scope(t.id.get());
  // Without a workshop there are no types, rather than those of all workshops.
  EXPECT_TRUE(ui::_tipos_linea(std::nullopt).empty());
  const auto tipos = ui::_tipos_linea(t);
  EXPECT_EQ(ui::tags::codigos_de(tipos), (std::vector<std::string>{"gruas", "aceite", "pint"}));
  EXPECT_EQ(ui::_linea_tipo({{"tipo", "pint"}}, tipos), "pint");
  // An inactive type is refused like an unknown one. Another workshop's type is refused as well,
  // and there the current type "texto" is kept.
  EXPECT_EQ(ui::_linea_tipo({{"tipo", "viejo"}}, tipos), "recambio");
  EXPECT_EQ(ui::_linea_tipo({{"tipo", "ajeno"}}, tipos, std::string("texto")), "texto");
}

// Supplies the parameters for the TEST_P cases of this suite; without them googletest has no
// instances to run.
VEL_WEB_INSTANTIATE(UtilidadesDb);

}  // namespace
}  // namespace uitest
