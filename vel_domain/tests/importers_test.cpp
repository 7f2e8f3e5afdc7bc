// Entity importers: matching, create vs update, per-row errors and order
// grouping, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vel_domain/importexport/importadores.h"
#include "vel_domain/tenancy.h"
#include "vel_domain/tests/fixture_documentos.h"

namespace vel::domain {
namespace {

using namespace importexport;
using nlohmann::json;
using testing_documentos::dec;
using testing_documentos::DocumentosDb;

// Rows of a file whose header is `columnas`; data rows numbered from 2.
std::vector<FilaImport> filas(const std::vector<std::string>& columnas,
                              const std::vector<std::vector<std::string>>& datos) {
  std::vector<FilaImport> out;
  int n = 2;
  for (const auto& d : datos) {
    // The number is the row's place in a file with its header on row 1, and it is the number the
    // error lists refer to.
    FilaImport f(n++);
    // A data row shorter than the header is padded with empty cells; cells beyond the header are
    // dropped.
    for (std::size_t i = 0; i < columnas.size(); ++i) f.poner(columnas[i], i < d.size() ? d[i] : "");
    out.push_back(std::move(f));
  }
  return out;
}

// Each column feeds the field of the same name.
json mapeo(const std::vector<std::string>& columnas) {
  json m = json::array();
  for (const auto& c : columnas) m.push_back({{"columna", c}, {"campo", c}});
  return m;
}

using Errores = std::vector<std::pair<int, std::string>>;

// Each wrapper turns literal columns and rows into import rows with a one-to-one mapping and runs
// one importer inside the workshop's scope. The summary it returns holds the created and updated
// counts and the errors as pairs of row number and message.
class Importadores : public DocumentosDb {
 protected:
  template <class F>
  ResumenImport en_taller(F&& fn) {
    return usar_taller(taller_.id.get(), std::forward<F>(fn));
  }
  ResumenImport clientes(const std::vector<std::string>& cols, const std::vector<std::vector<std::string>>& datos) {
    return en_taller([&] { return importar_clientes(filas(cols, datos), mapeo(cols), taller_); });
  }
  ResumenImport productos(const std::vector<std::string>& cols, const std::vector<std::vector<std::string>>& datos) {
    return en_taller([&] { return importar_productos(filas(cols, datos), mapeo(cols), taller_); });
  }
  ResumenImport vehiculos(const std::vector<std::string>& cols, const std::vector<std::vector<std::string>>& datos) {
    return en_taller([&] { return importar_vehiculos(filas(cols, datos), mapeo(cols), taller_); });
  }
  ResumenImport ordenes(const std::vector<std::string>& cols, const std::vector<std::vector<std::string>>& datos) {
    return en_taller([&] { return importar_ordenes(filas(cols, datos), mapeo(cols), taller_); });
  }
  template <class T>
  std::vector<T> de_taller(std::vector<std::string> orden = {"id"}) const {
    // Filters by workshop itself, so it also works outside usar_taller, and leaves out
    // soft-deleted records.
    return T::todos().filter({{"taller", taller_.id.get()}, {"borrado_en__isnull", true}}).order_by(orden).all();
  }
};

TEST_P(Importadores, CustomersMatchByNifThenNameAndPhone) {
  // Sets up three customers to match against: one of another workshop with a NIF, the fixture's
  // Ana with a phone, and a soft-deleted one with a NIF.
  auto otro = taller("Talleres Dos");
  auto ajeno = cliente(otro, "Ajeno");
  ajeno.nif = "11111111H";
  ajeno.save();
  cliente_.telefono = "600000001";
  cliente_.save();
  auto borrado = cliente(taller_, "Borrado");
  borrado.nif = "22222222J";
  borrado.save();
  borrado.soft_delete();

  const auto r = clientes({"nombre", "razon_social", "nif", "telefono", "email"},
                          {{"", "Recambios Sur S.L.", "", "", ""},           // name from razón social
                           {"Ana Pérez", "", "33333333P", "600000001", ""},  // NIF nobody has: new
                           {"Ana Pérez", "", "", "600000001", "ana@x.es"},   // name + phone: update
                           {"Luis", "", "11111111H", "", ""},                // other workshop's NIF: new
                           {"Luis bis", "", "11111111H", "", ""},            // same NIF again: update
                           {"Berta", "", "22222222J", "", ""},               // tombstone never revived
                           {"", "", "", "", ""},
                           {"Eva", "", "", "", "no-es-correo"}});
  // Created are rows 2, 3, 5 and 7; updated are rows 4 and 6. Rows 8 and 9 fail without stopping
  // the rest.
  EXPECT_EQ(r.creadas, 4);
  EXPECT_EQ(r.actualizadas, 2);
  ASSERT_EQ(r.errores.size(), 2u);
  EXPECT_EQ(r.errores[0], (std::pair<int, std::string>{8, "Falta el nombre del cliente (obligatorio)."}));
  // For the malformed address only the row is checked, not the wording.
  EXPECT_EQ(r.errores[1].first, 9);

  // In order of creation: the fixture's Ana, then rows 2, 3, 5 and 7. The deleted customer is
  // filtered out.
  const auto todos = de_taller<Cliente>({"creado_en", "id"});
  ASSERT_EQ(todos.size(), 5u);
  // Row 4 fits two customers by name and phone, the fixture's Ana and the one row 3 has just
  // created. The older one receives the address.
  EXPECT_EQ(todos[0].email.get(), "ana@x.es");
  EXPECT_EQ(todos[1].nombre.get(), "Recambios Sur S.L.");
  EXPECT_EQ(todos[1].razon_social.get(), "Recambios Sur S.L.");
  EXPECT_EQ(todos[2].nif.get(), "33333333P");
  // Row 6 found the customer that row 5 created, so matching sees the records of the same run.
  EXPECT_EQ(todos[3].nombre.get(), "Luis bis");
  EXPECT_EQ(todos[4].nif.get(), "22222222J");
  // Read again from the database to show that the other workshop's customer kept its name,
  // although rows 5 and 6 carry its NIF.
  ajeno.refresh_from_db();
  EXPECT_EQ(ajeno.nombre.get(), "Ajeno");
}

TEST_P(Importadores, EmptyCellsKeepStoredValuesAndBadChoicesAreRefused) {
  cliente_.nif = "44444444A";
  cliente_.email = "ana@x.es";
  cliente_.tipo = "empresa";
  cliente_.save();
  // The first row matches by NIF and brings a new name with empty cells for the rest. The second
  // differs from a stored choice only by its capital letter and is refused: choices are compared
  // exactly.
  const auto r = clientes({"nombre", "nif", "email", "tipo"},
                          {{"Ana Pérez López", "44444444A", "", ""}, {"Otro", "", "", "Empresa"}});
  EXPECT_EQ(r.actualizadas, 1);
  ASSERT_EQ(r.errores.size(), 1u);
  EXPECT_EQ(r.errores[0].second,
            "«Empresa» no es un valor válido para «Tipo (particular/empresa)» (admitidos: empresa, particular).");
  cliente_.refresh_from_db();
  EXPECT_EQ(cliente_.nombre.get(), "Ana Pérez López");
  EXPECT_EQ(cliente_.email.get(), "ana@x.es");
  EXPECT_EQ(cliente_.tipo.get(), "empresa");
}

TEST_P(Importadores, ArticlesMatchByReferenceAndKeepActiveFlag) {
  auto a = articulo(taller_, "FA-1", "3");
  // Inactive, against the value a new article gets, so the import would show if an empty activo
  // cell were read as a default.
  a.activo = false;
  a.save();
  const auto r = productos({"referencia", "descripcion", "pvp", "activo"},
                           {{"FA-1", "Filtro nuevo", "12,50", ""},
                            {"FB-2", "Bujía", "2.345,5", ""},
                            {"", "Sin ref", "", ""},
                            {"FC-3", "", "", ""},
                            {"FD-4", "Demasiado larga " + std::string(200, 'x'), "", ""}});
  EXPECT_EQ(r.creadas, 1);
  EXPECT_EQ(r.actualizadas, 1);
  ASSERT_EQ(r.errores.size(), 3u);
  EXPECT_EQ(r.errores[0], (std::pair<int, std::string>{4, "Falta la referencia del producto (obligatoria)."}));
  EXPECT_EQ(r.errores[1], (std::pair<int, std::string>{5, "Falta la descripción del producto (obligatoria)."}));
  EXPECT_EQ(r.errores[2].first, 6);
  // Only the prefix is compared, as the rest of the message is not fixed by this test.
  EXPECT_TRUE(r.errores[2].second.starts_with("No se pudo guardar: ")) << r.errores[2].second;
  a.refresh_from_db();
  EXPECT_FALSE(a.activo.get());
  EXPECT_EQ(a.descripcion.get(), "Filtro nuevo");
  EXPECT_EQ(a.pvp.get(), dec("12.50"));
  const auto nuevo = Articulo::todos().filter({{"referencia", "FB-2"}}).get();
  // The same empty cell gives a new article active, while the stored one stayed inactive.
  EXPECT_TRUE(nuevo.activo.get());
  EXPECT_EQ(nuevo.pvp.get(), dec("2345.50"));
  EXPECT_EQ(de_taller<Articulo>().size(), 2u);
}

TEST_P(Importadores, VehiclesMatchNormalisedPlateAndKeepTheirOwner) {
  auto v = vehiculo(taller_, cliente_, "5678ABC");
  // The plate 5678-abc finds the stored 5678ABC. " 9999 zzz " is new and has no owner data. The
  // accented Diésel is not an accepted choice. The plate -- has nothing left once normalised and
  // counts as missing.
  const auto r = vehiculos({"matricula", "cliente_nif", "cliente_nombre", "marca", "combustible"},
                           {{"5678-abc", "99999999R", "Otro dueño", "Seat", "diesel"},
                            {" 9999 zzz ", "", "", "", ""},
                            {"1111AAA", "", "", "", "Diésel"},
                            {"--", "", "", "", ""}});
  EXPECT_EQ(r.creadas, 1);
  EXPECT_EQ(r.actualizadas, 1);
  ASSERT_EQ(r.errores.size(), 2u);
  EXPECT_EQ(r.errores[0].first, 4);
  EXPECT_TRUE(r.errores[0].second.starts_with("«Diésel» no es un valor válido para «Combustible»"));
  EXPECT_EQ(r.errores[1], (std::pair<int, std::string>{5, "Falta la matrícula del vehículo (obligatoria)."}));
  v.refresh_from_db();
  EXPECT_EQ(v.marca.get(), "Seat");
  EXPECT_EQ(v.combustible.get(), "diesel");
  // An update ignores the owner columns: the row names somebody else, and the vehicle stays with
  // its customer.
  EXPECT_EQ(v.cliente.id(), cliente_.id.get());
  const auto nuevo = Vehiculo::todos().filter({{"matricula", "9999ZZZ"}}).get();
  const auto dueno = Cliente::todos().filter({{"id", nuevo.cliente.id()}}).get();
  // A new vehicle needs an owner, so without owner data it gets a customer with a placeholder
  // name.
  EXPECT_EQ(dueno.nombre.get(), "Cliente importado");
  EXPECT_EQ(dueno.taller.id(), taller_.id.get());
  // The other row's owner columns created nobody.
  EXPECT_EQ(de_taller<Cliente>().size(), 2u);
}

TEST_P(Importadores, OrdersGroupByReferenceInFirstOccurrenceOrder) {
  const std::vector<std::string> cols{"numero",
                                      "matricula",
                                      "cliente_nif",
                                      "fecha_apertura",
                                      "linea_descripcion",
                                      "linea_cantidad",
                                      "linea_precio_unitario"};
  // Rows 2 and 4 form order A, rows 3 and 6 order B, and row 5, without a number, an order of its
  // own. The later rows of a group leave the plate empty and take it from the first.
  const auto r = ordenes(cols, {{"A", "1234-bcd", "", "05/03/2024", "Aceite", "4", "10"},
                                {"B", "7777XYZ", "55555555K", "", "Filtro", "", "8,5"},
                                {"A", "", "", "", "Mano de obra", "1,5", "40"},
                                {"", "8888XYZ", "", "", "Suelta", "", ""},
                                {"B", "", "", "", "Junta", "", "3"}});
  EXPECT_EQ(r.creadas, 3);
  // The message is evaluated only when the check fails, and then the list has a first element.
  EXPECT_TRUE(r.errores.empty()) << r.errores[0].second;
  const auto o = de_taller<OrdenReparacion>({"numero"});
  ASSERT_EQ(o.size(), 3u);
  // The reference A only groups rows. Orders are numbered anew as the groups first appear: A is 1,
  // B is 2, the loose row 3.
  EXPECT_EQ(o[0].numero.get(), 1);
  EXPECT_EQ(o[0].vehiculo.id(), vehiculo_.id.get());
  // The stored vehicle keeps its owner; the order gets the resolved customer.
  EXPECT_EQ(Cliente::todos().filter({{"id", o[0].cliente.id()}}).get().nombre.get(), "Cliente importado");
  // A date without a time takes the default time of day, in Madrid time.
  EXPECT_EQ(o[0].fecha_apertura.get(), core::from_madrid(core::Date::from_ymd(2024, 3, 5).value(), {}));
  const auto lineas_a = LineaDocumento::todos().filter({{"orden_reparacion", o[0].id.get()}}).order_by({"orden"}).all();
  ASSERT_EQ(lineas_a.size(), 2u);
  EXPECT_EQ(lineas_a[1].descripcion.get(), "Mano de obra");
  // Positions start at 0, so the group's second line has 1.
  EXPECT_EQ(lineas_a[1].orden.get(), 1);
  EXPECT_EQ(lineas_a[1].cantidad.get(), dec("1.5"));
  EXPECT_EQ(o[0].total(), dec("121.00"));  // (40 + 60) + 21 %
  EXPECT_EQ(LineaDocumento::todos().filter({{"orden_reparacion", o[1].id.get()}}).count(), 2);
  // With a NIF but no name, the placeholder name includes the NIF.
  EXPECT_EQ(Cliente::todos().filter({{"id", o[1].cliente.id()}}).get().nombre.get(), "Cliente importado 55555555K");
  const auto sueltas = LineaDocumento::todos().filter({{"orden_reparacion", o[2].id.get()}}).all();
  ASSERT_EQ(sueltas.size(), 1u);
  EXPECT_EQ(sueltas[0].descripcion.get(), "Suelta");
}

TEST_P(Importadores, FailedOrderGroupsLeaveNothingBehind) {
  // Counted before the import, because the groups name new plates and a new customer that must not
  // stay after the failure.
  const auto antes_c = de_taller<Cliente>().size();
  const auto antes_v = de_taller<Vehiculo>().size();
  const std::vector<std::string> cols{"numero", "matricula",         "cliente_nombre",
                                      "estado", "linea_descripcion", "linea_cantidad"};
  // Group X has no line with a description, Y has an unknown state, Z has no plate, and W fails in
  // its second row. Each group gives one error, at the number of its first row: 2, 4, 5 and 6.
  const auto r = ordenes(cols, {{"X", "4444XXX", "Nuevo", "", "", ""},
                                {"X", "", "", "", "", ""},
                                {"Y", "5555YYY", "", "facturada", "Algo", ""},
                                {"Z", "", "", "", "Algo", ""},
                                {"W", "6666WWW", "", "", "Algo", ""},
                                {"W", "", "", "", "Otra", "mucho"}});
  EXPECT_EQ(r.creadas, 0);
  const Errores esperados{{2, "No se pudo importar la orden: La orden no tiene ninguna línea con descripción."},
                          {4,
                           "«facturada» no es un valor válido para «Estado» (admitidos: abierta, en_curso, entregada, "
                           "pendiente_contactar, pendiente_pieza, pieza_pedida, servicio_externo, terminada)."},
                          {5, "Falta la matrícula del vehículo (obligatoria)."}};
  // Fatal, because the next lines read up to the fourth error.
  ASSERT_EQ(r.errores.size(), 4u);
  EXPECT_EQ(Errores(r.errores.begin(), r.errores.begin() + 3), esperados);
  EXPECT_EQ(r.errores[3].first, 6);  // the bad quantity of the group's second row, at its first row
  EXPECT_EQ(de_taller<Cliente>().size(), antes_c);
  EXPECT_EQ(de_taller<Vehiculo>().size(), antes_v);
  EXPECT_EQ(OrdenReparacion::todos().count(), 0);
}

TEST_P(Importadores, ImportingOrdersTwiceNumbersAfterTombstones) {
  auto previa = documento<OrdenReparacion>();
  services::asignar_numero_y_guardar(previa);
  // Replaces the assigned number with 7, and the order is then soft-deleted. The number stays in
  // use: the imports continue with 8 and 9.
  previa.numero = 7;
  previa.save();
  previa.soft_delete();
  const std::vector<std::string> cols{"numero", "matricula", "linea_descripcion"};
  const std::vector<std::vector<std::string>> datos{{"R1", "1234BCD", "Cambio de aceite"}};
  EXPECT_EQ(ordenes(cols, datos).creadas, 1);
  // The same rows create a second order. Unlike a customer's NIF or a plate, the reference R1 is
  // not matched against stored orders.
  EXPECT_EQ(ordenes(cols, datos).creadas, 1);
  const auto o = de_taller<OrdenReparacion>({"numero"});
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].numero.get(), 8);
  EXPECT_EQ(o[1].numero.get(), 9);
}

TEST_P(Importadores, MappingEntriesAreReadLeniently) {
  // Skipped are the entry that is no object, the one without a column and the one with an unknown
  // field. The spaces around nombre are trimmed.
  const json m = json::array({"basura",
                              {{"campo", "nombre"}},
                              {{"columna", "Nombre completo"}, {"campo", " nombre "}},
                              {{"columna", "Tel"}, {"campo", "no_existe"}},
                              {{"columna", "Movil"}, {"campo", "telefono"}},
                              {{"columna", "Tel"}, {"campo", "telefono"}}});
  const auto r = en_taller([&] {
    return importar_clientes(filas({"Nombre completo", "Movil", "Tel"}, {{"Marta", "611", "622"}}), m, taller_);
  });
  EXPECT_EQ(r.creadas, 1);
  const auto c = Cliente::todos().filter({{"nombre", "Marta"}}).get();
  // Two columns feed telefono, and the later one wins: Tel comes after Movil both in the mapping
  // and in the row, so 622 replaces 611.
  EXPECT_EQ(c.telefono.get(), "622");
}

// Each test runs on both engines, the PostgreSQL one only where a connection string is set.
INSTANTIATE_TEST_SUITE_P(Engines, Importadores,
                         ::testing::Values(core::db::dbtest::TestEngine::sqlite_memory,
                                           core::db::dbtest::TestEngine::postgresql),
                         core::db::dbtest::param_name);

}  // namespace
}  // namespace vel::domain
