// The invoice screens through the whole pipeline on each engine: the issue
// wizard (copy blocks, type rules, the return form and its refusals, nothing
// half-written), the rectifying wizard and its concurrent submits, the list
// and its search, the invoice page, the cancellation, the payment block, the
// archived PDF and the workshop and role boundaries.
#include "vel_ui/views/facturacion.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui_test_support.h"
#include "vel_core/datetime.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/storage/storage.h"
#include "vel_domain/services/facturacion.h"
#include "vel_domain/services/numeracion.h"
#include "vel_verifactu/adaptadores.h"

namespace uitest {
namespace {

using core::Decimal;
using domain::Cliente;
using domain::Factura;
using domain::LineaDocumento;
using domain::OrdenReparacion;
using domain::Serie;
using domain::Vehiculo;

// Amounts are built from text, not from a double, so a fraction such as 0.1 is never rounded in
// binary and the written scale can matter: "2.000" and "2" are equal amounts that the screens must
// show alike.
Decimal D(std::string_view s) { return Decimal::from_string(s); }

// One order line as a test writes it, with the numbers kept as text until orden() converts them. A
// line that leaves out the fourth value is taxed at 21 %, so a test names the rate only where it
// matters, as the "10" of the Revisión line does.
struct Linea {
  std::string descripcion;
  std::string cantidad;
  std::string precio;
  std::string iva = "21";
};

// The fixture gives each test two workshops, three users of the first one, a customer with a NIF
// and one without, and a car. Tests arrange data with the static builders, act through a logged-in
// web client, and then read the rows back with recargar(), facturas() and contador(), since the
// objects they hold do not follow what a request changes in the database.
class Facturacion : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be tested
    // here. Without this return the fixture would go on to create records for an engine that is
    // not being run.
    if (IsSkipped()) return;
    // The process id and the address of the fixture go into the folder name, so test processes
    // running side by side do not write into, or delete, each other's archived PDFs.
    media_ = std::filesystem::temp_directory_path() /
             ("vel-facturas-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(media_);
    install_patch({{"VEL_REQUIERE_LOGIN", true}, {"MEDIA_ROOT", media_.string()}, {"MEDIA_URL", "/media/"}});
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    admin_ = usuario(perfil(uno_, domain::Rol::admin, "600000001", "x"));
    mecanico_ = usuario(perfil(uno_, domain::Rol::mecanico, "600000002", "x"));
    facturacion_ = usuario(perfil(uno_, domain::Rol::facturacion, "600000003", "x"));
    ana_ = cliente(uno_, "Ana", "12345678Z");
    // The empty NIF is what makes this customer different: the wizard proposes F2 for him and F1
    // for Ana. Filling it in would undo the tests on simplified invoices.
    sin_nif_ = cliente(uno_, "Luis", "");
    coche_ = vehiculo(uno_, ana_, "1234BCD");
    anio_ = core::today_local().year();
  }

  void TearDown() override {
    // media_ is still empty when SetUp returned early on a skip, and then there is no folder to
    // remove.
    if (!media_.empty()) std::filesystem::remove_all(media_);
    UiWeb::TearDown();
  }

  // Every call builds a separate client with its own login, which is how a test has two users at
  // work at once. The default is a null pointer standing for the admin, because a default argument
  // cannot name a member such as admin_.
  core::middleware::WebTestClient web(const core::auth::User* quien = nullptr) {
    auto c = client(aplicacion());
    c.force_login(quien ? *quien : admin_);
    return c;
  }

  // The UsarTaller scope stays in force until the function returns, so the save runs under the
  // workshop the customer is given. Surname and address are the same for all customers; tests tell
  // them apart by name and NIF.
  static Cliente cliente(const domain::Taller& t, const std::string& nombre, const std::string& nif) {
    domain::UsarTaller scope(t.id.get());
    Cliente c;
    c.taller = t.id.get();
    c.nombre = nombre;
    c.apellidos = "Pérez";
    c.nif = nif;
    c.direccion = "Calle Mayor 1";
    c.save();
    return c;
  }

  static Vehiculo vehiculo(const domain::Taller& t, const Cliente& c, const std::string& matricula) {
    domain::UsarTaller scope(t.id.get());
    Vehiculo v;
    v.taller = t.id.get();
    v.cliente = c.id.get();
    v.matricula = matricula;
    v.marca = "Seat";
    v.modelo = "Ibiza";
    v.save();
    return v;
  }

  // The order is numbered and stored before its lines, which refer to it by id. The default line
  // gives the figures many tests expect: 2 × 50.00 is a base of 100.00, 21 % adds 21.00, and the
  // total is 121.00. An empty list gives an order with no lines.
  static OrdenReparacion orden(const domain::Taller& t, const Cliente& c, const Vehiculo& v,
                               const std::vector<Linea>& lineas = {{"Pastillas", "2", "50.00"}}) {
    domain::UsarTaller scope(t.id.get());
    OrdenReparacion o;
    o.taller = t.id.get();
    o.cliente = c.id.get();
    o.vehiculo = v.id.get();
    domain::services::asignar_numero_y_guardar(o);
    std::int64_t posicion = 0;
    for (const Linea& l : lineas) {
      LineaDocumento fila;
      fila.taller = t.id.get();
      fila.orden_reparacion = o.id.get();
      fila.descripcion = l.descripcion;
      fila.cantidad = D(l.cantidad);
      fila.precio_unitario = D(l.precio);
      fila.tipo_iva = D(l.iva);
      // The increment comes first, so lines are numbered from 1 in the order in which they were
      // written.
      fila.orden = ++posicion;
      fila.save();
    }
    return o;
  }

  OrdenReparacion orden(const std::vector<Linea>& lineas = {{"Pastillas", "2", "50.00"}}) {
    return orden(uno_, ana_, coche_, lineas);
  }

  // An invoice issued through the service, as the wizard would.
  static Factura emitida(const domain::Taller& t, OrdenReparacion o, std::string_view tipo = "F1",
                         const std::string& numero = "", const std::string& pdf = "") {
    // The order comes in by value, so the caller's copy keeps its old state after the invoice is
    // issued; a test that wants the new state must call recargar(). F2 takes the simplified series
    // and any other type the ordinary one, both of the current year. An empty number or PDF name
    // is handed to the service as it is.
    domain::UsarTaller scope(t.id.get());
    const Serie s = domain::services::obtener_serie(t, tipo == "F2" ? "simplificada" : "factura",
                                                    core::today_local().year());
    return domain::services::emitir_factura_desde_or(o, tipo, core::today_local(), s,
                                                     {.numero_completo = numero, .pdf_externo = pdf});
  }
  Factura emitida(std::string_view tipo = "F1", const std::string& numero = "") {
    // F2 goes to the customer without NIF and the other types to Ana, so each invoice has the kind
    // of recipient for which the wizard would propose it. The order is new on each call, since an
    // order already invoiced is turned away.
    return emitida(uno_, orden(tipo == "F2" ? sin_nif_ : ana_), tipo, numero);
  }
  OrdenReparacion orden(const Cliente& c) { return orden(uno_, c, coche_); }

  static Factura recargar(const Factura& f) { return Factura::todos().get({{"pk", f.id.get()}}); }
  static OrdenReparacion recargar(const OrdenReparacion& o) {
    return OrdenReparacion::todos().get({{"pk", o.id.get()}});
  }
  // Counts the first workshop alone, so invoices issued in the second one do not disturb the
  // before and after comparisons.
  std::int64_t facturas() const { return Factura::todos().filter({{"taller", uno_.id.get()}}).count(); }
  // The result -1 means that the series does not exist, while 0 means that it exists and has given
  // out no number. The rollback test depends on that difference. The lookup goes by workshop and
  // code, not by year.
  std::int64_t contador(const std::string& codigo) const {
    const auto s = Serie::todos().filter({{"taller", uno_.id.get()}, {"codigo", codigo}}).first();
    return s ? s->ultimo_numero.get() : -1;
  }
  // The change is applied to a freshly read row and the result copied back to uno_, so later
  // helpers that receive uno_ work with the new settings and not with those of SetUp.
  void ajustar_taller(const std::function<void(domain::Taller&)>& cambio) {
    domain::Taller t = domain::Taller::todos().get({{"pk", uno_.id.get()}});
    cambio(t);
    t.save();
    uno_ = t;
  }

  // Expected numbers come from the domain's own formatter and the year read in SetUp, so the tests
  // check which series and which position were used without fixing the layout of the text.
  std::string num(std::string_view codigo, int n) const {
    return domain::formatear_numero_completo(codigo, anio_, n);
  }

  static std::string facturar(const OrdenReparacion& o) { return "/ordenes/" + o.id.get().str() + "/facturar/"; }
  // With no second argument this is the invoice page itself. Otherwise the argument is an action
  // with its closing slash, such as "pdf/" or "anular/".
  static std::string de(const Factura& f, const std::string& resto = "") {
    return "/facturas/" + f.id.get().str() + "/" + resto;
  }

  // The return form, sent as the page does (multipart).
  static http::Response volver(core::middleware::WebTestClient& c, const std::string& url, http::MultiDict campos,
                               const std::vector<http::FileField>& ficheros = {}) {
    // The content type must be the one returned with this body, because it carries the boundary
    // that separates the parts; a fixed "multipart/form-data" could not be parsed.
    const http::MultipartBody m = http::encode_multipart(campos, ficheros);
    return c.request("POST", url, m.body, m.content_type, {.csrf = true});
  }
  // Holds the fields of an acceptable return, so a refusal in a test comes from what that test
  // changed. The company box is left out on purpose: a browser does not send an unticked checkbox,
  // and its absence stands for the personal identity.
  http::MultiDict vuelta(const std::string& numero, std::string tipo = "F1") const {
    return {{"tipo", tipo},
            {"numero_completo", numero},
            {"fecha_expedicion", core::today_local().iso()},
            {"referencia_externa", "CSV-1"}};
  }

  static std::vector<std::string> titulos(const json& ctx) {
    std::vector<std::string> out;
    for (const auto& b : ctx["preparacion"]["bloques"]) out.push_back(b["titulo"]);
    return out;
  }
  // Gives the value of the first field with that label in a block with that title, or null when
  // there is none. A missing block or label therefore shows up as a failed comparison with the
  // expected text.
  static json campo(const json& ctx, const std::string& bloque, const std::string& etiqueta) {
    for (const auto& b : ctx["preparacion"]["bloques"])
      if (b["titulo"] == bloque)
        for (const auto& c : b["campos"])
          if (c["etiqueta"] == etiqueta) return c["valor"];
    return nullptr;
  }

  domain::Taller uno_, dos_;
  core::auth::User admin_, mecanico_, facturacion_;
  Cliente ana_, sin_nif_;
  Vehiculo coche_;
  int anio_ = 0;
  std::filesystem::path media_;
};

// ---------------------------------------------------------------- formats

TEST(FacturacionFormatos, AmountsQuantitiesAndDisplay) {
  struct Caso {
    const char* valor;
    const char* fmt;
    const char* cantidad;
    const char* es;
  };
  // The three formats are checked on the same values. Amounts are padded to two decimals, with a
  // point or a comma. Quantities lose the zeros after the point but not those of the whole part:
  // "2.500" becomes "2.5", while "100" stays "100". "1E+3" must come out as 1000, without its
  // exponent.
  for (const Caso& c : {Caso{"2345.5", "2345.50", "2345.5", "2345,50"}, Caso{"1.000", "1.00", "1", "1,00"},
                        Caso{"2.500", "2.50", "2.5", "2,50"}, Caso{"-1.000", "-1.00", "-1", "-1,00"},
                        Caso{"100", "100.00", "100", "100,00"}, Caso{"0.000", "0.00", "0", "0,00"},
                        Caso{"1E+3", "1000.00", "1000", "1000,00"}}) {
    EXPECT_EQ(ui::_fmt(D(c.valor)), c.fmt) << c.valor;
    EXPECT_EQ(ui::_fmt_cantidad(D(c.valor)), c.cantidad) << c.valor;
    EXPECT_EQ(ui::_fmt_es(D(c.valor)), c.es) << c.valor;
  }
}

TEST(FacturacionPdfSede, NameAndSizeLimits) {
  struct Caso {
    std::string nombre;
    std::size_t bytes;
    std::string error;
  };
  // The limit itself is accepted and one byte more is refused. The ending is compared without
  // regard to case, it must be the last one, and it needs its dot, which is why
  // "justificante.pdf.exe" and plain "pdf" both fail.
  const std::vector<Caso> casos = {{"justificante.PDF", ui::PDF_SEDE_MAX_BYTES, ""},
                                   {"justificante.pdf", ui::PDF_SEDE_MAX_BYTES + 1, "El PDF no puede superar los 10 MB."},
                                   {"justificante.pdf.exe", 10, "El justificante debe ser un fichero PDF."},
                                   {"pdf", 10, "El justificante debe ser un fichero PDF."}};
  // A null pointer stands for a form sent without a file, which is allowed because the receipt is
  // optional.
  EXPECT_NO_THROW(ui::_validar_pdf_sede(nullptr));
  for (const Caso& c : casos) {
    // All the cases declare the PDF content type and are filled with the letter x, so the outcome
    // can depend only on name and size.
    const http::UploadedFile f{c.nombre, "application/pdf", std::string(c.bytes, 'x')};
    try {
      ui::_validar_pdf_sede(&f);
      // This line is reached only when the file was accepted, so it fails for a case that expected
      // a message. In the other direction, the handler fails if a case that expected none is
      // refused.
      EXPECT_EQ(c.error, "") << c.nombre;
    } catch (const core::ValidationError& e) {
      EXPECT_EQ(e.messages("pdf_externo"), std::vector<std::string>{c.error}) << c.nombre;
    }
  }
}

// ---------------------------------------------------------------- issue wizard

TEST_P(Facturacion, WizardShowsTheCopyBlocksInTheAgencysOrder) {
  // The quantities have three decimals and the rates differ, so this one order covers the trimming
  // of "2.000" to "2" and the grouping of lines by rate.
  const OrdenReparacion o =
      orden({{"Pastillas", "2.000", "50.00"}, {"Discos", "1", "80.00"}, {"Revisión", "1.500", "40.00", "10"}});
  auto c = web();
  const http::Response r = c.get(facturar(o));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/or_facturar.html");
  const json ctx = contexto(r);
  EXPECT_EQ(ctx["tipo"], "F1");
  EXPECT_EQ(ctx["numero_propuesto"], num("F", 1));
  // There is one block per line and one breakdown per rate, so three lines at two rates give three
  // and two. The whole list is compared because the user copies the blocks from top to bottom, and
  // a swap would matter as much as a missing block.
  EXPECT_EQ(titulos(ctx), (std::vector<std::string>{"Emisor", "Destinatario", "Datos de la factura", "Línea 1",
                                                    "Línea 2", "Línea 3", "Desglose IVA 21.00%",
                                                    "Desglose IVA 10.00%", "Totales"}));
  EXPECT_EQ(campo(ctx, "Emisor", "Nombre / razón social"), "Uno S.L.");
  EXPECT_EQ(campo(ctx, "Destinatario", "NIF destinatario"), "12345678Z");
  EXPECT_EQ(campo(ctx, "Línea 1", "Cantidad"), "2");
  EXPECT_EQ(campo(ctx, "Línea 3", "Cantidad"), "1.5");
  // The two lines at 21 % add up to 100.00 + 80.00 = 180.00, with 37.80 of tax. The third is 1.5 ×
  // 40.00 = 60.00 with 6.00 at 10 %. Together they make the 283.80 of the totals block.
  EXPECT_EQ(campo(ctx, "Desglose IVA 21.00%", "Base imponible"), "180.00");
  EXPECT_EQ(campo(ctx, "Desglose IVA 21.00%", "Cuota IVA"), "37.80");
  EXPECT_EQ(campo(ctx, "Totales", "Total factura"), "283.80");
  EXPECT_EQ(ctx["preparacion"]["avisos"].size(), 1u);
  EXPECT_EQ(ctx["preparacion"]["url_sede"],
            "https://www2.agenciatributaria.gob.es/wlpl/TIKE-CONT/MenuAplicacionFacturacion");
  EXPECT_EQ(ctx["error"], nullptr);
  // Only invoice types an order takes are offered.
  std::vector<std::string> tipos;
  for (const auto& t : ctx["tipos_factura"]) tipos.push_back(t["value"]);
  EXPECT_EQ(tipos, (std::vector<std::string>{"F1", "F2", "F3"}));
  EXPECT_NE(r.body.find("Copiar todo"), std::string::npos);
  EXPECT_NE(r.body.find("Ya la he emitido en la sede"), std::string::npos);
  // Changing the type only prepares the blocks again.
  const json otro = contexto(c.post(facturar(o), {{"accion", "preparar"}, {"tipo", "F3"}}, {.csrf = true}));
  EXPECT_EQ(otro["tipo"], "F3");
  EXPECT_EQ(campo(otro, "Datos de la factura", "Tipo de factura"), "F3");
  EXPECT_EQ(otro["error"], nullptr);
  EXPECT_EQ(facturas(), 0);
}

TEST_P(Facturacion, CompanyIdentityDefaultsToTheEstimatesChoiceAndFollowsThePost) {
  {
    Cliente c = Cliente::todos().get({{"pk", ana_.id.get()}});
    c.razon_social_facturacion = "Transportes Ana S.L.";
    c.nif_facturacion = "B87654321";
    c.direccion_facturacion = "Polígono Sur 4";
    c.save();
  }
  const OrdenReparacion o = orden();
  {
    domain::UsarTaller scope(uno_.id.get());
    domain::Presupuesto p;
    p.taller = uno_.id.get();
    p.cliente = ana_.id.get();
    p.vehiculo = coche_.id.get();
    p.facturar_como_empresa = true;
    // This link from estimate to order is how the wizard finds the choice made on the estimate.
    // The second order below has no estimate, so there the posted box alone selects the company.
    p.orden_generada = o.id.get();
    domain::services::asignar_numero_y_guardar(p);
  }
  auto c = web();
  const json ctx = contexto(c.get(facturar(o)));
  EXPECT_EQ(ctx["tiene_datos_empresa"], true);
  EXPECT_EQ(ctx["usar_datos_empresa"], true);
  EXPECT_EQ(campo(ctx, "Destinatario", "NIF destinatario"), "B87654321");
  // The return form decides: without the box, the personal identity.
  http::MultiDict datos = vuelta(num("F", 1));
  // The page proposed the company, yet the form comes back without the box. Absence has to count
  // as a no; falling back to the estimate's choice would make it impossible to untick.
  ASSERT_EQ(volver(c, facturar(o), datos).status, 302);
  EXPECT_EQ(Factura::todos().filter({{"orden_reparacion", o.id.get()}}).get().cliente_nif.get(), "12345678Z");
  const OrdenReparacion otra = orden();
  datos = vuelta(num("F", 2));
  datos.add("usar_datos_empresa", "on");
  ASSERT_EQ(volver(c, facturar(otra), datos).status, 302);
  const Factura f = Factura::todos().filter({{"orden_reparacion", otra.id.get()}}).get();
  EXPECT_EQ(f.cliente_nif.get(), "B87654321");
  EXPECT_EQ(f.cliente_nombre.get(), "Transportes Ana S.L.");
}

TEST_P(Facturacion, InvoicedCancelledAndEmptyOrdersGoBackToTheirPage) {
  OrdenReparacion facturada = orden();
  emitida(uno_, facturada);
  OrdenReparacion anulada = orden();
  {
    OrdenReparacion a = recargar(anulada);
    a.estado = std::string(domain::EstadoOR::anulada);
    a.save();
  }
  const OrdenReparacion vacia = orden(std::vector<Linea>{});
  const OrdenReparacion borradas = orden();
  {
    domain::UsarTaller scope(uno_.id.get());
    // These lines are soft-deleted, unlike those of vacia, which never existed. The wizard must
    // find nothing to invoice in either case.
    for (LineaDocumento& l : LineaDocumento::objects().filter({{"orden_reparacion", borradas.id.get()}}).all())
      l.soft_delete();
  }
  auto c = web();
  for (const OrdenReparacion* o : std::vector<const OrdenReparacion*>{&facturada, &anulada, &vacia, &borradas}) {
    for (const bool post : {false, true}) {
      // The posted form is complete and its number is free, so the redirect can only come from the
      // state of the order. GET and POST are both tried because a page opened earlier can still be
      // sent after the order has changed.
      const http::Response r = post ? volver(c, facturar(*o), vuelta("X-1")) : c.get(facturar(*o));
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.headers.value("Location"), "/ordenes/" + o->id.get().str() + "/");
    }
  }
  // The single invoice is the one issued at the start of the test; none of the four posts added
  // another.
  EXPECT_EQ(facturas(), 1);
}

TEST_P(Facturacion, CustomerWithoutNifGetsTheSimplifiedSeriesAndItsNotice) {
  const OrdenReparacion o = orden(sin_nif_);
  auto c = web();
  const json ctx = contexto(c.get(facturar(o)));
  EXPECT_EQ(ctx["tipo"], "F2");
  EXPECT_EQ(ctx["numero_propuesto"], num("FS", 1));
  ASSERT_EQ(ctx["preparacion"]["avisos"].size(), 2u);
  // The first notice is the one that ordinary invoices show too; the simplified type adds its own
  // after it.
  EXPECT_EQ(ctx["preparacion"]["avisos"][1], std::string(verifactu::adaptadores::AVISO_F2));
  const http::Response r = volver(c, facturar(o), vuelta(num("FS", 1), "F2"));
  // The text after << is evaluated only when the assertion fails, so the context is not read from
  // a redirect that went well.
  ASSERT_EQ(r.status, 302) << contexto(r)["error"];
  const Factura f = Factura::todos().filter({{"orden_reparacion", o.id.get()}}).get();
  EXPECT_EQ(r.headers.value("Location"), de(f));
  EXPECT_EQ(f.tipo.get(), "F2");
  EXPECT_EQ(f.numero_completo.get(), num("FS", 1));
  EXPECT_EQ(recargar(o).estado.get(), "facturada");
}

TEST_P(Facturacion, AWorkshopWithoutSimplifiedInvoicesBlocksTheWizard) {
  ajustar_taller([](domain::Taller& t) { t.permitir_simplificadas = false; });
  const std::string bloqueo = "Este taller no permite facturas simplificadas: completa el NIF del cliente antes de facturar.";
  auto c = web();
  // A customer without NIF: F1 shown with the blocking error; a POST stores nothing.
  const OrdenReparacion o = orden(sin_nif_);
  json ctx = contexto(c.get(facturar(o)));
  // With F2 closed to this workshop the page falls back to F1, but the customer still has no NIF
  // for it. That is why the error is already there on the GET, before anything is sent.
  EXPECT_EQ(ctx["tipo"], "F1");
  EXPECT_EQ(ctx["error"], bloqueo);
  EXPECT_EQ(ctx["f2_bloqueada"], true);
  for (const auto& t : ctx["tipos_factura"]) EXPECT_NE(t["value"], "F2");
  http::Response r = volver(c, facturar(o), vuelta("F-X-1", "F1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["error"], bloqueo);
  // A customer with a NIF who posts F2.
  const OrdenReparacion con_nif = orden();
  // Here the customer could have had an F1, so what is refused is the posted type. The check
  // cannot rest on the list of types offered, because a request may carry any value.
  r = volver(c, facturar(con_nif), vuelta("F-X-2", "F2"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["error"], bloqueo);
  EXPECT_EQ(facturas(), 0);
  EXPECT_EQ(recargar(o).estado.get(), "abierta");
}

TEST_P(Facturacion, PostedTypesOutsideTheOrdersOnesFallBackOrAreRefused) {
  auto c = web();
  struct Caso {
    std::string tipo;
    std::string guardado;  // empty: refused
  };
  // An unknown or empty type becomes the one proposed for the customer, F1 here. R1 and R5 are
  // real types that an order cannot take, so they are refused and not silently replaced by F1.
  for (const Caso& k : {Caso{"X9", "F1"}, Caso{"", "F1"}, Caso{"F3", "F3"}, Caso{"R1", ""}, Caso{"R5", ""}}) {
    SCOPED_TRACE(k.tipo);
    const OrdenReparacion o = orden();
    const std::int64_t antes = facturas();
    // The start of the order's id makes each number different, so a case cannot fail for a
    // repeated number and hide the result being tested.
    const http::Response r = volver(c, facturar(o), vuelta("T-" + k.tipo + "-" + o.id.get().str().substr(0, 8), k.tipo));
    if (k.guardado.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(contexto(r)["error"], std::string(ui::MSG_TIPO_RECTIFICATIVO_EN_OR));
      EXPECT_EQ(facturas(), antes);
      EXPECT_EQ(recargar(o).estado.get(), "abierta");
    } else {
      ASSERT_EQ(r.status, 302) << contexto(r)["error"];
      EXPECT_EQ(Factura::todos().filter({{"orden_reparacion", o.id.get()}}).get().tipo.get(), k.guardado);
    }
  }
}

TEST_P(Facturacion, TypedNumberIsStoredTheCounterAdvancesAndADuplicateIsRefused) {
  auto c = web();
  const OrdenReparacion o = orden();
  // The typed number is stored without its surrounding spaces and takes no part in the count.
  // Typing the 7 still uses position 1 of the series, the counter moves to 1, and the next
  // proposal is 2.
  http::Response r = volver(c, facturar(o), vuelta("  " + num("F", 7) + "  "));
  ASSERT_EQ(r.status, 302) << contexto(r)["error"];
  const Factura f = Factura::todos().filter({{"orden_reparacion", o.id.get()}}).get();
  EXPECT_EQ(f.numero_completo.get(), num("F", 7));
  EXPECT_EQ(f.numero.get(), 1);
  EXPECT_EQ(f.referencia_externa.get(), "CSV-1");
  EXPECT_EQ(contador("F"), 1);

  const OrdenReparacion otra = orden();
  EXPECT_EQ(contexto(c.get(facturar(otra)))["numero_propuesto"], num("F", 2));
  r = volver(c, facturar(otra), vuelta(num("F", 7)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["error"], "Ya existe una factura con el número '" + num("F", 7) + "' en este taller.");
  EXPECT_EQ(contexto(r)["numero_completo"], num("F", 7));  // the typed value stays
  // The refused attempt must not use up a position, or the series would be left with a gap.
  EXPECT_EQ(contador("F"), 1);
  EXPECT_EQ(recargar(otra).estado.get(), "abierta");
  EXPECT_EQ(facturas(), 1);
}

TEST_P(Facturacion, ReturnFormRefusalsShowOnTheFormAndStoreNothing) {
  auto c = web();
  emitida();  // the series' last invoice is dated today
  const std::string ayer = core::today_local().add_days(-1).iso();
  const OrdenReparacion o = orden();
  struct Caso {
    std::string numero;
    std::string fecha;
    std::string error;
  };
  // Each row breaks one rule: a number of nothing but spaces, a date that is not in ISO form, a
  // date before the last one of the series, and a number of 41 characters where 40 fit. The third
  // row needs the invoice issued above, dated today.
  const std::vector<Caso> casos = {
      {"   ", core::today_local().iso(),
       "El número de factura no puede estar vacío. Introduzca el número tal como aparece en la sede AEAT."},
      {"F-1", "31/01/2026",
       "La fecha de expedición '31/01/2026' no es válida. Use el formato ISO: aaaa-mm-dd (p. ej. 2024-01-31)."},
      {"F-1", ayer,
       "La fecha de expedición " + core::today_local().add_days(-1).dmy_slash() +
           " es anterior a la de la última factura de la serie F/" + std::to_string(anio_) + " (" +
           core::today_local().dmy_slash() + "): las facturas de una serie se numeran en orden de fecha."},
      {std::string(41, 'N'), core::today_local().iso(), "El número de factura admite como máximo 40 caracteres."},
  };
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.numero + " " + k.fecha);
    const http::Response r = volver(c, facturar(o), {{"tipo", "F1"}, {"numero_completo", k.numero}, {"fecha_expedicion", k.fecha}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(contexto(r)["error"], k.error);
    // The date goes back to the form as it was typed, even when it could not be read, so the user
    // can correct it.
    EXPECT_EQ(contexto(r)["fecha_expedicion"], k.fecha);
  }
  EXPECT_EQ(facturas(), 1);
  EXPECT_EQ(contador("F"), 1);
  EXPECT_EQ(recargar(o).estado.get(), "abierta");
}

TEST_P(Facturacion, AgencyPdfUpToTenMegabytesIsArchivedAndServedOnlyThroughTheGuardedView) {
  auto c = web();
  const OrdenReparacion grande = orden();
  http::Response r = volver(c, facturar(grande), vuelta("F-PDF-2"),
                            {{"pdf_externo", "justificante.pdf", "application/pdf",
                              std::string(ui::PDF_SEDE_MAX_BYTES + 1, 'x')}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["error"], "El PDF no puede superar los 10 MB.");
  // The declared type says PDF but the name does not, and the name decides.
  r = volver(c, facturar(grande), vuelta("F-PDF-2"), {{"pdf_externo", "justificante.docx", "application/pdf", "x"}});
  EXPECT_EQ(contexto(r)["error"], "El justificante debe ser un fichero PDF.");
  EXPECT_EQ(facturas(), 0);

  // The heading "%PDF-1.4" and its line feed take 9 bytes, so the whole file measures exactly the
  // limit and must be accepted.
  const std::string pdf = "%PDF-1.4\n" + std::string(ui::PDF_SEDE_MAX_BYTES - 9, 'x');
  r = volver(c, facturar(grande), vuelta("F-PDF-1"), {{"pdf_externo", "justificante.PDF", "application/pdf", pdf}});
  ASSERT_EQ(r.status, 302) << contexto(r)["error"];
  const Factura f = Factura::todos().filter({{"orden_reparacion", grande.id.get()}}).get();
  EXPECT_EQ(f.pdf_externo.get().rfind("facturas/aeat/", 0), 0u) << f.pdf_externo.get();
  // The name the user's file had must not reach the storage path; the download is named after the
  // invoice number instead.
  EXPECT_EQ(f.pdf_externo.get().find("justificante"), std::string::npos);
  r = c.get(de(f, "pdf/"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, pdf);
  EXPECT_EQ(r.content_type(), "application/pdf");
  EXPECT_EQ(r.headers.value("Content-Disposition"), "inline; filename=\"F-PDF-1.pdf\"");
  EXPECT_TRUE(contexto(c.get(de(f)))["factura"]["tiene_pdf"]);

  // Without an archived file: not found, with its text.
  const Factura sin = emitida();
  r = c.get(de(sin, "pdf/"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Esta factura no tiene PDF archivado.");
}

TEST_P(Facturacion, HostileInvoiceNumbersGiveASafeDownloadName) {
  struct Caso {
    std::string numero;
    std::string cabecera;
  };
  // Slashes and backslashes become hyphens, and line breaks are dropped, since in a header they
  // would start a new one. The plain name also loses quotes and accents. When that changes the
  // name, a second, percent-encoded form carries the full one: F"1\2 gives F1-2.pdf and
  // F%221-2.pdf. The first and third rows need no second form.
  const std::vector<Caso> casos = {
      {"A/2026/7", "inline; filename=\"A-2026-7.pdf\""},
      {"F\"1\\2", "inline; filename=\"F1-2.pdf\"; filename*=UTF-8''F%221-2.pdf"},
      {"F-1\r\nSet-Cookie: x=1", "inline; filename=\"F-1Set-Cookie: x=1.pdf\""},
      {"Fáctura-Ñ1", "inline; filename=\"Factura-N1.pdf\"; filename*=UTF-8''F%C3%A1ctura-%C3%911.pdf"},
  };
  auto c = web();
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.numero);
    // The name that counts is the one save() returns, not the one asked for, because each round
    // asks for the same path. The invoice is issued through the service so that the number arrives
    // just as the row has it, without the form in between.
    const std::string nombre =
        core::storage::default_storage()->save("facturas/aeat/prueba.pdf", "%PDF-1.4", "application/pdf");
    const Factura f = emitida(uno_, orden(), "F1", k.numero, nombre);
    const http::Response r = c.get(de(f, "pdf/"));
    ASSERT_EQ(r.status, 200);
    const std::string cabecera = r.headers.value("Content-Disposition");
    EXPECT_EQ(cabecera.find_first_of("\r\n"), std::string::npos) << cabecera;
    EXPECT_EQ(cabecera.find('/'), std::string::npos) << cabecera;
    EXPECT_EQ(cabecera, k.cabecera);
  }
}

TEST_P(Facturacion, ANodeThatMayNotInvoiceShowsTheServicesRefusal) {
  // The setting allows invoices from the web only, while the application under test answers as the
  // workshop's PC. The service refuses on saving, and the page has to show its text as an ordinary
  // form error with the order still open.
  ajustar_taller([](domain::Taller& t) { t.facturacion_origen = std::string(domain::OrigenFacturacion::web); });
  auto c = web();
  const OrdenReparacion o = orden();
  const http::Response r = volver(c, facturar(o), vuelta(num("F", 1)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["error"],
            "Desde el PC del taller no se pueden emitir facturas en este taller (configurado: «Solo desde la web»). "
            "Cámbialo en Configuración → Facturación.");
  EXPECT_EQ(facturas(), 0);
  EXPECT_EQ(recargar(o).estado.get(), "abierta");
}

TEST_P(Facturacion, ASeriesCodeTooLongForItsColumnIsRefusedOnTheWizard) {
  ajustar_taller([](domain::Taller& t) { t.serie_pc = "ABCDEFGHIJ"; });
  auto c = web();
  // Ten characters fit; the simplified suffix makes eleven.
  const OrdenReparacion cabe = orden();
  EXPECT_EQ(contexto(c.get(facturar(cabe)))["numero_propuesto"], num("ABCDEFGHIJ", 1));
  const OrdenReparacion larga = orden(sin_nif_);
  for (const bool post : {false, true}) {
    // The post leaves the number empty as well, which would be an error by itself. The message
    // about the series must win, because without a series there is no number to type.
    const http::Response r = post ? volver(c, facturar(larga), vuelta("", "F2")) : c.get(facturar(larga));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(contexto(r)["error"],
              "La serie de facturación «ABCDEFGHIJS» supera los 10 caracteres: acorte la serie del taller en "
              "Configuración → Facturación.");
    EXPECT_EQ(contexto(r)["bloqueada"], true);
  }
  // The search uses the full eleven characters, so the ten-character series proposed above does
  // not match. It shows that the long code was not stored.
  EXPECT_EQ(Serie::todos().filter({{"taller", uno_.id.get()}, {"codigo__startswith", "ABCDEFGHIJS"}}).count(), 0);
  EXPECT_EQ(facturas(), 0);
}

TEST_P(Facturacion, AFailureAfterTheCounterMovedUndoesEverything) {
  auto c = web();
  const OrdenReparacion o = orden();
  // Opening the wizard creates the series, so the counter reads 0 from here on. Without this step
  // a correct rollback could remove the series too, and contador() would give -1.
  ASSERT_EQ(c.get(facturar(o)).status, 200);  // creates the series
  ASSERT_EQ(contador("F"), 0);
  // The line copies are written after the series counter: make them fail.
  const bool pg = GetParam() == mwtest::TestEngine::postgresql;
  const std::string tabla = LineaDocumento::model_meta().table;
  // The trigger lets through lines that have no invoice, so orders can still be created, and stops
  // the copies made for an invoice. PostgreSQL needs a function for this, while SQLite takes the
  // condition and the body in the trigger itself.
  if (pg) {
    conn().execute("CREATE FUNCTION falla_linea() RETURNS trigger AS $$ BEGIN IF NEW.factura_id IS NOT NULL THEN "
                   "RAISE EXCEPTION 'sin lineas'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    conn().execute("CREATE TRIGGER falla BEFORE INSERT ON " + tabla +
                   " FOR EACH ROW EXECUTE FUNCTION falla_linea()");
  } else {
    // ABORT undoes the failing statement but leaves the transaction open. The return of the
    // counter to 0 therefore has to come from the application's own rollback, not from SQLite.
    conn().execute("CREATE TRIGGER falla BEFORE INSERT ON " + tabla +
                   " WHEN NEW.factura_id IS NOT NULL BEGIN SELECT RAISE(ABORT, 'sin lineas'); END");
  }
  const http::Response r = volver(c, facturar(o), vuelta(num("F", 1)));
  EXPECT_EQ(r.status, 200);
  // The user gets a general message; the trigger's own text, "sin lineas", stays out of the page.
  EXPECT_EQ(contexto(r)["error"], "No se pudo guardar la factura: no se ha guardado nada. Vuelva a intentarlo.");
  EXPECT_EQ(contador("F"), 0);
  EXPECT_EQ(facturas(), 0);
  EXPECT_EQ(recargar(o).estado.get(), "abierta");
  conn().execute("DROP TRIGGER falla" + std::string(pg ? " ON " + tabla : ""));
  // The same number is accepted once the trigger is gone, so the failed attempt left neither an
  // invoice nor a used position behind.
  ASSERT_EQ(volver(c, facturar(o), vuelta(num("F", 1))).status, 302);
  EXPECT_EQ(contador("F"), 1);
}

// ---------------------------------------------------------------- rectifying wizard

TEST_P(Facturacion, RectifyingWizardProposesItsTypeAndNegatesTheBlocks) {
  auto c = web();
  const Factura f1 = emitida("F1");
  const Factura f2 = emitida("F2");
  const Factura f3 = emitida(uno_, orden(), "F3");
  // A simplified invoice is rectified with R5 and the other two with R1. All three pages propose
  // the first number of the series, because opening the wizard does not use one up.
  for (const auto& [f, tipo] : {std::pair{f1, "R1"}, std::pair{f2, "R5"}, std::pair{f3, "R1"}}) {
    const json ctx = contexto(c.get(de(f, "rectificar/")));
    EXPECT_EQ(ctx["tipo_destino"], tipo);
    EXPECT_EQ(ctx["numero_propuesto"], num("FR", 1));
  }
  const json ctx = contexto(c.get(de(f1, "rectificar/")));
  EXPECT_EQ(ctx["tipo_destino_label"], "Rectificativa (error fundado en derecho y art. 80.1/2/6 LIVA)");
  // The sign goes on the quantity and the unit price stays positive: -2 × 50.00 is -100.00, and
  // with -21.00 of tax the total is -121.00. Negating both would give a positive amount again.
  EXPECT_EQ(campo(ctx, "Línea 1", "Cantidad"), "-2");
  EXPECT_EQ(campo(ctx, "Línea 1", "Base imponible"), "-100.00");
  EXPECT_EQ(campo(ctx, "Línea 1", "Precio unitario"), "50.00");
  EXPECT_EQ(campo(ctx, "Totales", "Total factura"), "-121.00");
  EXPECT_EQ(campo(ctx, "Destinatario", "NIF destinatario"), "12345678Z");
}

TEST_P(Facturacion, RectifyingTwiceSucceedsOnceAndACancelledInvoiceGoesBack) {
  auto c = web();
  const Factura f = emitida();
  const http::MultiDict datos = {{"motivo", "Precio erróneo"},
                                 {"tipo_rectificativa", "S"},
                                 {"numero_completo", num("FR", 1)},
                                 {"fecha_expedicion", core::today_local().iso()}};
  // The type of rectification has no default: an empty value is refused. The valid form that
  // follows then succeeds with position 1, so this refusal used no number.
  http::Response r = volver(c, de(f, "rectificar/"), {{"motivo", "x"}, {"tipo_rectificativa", ""}, {"numero_completo", "R-X"}, {"fecha_expedicion", core::today_local().iso()}});
  EXPECT_EQ(contexto(r)["error"], "Tipo de rectificativa no válido: debe ser 'S' (por sustitución) o 'I' (por diferencias).");
  r = volver(c, de(f, "rectificar/"), datos);
  ASSERT_EQ(r.status, 302) << contexto(r)["error"];
  const Factura rect = Factura::todos().filter({{"factura_rectificada", f.id.get()}}).get();
  EXPECT_EQ(r.headers.value("Location"), de(rect));
  EXPECT_EQ(rect.numero_completo.get(), num("FR", 1));
  EXPECT_EQ(rect.total.get(), D("-121.00"));
  EXPECT_EQ(recargar(f).estado.get(), "anulada");
  EXPECT_EQ(recargar(f).motivo_anulacion.get(), "Rectificada por " + num("FR", 1));

  // The identical form is sent again, as a double click would do. The original is already
  // cancelled, so no second rectification appears and the counter stays at 1. The POST explains
  // itself on the page, while the GET below goes back to the invoice.
  r = volver(c, de(f, "rectificar/"), datos);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["error"], "Solo se puede rectificar una factura emitida.");
  EXPECT_EQ(Factura::todos().filter({{"factura_rectificada", f.id.get()}}).count(), 1);
  EXPECT_EQ(contador("FR"), 1);
  r = c.get(de(f, "rectificar/"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), de(f));
}

TEST_P(Facturacion, TwoRectificationsAtOnceOnlyOneSucceeds) {
  if (GetParam() != mwtest::TestEngine::postgresql) GTEST_SKIP() << "row locks: PostgreSQL only";
  const Factura f = emitida();
  auto a = web();
  auto b = web(&facturacion_);
  // Both users load the form while the invoice can still be rectified, so neither is turned away
  // before the race begins.
  ASSERT_EQ(a.get(de(f, "rectificar/")).status, 200);
  ASSERT_EQ(b.get(de(f, "rectificar/")).status, 200);
  const http::MultiDict datos = {{"motivo", "Error"},
                                 {"tipo_rectificativa", "I"},
                                 {"numero_completo", num("FR", 1)},
                                 {"fecha_expedicion", core::today_local().iso()}};
  // Each thread waits here until the other has arrived, so the two posts start as close together
  // as possible and neither has finished before the other begins its own.
  std::latch salida(2);
  http::Response ra, rb;
  std::thread ta([&] {
    salida.arrive_and_wait();
    ra = volver(a, de(f, "rectificar/"), datos);
    // The connection is closed by the thread that used it, before that thread ends.
    core::db::close_connection(alias());
  });
  std::thread tb([&] {
    salida.arrive_and_wait();
    rb = volver(b, de(f, "rectificar/"), datos);
    core::db::close_connection(alias());
  });
  // The responses are written by the threads and read here without a lock, which is correct only
  // after both joins.
  ta.join();
  tb.join();
  // The sum must be exactly 1, which rules out two winners and also two losers.
  EXPECT_EQ((ra.status == 302) + (rb.status == 302), 1) << ra.status << " " << rb.status;
  const http::Response& perdida = ra.status == 302 ? rb : ra;
  EXPECT_EQ(perdida.status, 200);
  // The loser waited on the invoice's row lock, or came after the winner committed.
  const std::string error = contexto(perdida)["error"];
  EXPECT_TRUE(error == "Solo se puede rectificar una factura emitida." ||
              error == "La factura ya tiene una rectificativa.")
      << error;
  EXPECT_EQ(Factura::todos().filter({{"factura_rectificada", f.id.get()}}).count(), 1);
  EXPECT_EQ(contador("FR"), 1);
}

// ---------------------------------------------------------------- list and search

TEST_P(Facturacion, ListFiltersSearchesAndStopsAtItsLimits) {
  auto c = web();
  Factura pagada = emitida("F1", "A-1");
  pagada.estado_cobro = std::string(domain::EstadoCobro::PAGADA);
  pagada.fecha_cobro = core::today_local();
  pagada.save();
  const Factura luis = emitida("F2", "B-1");
  const Cliente otro = cliente(dos_, "Otro", "X1");
  // This number would match the search for "a-" below. If the second workshop's records leaked
  // into the list, A-2 would appear next to A-1.
  emitida(dos_, orden(dos_, otro, vehiculo(dos_, otro, "0000AAA")), "F1", "A-2");
  struct Caso {
    std::string query;
    std::vector<std::string> numeros;
  };
  // The newest invoice comes first. Values that are not known states are ignored and do not empty
  // the list. The search looks at number, customer name and NIF without regard to case: "a-" finds
  // A-1 and "12345678z" finds Ana's.
  for (const Caso& k : {Caso{"", {"B-1", "A-1"}}, Caso{"?estado=otro&cobro=nada", {"B-1", "A-1"}},
                        Caso{"?cobro=pagada", {"A-1"}}, Caso{"?cobro=pendiente", {"B-1"}},
                        Caso{"?estado=anulada", {}}, Caso{"?q=luis", {"B-1"}}, Caso{"?q=a-", {"A-1"}},
                        Caso{"?q=12345678z", {"A-1"}}}) {
    SCOPED_TRACE(k.query);
    const http::Response r = c.get("/facturas/" + k.query);
    ASSERT_EQ(r.status, 200);
    std::vector<std::string> numeros;
    // The list is copied into a variable because contexto() returns a temporary. Looping directly
    // over a part of it would read freed memory.
    const json filas = contexto(r)["facturas"];
    for (const auto& f : filas) numeros.push_back(f["numero_completo"]);
    EXPECT_EQ(numeros, k.numeros);
  }
  EXPECT_EQ(contexto(c.get("/facturas/?estado=otro"))["estado"], "");

  // Search: one character is an empty answer; otherwise at most 20 rows.
  http::Response r = c.get("/facturas/buscar/?q=A", {.htmx = true});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  r = c.get("/facturas/buscar/?q=luis", {.htmx = true});
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_facturas_tabla.html");
  EXPECT_EQ(contexto(r)["facturas"].size(), 1u);

  {
    domain::UsarTaller scope(uno_.id.get());
    const Serie s = domain::services::obtener_serie(uno_, "factura", anio_);
    // One more than the 100 rows of the list, so that its limit is really met. The rows are saved
    // without the service, so they do not move the counter, and their positions start at 100 to
    // keep clear of those given to issued invoices.
    for (int i = 0; i < 101; ++i) {
      Factura f;
      f.taller = uno_.id.get();
      f.serie = s.id.get();
      f.numero = 100 + i;
      f.numero_completo = "MASA-" + std::to_string(i);
      f.save();
    }
  }
  EXPECT_EQ(contexto(c.get("/facturas/"))["facturas"].size(), 100u);
  EXPECT_EQ(contexto(c.get("/facturas/buscar/?q=masa-"))["facturas"].size(), 20u);
}

// ---------------------------------------------------------------- invoice page, cancellation, payment

TEST_P(Facturacion, InvoicePageShowsItsActionsAndTheCancellationRefusals) {
  auto c = web();
  const Factura f = emitida();
  http::Response r = c.get(de(f));
  ASSERT_EQ(r.status, 200);
  json ctx = contexto(r);
  EXPECT_EQ(ctx["puede_rectificar"], true);
  EXPECT_NE(r.body.find(de(f, "rectificar/")), std::string::npos);
  EXPECT_NE(r.body.find(de(f, "anular/")), std::string::npos);
  EXPECT_EQ(ctx["lineas"].size(), 1u);
  EXPECT_EQ(ctx["factura"]["total_es"], "121,00");
  EXPECT_EQ(ctx["orden"]["url"], "/ordenes/" + f.orden_reparacion.get()->str() + "/");

  // A motive of nothing but spaces counts as empty, and the reference filled in beside it does not
  // make up for it.
  r = c.post(de(f, "anular/"), {{"motivo", "   "}, {"referencia_externa", "ABC123"}}, {.csrf = true});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["error"], "El motivo de la anulación es obligatorio.");
  EXPECT_EQ(recargar(f).estado.get(), "emitida");
  r = c.post(de(f, "anular/"), {{"motivo", " Duplicada "}, {"referencia_externa", "ABC123"}}, {.csrf = true});
  ASSERT_EQ(r.status, 302) << contexto(r)["error"];
  EXPECT_EQ(r.headers.value("Location"), de(f));
  // The reference has no column of its own here: it is added to the trimmed motive, and that
  // joined text is what the invoice keeps.
  EXPECT_EQ(recargar(f).motivo_anulacion.get(), "Duplicada — Ref. sede: ABC123");
  EXPECT_EQ(recargar(f).estado.get(), "anulada");

  // The second cancellation keeps the typed motive on the form but must not overwrite the stored
  // one, which explains the cancellation that took effect.
  r = c.post(de(f, "anular/"), {{"motivo", "Otra vez"}}, {.csrf = true});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["error"], "Solo se puede anular una factura emitida.");
  EXPECT_EQ(contexto(r)["motivo"], "Otra vez");
  EXPECT_EQ(recargar(f).motivo_anulacion.get(), "Duplicada — Ref. sede: ABC123");
  r = c.get(de(f));
  EXPECT_EQ(contexto(r)["puede_rectificar"], false);
  EXPECT_EQ(r.body.find(de(f, "rectificar/")), std::string::npos);
  EXPECT_EQ(r.body.find(de(f, "anular/")), std::string::npos);
}

TEST_P(Facturacion, PaymentBlockMarksPaidAndPendingWithLenientValues) {
  auto c = web();
  const Factura f = emitida();
  const std::string url = de(f, "cobro/");
  struct Caso {
    http::MultiDict datos;
    std::string estado;
    std::optional<core::Date> fecha;
    std::string medio;
  };
  const core::Date hoy = core::today_local();
  // The rows run in order on the same invoice, so each starts from the state the previous one
  // left. Month 13 falls back to today and "cheque", which is not an accepted means, to empty,
  // replacing "bizum". An unknown action changes nothing, although it brings a date. Going back to
  // pending clears date and means, and doing it twice gives the same result.
  const std::vector<Caso> casos = {
      {{{"accion", "marcar_pagada"}, {"fecha_cobro", "2026-03-05"}, {"medio_cobro", "bizum"}}, "pagada",
       *core::Date::from_ymd(2026, 3, 5), "bizum"},
      // Paying again records the new date and means.
      {{{"accion", "marcar_pagada"}, {"fecha_cobro", "2026-13-01"}, {"medio_cobro", "cheque"}}, "pagada", hoy, ""},
      {{{"accion", "otra"}, {"fecha_cobro", "2026-01-01"}}, "pagada", hoy, ""},
      {{{"accion", "marcar_pendiente"}}, "pendiente", std::nullopt, ""},
      {{{"accion", "marcar_pendiente"}}, "pendiente", std::nullopt, ""},
  };
  for (const Caso& k : casos) {
    const http::Response r = c.post(url, k.datos, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_factura_cobro.html");
    const Factura g = recargar(f);
    EXPECT_EQ(g.estado_cobro.get(), k.estado);
    EXPECT_EQ(g.fecha_cobro.get(), k.fecha);
    EXPECT_EQ(g.medio_cobro.get(), k.medio);
    EXPECT_EQ(contexto(r)["factura"]["estado_cobro"], k.estado);
  }
  // Reading the block with GET answers normally and leaves the payment as it was.
  EXPECT_EQ(c.get(url).status, 200);
  EXPECT_EQ(recargar(f).estado_cobro.get(), "pendiente");
}

// ---------------------------------------------------------------- boundaries

TEST_P(Facturacion, AnotherWorkshopsRecordsAreNotFoundAndTheMechanicIsRefused) {
  const OrdenReparacion ajena_or = orden(dos_, cliente(dos_, "Berta", "X2"), vehiculo(dos_, ana_, "9999ZZZ"));
  const Factura ajena = emitida(dos_, orden(dos_, cliente(dos_, "Carla", "X3"), vehiculo(dos_, ana_, "8888ZZZ")));
  auto c = web();
  std::vector<std::string> urls = {facturar(ajena_or), de(ajena), de(ajena, "rectificar/"), de(ajena, "anular/"),
                                   de(ajena, "cobro/"), de(ajena, "pdf/")};
  for (const std::string& url : urls) {
    // The answer is 404 and not 403, so it does not reveal that the record exists in another
    // workshop.
    EXPECT_EQ(c.get(url).status, 404) << url;
    // A GET-only route answers its method refusal.
    const int post = c.post(url, {{"accion", "marcar_pagada"}, {"motivo", "x"}}, {.csrf = true}).status;
    EXPECT_TRUE(post == 404 || post == 405) << url << " " << post;
  }
  // The statuses alone would not show a change made before the refusal, so the rows are read
  // again.
  EXPECT_EQ(recargar(ajena).estado_cobro.get(), "pendiente");
  EXPECT_EQ(recargar(ajena).estado.get(), "emitida");
  EXPECT_EQ(recargar(ajena_or).estado.get(), "abierta");

  const Factura propia = emitida();
  auto m = web(&mecanico_);
  auto fact = web(&facturacion_);
  urls = {facturar(orden()), "/facturas/", "/facturas/buscar/?q=ab", de(propia), de(propia, "rectificar/"),
          de(propia, "anular/"), de(propia, "cobro/"), de(propia, "pdf/")};
  for (const std::string& url : urls) {
    EXPECT_EQ(m.get(url).status, 403) << url;
    EXPECT_EQ(m.post(url, {{"accion", "marcar_pagada"}}, {.csrf = true}).status, 403) << url;
    // The invoicing role is checked only for not being refused, because the addresses differ in
    // what they answer: this invoice has no archived PDF, for example, so "pdf/" gives 404.
    EXPECT_NE(fact.get(url).status, 403) << url;
  }
  EXPECT_EQ(recargar(propia).estado_cobro.get(), "pendiente");
}

// The TEST_P cases above run only through this line, which supplies the engines as their
// parameter. The two plain TEST suites on formats and file limits need no database and run once.
VEL_WEB_INSTANTIATE(Facturacion);

}  // namespace
}  // namespace uitest
