// Behaviour of the domain records on each engine: slugs filled on save,
// live-row uniqueness messages, length limits as validation errors, the
// invoice's refusal of physical deletes, composition cascades, and the text
// forms and helpers that read other records.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vel_core/context.h"
#include "vel_core/db/db.h"
#include "vel_core/errors.h"
#include "vel_core/forms/model_form.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"

namespace recordsdb {
namespace {

using namespace vel;
using namespace vel::domain;
using core::Decimal;
using core::ValidationError;
namespace db = core::db;
using db::dbtest::TestEngine;

// Every record needs a workshop, so the fixture stores one and the helpers attach their records to
// it. Tests that need a second workshop build it by hand.
class RecordsDb : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    if (GetParam() == TestEngine::postgresql && !db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    register_records();
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    const std::string a = db_->alias();
    db::set_router([a](std::string_view, db::Operation) { return a; });
    orm::create_tables(domain_metas(), a);
    core::context::set_tenant_strict_override(false);
    taller_.nombre_comercial = "Talleres Uno";
    taller_.razon_social = "Talleres Uno S.L.";
    taller_.nif = "B00000001";
    // Saved only after the router and the tables are in place. Its id goes into every record that
    // nuevo() makes.
    taller_.save();
  }
  void TearDown() override {
    core::context::set_tenant_strict_override(std::nullopt);
    db::set_router(nullptr);
    db_.reset();
  }

  template <class T>
  T nuevo() {
    // Returns an unsaved record with nothing but its workshop set, so the caller chooses between
    // save(), clean() and full_clean().
    T r;
    r.taller = taller_.id.get();
    return r;
  }
  Cliente cliente(std::string nombre) {
    auto c = nuevo<Cliente>();
    c.nombre = std::move(nombre);
    c.save();
    return c;
  }
  Vehiculo vehiculo(const Cliente& c, std::string matricula) {
    auto v = nuevo<Vehiculo>();
    v.cliente = c.id.get();
    v.matricula = std::move(matricula);
    v.save();
    return v;
  }
  // Unlike the helpers around it, this one does not save: the uniqueness test has to validate a
  // brand without storing it.
  MarcaVehiculo marca(std::string nombre, std::string slug = "") {
    auto m = nuevo<MarcaVehiculo>();
    m.nombre = std::move(nombre);
    m.slug = std::move(slug);
    return m;
  }
  Factura factura(const Serie& s, std::string numero_completo) {
    auto f = nuevo<Factura>();
    f.serie = s.id.get();
    // The number is fixed, so a second call with the same series and full number is a duplicate by
    // construction.
    f.numero = 4;
    f.numero_completo = std::move(numero_completo);
    f.save();
    return f;
  }
  Serie serie() {
    auto s = nuevo<Serie>();
    s.codigo = "F";
    s.anio_ejercicio = 2026;
    s.save();
    return s;
  }

  static std::string message(const ValidationError& e, std::string_view field) {
    const auto& m = e.messages(field);
    // front() on an empty list would be undefined behaviour. The placeholder text makes a missing
    // message show up as a readable mismatch instead.
    return m.empty() ? std::string("(sin mensaje en ") + std::string(field) + ")" : m.front();
  }

  std::unique_ptr<db::dbtest::TestDatabase> db_;
  Taller taller_;
};

TEST_P(RecordsDb, SlugIsFilledOnSaveOnlyWhenEmpty) {
  struct Case {
    std::string nombre, slug, expected;
  };
  // The slug is lowercased, loses its accents and drops the trailing blank: "Škoda " gives
  // "skoda". A slug supplied by the caller is stored as given.
  const Case cases[] = {
      {"Mercedes-Benz", "", "mercedes-benz"}, {"Škoda ", "", "skoda"}, {"Citroën", "a-mano", "a-mano"}};
  for (const auto& c : cases) {
    auto m = marca(c.nombre, c.slug);
    m.save();
    EXPECT_EQ(MarcaVehiculo::todos().get({{"pk", m.id.get()}}).slug.get(), c.expected) << c.nombre;
  }

  auto m = marca("Seat");
  m.save();
  m.nombre = "SEAT Cupra";
  m.save();
  EXPECT_EQ(m.slug.get(), "seat");  // an edited name keeps its old slug

  auto modelo = nuevo<ModeloVehiculo>();
  modelo.marca = m.id.get();
  modelo.nombre = "León ST";
  modelo.save();
  EXPECT_EQ(modelo.slug.get(), "leon-st");
  // The text form reads the brand through its reference, so it shows the name saved last, although
  // the brand's slug is still the old one.
  EXPECT_EQ(modelo.str(), "SEAT Cupra León ST");
}

TEST_P(RecordsDb, LiveRowUniquenessNamesTheFieldLabels) {
  marca("Mercedes-Benz").save();
  auto otra = marca("Mercedes Benz");  // same slug
  // The slug is set outright, so the clash does not depend on how it would be derived from this
  // other spelling of the name.
  otra.slug = "mercedes-benz";
  try {
    otra.full_clean();
    FAIL() << "se esperaba un error de unicidad";
  } catch (const ValidationError& e) {
    EXPECT_EQ(message(e, "slug"), "Ya existe un registro con este valor de «slug».");
  }

  auto p = nuevo<PlantillaImportExport>();
  p.nombre = "Básica";
  p.save();
  auto copia = nuevo<PlantillaImportExport>();
  copia.nombre = "Básica";
  try {
    copia.full_clean();
    FAIL() << "se esperaba un error de unicidad";
  } catch (const ValidationError& e) {
    // A rule over two fields belongs to neither of them, so its message is filed under the
    // non-field key and lists both labels.
    EXPECT_EQ(message(e, ValidationError::kNonField),
              "Ya existe un registro con esta combinación de valores: modo + nombre.");
  }
  copia.modo = std::string(ModoImportExport::exportar);
  EXPECT_NO_THROW(copia.full_clean());  // the name is unique per mode

  const Cliente c = cliente("Ana");
  Vehiculo v = vehiculo(c, "1234BCD");
  auto dup = nuevo<Vehiculo>();
  dup.cliente = c.id.get();
  dup.matricula = "1234BCD";
  try {
    dup.full_clean();
    FAIL() << "se esperaba un error de unicidad";
  } catch (const ValidationError& e) {
    EXPECT_EQ(message(e, "matricula"), "Ya existe un registro con este valor de «matricula».");
  }
  // A tombstone never blocks a value; the database constraint agrees.
  v.soft_delete();
  // full_clean() must ignore the tombstoned vehicle, and so must the database when the same record
  // is then saved.
  EXPECT_NO_THROW(dup.full_clean());
  EXPECT_NO_THROW(dup.save());
  auto tercero = nuevo<Vehiculo>();
  tercero.cliente = c.id.get();
  tercero.matricula = "1234BCD";
  // dup is now the live holder of the plate. save() does not report the duplicate as a validation
  // error; the database constraint stops it, hence the different exception type.
  EXPECT_THROW(tercero.save(), db::IntegrityError);
}

// Lengths are counted in characters and checked before the database sees
// the value, on both engines.
TEST_P(RecordsDb, ValueTooLongIsAValidationError) {
  const Cliente c = cliente("Ana");
  struct Case {
    std::string field;
    int max;
    std::function<void(const std::string&)> save;
  };
  // The three savers capture the client by reference and run within this test, while it is still
  // alive.
  const std::vector<Case> cases = {
      {"ubicacion", 40,
       [&](const std::string& v) {
         auto a = nuevo<Articulo>();
         // The reference is built from the length in bytes, so the value that fits and the one
         // that is too long get different references and cannot clash over that field.
         a.referencia = "R-" + std::to_string(v.size());
         a.descripcion = "Filtro";
         a.ubicacion = v;
         a.save();
       }},
      {"matricula", 15,
       [&](const std::string& v) {
         auto x = nuevo<Vehiculo>();
         x.cliente = c.id.get();
         x.matricula = v;
         x.save();
       }},
      {"telefono_login", 20,
       [&](const std::string& v) {
         auto p = nuevo<PerfilUsuario>();
         p.telefono_login = v;
         p.save();
       }},
  };
  for (const auto& k : cases) {
    std::string fits;
    // In UTF-8 this letter takes two bytes. The 40 characters of a full location are 80 bytes, so
    // a limit counted in bytes would already refuse the value that fits.
    for (int i = 0; i < k.max; ++i) fits += "ñ";
    EXPECT_NO_THROW(k.save(fits)) << k.field;
    try {
      k.save(fits + "x");
      ADD_FAILURE() << k.field << ": se esperaba un error de validación";
    } catch (const ValidationError& e) {
      // For the location the message must read 40 and 41. A count in bytes would report 81.
      EXPECT_EQ(message(e, k.field), "Asegúrese de que este valor tenga como máximo " + std::to_string(k.max) +
                                         " caracteres (tiene " + std::to_string(k.max + 1) + ").");
    }
  }
  // Only the value that fitted was stored; the refused one left no row behind.
  EXPECT_EQ(Articulo::todos().count(), 1);
}

TEST_P(RecordsDb, InvoiceRefusesEveryPhysicalDelete) {
  const Serie s = serie();
  const Factura f = factura(s, "F-2026-00004");
  std::string masiva(MSG_BULK_FISCAL);
  // The bulk message is a template with a four-character placeholder. If the placeholder were
  // gone, find() would return npos and replace() would throw std::out_of_range, so the test would
  // stop here.
  masiva.replace(masiva.find("{op}"), 4, "QuerySet.delete()");
  // The four ways to delete are the record itself, a filtered query, the whole table and an
  // untyped query built from the model's metadata. The first has its own refusal text and the
  // other three share the bulk one.
  const std::vector<std::pair<std::function<void()>, std::string>> paths = {
      {[&] { f.delete_(); }, std::string(Factura::kBorradoRehusado)},
      {[&] {
         Factura::objects().filter({{"pk", f.id.get()}}).delete_();
       },
       masiva},
      {[&] { Factura::todos().delete_(); }, masiva},
      {[&] { orm::QuerySet::todos(Factura::model_meta()).delete_(); }, masiva},
  };
  for (const auto& [path, refusal] : paths) {
    try {
      path();
      ADD_FAILURE() << "se esperaba la negativa a borrar";
    } catch (const core::DomainError& e) {
      EXPECT_EQ(e.what(), refusal);
    }
  }
  // Nor through what it references.
  EXPECT_THROW(Serie::todos().delete_(), orm::ProtectedError);
  EXPECT_EQ(Factura::todos().count(), 1);
  EXPECT_EQ(Serie::todos().count(), 1);
}

TEST_P(RecordsDb, InvoiceNumbersAreUniquePerWorkshopAmongLiveRows) {
  const Serie s = serie();
  factura(s, "F-2026-00004");
  // The helper repeats series, number and full number, and the database itself rejects the second
  // row.
  EXPECT_THROW(factura(s, "F-2026-00004"), db::IntegrityError);

  // Another workshop may use the same full number, with its own series F of the same year.
  Taller otro;
  otro.nombre_comercial = "Dos";
  otro.razon_social = "Dos S.L.";
  otro.nif = "B00000002";
  otro.save();
  // Built without nuevo(), which would attach the series to the fixture's workshop and not to the
  // new one.
  Serie s2;
  s2.taller = otro.id.get();
  s2.codigo = "F";
  s2.anio_ejercicio = 2026;
  s2.save();
  Factura f2;
  f2.taller = otro.id.get();
  f2.serie = s2.id.get();
  f2.numero = 4;
  f2.numero_completo = "F-2026-00004";
  EXPECT_NO_THROW(f2.save());
}

TEST_P(RecordsDb, TombstoningAnOrderTombstonesItsParts) {
  const Cliente c = cliente("Ana");
  const Vehiculo v = vehiculo(c, "1234BCD");
  auto o = nuevo<OrdenReparacion>();
  o.numero = 1;
  o.cliente = c.id.get();
  o.vehiculo = v.id.get();
  o.save();
  const core::Uuid oid = o.id.get();
  auto linea = nuevo<LineaDocumento>();
  linea.orden_reparacion = oid;
  linea.descripcion = "Aceite";
  linea.save();
  auto tarea = nuevo<TareaOrden>();
  tarea.orden_reparacion = oid;
  tarea.descripcion = "Cambio";
  tarea.save();
  auto foto = nuevo<FotoOrden>();
  foto.orden_reparacion = oid;
  foto.imagen = "ordenes/fotos/2026/03/a.jpg";
  foto.save();
  auto nota = nuevo<NotaOrden>();
  nota.orden_reparacion = oid;
  nota.texto = "Cliente avisado";
  nota.save();
  auto punto = nuevo<PuntoInspeccion>();
  punto.orden_reparacion = oid;
  punto.vista = std::string(VistaInspeccion::frontal);
  punto.numero = 1;
  punto.save();

  o.soft_delete();
  // objects() leaves tombstones out, so a sum of zero means that none of the five kinds of part is
  // still live.
  EXPECT_EQ(LineaDocumento::objects().count() + TareaOrden::objects().count() + FotoOrden::objects().count() +
                NotaOrden::objects().count() + PuntoInspeccion::objects().count(),
            0);
  EXPECT_EQ(LineaDocumento::todos().get().version_fila.get(), 2);
}

TEST_P(RecordsDb, TextFormsThatFollowReferences) {
  const Cliente c = cliente("Ana");
  const Vehiculo v = vehiculo(c, "1234BCD");
  const Serie s = serie();
  // The full number is left empty on purpose: the text form then falls back to the series code,
  // the year and the number, which gives "F/2026-4".
  auto sin_numero = nuevo<Factura>();
  sin_numero.serie = s.id.get();
  sin_numero.numero = 4;

  auto cita = nuevo<Cita>();
  cita.cliente = c.id.get();
  cita.fecha = *core::Date::from_ymd(2026, 3, 5);
  cita.motivo = std::string(MotivoCita::itv);
  // Taken before the vehicle is set, because the text names the client only while there is no
  // vehicle; afterwards the plate takes that place.
  const std::string sin_vehiculo = cita.str();
  cita.vehiculo = v.id.get();

  auto articulo = nuevo<Articulo>();
  articulo.referencia = "F-01";
  articulo.descripcion = "Filtro";
  articulo.save();
  auto prov = nuevo<Proveedor>();
  prov.nombre = "Recambios Sur";
  prov.save();
  auto precio = nuevo<PrecioCompraProveedor>();
  precio.articulo = articulo.id.get();
  precio.proveedor = prov.id.get();
  precio.precio = Decimal::from_string("7.50");

  auto mov = nuevo<MovimientoStock>();
  mov.articulo = articulo.id.get();
  mov.tipo = std::string(TipoMovimiento::entrada);
  mov.cantidad = Decimal::from_string("2.000");

  auto mant = nuevo<RegistroMantenimiento>();
  mant.vehiculo = v.id.get();
  mant.tipo = std::string(TipoMantenimiento::frenos);
  mant.fecha = *core::Date::from_ymd(2026, 1, 9);

  EXPECT_EQ(sin_numero.str(), "F/2026-4");
  EXPECT_EQ(sin_vehiculo, "2026-03-05 · ITV · Ana");
  EXPECT_EQ(cita.str(), "2026-03-05 · ITV · 1234BCD");
  EXPECT_EQ(precio.str(), "Recambios Sur · F-01 · Filtro · 7.50 €");
  // A stock movement shows the article's id, not its reference, and the quantity keeps its three
  // decimals.
  EXPECT_EQ(mov.str(), "Entrada 2.000 · " + articulo.id.get().str());
  EXPECT_EQ(mant.str(), "Frenos · 1234BCD · 2026-01-09");
}

TEST_P(RecordsDb, BrandingImageOfADestination) {
  auto img = nuevo<ImagenBranding>();
  img.nombre = "Logo azul";
  img.imagen = "branding/2026/logo.png";
  img.save();
  auto asig = nuevo<AsignacionBranding>();
  asig.destino = std::string(DestinoBranding::pdf_or);
  asig.imagen = img.id.get();
  asig.save();
  const core::Uuid t = taller_.id.get();

  EXPECT_EQ(asig.str(), "PDF de órdenes → Logo azul");
  EXPECT_EQ(imagen_branding(t, DestinoBranding::pdf_or), "branding/2026/logo.png");
  EXPECT_EQ(imagen_branding(t, DestinoBranding::favicon), std::nullopt);
  // The test leaves the assignment alone: tombstoning the image is enough for the lookup to return
  // nothing.
  img.soft_delete();
  EXPECT_EQ(imagen_branding(t, DestinoBranding::pdf_or), std::nullopt);
}

TEST_P(RecordsDb, FullCleanRunsTheRecordsOwnRulesAndFormsShowThem) {
  const Cliente c = cliente("Ana");
  auto perfil = nuevo<PerfilUsuario>();
  perfil.rol = std::string(Rol::cliente);
  perfil.telefono_login = "+34600111222";
  // Full validation is switched off because this profile breaks the rule tested below: it has the
  // client role without a client. It is stored only to occupy the telephone.
  perfil.save({.full_validation = false});
  auto otro = nuevo<PerfilUsuario>();
  otro.rol = std::string(Rol::cliente);
  otro.telefono_login = "+34600111222";
  try {
    otro.full_clean();
    FAIL() << "se esperaba un error de validación";
  } catch (const ValidationError& e) {
    // The record's rule and the live-row uniqueness, together.
    EXPECT_EQ(message(e, "cliente"), "Un perfil con rol Cliente debe tener un Cliente asociado.");
    EXPECT_EQ(message(e, "telefono_login"), "Ya existe un registro con este valor de «telefono login».");
  }
  otro.cliente = c.id.get();
  otro.telefono_login = "+34600111333";
  EXPECT_NO_THROW(otro.full_clean());

  auto m = nuevo<MensajeCliente>();
  m.cliente = c.id.get();
  m.autor = std::string(AutorMensaje::taller);
  m.texto = " \t ";
  // Excluding the field from validation does not silence the record's own rule about it, so both
  // rounds expect the same message.
  for (const std::vector<std::string>& excluidos : {std::vector<std::string>{}, std::vector<std::string>{"texto"}}) {
    try {
      m.full_clean(excluidos);
      FAIL() << "se esperaba un error de validación";
    } catch (const ValidationError& e) {
      EXPECT_EQ(message(e, "texto"), "El texto del mensaje no puede estar vacío.");
    }
  }

  // A form of the record shows the rule: beside the field, or for the
  // record when the field is not in the form; never twice for one field.
  auto form_perfil = core::forms::ModelForm::for_meta(PerfilUsuario::model_meta(), {"rol", "telefono_login"});
  form_perfil.bind({{"rol", "cliente"}, {"telefono_login", "+34600111444"}});
  EXPECT_FALSE(form_perfil.is_valid());
  // The rule is about the client field, which this form does not have, so its message moves to the
  // errors of the record as a whole.
  EXPECT_EQ(form_perfil.errors().non_field_messages(),
            std::vector<std::string>{"Un perfil con rol Cliente debe tener un Cliente asociado."});
  auto form_mensaje = core::forms::ModelForm::for_meta(MensajeCliente::model_meta(), {"texto", "autor"});
  form_mensaje.bind({{"texto", "   "}, {"autor", "taller"}});
  EXPECT_FALSE(form_mensaje.is_valid());
  // Blank text can be refused both as a field and by the record's rule; exactly one message must
  // remain.
  EXPECT_EQ(form_mensaje.errors().messages("texto").size(), 1u);
  auto form_bueno = core::forms::ModelForm::for_meta(MensajeCliente::model_meta(), {"texto", "autor"});
  form_bueno.bind({{"texto", "Su coche está listo"}, {"autor", "taller"}});
  // The form has no client field, and the client that is missing from the record does not make it
  // invalid.
  EXPECT_TRUE(form_bueno.is_valid()) << form_bueno.errors().what();
}

TEST_P(RecordsDb, MessageAuthorHasReadWhatTheyWrote) {
  const Cliente c = cliente("Ana");
  auto m = nuevo<MensajeCliente>();
  m.cliente = c.id.get();
  m.autor = std::string(AutorMensaje::taller);
  m.texto = "Su coche está listo";
  m.save();
  // On saving, the side that wrote the message is marked as having read it, and the other side
  // stays unread.
  EXPECT_TRUE(m.leido_taller.get());
  EXPECT_FALSE(m.leido_cliente.get());

  auto r = nuevo<MensajeCliente>();
  r.cliente = c.id.get();
  r.autor = std::string(AutorMensaje::cliente);
  r.texto = "Gracias";
  r.leido_taller = true;  // set by the caller: kept as is
  r.save();
  EXPECT_TRUE(r.leido_taller.get());
  EXPECT_FALSE(r.leido_cliente.get());

  r.texto = " \t ";
  try {
    // Calls the record's own rule directly. The blank text exists only in memory, as the record is
    // not saved again.
    r.clean();
    FAIL() << "se esperaba un error de validación";
  } catch (const ValidationError& e) {
    EXPECT_EQ(message(e, "texto"), "El texto del mensaje no puede estar vacío.");
  }
}

TEST_P(RecordsDb, NodeSettingIsAPlainRecordWithAUniqueKey) {
  AjusteInterno a;
  a.clave = "bootstrap_admin:ana";
  a.valor = "hecho";
  a.save();
  EXPECT_GT(a.id.get(), 0);
  const core::Instant primero = a.actualizado_en;
  a.save();
  // Not a strict comparison, because two saves in a row may fall on the same clock reading.
  EXPECT_GE(a.actualizado_en.get(), primero);
  EXPECT_FALSE(AjusteInterno::model_meta().derives_from("BaseModel"));

  AjusteInterno b;
  b.clave = "bootstrap_admin:ana";
  // The key alone decides: b has no value set and is still refused by the database.
  EXPECT_THROW(b.save(), db::IntegrityError);
}

TEST_P(RecordsDb, PurchaseOrderTotalCountsLiveLines) {
  auto prov = nuevo<Proveedor>();
  prov.nombre = "Recambios Sur";
  prov.save();
  auto p = nuevo<PedidoProveedor>();
  p.proveedor = prov.id.get();
  p.numero = 1;
  p.save();
  struct L {
    const char* cantidad;
    const char* precio;
    bool devolucion;
  };
  for (const L& l : {L{"3", "12.50", false}, L{"1", "5.00", true}, L{"2", "100.00", false}}) {
    auto linea = nuevo<LineaPedidoProveedor>();
    linea.pedido = p.id.get();
    linea.descripcion = "Pieza";
    linea.cantidad = Decimal::from_string(l.cantidad);
    linea.precio_unitario = Decimal::from_string(l.precio);
    linea.es_devolucion = l.devolucion;
    linea.save();
    // The line is saved first and tombstoned afterwards, so it exists in the table and the total
    // has to leave it out.
    if (std::string(l.precio) == "100.00") linea.soft_delete();
  }
  // 3 × 12.50 adds 37.50 and the returned part takes 5.00 away, which gives 32.50. The tombstoned
  // line would have added another 200.00.
  EXPECT_EQ(p.total().to_string(), "32.50");
}

// Both engines are registered whether or not a PostgreSQL server is configured; the decision to
// skip is taken in SetUp, when the test runs.
INSTANTIATE_TEST_SUITE_P(Engines, RecordsDb, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         db::dbtest::param_name);

}  // namespace
}  // namespace recordsdb
