/*
 * Fills a database with made-up workshop data and can wipe it and fill it again. Two seeders, a
 * large one and a small one, share the same pattern: find or create the workshop by the demo tax
 * id, make it current, then run steps that look for existing rows before they create new ones.
 * Their steps hand results on through member fields, so the order of the calls matters. The reset
 * command empties the tables, runs the large seeder and other registered commands, and sets up a
 * portal login, all in one transaction. Files of the old rows are deleted after that transaction
 * has been committed.
 */
#include "vel_domain/demo_commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vel_api/supresion.h"
#include "vel_core/db/db.h"
#include "vel_core/errors.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/services/facturacion.h"
#include "vel_domain/services/identidad.h"
#include "vel_domain/services/inventario.h"
#include "vel_domain/services/marca_dibujada.h"
#include "vel_domain/services/siembra.h"
#include "vel_domain/tenancy.h"

namespace vel::domain {

namespace {

using core::CommandError;
using core::CommandOutput;
using core::CommandRunner;
using core::Date;
using core::Decimal;
using EnvFn = std::function<core::Env()>;

std::string n(std::int64_t v) { return std::to_string(v); }
// Quantities and prices are written as text in the tables below and parsed here, so amounts such
// as "6.50" do not pass through a binary floating-point number.
Decimal dec(std::string_view s) { return Decimal::from_string(s); }
// The word for the log line, agreeing in gender with the noun: "creada" goes with cita, serie and
// orden.
std::string estado_txt(bool creado, bool femenino = false) {
  return creado ? (femenino ? "creada" : "creado") : "ya existía";
}
// The database that the workshop type is written to. reset_demo empties this one, so it has to be
// the same one the seeders write to.
std::string alias_escritura() { return core::db::alias_for(Taller::model_meta().label, core::db::Operation::write); }

// The workshop of the demo tax id (oldest first, tombstones included).
std::optional<Taller> taller_demo() {
  // Tombstones count, so a soft-deleted demo workshop is found again and no second one is created
  // with the same tax id. The ordering makes the pick repeatable if several share it.
  return Taller::todos().filter({{"nif", std::string(NIF_DEMO)}}).order_by({"creado_en", "id"}).first();
}

// A document line as the tables write it. Amounts stay as text until crear_lineas parses them.
struct Linea {
  std::string_view tipo;  // TipoLinea
  std::string_view descripcion;
  const char* cantidad;
  const char* precio;
  std::string_view articulo = {};  // reference, optional
};

// Gives nullopt both for an empty reference and for one the workshop does not have. Callers that
// dereference the result directly rely on the reference being in the catalogue already.
std::optional<Articulo> articulo_por_ref(const Taller& t, std::string_view ref) {
  if (ref.empty()) return std::nullopt;
  return Articulo::todos().filter({{"taller", t.id.get()}, {"referencia", std::string(ref)}}).first();
}

// Writes the lines of an order or an estimate, numbering them from 1 in table order. Both kinds of
// document use the same line type, so the caller passes fijar_padre to set the reference to its
// own document.
template <class Padre>
void crear_lineas(const Taller& t, const std::vector<Linea>& lineas, Padre&& fijar_padre) {
  std::int64_t pos = 1;
  for (const Linea& l : lineas) {
    LineaDocumento ld;
    ld.taller = t.id.get();
    // Has to run before save(), since it is the step that ties the line to its document.
    fijar_padre(ld);
    ld.tipo = std::string(l.tipo);
    // A line whose article is missing is still written, just without the link; its text and price
    // come from the table in either case.
    if (auto a = articulo_por_ref(t, l.articulo)) ld.articulo = a->id.get();
    ld.descripcion = std::string(l.descripcion);
    ld.cantidad = dec(l.cantidad);
    ld.precio_unitario = dec(l.precio);
    // Every seeded line takes the same VAT rate, 21 per cent.
    ld.tipo_iva = dec("21.00");
    ld.orden = pos++;
    ld.save();
  }
}

// The workshop's catalogue and product masters (reference data).
void sembrar_referencia(const Taller& t) {
  // Both calls are also made by seed_demo, which prints the summaries they return; here they are
  // dropped.
  services::sembrar_catalogo_taller(t);
  services::sembrar_maestros_taller(t);
}

// Number of code points of a UTF-8 text.
std::size_t largo_utf8(std::string_view s) {
  // In UTF-8 the bytes after the first one of a character have the form 10xxxxxx, so counting the
  // other bytes counts characters. "í" takes two bytes and counts as one.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}
// Pads with spaces up to `ancho` characters. Padding by bytes would push accented labels out of
// line. A label that is already as long or longer comes back whole.
std::string rellenar(std::string_view etiqueta, std::size_t ancho) {
  std::string out(etiqueta);
  for (std::size_t i = largo_utf8(etiqueta); i < ancho; ++i) out += ' ';
  return out;
}

// ===========================================================================
// seed_showcase data

struct ClienteShow {
  // The two flags are the data-protection consent and the consent to commercial messages. An empty
  // `email` means the customer has none.
  const char *nombre, *apellidos, *nif, *telefono, *email, *direccion, *cp;
  bool rgpd, comercial;
};
// The first customer's phone is the demo portal phone.
const ClienteShow kClientes[] = {
    {"Lucía", "Navarro Gil", "50123456Q", "612345678", "lucia.navarro@example.com", "Calle de Alcalá 120, 3º B",
     "28009", true, true},
    {"Javier", "Ortega Ruiz", "47234567L", "623456789", "javier.ortega@example.com", "Calle de Bravo Murillo 45",
     "28015", true, false},
    {"Carmen", "Vidal Serrano", "28345678H", "634567890", "carmen.vidal@example.com", "Avenida de América 18, 1º A",
     "28028", true, true},
    {"Antonio", "Moreno Díaz", "33456789T", "645678901", "", "Calle de Embajadores 77", "28012", true, false},
    {"Elena", "Castro Romero", "51567890G", "656789012", "elena.castro@example.com", "Paseo de Extremadura 150",
     "28011", true, true},
    {"Manuel", "Jiménez Torres", "02678901E", "667890123", "", "Calle de Arturo Soria 210", "28043", false, false},
    {"Pilar", "Herrera Molina", "45789012Z", "678901234", "pilar.herrera@example.com", "Calle de López de Hoyos 95",
     "28002", true, true},
    {"Francisco", "Ramos Delgado", "39890123G", "689012345", "", "Calle del General Ricardos 33", "28019", true, false},
    {"Isabel", "Suárez Prieto", "53901234K", "690123456", "isabel.suarez@example.com", "Calle de Francos Rodríguez 12",
     "28039", true, true},
    {"David", "Medina Cano", "26012345N", "611234567", "david.medina@example.com", "Avenida de la Albufera 260",
     "28031", true, false},
    {"Rosa", "Iglesias Vega", "48123457M", "622345678", "", "Calle de Sinesio Delgado 40", "28029", false, false},
    {"Sergio", "Fuentes Marín", "30234568X", "633456789", "sergio.fuentes@example.com", "Calle de Pío XII 8", "28016",
     true, true},
};

// `cliente` is the position in kClientes counted from 1. `itv` and `revision` are days from today,
// and a negative number means the date has passed.
struct VehiculoShow {
  const char* matricula;
  int cliente;
  const char *marca, *modelo;
  int anio;
  std::string_view combustible, carroceria;
  int km, itv, revision;
};
// Dates are kept as distances so that the demo looks current whenever it is seeded. The first car
// has -10 and 40: its inspection ran out ten days ago and its service is due in forty. Rows must
// not be reordered, because maintenance, documents and appointments refer to them by position.
const VehiculoShow kVehiculos[] = {
    {"1234LBC", 1, "Seat", "Ibiza", 2018, Combustible::gasolina, Carroceria::turismo_pequeno, 85000, -10, 40},
    {"5678LKM", 1, "Renault", "Clio", 2020, Combustible::gasolina, Carroceria::turismo_pequeno, 52000, 60, 120},
    {"2345JHG", 2, "Volkswagen", "Golf", 2017, Combustible::diesel, Carroceria::turismo, 130000, -30, -5},
    {"6789LRT", 3, "Peugeot", "208", 2021, Combustible::gasolina, Carroceria::turismo_pequeno, 38000, 15, 200},
    {"3456HVZ", 4, "Citroen", "C4", 2016, Combustible::diesel, Carroceria::turismo, 145000, -60, 30},
    {"7890KPB", 5, "Ford", "Focus", 2019, Combustible::gasolina, Carroceria::turismo, 72000, 90, 10},
    {"4567LZX", 6, "Toyota", "Corolla", 2022, Combustible::hibrido, Carroceria::turismo, 28000, 300, 250},
    {"8901HBD", 7, "Dacia", "Sandero", 2015, Combustible::glp, Carroceria::turismo_pequeno, 165000, -5, 60},
    {"1357JMN", 8, "Opel", "Astra", 2018, Combustible::diesel, Carroceria::turismo, 98000, 20, -15},
    {"2468KWS", 9, "Seat", "Ateca", 2020, Combustible::gasolina, Carroceria::suv, 61000, 180, 90},
    {"9753LFG", 10, "Renault", "Captur", 2021, Combustible::hibrido, Carroceria::suv, 44000, 45, 365},
    {"8642GTR", 11, "Volkswagen", "Polo", 2014, Combustible::gasolina, Carroceria::turismo_pequeno, 178000, -45, -20},
};

// `vehiculo` is a position in kVehiculos counted from 1. `dias` counts backwards, so 300 means
// three hundred days ago, the opposite sign from the distances in VehiculoShow.
struct MantenimientoShow {
  int vehiculo;
  std::string_view tipo;
  int dias;
  int km;
  const char *descripcion, *coste;
};
const MantenimientoShow kMantenimientos[] = {
    {1, TipoMantenimiento::cambio_aceite, 300, 78000, "Cambio de aceite y filtro", "72.00"},
    {1, TipoMantenimiento::revision, 560, 62000, "Revisión general", "150.00"},
    {3, TipoMantenimiento::distribucion, 200, 118000, "Cambio de distribución", "420.00"},
    {4, TipoMantenimiento::itv, 380, 30000, "ITV favorable", "45.00"},
    {6, TipoMantenimiento::frenos, 150, 65000, "Cambio de pastillas y discos", "210.00"},
    {10, TipoMantenimiento::neumaticos, 90, 55000, "Cambio de 4 neumáticos", "312.00"},
};

struct ProveedorShow {
  const char *nombre, *nif, *telefono, *email, *contacto, *direccion;
};
// Articles and purchase orders name a supplier by its position here, starting at 1. New suppliers
// belong at the end.
const ProveedorShow kProveedores[] = {
    {"Recambios Centro SL", "B81234569", "914567812", "pedidos@recambioscentro.es", "Alberto Sanz",
     "Polígono Industrial Las Mercedes, Calle Campezo 12, 28022 Madrid"},
    {"Lubricantes Henares SL", "B82345679", "918812345", "ventas@lubricanteshenares.es", "Marta Gómez",
     "Calle de la Industria 5, 28806 Alcalá de Henares"},
    {"Neumáticos Sur Madrid SL", "B83456780", "916789234", "comercial@neumaticossur.es", "Raúl Pardo",
     "Avenida de los Rosales 44, 28903 Getafe"},
    {"Frenos y Embragues Ibéricos SA", "A28345676", "916543210", "atencion@frenosibericos.es", "Nuria Blanco",
     "Calle de la Fundición 9, 28522 Rivas-Vaciamadrid"},
    {"Baterías Electro Norte SL", "B84567890", "916223344", "info@bateriaselectronorte.es", "Óscar León",
     "Calle de la Electricidad 21, 28108 Alcobendas"},
    {"Distribuciones Autopieza SA", "A28456788", "917345678", "pedidos@autopieza.es", "Teresa Campos",
     "Polígono Európolis, Calle Bruselas 3, 28232 Las Rozas"},
};

// `proveedor` is the position of the usual supplier in kProveedores, from 1. Stock and prices are
// text, parsed when the article is created.
struct ArticuloShow {
  const char *referencia, *descripcion, *familia, *ubicacion, *stock, *minimo, *compra, *venta;
  int proveedor;
};
// Two articles start below their minimum stock: FIL-HAB-01 has 6 against 10 and BAT-12V-60 has 3
// against 4. The references are the keys that movements, purchase orders and document lines use,
// so renaming one means changing it there too.
const ArticuloShow kArticulos[] = {
    {"ACE-5W30", "Aceite sintético 5W30 (litro)", "Aceites y lubricantes", "Estantería A", "48", "10", "6.50", "12.00",
     2},
    {"ACE-10W40", "Aceite semisintético 10W40 (litro)", "Aceites y lubricantes", "Estantería A", "30", "8", "5.20",
     "9.50", 2},
    {"FIL-ACE-01", "Filtro de aceite universal", "Filtros", "Estantería A", "40", "12", "4.10", "9.50", 1},
    {"FIL-AIR-01", "Filtro de aire motor", "Filtros", "Estantería A", "25", "8", "6.80", "15.00", 1},
    {"FIL-HAB-01", "Filtro de habitáculo (polen)", "Filtros", "Estantería A", "6", "10", "5.50", "18.00", 1},
    {"PAS-FRE-DEL", "Pastillas de freno delanteras (juego)", "Frenos", "Almacén", "18", "6", "24.00", "55.00", 4},
    {"DIS-FRE-DEL", "Discos de freno delanteros (par)", "Frenos", "Almacén", "8", "4", "48.00", "98.00", 4},
    {"LIQ-FRE-DOT4", "Líquido de frenos DOT 4 (500 ml)", "Frenos", "Estantería A", "22", "6", "3.40", "8.50", 4},
    {"BAT-12V-60", "Batería 12V 60Ah", "Aceites y lubricantes", "Almacén", "3", "4", "55.00", "110.00", 5},
    {"NEU-205-55-16", "Neumático 205/55 R16", "Neumáticos", "Almacén", "16", "8", "42.00", "78.00", 3},
    {"NEU-195-65-15", "Neumático 195/65 R15", "Neumáticos", "Almacén", "12", "8", "38.00", "70.00", 3},
    {"BUJ-IRID-01", "Bujía de iridio (unidad)", "Filtros", "Mostrador", "40", "16", "7.20", "16.00", 1},
    {"LIM-PAR-PAR", "Escobillas limpiaparabrisas (par)", "Filtros", "Mostrador", "20", "6", "8.00", "22.00", 1},
    {"COR-DIST-01", "Kit correa de distribución", "Frenos", "Almacén", "5", "3", "85.00", "180.00", 6},
    {"AMO-TRA-PAR", "Amortiguador trasero (par)", "Frenos", "Almacén", "4", "3", "78.00", "160.00", 6},
};

// `articulo` is a reference from kArticulos, while `referencia` is just text saying where the
// movement came from and is not looked up.
struct MovimientoShow {
  const char* articulo;
  std::string_view tipo;
  const char *cantidad, *coste, *motivo, *referencia;
};
// Applied from top to bottom, so for an article that appears twice the entry comes before the
// exit. The exits and the stock count carry a cost of "0".
const MovimientoShow kMovimientos[] = {
    {"ACE-5W30", TipoMovimiento::entrada, "24", "6.50", "Recepción de pedido", "PED-1"},
    {"ACE-5W30", TipoMovimiento::salida, "8", "0", "Consumo en órdenes", "OR-1"},
    {"PAS-FRE-DEL", TipoMovimiento::entrada, "12", "24.00", "Recepción de pedido", "PED-3"},
    {"PAS-FRE-DEL", TipoMovimiento::salida, "4", "0", "Consumo en órdenes", "OR-2"},
    {"FIL-HAB-01", TipoMovimiento::salida, "6", "0", "Consumo en órdenes", "OR-6"},
    {"BAT-12V-60", TipoMovimiento::ajuste, "3", "0", "Recuento físico", "Inventario"},
    {"NEU-205-55-16", TipoMovimiento::salida, "6", "0", "Montaje en órdenes", "OR-5"},
};

// `articulo` must be a reference that exists in kArticulos, because pedidos() dereferences the
// lookup without checking it. A return has a positive quantity and is told apart by its reason
// alone.
struct LineaPedidoShow {
  const char* articulo;
  const char *cantidad, *precio;
  bool recibida;
  std::string_view devolucion = {};  // MotivoDevolucion when a return
};
// Here the number is written in the row, unlike estimates and orders, whose number is their
// position in the list.
struct PedidoShow {
  int numero, proveedor;
  std::string_view estado;
  const char* notas;
  std::vector<LineaPedidoShow> lineas;
};
// Built on the first call and then shared. The rows contain vectors, so the table is made when it
// is first needed and not at program start. Order 1 lists ACE-5W30 twice, once as 24 received
// units and once as a single unit returned.
const std::vector<PedidoShow>& pedidos_show() {
  static const std::vector<PedidoShow> v = {
      {1,
       2,
       EstadoPedido::recibido,
       "Reposición de aceite y filtros",
       {{"ACE-5W30", "24", "6.50", true},
        {"FIL-ACE-01", "20", "4.10", true},
        {"ACE-5W30", "1", "6.50", false, MotivoDevolucion::garantia}}},
      {2,
       4,
       EstadoPedido::recibido,
       "Pedido de frenos",
       {{"PAS-FRE-DEL", "12", "24.00", true},
        {"DIS-FRE-DEL", "6", "48.00", true},
        {"LIQ-FRE-DOT4", "10", "3.40", true}}},
      {3,
       3,
       EstadoPedido::enviado,
       "Neumáticos para stock",
       {{"NEU-205-55-16", "8", "42.00", false}, {"NEU-195-65-15", "8", "38.00", false}}},
      {4, 5, EstadoPedido::borrador, "Baterías (pendiente de confirmar)", {{"BAT-12V-60", "4", "55.00", false}}},
      {5,
       6,
       EstadoPedido::enviado,
       "Kit distribución + amortiguadores",
       {{"COR-DIST-01", "3", "85.00", false},
        {"AMO-TRA-PAR", "2", "78.00", false},
        {"AMO-TRA-PAR", "1", "78.00", false, MotivoDevolucion::equivocacion}}},
  };
  return v;
}

// Short names that keep the line tables narrow; the small seeder further down uses them too.
constexpr std::string_view MO = TipoLinea::mano_obra;
constexpr std::string_view RE = TipoLinea::recambio;

// One shape for two kinds of document. For an estimate, `tipo_o_estado` is the state and `estado`
// stays empty; for an order they are the type and the state.
struct DocumentoShow {
  int cliente, vehiculo;
  std::string_view tipo_o_estado;  // estimate: state; order: type
  std::string_view estado;         // order state
  const char* descripcion;
  std::vector<Linea> lineas;
  // Orders: reception data (fuel level < 0: none).
  int combustible = -1;
  const char* estado_general = "";
  const char* inventario = "";
};

// The position in the list is the number of the estimate, so inserting a row in the middle
// renumbers those after it and a second run would no longer match them with what is stored. The
// lines of number 1 add up to 3 × 45 + 180 = 315 before VAT.
const std::vector<DocumentoShow>& presupuestos_show() {
  static const std::vector<DocumentoShow> v = {
      {1,
       1,
       EstadoPresupuesto::enviado,
       {},
       "Cambio de distribución y bomba de agua",
       {{MO, "Mano de obra: distribución y bomba de agua", "3", "45.00"},
        {RE, "Kit de distribución con bomba de agua", "1", "180.00", "COR-DIST-01"}}},
      {2,
       3,
       EstadoPresupuesto::aceptado,
       {},
       "Sustitución de embrague",
       {{MO, "Mano de obra: sustitución de embrague", "5", "45.00"},
        {RE, "Kit de embrague", "1", "320.00"},
        {RE, "Líquido hidráulico de embrague", "1", "12.00"}}},
      {3,
       4,
       EstadoPresupuesto::borrador,
       {},
       "Revisión de frenos delanteros",
       {{MO, "Mano de obra: revisión de frenos", "1", "40.00"},
        {RE, "Pastillas de freno delanteras (juego)", "1", "55.00", "PAS-FRE-DEL"},
        {RE, "Discos de freno delanteros (par)", "1", "98.00", "DIS-FRE-DEL"}}},
      {4,
       5,
       EstadoPresupuesto::rechazado,
       {},
       "Reparación de aire acondicionado",
       {{MO, "Mano de obra: diagnosis y carga de aire acondicionado", "2", "45.00"},
        {RE, "Gas refrigerante y válvula", "1", "60.00"}}},
      {5,
       6,
       EstadoPresupuesto::enviado,
       {},
       "Cambio de neumáticos (juego de 4)",
       {{MO, "Mano de obra: montaje y equilibrado", "1", "48.00"},
        {RE, "Neumático 205/55 R16", "4", "78.00", "NEU-205-55-16"}}},
      {6,
       7,
       EstadoPresupuesto::enviado,
       {},
       "Sustitución de batería híbrida auxiliar",
       {{MO, "Mano de obra: sustitución de batería auxiliar", "1", "45.00"},
        {RE, "Batería auxiliar 12V para híbrido", "1", "140.00"}}},
      {7,
       8,
       EstadoPresupuesto::aceptado,
       {},
       "Cambio de amortiguadores traseros",
       {{MO, "Mano de obra: amortiguadores traseros", "2", "45.00"},
        {RE, "Amortiguador trasero (par)", "1", "160.00", "AMO-TRA-PAR"}}},
      {8,
       9,
       EstadoPresupuesto::pendiente_pieza,
       {},
       "Sustitución de turbo",
       {{MO, "Mano de obra: desmontaje y montaje de turbo", "6", "45.00"},
        {RE, "Turbocompresor reconstruido", "1", "480.00"}}},
      {9,
       10,
       EstadoPresupuesto::convertido,
       {},
       "Mantenimiento de 60.000 km",
       {{MO, "Mano de obra: mantenimiento de 60.000 km", "2", "40.00"},
        {RE, "Kit de filtros", "1", "65.00"},
        {RE, "Aceite semisintético 10W40 (litro)", "5", "12.00", "ACE-10W40"}}},
      {10,
       11,
       EstadoPresupuesto::rechazado,
       {},
       "Reparación de carrocería puerta",
       {{MO, "Mano de obra: chapa y pintura de puerta", "8", "40.00"}, {RE, "Material de pintura", "1", "120.00"}}},
  };
  return v;
}

// Numbered by position, like the estimates. The first five are finished, and those are the ones
// kFacturas invoices: giving one of them another state would leave it without an invoice. Rows
// without reception data keep the default fuel level of -1.
const std::vector<DocumentoShow>& ordenes_show() {
  static const std::vector<DocumentoShow> v = {
      {1,
       1,
       TipoOrden::mantenimiento,
       EstadoOR::terminada,
       "Cambio de aceite y filtros",
       {{MO, "Mano de obra: cambio de aceite y filtros", "1", "30.00"},
        {RE, "Aceite sintético 5W30 (litro)", "4", "12.00", "ACE-5W30"},
        {RE, "Filtro de aceite universal", "1", "9.50", "FIL-ACE-01"}},
       40,
       "Rayón leve puerta delantera derecha.",
       "documentos,llave_1,gato,rueda_repuesto"},
      {2,
       3,
       TipoOrden::averia,
       EstadoOR::terminada,
       "Ruido al frenar",
       {{MO, "Mano de obra: sustitución de pastillas", "2", "40.00"},
        {RE, "Pastillas de freno delanteras (juego)", "1", "55.00", "PAS-FRE-DEL"}},
       60,
       "Estado general correcto.",
       "documentos,llave_1,triangulos,chaleco"},
      {3,
       4,
       TipoOrden::revision,
       EstadoOR::terminada,
       "Revisión pre-vacaciones",
       {{MO, "Mano de obra: revisión pre-vacaciones", "1", "60.00"},
        {RE, "Escobillas limpiaparabrisas (par)", "1", "22.00", "LIM-PAR-PAR"}}},
      {4,
       5,
       TipoOrden::averia,
       EstadoOR::terminada,
       "Pérdida de potencia",
       {{MO, "Mano de obra: diagnosis y limpieza de EGR", "1", "45.00"}, {RE, "Válvula EGR", "1", "85.00"}},
       25,
       "Testigo motor encendido.",
       "documentos,llave_1"},
      {5,
       6,
       TipoOrden::neumaticos,
       EstadoOR::terminada,
       "Cambio de neumáticos delanteros",
       {{MO, "Mano de obra: montaje y equilibrado", "1", "24.00"},
        {RE, "Neumático 205/55 R16", "2", "78.00", "NEU-205-55-16"}}},
      {6,
       7,
       TipoOrden::mantenimiento,
       EstadoOR::en_curso,
       "Mantenimiento programado",
       {{MO, "Mano de obra: mantenimiento programado", "2", "40.00"},
        {RE, "Filtro de habitáculo (polen)", "1", "18.00", "FIL-HAB-01"}},
       70,
       "Sin daños visibles.",
       "documentos,llave_1,llave_2,gato"},
      {7,
       8,
       TipoOrden::averia,
       EstadoOR::pendiente_pieza,
       "Suspensión trasera floja",
       {{MO, "Mano de obra: amortiguadores traseros", "2", "45.00"},
        {RE, "Amortiguador trasero (par)", "1", "160.00", "AMO-TRA-PAR"}}},
      {8,
       9,
       TipoOrden::diagnostico,
       EstadoOR::pieza_pedida,
       "Humo negro al acelerar",
       {{MO, "Mano de obra: diagnosis de humos", "1", "45.00"}},
       15,
       "Filtro de partículas saturado.",
       "documentos,llave_1"},
      {9,
       10,
       TipoOrden::averia,
       EstadoOR::abierta,
       "Aire acondicionado no enfría",
       {{MO, "Mano de obra: diagnosis de aire acondicionado", "1", "40.00"}}},
      {10,
       11,
       TipoOrden::pre_itv,
       EstadoOR::entregada,
       "Preparación para ITV",
       {{MO, "Mano de obra: revisión pre-ITV", "1", "35.00"}, {RE, "Lámpara de freno trasera", "1", "6.50"}},
       55,
       "Luz de freno trasera fundida.",
       "documentos,llave_1,triangulos"},
  };
  return v;
}

// `orden` is the number of the order to invoice, not an index into a vector.
struct FacturaShow {
  int orden;
  std::string_view medio;  // empty: unpaid
};
// Kept in ascending order of `orden`, because facturas() walks it backwards to issue the oldest
// invoice first. Orders 3 and 5 have no payment method and stay unpaid.
const FacturaShow kFacturas[] = {
    {1, MedioCobro::EFECTIVO}, {2, MedioCobro::TARJETA}, {3, {}}, {4, MedioCobro::TRANSFERENCIA}, {5, {}},
};

// Customer and vehicle are positions from 1, and the vehicle should be one of that customer's in
// kVehiculos. `dias` is counted from today and may be negative.
struct CitaShow {
  int cliente, vehiculo;
  std::string_view motivo, estado;
  int dias;
  std::string_view origen;
  const char* descripcion;
};
// The states fit the dates: the fulfilled and cancelled appointments lie in the past, at -7, -3
// and -15 days, and the open ones lie ahead.
const CitaShow kCitas[] = {
    {1, 1, MotivoCita::itv, EstadoCita::pendiente, 20, OrigenCita::taller, "ITV próxima — pendiente de confirmar"},
    {3, 4, MotivoCita::itv, EstadoCita::confirmada, 12, OrigenCita::taller, "ITV confirmada con el cliente"},
    {2, 3, MotivoCita::revision, EstadoCita::solicitada, 10, OrigenCita::portal,
     "Revisión general solicitada desde el portal"},
    {5, 6, MotivoCita::revision, EstadoCita::confirmada, 5, OrigenCita::taller, "Revisión de los 75.000 km"},
    {4, 5, MotivoCita::reparacion, EstadoCita::propuesta, 8, OrigenCita::portal, "Propuesta de cita para reparación"},
    {6, 7, MotivoCita::itv, EstadoCita::cumplida, -7, OrigenCita::taller, "ITV pasada correctamente"},
    {7, 8, MotivoCita::revision, EstadoCita::cancelada, -3, OrigenCita::portal, "Cita cancelada por el cliente"},
    {8, 9, MotivoCita::reparacion, EstadoCita::cumplida, -15, OrigenCita::taller, "Reparación de suspensión realizada"},
};

struct MensajeShow {
  std::string_view autor;
  const char* texto;
  bool leido;  // by the other side
};
// A conversation with one customer, given by position in kClientes, with the messages in the order
// they are saved.
struct HiloShow {
  int cliente;
  std::vector<MensajeShow> mensajes;
};
// In the four conversations, the last message comes from the customer and is unread, so a fresh
// seed leaves four messages waiting for the workshop.
const std::vector<HiloShow>& hilos_show() {
  static const std::vector<HiloShow> v = {
      {1,
       {{AutorMensaje::cliente, "Hola, ¿tenéis hueco para pasar la ITV del Ibiza la semana que viene?", true},
        {AutorMensaje::taller, "Hola Lucía, te proponemos el martes a las 10:00. ¿Te viene bien?", true},
        {AutorMensaje::cliente, "Perfecto, el martes a las 10:00 allí estaré. ¡Gracias!", false}}},
      {3, {{AutorMensaje::cliente, "Buenas, el 208 hace un ruido metálico al frenar. ¿Puedo llevarlo mañana?", false}}},
      {5,
       {{AutorMensaje::taller, "Hola Elena, tu Focus ya está listo. Puedes pasar a recogerlo cuando quieras.", true},
        {AutorMensaje::cliente, "¡Genial! Paso a recogerlo esta tarde sobre las 18:00.", false}}},
      {10, {{AutorMensaje::cliente, "¿El presupuesto de la puerta incluye la pintura completa?", false}}},
  };
  return v;
}

// `destino` is the slot the image is assigned to, `fichero` the name asked for in the storage, and
// `logo` chooses which of the two drawings is made.
struct BrandingShow {
  std::string_view destino;
  const char *nombre, *fichero;
  bool logo;
};
const BrandingShow BRANDING_DESTINOS[] = {
    {DestinoBranding::logo_web, "Logo Taller Demo (web)", "taller-demo-logo.png", true},
    {DestinoBranding::favicon, "Favicon Taller Demo", "taller-demo-favicon.png", false},
};

// ===========================================================================
// seed_showcase

class Escaparate {
 public:
  // Today's date is taken once, so that the relative dates of the whole run agree even if it goes
  // past midnight. `out` is kept by reference and must outlive the object.
  explicit Escaparate(CommandOutput& out) : out_(out), hoy_(core::today_local()) {}

  // Runs the steps in order of dependence. Vehicles need the customers, articles need the
  // suppliers, movements and purchase orders need the articles, and invoices need the orders.
  // Moving a step ahead of one it depends on would index an empty vector or find no row.
  void ejecutar() {
    // A local guard object that lives until the method returns, so the steps below run under it,
    // the creation of the workshop included.
    api::SuprimirOutbox suprimir;
    taller();
    // Comes after taller(), which supplies the id. The later steps read through objects(), which
    // works on the current workshop, so they must run while this scope exists.
    UsarTaller scope(t_.id.get());
    sembrar_referencia(t_);
    out_.write("  Catálogo + maestros: sembrados");
    clientes();
    vehiculos();
    mantenimientos();
    proveedores();
    articulos();
    movimientos();
    pedidos();
    presupuestos();
    ordenes();
    facturas();
    citas();
    mensajes();
    branding();
    resumen();
    out_.success("seed_showcase completado.");
  }

 private:
  // Logs how many rows were created and, as the rest of the total, how many were there before: 2
  // created out of 12 gives 10 existing.
  void contar(const char* que, int creados, int total, bool femenino = false) {
    out_.write(std::string("  ") + que + ": " + n(creados) + (femenino ? " creadas, " : " creados, ") +
               n(total - creados) + " ya existían");
  }

  void taller() {
    // Shared with seed_demo: both look up the same tax id, so running one after the other extends
    // a single workshop.
    std::optional<Taller> t = taller_demo();
    const bool nuevo = !t;
    if (nuevo) {
      t.emplace();
      t->nombre_comercial = std::string(NOMBRE_TALLER);
      t->razon_social = std::string(RAZON_SOCIAL_TALLER);
      t->nif = std::string(NIF_DEMO);
      t->direccion_fiscal = "Polígono Industrial Vallecas, Calle del Puerto de Canfranc 24, nave 7";
      t->cp = "28031";
      t->municipio = "Madrid";
      t->provincia = "Madrid";
      t->telefono_fijo = "913456789";
      t->save();
    } else if (t->nombre_comercial.get() != NOMBRE_TALLER || t->razon_social.get() != RAZON_SOCIAL_TALLER) {
      // An existing workshop with other names, such as the one seed_demo creates, takes those of
      // the showcase. Its address and phone are left as they were. When both names already match,
      // nothing is saved.
      t->nombre_comercial = std::string(NOMBRE_TALLER);
      t->razon_social = std::string(RAZON_SOCIAL_TALLER);
      t->save();
    }
    // Later steps take the workshop from t_; the local optional has been moved from and must not
    // be read again.
    t_ = std::move(*t);
    out_.write("Taller: " + t_.str() + " (" + estado_txt(nuevo) + ")");
  }

  void clientes() {
    int creados = 0;
    for (const ClienteShow& c : kClientes) {
      // Customers are matched by tax id within the workshop, tombstones included, so a customer
      // that was soft-deleted is found and not created a second time.
      std::optional<Cliente> r = Cliente::todos().filter({{"taller", t_.id.get()}, {"nif", c.nif}}).first();
      if (!r) {
        r.emplace();
        r->taller = t_.id.get();
        r->nombre = c.nombre;
        r->apellidos = c.apellidos;
        r->nif = c.nif;
        r->telefono = c.telefono;
        r->email = c.email;
        r->direccion = c.direccion;
        r->codigo_postal = c.cp;
        r->municipio = "Madrid";
        r->provincia = "Madrid";
        r->consentimiento_rgpd = c.rgpd;
        // Reminders follow the data-protection consent; consent to commercial messages has its own
        // flag.
        r->consiente_recordatorios = c.rgpd;
        r->consiente_comercial = c.comercial;
        // The date and the policy version go with a consent that was given, so customers without
        // one keep both at their defaults.
        if (c.rgpd) {
          r->consentimiento_en = hoy_;
          r->politica_version = "v1";
        }
        r->save();
        ++creados;
      }
      // Found or created, the customer is added, so clientes_[i] matches kClientes[i]. Skipping
      // existing ones here would shift the positions and tie later rows to the wrong customer.
      clientes_.push_back(std::move(*r));
    }
    contar("Clientes", creados, static_cast<int>(clientes_.size()));
  }

  // Finds vehicles by number plate. An existing one keeps its stored mileage and dates, so a later
  // run does not move its inspection date along with today.
  void vehiculos() {
    int creados = 0;
    for (const VehiculoShow& v : kVehiculos) {
      std::optional<Vehiculo> r =
          Vehiculo::todos().filter({{"taller", t_.id.get()}, {"matricula", v.matricula}}).first();
      if (!r) {
        r.emplace();
        r->taller = t_.id.get();
        r->matricula = v.matricula;
        // Table positions start at 1 and the vector at 0, so 1 means clientes_[0]. There is no
        // range check: a position beyond the table would read outside the vector.
        r->cliente = clientes_[v.cliente - 1].id.get();
        r->marca = v.marca;
        r->modelo = v.modelo;
        r->anio_matriculacion = v.anio;
        r->combustible = std::string(v.combustible);
        r->carroceria = std::string(v.carroceria);
        r->km_actual = v.km;
        r->fecha_km_actual = hoy_;
        // With today as the base, -10 gives a date ten days ago and 60 one two months or so ahead.
        r->fecha_proxima_itv = hoy_.add_days(v.itv);
        r->fecha_proxima_revision = hoy_.add_days(v.revision);
        r->save();
        ++creados;
      }
      // As with customers, existing vehicles are added too, to keep vehiculos_ in step with
      // kVehiculos.
      vehiculos_.push_back(std::move(*r));
    }
    contar("Vehículos", creados, static_cast<int>(vehiculos_.size()));
  }

  void mantenimientos() {
    // All or nothing: these rows have no natural key to match on, so one live record in the
    // workshop is enough to skip the step. A partly filled history is not completed.
    if (RegistroMantenimiento::objects().exists()) {
      out_.write("  Mantenimientos: ya existían");
      return;
    }
    for (const MantenimientoShow& m : kMantenimientos) {
      RegistroMantenimiento r;
      r.taller = t_.id.get();
      r.vehiculo = vehiculos_[m.vehiculo - 1].id.get();
      r.tipo = std::string(m.tipo);
      r.fecha = hoy_.add_days(-m.dias);
      r.km = m.km;
      r.descripcion = m.descripcion;
      r.coste = dec(m.coste);
      // A year after the service. For the oil change done 300 days ago this falls 65 days from
      // now; for the service done 560 days ago it fell 195 days ago, so it shows as overdue.
      r.proxima_fecha = hoy_.add_days(-m.dias + 365);
      // The next service is due 15,000 km later: 78,000 gives 93,000.
      r.proximo_km = m.km + 15000;
      r.save();
    }
    out_.write("  Mantenimientos: " + n(std::size(kMantenimientos)) + " creados");
  }

  void proveedores() {
    int creados = 0;
    for (const ProveedorShow& p : kProveedores) {
      // Suppliers are matched by name, so renaming one in the table creates a second supplier on
      // the next run.
      std::optional<Proveedor> r = Proveedor::todos().filter({{"taller", t_.id.get()}, {"nombre", p.nombre}}).first();
      if (!r) {
        r.emplace();
        r->taller = t_.id.get();
        r->nombre = p.nombre;
        r->nif = p.nif;
        r->telefono = p.telefono;
        r->email = p.email;
        r->persona_contacto = p.contacto;
        r->direccion = p.direccion;
        r->save();
        ++creados;
      }
      // Added whether new or not, since articulos() and pedidos() pick suppliers by position.
      proveedores_.push_back(std::move(*r));
    }
    contar("Proveedores", creados, static_cast<int>(proveedores_.size()));
  }

  // Creates the missing articles by reference. No vector is kept, because later steps look
  // articles up by reference as well.
  void articulos() {
    int creados = 0;
    for (const ArticuloShow& a : kArticulos) {
      std::optional<Articulo> r = articulo_por_ref(t_, a.referencia);
      if (!r) {
        r.emplace();
        r->taller = t_.id.get();
        r->referencia = a.referencia;
        r->descripcion = a.descripcion;
        r->tipo = std::string(TipoArticulo::recambio);
        r->familia = a.familia;
        r->ubicacion = a.ubicacion;
        r->stock_actual = dec(a.stock);
        r->stock_minimo = dec(a.minimo);
        r->precio_compra = dec(a.compra);
        // The average cost starts out equal to the purchase price, as there are no earlier
        // purchases to average.
        r->coste_medio = dec(a.compra);
        r->pvp = dec(a.venta);
        r->proveedor_habitual = proveedores_[a.proveedor - 1].id.get();
        r->save();
        ++creados;
      }
    }
    // The total is the size of the table, since this step gathers nothing to count.
    contar("Productos", creados, static_cast<int>(std::size(kArticulos)));
  }

  void movimientos() {
    // Guards the whole step: running the movements a second time would change the stock again and
    // not just add rows.
    if (MovimientoStock::objects().exists()) {
      out_.write("  Movimientos de stock: ya existían");
      return;
    }
    for (const MovimientoShow& m : kMovimientos) {
      // Read afresh for each movement, so the second one for an article works on the row as stored
      // after the first. The lookup is dereferenced unchecked, so the reference has to be one that
      // articulos() seeded.
      const Articulo a = *articulo_por_ref(t_, m.articulo);
      services::aplicar_movimiento(a, {.tipo = std::string(m.tipo),
                                       .cantidad = dec(m.cantidad),
                                       .motivo = m.motivo,
                                       .referencia = m.referencia,
                                       .coste_unitario = dec(m.coste)});
    }
    out_.write("  Movimientos de stock: " + n(std::size(kMovimientos)) + " creados");
  }

  void pedidos() {
    int creados = 0;
    for (const PedidoShow& p : pedidos_show()) {
      // An order number already taken, tombstones included, skips the order together with its
      // lines. Lines missing from an existing order are not added.
      if (PedidoProveedor::todos().filter({{"taller", t_.id.get()}, {"numero", std::int64_t{p.numero}}}).exists())
        continue;
      PedidoProveedor r;
      r.taller = t_.id.get();
      r.numero = p.numero;
      r.proveedor = proveedores_[p.proveedor - 1].id.get();
      r.estado = std::string(p.estado);
      r.notas = p.notas;
      // Spreads the orders over time, the lowest number being the latest: order 1 is dated three
      // days ago and order 5 fifteen.
      r.fecha = hoy_.add_days(-3 * p.numero);
      r.save();
      std::int64_t pos = 1;
      for (const LineaPedidoShow& l : p.lineas) {
        const Articulo a = *articulo_por_ref(t_, l.articulo);
        LineaPedidoProveedor lp;
        lp.taller = t_.id.get();
        lp.pedido = r.id.get();
        lp.articulo = a.id.get();
        // The text is copied from the article, so the line keeps this description if the article
        // is renamed later.
        lp.descripcion = a.descripcion.get();
        lp.cantidad = dec(l.cantidad);
        lp.precio_unitario = dec(l.precio);
        lp.orden = pos++;
        lp.recibida = l.recibida;
        // A reason in the table turns the line into a return; the other lines leave both fields at
        // their defaults.
        if (!l.devolucion.empty()) {
          lp.es_devolucion = true;
          lp.motivo_devolucion = std::string(l.devolucion);
        }
        lp.save();
      }
      ++creados;
    }
    contar("Pedidos", creados, static_cast<int>(pedidos_show().size()));
  }

  void presupuestos() {
    int creados = 0, numero = 0;
    for (const DocumentoShow& d : presupuestos_show()) {
      // Counted before the check below, so an estimate that is skipped still uses up its number
      // and the following ones keep theirs.
      ++numero;
      if (Presupuesto::todos().filter({{"taller", t_.id.get()}, {"numero", std::int64_t{numero}}}).exists()) continue;
      Presupuesto p;
      p.taller = t_.id.get();
      p.numero = numero;
      p.cliente = clientes_[d.cliente - 1].id.get();
      p.vehiculo = vehiculos_[d.vehiculo - 1].id.get();
      p.estado = std::string(d.tipo_o_estado);
      p.descripcion = d.descripcion;
      // Estimate 1 is dated two days ago and estimate 10 twenty. Their validity ends thirty days
      // from today, whatever the date of issue.
      p.fecha = hoy_.add_days(-2 * numero);
      p.fecha_validez = hoy_.add_days(30);
      p.save();
      // The estimate is saved first, so that the lines have a stored row to point at. The lambda
      // sets the estimate and leaves the order reference unset.
      crear_lineas(t_, d.lineas, [&](LineaDocumento& l) { l.presupuesto = p.id.get(); });
      ++creados;
    }
    contar("Presupuestos", creados, numero);
  }

  void ordenes() {
    int creadas = 0, numero = 0;
    for (const DocumentoShow& d : ordenes_show()) {
      // As in presupuestos(), the number advances for skipped orders too, so it stays equal to the
      // position in the list.
      ++numero;
      if (OrdenReparacion::todos().filter({{"taller", t_.id.get()}, {"numero", std::int64_t{numero}}}).exists())
        continue;
      OrdenReparacion o;
      o.taller = t_.id.get();
      o.numero = numero;
      o.cliente = clientes_[d.cliente - 1].id.get();
      o.vehiculo = vehiculos_[d.vehiculo - 1].id.get();
      o.tipo = std::string(d.tipo_o_estado);
      o.estado = std::string(d.estado);
      o.descripcion_averia_cliente = d.descripcion;
      // A negative fuel level marks an order without reception data. Zero is a real reading, an
      // empty tank, and is stored.
      if (d.combustible >= 0) {
        o.nivel_combustible = d.combustible;
        o.estado_general_vehiculo = d.estado_general;
        o.inventario_vehiculo = d.inventario;
      }
      o.save();
      // The same line builder as for estimates, with the reference going to the order.
      crear_lineas(t_, d.lineas, [&](LineaDocumento& l) { l.orden_reparacion = o.id.get(); });
      // Every third order gets an internal note: numbers 3, 6 and 9 of the ten.
      if (numero % 3 == 0) {
        NotaOrden nota;
        nota.taller = t_.id.get();
        nota.orden_reparacion = o.id.get();
        nota.texto = "Cliente avisado del estado; pendiente de su confirmación.";
        nota.save();
      }
      ++creadas;
    }
    contar("Órdenes", creadas, numero, true);
  }

  // Issues invoices for finished orders through the invoicing service, then marks some as paid. It
  // can be run again: an order that already has a live invoice is passed over.
  void facturas() {
    // The series belongs to the current year and is fetched once, so the invoices of a run are
    // numbered in the same one.
    const Serie serie = services::obtener_serie(t_, TipoDocumento::FACTURA, hoy_.year());
    int emitidas = 0;
    // From the last order to the first: the oldest issue date takes the
    // lowest number, so numbers and dates rise together in the series.
    for (auto it = std::rbegin(kFacturas); it != std::rend(kFacturas); ++it) {
      // Looks among live orders only, so a soft-deleted order is not invoiced.
      std::optional<OrdenReparacion> o =
          OrdenReparacion::objects().filter({{"numero", std::int64_t{it->orden}}}).first();
      // Only a finished order, as the seed leaves them, is invoiced: one the
      // workshop already had in another state (seed_demo's open order 1, whose
      // customer has no tax id) stays as it is.
      if (!o || o->estado.get() != EstadoOR::terminada ||
          Factura::objects().filter({{"orden_reparacion", o->id.get()}}).exists())
        continue;
      // The day depends on the order number: order 5 is invoiced four days ago and order 1 today.
      // With the backwards walk, the dates rise as the invoices are issued.
      Factura f = services::emitir_factura_desde_or(*o, TipoFactura::F1, hoy_.add_days(-(it->orden - 1)), serie);
      // An empty payment method leaves the invoice unpaid. Otherwise payment is recorded in a
      // second save, after issuing, with the issue date as the payment date.
      if (!it->medio.empty()) {
        f.estado_cobro = std::string(EstadoCobro::PAGADA);
        f.fecha_cobro = f.fecha_expedicion.get();
        f.medio_cobro = std::string(it->medio);
        f.save();
      }
      ++emitidas;
    }
    // Shows two different counts: the invoices issued in this run and the live ones in the
    // workshop, which include earlier runs.
    out_.write("  Facturas: " + n(emitidas) + " emitidas (total vivas: " + n(Factura::objects().count()) + ")");
  }

  void citas() {
    // Any live appointment skips the step, one made by hand or by seed_demo included, since there
    // is no key to match single appointments on.
    if (Cita::objects().exists()) {
      out_.write("  Citas: ya existían");
      return;
    }
    for (const CitaShow& c : kCitas) {
      Cita r;
      r.taller = t_.id.get();
      r.cliente = clientes_[c.cliente - 1].id.get();
      r.vehiculo = vehiculos_[c.vehiculo - 1].id.get();
      r.motivo = std::string(c.motivo);
      r.estado = std::string(c.estado);
      // Signed: 20 falls in twenty days, -7 a week ago.
      r.fecha = hoy_.add_days(c.dias);
      r.origen = std::string(c.origen);
      r.descripcion = c.descripcion;
      // Inspection appointments are flagged as generated automatically and the others are not.
      r.generada_auto = c.motivo == MotivoCita::itv;
      r.save();
    }
    out_.write("  Citas: " + n(std::size(kCitas)) + " creadas");
  }

  void mensajes() {
    int creados = 0, hilos = 0;
    for (const HiloShow& h : hilos_show()) {
      const Cliente& cliente = clientes_[h.cliente - 1];
      // Checked per customer: one live message is enough to leave that customer's conversation
      // alone, while conversations of other customers are still created.
      if (MensajeCliente::objects().filter({{"cliente", cliente.id.get()}}).exists()) continue;
      for (const MensajeShow& m : h.mensajes) {
        MensajeCliente r;
        r.taller = t_.id.get();
        r.cliente = cliente.id.get();
        r.autor = std::string(m.autor);
        r.texto = m.texto;
        // The side that wrote a message counts as having read it, and the table's flag applies to
        // the other side. A customer message with `leido` false is stored as read by the customer
        // and unread by the workshop.
        const bool del_cliente = m.autor == AutorMensaje::cliente;
        r.leido_cliente = del_cliente ? true : m.leido;
        r.leido_taller = del_cliente ? m.leido : true;
        r.save();
        ++creados;
      }
      ++hilos;
    }
    // No conversation added means that every customer in the table already had messages.
    if (hilos == 0)
      out_.write("  Mensajes: ya existían");
    else
      out_.write("  Mensajes: " + n(creados) + " creados en " + n(hilos) + " hilos");
  }

  // Draws the missing brand images, stores them and assigns each to its slot. The file is written
  // before the rows, because the image row has to hold the path the storage gave back.
  void branding() {
    int nuevos = 0;
    for (const BrandingShow& b : BRANDING_DESTINOS) {
      // Checked before anything is drawn, so a slot that is taken causes no drawing and no file in
      // the storage. An image chosen by the workshop for that slot is kept.
      if (AsignacionBranding::objects().filter({{"destino", std::string(b.destino)}}).exists()) continue;
      const std::string png = b.logo ? services::_generar_logo() : services::_generar_favicon();
      const auto storage = core::storage::default_storage();
      // `ruta` is what the storage returns, and that is what the row and the clean-up below use,
      // not the name that was asked for.
      const std::string ruta =
          storage->save("branding/" + std::to_string(hoy_.year()) + "/" + b.fichero, png, "image/png", 100);
      try {
        ImagenBranding imagen;
        imagen.taller = t_.id.get();
        imagen.nombre = b.nombre;
        imagen.imagen = ruta;
        imagen.save();
        AsignacionBranding asignacion;
        asignacion.taller = t_.id.get();
        asignacion.destino = std::string(b.destino);
        asignacion.imagen = imagen.id.get();
        asignacion.save();
      } catch (...) {
        // No row points at the file: do not leave it behind.
        storage->remove(ruta);
        // The clean-up does not hide the failure: the exception goes on and ends the command.
        throw;
      }
      ++nuevos;
    }
    out_.write(nuevos > 0 ? "  Branding: " + n(nuevos) + " asignaciones creadas (logo/favicon)"
                          : std::string("  Branding: ya existía"));
  }

  // Prints the live rows of the workshop as they stand at the end, so rows that were there before
  // or came from seed_demo count as well.
  void resumen() {
    // Labels are padded to 14 characters so the numbers line up. "Vehículos:" has 10 characters in
    // 11 bytes and gets four spaces.
    const auto linea = [&](std::string_view etiqueta, std::int64_t cuenta, const std::string& extra = {}) {
      out_.write("    " + rellenar(etiqueta, 14) + n(cuenta) + extra);
    };
    out_.write("  --- Resumen del escaparate ---");
    linea("Clientes:", Cliente::objects().count());
    linea("Vehículos:", Vehiculo::objects().count());
    linea("Proveedores:", Proveedor::objects().count());
    linea("Productos:", Articulo::objects().count());
    linea("Movimientos:", MovimientoStock::objects().count());
    linea("Pedidos:", PedidoProveedor::objects().count());
    linea("Presupuestos:", Presupuesto::objects().count());
    linea("Órdenes:", OrdenReparacion::objects().count());
    linea("Facturas:", Factura::objects().count());
    linea("Citas:", Cita::objects().count());
    // Customer messages the workshop has not read. On a fresh database that is four, one for each
    // conversation in hilos_show().
    const std::int64_t sin_leer = MensajeCliente::objects()
                                      .filter({{"autor", std::string(AutorMensaje::cliente)}, {"leido_taller", false}})
                                      .count();
    linea("Mensajes:", MensajeCliente::objects().count(), " (" + n(sin_leer) + " sin leer)");
    linea("Branding:", AsignacionBranding::objects().count());
  }

  // A reference owned by the caller; the object lives just for one run of the command.
  CommandOutput& out_;
  const Date hoy_;
  Taller t_;
  // These three vectors follow the order of their tables, and other tables index them by position
  // less one. They are filled by clientes(), vehiculos() and proveedores().
  std::vector<Cliente> clientes_;
  std::vector<Vehiculo> vehiculos_;
  std::vector<Proveedor> proveedores_;
};

// The command takes no options, so the parser is ignored. The seeder is created when the command
// runs, which gives each run its own date and empty vectors.
CommandRunner setup_seed_showcase(CLI::App&) {
  return [](CommandOutput& out) { Escaparate(out).ejecutar(); };
}

// ===========================================================================
// seed_demo

constexpr const char* kMatriculaDemo = "4821LMB";

// The small seeder: one workshop, one vehicle and a handful of linked rows, each step reporting
// what it created or found. It refuses to start when the database holds another workshop. The
// steps pass on the customers, the vehicle, the supplier and the article through fields.
class Demo {
 public:
  explicit Demo(CommandOutput& out) : out_(out), hoy_(core::today_local()) {}

  void ejecutar() {
    api::SuprimirOutbox suprimir;
    if (Taller::todos().exclude({{"nif", std::string(NIF_DEMO)}}).exists())
      throw CommandError(
          "seed_demo ABORTADO: ya existe al menos un taller que NO es el de demo (nif " + std::string(NIF_DEMO) +
          ") en esta base de datos — parece una instancia con datos REALES. seed_demo no debe mezclarse con "
          "producción; ejecútalo solo en una BD vacía (local/CI/staging).");
    // An existing demo workshop is taken as it is. Unlike the showcase, this seeder does not bring
    // its names into line.
    std::optional<Taller> t = taller_demo();
    const bool nuevo = !t;
    if (nuevo) {
      t.emplace();
      t->nombre_comercial = "Ribera Talleres";
      t->razon_social = "Ribera Talleres SL";
      t->nif = std::string(NIF_DEMO);
      t->municipio = "Madrid";
      t->save();
    }
    t_ = std::move(*t);
    out_.write("Taller: " + t_.str() + " (" + estado_txt(nuevo) + ")");
    // The steps below use objects() and totals that need a current workshop. They also build on
    // each other: vehiculo() needs clientes(), articulo() needs proveedor(), and precios(),
    // movimientos() and pedido() need articulo().
    UsarTaller scope(t_.id.get());
    referencia();
    clientes();
    vehiculo();
    mantenimientos();
    cita_itv();
    proveedor();
    articulo();
    precios();
    movimientos();
    pedido();
    serie();
    orden();
    presupuesto();
    mensajes();
    cita_portal();
    out_.success("seed_demo completado.");
  }

 private:
  // The two indents of the report: linea() for main records and grupo() for details beneath them.
  void linea(const std::string& texto) { out_.write("  " + texto); }
  void grupo(const std::string& texto) { out_.write("    " + texto); }

  void referencia() {
    // Seeding comes first and counting second, so the totals printed include the brands and models
    // just added.
    const services::ResumenSeed c = services::sembrar_catalogo_taller(t_);
    const std::int64_t marcas = MarcaVehiculo::objects().count();
    const std::int64_t modelos = ModeloVehiculo::objects().count();
    linea("Catálogo: " + n(marcas) + " marcas, " + n(modelos) + " modelos (+" + n(c.marcas_creadas) + "/" +
          n(c.modelos_creados) + " nuevos)");
    // The summary tells created, updated and unchanged masters apart, so a second run can change
    // rows as well as add them.
    const services::ResumenMaestros m = services::sembrar_maestros_taller(t_);
    linea("Maestros de producto: +" + n(m.creados) + " creados, ~" + n(m.actualizados) +
          " actualizados, =" + n(m.sin_cambios) + " sin cambios");
  }

  void clientes() {
    for (const ClienteDemo& c : CLIENTES_DEMO) {
      // These customers are created without a tax id, so name and surname serve as the key. Two
      // customers with the same full name would be taken for one.
      std::optional<Cliente> r =
          Cliente::todos()
              .filter(
                  {{"taller", t_.id.get()}, {"nombre", std::string(c.nombre)}, {"apellidos", std::string(c.apellido)}})
              .first();
      const bool nuevo = !r;
      if (nuevo) {
        r.emplace();
        r->taller = t_.id.get();
        r->nombre = std::string(c.nombre);
        r->apellidos = std::string(c.apellido);
        r->telefono = std::string(c.telefono);
        r->municipio = "Madrid";
        r->provincia = "Madrid";
        r->consentimiento_rgpd = true;
        r->consiente_recordatorios = true;
        r->consentimiento_en = hoy_;
        r->politica_version = "v1";
        r->save();
      }
      linea("Cliente: " + r->str() + " (" + estado_txt(nuevo) + ")");
      // CLIENTES_DEMO must have at least one entry, because the vehicle, the order, the estimate
      // and the messages belong to clientes_[0].
      clientes_.push_back(std::move(*r));
    }
  }

  // The one vehicle that maintenance, the inspection appointment, the order and the estimate hang
  // from. It is matched by number plate.
  void vehiculo() {
    std::optional<Vehiculo> v =
        Vehiculo::todos().filter({{"taller", t_.id.get()}, {"matricula", kMatriculaDemo}}).first();
    const bool nuevo = !v;
    if (nuevo) {
      v.emplace();
      v->taller = t_.id.get();
      v->matricula = kMatriculaDemo;
      v->cliente = clientes_[0].id.get();
      v->marca = "Seat";
      v->modelo = "Ibiza";
      v->combustible = std::string(Combustible::gasolina);
      v->km_actual = 85000;
      // Twenty days ahead, the same day cita_itv() uses for the appointment.
      v->fecha_proxima_itv = hoy_.add_days(20);
      v->fecha_proxima_revision = hoy_.add_days(40);
      v->save();
    }
    linea("Vehículo: " + v->str() + " (" + estado_txt(nuevo) + ")");
    // The line above still reads the optional, so the move has to come after it.
    v_ = std::move(*v);
  }

  void mantenimientos() {
    // Limited to this vehicle, unlike the showcase, which looks at the whole workshop. Records of
    // other vehicles do not stop the step.
    if (RegistroMantenimiento::objects().filter({{"vehiculo", v_.id.get()}}).exists()) {
      grupo("Mantenimientos: ya existían");
      return;
    }
    // `dias` counts back from today, and `proximo` says whether the record also announces the next
    // service.
    struct M {
      std::string_view tipo;
      int dias, km;
      const char* coste;
      bool proximo;
    };
    for (const M& m : {M{TipoMantenimiento::cambio_aceite, 300, 78000, "72.00", true},
                       M{TipoMantenimiento::revision, 560, 62000, "150.00", false}}) {
      RegistroMantenimiento r;
      r.taller = t_.id.get();
      r.vehiculo = v_.id.get();
      r.tipo = std::string(m.tipo);
      r.fecha = hoy_.add_days(-m.dias);
      r.km = m.km;
      r.coste = dec(m.coste);
      // Only the oil change announces one: done 300 days ago at 78,000 km, it is next due in 65
      // days or at 93,000 km.
      if (m.proximo) {
        r.proxima_fecha = hoy_.add_days(-m.dias + 365);
        r.proximo_km = 93000;
      }
      r.save();
      grupo("Mantenimiento " + r.fecha.get().iso() + ": " + TipoMantenimiento::choices().label(m.tipo) + " (creado)");
    }
  }

  void cita_itv() {
    // Matched by vehicle and reason whatever the state, so an inspection appointment that was
    // since confirmed or cancelled is found and no new one is added.
    std::optional<Cita> c =
        Cita::todos()
            .filter({{"taller", t_.id.get()}, {"vehiculo", v_.id.get()}, {"motivo", std::string(MotivoCita::itv)}})
            .first();
    const bool nuevo = !c;
    if (nuevo) {
      c.emplace();
      c->taller = t_.id.get();
      c->cliente = clientes_[0].id.get();
      c->vehiculo = v_.id.get();
      c->motivo = std::string(MotivoCita::itv);
      c->fecha = hoy_.add_days(20);
      c->estado = std::string(EstadoCita::pendiente);
      c->generada_auto = true;
      c->descripcion = "ITV próxima — pendiente de confirmar";
      c->save();
    }
    linea("Cita: " + c->str() + " (" + estado_txt(nuevo, true) + ")");
  }

  // Finds or creates the supplier by name and keeps it for the article, the purchase prices and
  // the order.
  void proveedor() {
    const char* nombre = "Recambios Ribera Distribución SL";
    std::optional<Proveedor> p = Proveedor::todos().filter({{"taller", t_.id.get()}, {"nombre", nombre}}).first();
    const bool nuevo = !p;
    if (nuevo) {
      p.emplace();
      p->taller = t_.id.get();
      p->nombre = nombre;
      p->nif = "B85678902";
      p->telefono = "915551234";
      p->persona_contacto = "Rubén García";
      p->save();
    }
    linea("Proveedor: " + p->str() + " (" + estado_txt(nuevo) + ")");
    p_ = std::move(*p);
  }

  void articulo() {
    // The showcase has the same reference. If that seeder ran first, its article is used here,
    // with the price and stock it already had.
    std::optional<Articulo> a = articulo_por_ref(t_, "ACE-5W30");
    const bool nuevo = !a;
    if (nuevo) {
      a.emplace();
      a->taller = t_.id.get();
      a->referencia = "ACE-5W30";
      a->descripcion = "Aceite 5W30 (litro)";
      a->pvp = dec("12");
      a->stock_actual = dec("40");
      a->precio_compra = dec("6.50");
      a->proveedor_habitual = p_.id.get();
      a->save();
    }
    linea("Artículo: " + a->str() + " (" + estado_txt(nuevo) + ")");
    // Kept for precios(), movimientos() and pedido().
    a_ = std::move(*a);
  }

  void precios() {
    // Looks for this pair of article and supplier; prices from other suppliers do not stop the
    // step.
    if (PrecioCompraProveedor::objects().filter({{"articulo", a_.id.get()}, {"proveedor", p_.id.get()}}).exists()) {
      grupo("Precios de compra: ya existían");
      return;
    }
    // Two prices give the article a history: 6.20 paid 120 days ago and 6.50 today, the latter
    // equal to the purchase price set in articulo().
    for (auto [precio, dias] : {std::pair{"6.20", 120}, {"6.50", 0}}) {
      PrecioCompraProveedor r;
      r.taller = t_.id.get();
      r.articulo = a_.id.get();
      r.proveedor = p_.id.get();
      r.precio = dec(precio);
      r.fecha = hoy_.add_days(-dias);
      r.referencia_proveedor = "RG-5W30";
      r.save();
      grupo("Precio compra " + r.fecha.get().iso() + ": " + r.precio.get().to_string() + " (creado)");
    }
  }

  void movimientos() {
    // Movements change the stock, so the step must not run twice for the same article.
    if (MovimientoStock::objects().filter({{"articulo", a_.id.get()}}).exists()) {
      grupo("Movimientos de stock: ya existían");
      return;
    }
    // The order of the entries is the order in which they are applied. The exit and the count
    // leave the unit cost at its default, because just the entry states what was paid.
    const services::DatosMovimiento datos[] = {
        {.tipo = std::string(TipoMovimiento::entrada),
         .cantidad = dec("20"),
         .motivo = "Recepción pedido",
         .referencia = "PED-1",
         .coste_unitario = dec("6.50")},
        {.tipo = std::string(TipoMovimiento::salida),
         .cantidad = dec("4"),
         .motivo = "Consumo en OR",
         .referencia = "OR-1"},
        {.tipo = std::string(TipoMovimiento::ajuste),
         .cantidad = dec("40"),
         .motivo = "Recuento físico",
         .referencia = "Inventario"},
    };
    for (const services::DatosMovimiento& d : datos) {
      // The service returns the movement it wrote, and the stock printed is the figure recorded in
      // it.
      const MovimientoStock m = services::aplicar_movimiento(a_, d);
      grupo("Movimiento " + TipoMovimiento::choices().label(m.tipo.get()) + " " + m.cantidad.get().to_string() +
            " -> stock " + m.stock_resultante.get().to_string() + " (creado)");
    }
  }

  void pedido() {
    // Purchase order 1 is also a showcase number, so after that seeder the existing order is found
    // and just reported.
    std::optional<PedidoProveedor> p =
        PedidoProveedor::todos().filter({{"taller", t_.id.get()}, {"numero", std::int64_t{1}}}).first();
    const bool nuevo = !p;
    if (nuevo) {
      p.emplace();
      p->taller = t_.id.get();
      p->numero = 1;
      p->proveedor = p_.id.get();
      p->estado = std::string(EstadoPedido::enviado);
      p->notas = "Reposición de aceite";
      p->save();
      std::int64_t pos = 1;
      // Two lines of the same article: first 20 units received, then one damaged unit as a return
      // under warranty. The flag drives every difference between them.
      for (bool devolucion : {false, true}) {
        LineaPedidoProveedor l;
        l.taller = t_.id.get();
        l.pedido = p->id.get();
        l.articulo = a_.id.get();
        l.descripcion = devolucion ? "Aceite 5W30 (litro) - envase dañado" : "Aceite 5W30 (litro)";
        l.cantidad = dec(devolucion ? "1" : "20");
        l.precio_unitario = dec("6.50");
        l.orden = pos++;
        l.recibida = !devolucion;
        if (devolucion) {
          l.es_devolucion = true;
          l.motivo_devolucion = std::string(MotivoDevolucion::garantia);
        }
        l.save();
      }
    }
    // The total is worked out from the order's lines, for a new order as for one found, so it is
    // printed after the lines have been saved.
    linea("Pedido PED-" + n(p->numero.get()) + " (" + estado_txt(nuevo) + ") · total " + p->total().to_string() + " €");
  }

  void serie() {
    const std::int64_t anio = hoy_.year();
    // The year is part of the key, so the first run in a new year creates a new series next to the
    // old one.
    std::optional<Serie> s =
        Serie::todos().filter({{"taller", t_.id.get()}, {"codigo", "FA"}, {"anio_ejercicio", anio}}).first();
    const bool nuevo = !s;
    if (nuevo) {
      s.emplace();
      s->taller = t_.id.get();
      s->codigo = "FA";
      s->anio_ejercicio = anio;
      s->descripcion = "Facturas";
      s->tipo_documento = std::string(TipoDocumento::FACTURA);
      s->save();
    }
    linea("Serie: " + s->str() + " (" + estado_txt(nuevo, true) + ")");
  }

  // Finds or creates order 1, then fills in its tasks, inspection points and notes. Each group is
  // checked separately, so an order that lacks one of them gets it without the others being
  // repeated.
  void orden() {
    std::optional<OrdenReparacion> o =
        OrdenReparacion::todos().filter({{"taller", t_.id.get()}, {"numero", std::int64_t{1}}}).first();
    const bool nuevo = !o;
    // Shared by the two branches below, so a new order and a completed old one get the same
    // reception data. It does not save; the caller does.
    const auto recepcion = [](OrdenReparacion& r) {
      r.nivel_combustible = 40;
      r.estado_general_vehiculo = "Carrocería en buen estado general; arañazo leve en el paragolpes trasero.";
      r.inventario_vehiculo = "documentos,llave_1,llave_rueda,gato,rueda_repuesto";
    };
    if (nuevo) {
      o.emplace();
      o->taller = t_.id.get();
      o->numero = 1;
      o->cliente = clientes_[0].id.get();
      o->vehiculo = v_.id.get();
      o->tipo = std::string(TipoOrden::mantenimiento);
      o->prioridad = std::string(PrioridadOrden::alta);
      o->km_entrada = 85000;
      o->descripcion_averia_cliente = "Cambio de aceite y filtro";
      o->informe_tecnico = "Aceite y filtro sustituidos; sin fugas. Próximo cambio en 15.000 km.";
      recepcion(*o);
      o->save();
      // Labour of 1 × 30 and oil of 4 × 12 come to 78 before VAT. The oil line is linked to the
      // article by its reference, which articulo() has seeded by now.
      crear_lineas(
          t_, {{MO, "Mano de obra: cambio de aceite", "1", "30"}, {RE, "Aceite 5W30 (4 L)", "4", "12", "ACE-5W30"}},
          [&](LineaDocumento& l) { l.orden_reparacion = o->id.get(); });
    } else if (!o->nivel_combustible.get()) {
      // An order without a fuel level has had no reception recorded, so the data are added. Where
      // there is a level, the order is left alone.
      linea("Recepción OR: datos añadidos a la OR existente");
      recepcion(*o);
      o->save();
    }
    linea("OR-" + n(o->numero.get()) + " (" + estado_txt(nuevo, true) + ") · total " + o->total().to_string() + " €");
    // The key for the three groups below, for a new order and an existing one alike.
    const core::Uuid id = o->id.get();

    if (TareaOrden::objects().filter({{"orden_reparacion", id}}).exists()) {
      grupo("Tareas OR: ya existían");
    } else {
      // Positions start at 1 and follow the list, so the tasks show in working order. Two are done
      // and the last is left open.
      std::int64_t pos = 1;
      for (auto [texto, hecha] : {std::pair{"Vaciar aceite usado", true},
                                  {"Sustituir filtro de aceite", true},
                                  {"Resetear testigo de mantenimiento", false}}) {
        TareaOrden tarea;
        tarea.taller = t_.id.get();
        tarea.orden_reparacion = id;
        tarea.descripcion = texto;
        tarea.hecha = hecha;
        tarea.orden = pos++;
        tarea.save();
      }
      // The number in this text is fixed, so it has to be changed together with the list above;
      // the same goes for the messages about points and notes.
      grupo("Tareas OR: 3 creadas");
    }
    if (PuntoInspeccion::objects().filter({{"orden_reparacion", id}}).exists()) {
      grupo("Puntos de inspección OR: ya existían");
    } else {
      // `x` and `y` place the mark on the drawing of the given view. They are text because the
      // fields are exact decimals.
      struct P {
        std::string_view vista;
        const char *x, *y, *texto;
      };
      // The number that tells the marks apart within the order, counted from 1 across all views.
      std::int64_t numero = 1;
      for (const P& p : {P{VistaInspeccion::superior, "32.500", "24.000", "Arañazo leve en el capó"},
                         P{VistaInspeccion::frontal, "68.000", "55.500", "Piloto antiniebla con fisura"}}) {
        PuntoInspeccion punto;
        punto.taller = t_.id.get();
        punto.orden_reparacion = id;
        punto.vista = std::string(p.vista);
        punto.x = dec(p.x);
        punto.y = dec(p.y);
        punto.numero = numero++;
        punto.descripcion = p.texto;
        punto.save();
      }
      grupo("Puntos de inspección OR: 2 creados");
    }
    if (NotaOrden::objects().filter({{"orden_reparacion", id}}).exists()) {
      grupo("Notas OR: ya existían");
    } else {
      NotaOrden nota;
      nota.taller = t_.id.get();
      nota.orden_reparacion = id;
      nota.texto = "En la recepción se ve un arañazo leve en el paragolpes trasero; el cliente ya lo conocía.";
      nota.save();
      grupo("Notas OR: 1 creada");
    }
  }

  // Finds or creates estimate 1. Its lines come to 3 × 45 + 180 = 315 before VAT, and they are
  // written just when the estimate is new.
  void presupuesto() {
    std::optional<Presupuesto> p =
        Presupuesto::todos().filter({{"taller", t_.id.get()}, {"numero", std::int64_t{1}}}).first();
    const bool nuevo = !p;
    if (nuevo) {
      p.emplace();
      p->taller = t_.id.get();
      p->numero = 1;
      p->cliente = clientes_[0].id.get();
      p->vehiculo = v_.id.get();
      p->estado = std::string(EstadoPresupuesto::enviado);
      p->descripcion = "Cambio de distribución y bomba de agua";
      p->fecha_validez = hoy_.add_days(30);
      p->save();
      // The kit has no article reference, so crear_lineas stores that line as free text with its
      // price.
      crear_lineas(t_,
                   {{MO, "Mano de obra: distribución y bomba de agua", "3", "45"},
                    {RE, "Kit de distribución con bomba de agua", "1", "180"}},
                   [&](LineaDocumento& l) { l.presupuesto = p->id.get(); });
    }
    linea("Presupuesto P-" + n(p->numero.get()) + " (" + estado_txt(nuevo) + ") · total " + p->total().to_string() +
          " €");
  }

  void mensajes() {
    // Any live message with the first customer, in either direction, leaves the conversation as it
    // is.
    if (MensajeCliente::objects().filter({{"cliente", clientes_[0].id.get()}}).exists()) {
      grupo("Mensajes: ya existían");
      return;
    }
    for (auto [autor, texto] :
         {std::pair{AutorMensaje::cliente, "Hola, ¿tendríais hueco para pasar la ITV del Ibiza antes de que caduque?"},
          {AutorMensaje::taller, "Hola Lucía, te proponemos el jueves a las 9:30. ¿Te viene bien?"}}) {
      MensajeCliente m;
      m.taller = t_.id.get();
      m.cliente = clientes_[0].id.get();
      m.autor = std::string(autor);
      m.texto = texto;
      // The read flags are not set here and keep the defaults of the record type, unlike the
      // showcase messages.
      m.save();
    }
    grupo("Mensajes: 2 creados");
  }

  void cita_portal() {
    // The state is part of the key. Once the workshop has moved the request on to another state,
    // no row matches and the next run adds a new request.
    if (Cita::todos()
            .filter({{"taller", t_.id.get()},
                     {"cliente", clientes_[0].id.get()},
                     {"estado", std::string(EstadoCita::solicitada)}})
            .exists()) {
      grupo("Cita solicitada portal: ya existía");
      return;
    }
    // The request names a customer but no vehicle, and its origin is the portal.
    Cita c;
    c.taller = t_.id.get();
    c.cliente = clientes_[0].id.get();
    c.motivo = std::string(MotivoCita::revision);
    c.estado = std::string(EstadoCita::solicitada);
    c.origen = std::string(OrigenCita::portal);
    c.fecha = hoy_.add_days(10);
    c.descripcion = "Revision general solicitada desde el portal";
    c.save();
    grupo("Cita solicitada portal: creada");
  }

  CommandOutput& out_;
  // Fixed when the object is created, so the dates of all steps share the same base.
  const Date hoy_;
  Taller t_;
  std::vector<Cliente> clientes_;
  // Filled by vehiculo(), proveedor() and articulo(); until then they are blank records without a
  // stored row behind them.
  Vehiculo v_;
  Proveedor p_;
  Articulo a_;
};

// No options here either; the check on other workshops happens when the command runs, not when it
// is set up.
CommandRunner setup_seed_demo(CLI::App&) {
  return [](CommandOutput& out) { Demo(out).ejecutar(); };
}

// ===========================================================================
// reset_demo

// The stored file names that the domain's records point at (file and image
// fields), read straight from the tables.
std::set<std::string> ficheros_referenciados(const std::string& alias) {
  // Reads the tables with plain SQL and not through the records, so no workshop has to be current
  // and the rows of every workshop count, tombstones included.
  core::db::Connection& conn = core::db::connection(alias);
  const auto& d = conn.dialect();
  // A set, because several rows may point at the same file and it should be handled once.
  std::set<std::string> out;
  for (const core::orm::Meta* meta : domain_metas()) {
    for (const core::orm::FieldInfo& f : meta->fields) {
      // The columns are found by their kind in the metadata, so a new file or image field is
      // covered without touching this code.
      if (f.spec.kind != core::orm::Kind::file && f.spec.kind != core::orm::Kind::image) continue;
      const std::string col = d.quote_ident(f.column);
      for (auto row : conn.query("SELECT " + col + " FROM " + d.quote_ident(meta->table) + " WHERE " + col +
                                 " IS NOT NULL AND " + col + " <> ''"))
        out.insert(row[0].as_text());
    }
  }
  return out;
}

// Makes sure the demo customer can log in to the portal with the known PIN. Missing data is
// reported and the function returns, so it does not undo the reset that called it.
void acceso_portal_demo(CommandOutput& out) {
  // The oldest workshop. In reset_demo the tables have just been emptied and seeded again, so it
  // is the one the seed created.
  const std::optional<Taller> taller = Taller::todos().order_by({"creado_en", "id"}).first();
  if (!taller) {
    out.error("reset_demo: no hay taller tras el seed; no se crea el acceso de portal.");
    return;
  }
  // The customer and profile lookups below go through objects(), so they need this workshop to be
  // current.
  UsarTaller scope(taller->id.get());
  // Several customers may share a phone number; the oldest live one is chosen, so the result is
  // repeatable.
  const std::optional<Cliente> cliente = Cliente::objects()
                                             .filter({{"telefono", std::string(TELEFONO_PORTAL_DEMO)}})
                                             .order_by({"creado_en", "id"})
                                             .first();
  if (!cliente) {
    out.error("reset_demo: no existe el cliente " + std::string(TELEFONO_PORTAL_DEMO) +
              "; no se crea el acceso de portal.");
    return;
  }
  // The PIN can be set through the settings; without that, the built-in default is used.
  const std::string pin = core::settings().str("PIN_PORTAL_DEMO", PIN_PORTAL_DEMO_POR_DEFECTO);
  // Profiles are looked up by the normalised phone, so the search has to use the same form and not
  // the number as written in the constant.
  const std::string login = services::normalizar_telefono(TELEFONO_PORTAL_DEMO);
  std::optional<PerfilUsuario> perfil = PerfilUsuario::objects().filter({{"telefono_login__iexact", login}}).first();
  if (!perfil) {
    // A name made of blanks alone would give an empty profile name, so there is a fallback text.
    const std::string nombre = core::text::strip(cliente->nombre.get());
    services::crear_perfil(taller->id.get(), {.rol = std::string(Rol::cliente),
                                              .telefono = std::string(TELEFONO_PORTAL_DEMO),
                                              .password = pin,
                                              .nombre = nombre.empty() ? "Cliente demo" : nombre,
                                              .cliente = cliente->id.get()});
    out.success("reset_demo: acceso de portal demo creado para el teléfono " + std::string(TELEFONO_PORTAL_DEMO) + ".");
  } else {
    // For a profile that already exists just the password is set back; its name and role stay as
    // they are.
    services::establecer_password(*perfil, pin);
    out.write("reset_demo: el acceso de portal demo ya existía; PIN restablecido.");
  }
}

CommandRunner setup_reset_demo(CLI::App& app, const core::CommandRegistry* registry, EnvFn entorno) {
  // Shared between the parser, which writes the flag while reading the command line, and the
  // runner, which reads it later. Both happen after this function has returned, so a local
  // variable would be gone by then.
  auto seguro = std::make_shared<bool>(false);
  app.add_flag("--si-estoy-seguro", *seguro,
               "Segundo cinturón: confirma que sabes que esto BORRA TODA la BD. El guard principal sigue siendo "
               "VEL_DEMO_RESET=1.");
  return [seguro, registry, entorno](CommandOutput& out) {
    // The environment is read when the command runs, not when it is registered.
    const core::Env env = entorno();
    const std::optional<std::string> guard = core::env_get(env, ENV_GUARD);
    // The value must be exactly 1 once blanks are stripped. Others, such as "true" or "yes", are
    // refused, and so is a missing variable. This check and the next come before any access to the
    // database.
    if (!guard || core::text::strip(*guard) != "1")
      throw CommandError(
          "reset_demo ABORTADO: este comando BORRA TODA la base de datos y solo debe ejecutarse en la instancia "
          "DEMO de Velmora. Define VEL_DEMO_RESET=1 en el panel de la demo (Coolify) para permitirlo. El piloto "
          "(datos reales) NO debe tener esa variable. (Valor actual de VEL_DEMO_RESET: '" +
          (guard ? *guard : std::string("<no definida>")) + "').");
    if (!*seguro)
      throw CommandError(
          "reset_demo ABORTADO: añade el flag --si-estoy-seguro para confirmar que entiendes que esto BORRA TODA la "
          "base de datos (segundo cinturón de seguridad).");

    // One transaction: a failing step leaves the database as it was.
    const std::string alias = alias_escritura();
    // Declared outside the transaction block because the files are deleted after the block has
    // ended.
    std::set<std::string> antiguos;
    {
      core::db::Atomic tx(alias);
      // Has to run before the tables are emptied, because the rows are the record of which files
      // belonged to them.
      antiguos = ficheros_referenciados(alias);
      out.warning("reset_demo: VACIANDO toda la base de datos (flush)…");
      vaciar_base_de_datos(alias);
      // The steps run in this order and by name, so each must be registered under exactly this
      // name. The showcase goes first, as it creates the workshop. Their own output is silenced
      // and just the step names are shown.
      for (const char* paso : {"seed_showcase", "seed_catalogo", "seed_maestros_producto", "bootstrap_admin"}) {
        out.write(std::string("reset_demo: ") + paso + "…");
        core::call_command(*registry, paso, {}, CommandOutput::silent());
      }
      acceso_portal_demo(out);
      // Whatever the new rows point at is taken off the list. If a freshly drawn logo was stored
      // under the name of the old one, that file is in use and must survive.
      for (const std::string& f : ficheros_referenciados(alias)) antiguos.erase(f);
    }
    // Once committed, the files of the emptied rows (visitors' photos, the
    // previous drawn logo) go too, so the storage does not grow every night.
    const auto storage = core::storage::default_storage();
    // Deleting a file cannot be rolled back, so this waits for the commit. Done earlier, a failing
    // step would bring the old rows back without their files.
    for (const std::string& f : antiguos) storage->remove(f);
    out.success("reset_demo: completado. Demo como recién desplegada.");
  };
}

}  // namespace

// Empties the tables of the connected database, those outside the domain included, and leaves
// their structure in place.
void vaciar_base_de_datos(std::string_view alias) {
  core::db::Connection& conn = core::db::connection(alias);
  const auto& d = conn.dialect();
  // SQLite keeps its list of tables in sqlite_master, where its internal tables have to be left
  // out by name. The other branch asks information_schema and stays within the current schema.
  const std::string sql =
      conn.engine() == core::db::Engine::sqlite
          ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"
          : "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() AND "
            "table_type = 'BASE TABLE' ORDER BY table_name";
  std::vector<std::string> tablas;
  // The names are collected in full first, so no query on the catalogue is still open while rows
  // are being deleted.
  for (auto row : conn.query(sql)) tablas.push_back(row[0].as_text());
  // Gives the deletions a transaction of their own for callers that have none. Called from
  // reset_demo, it sits inside the transaction already open there.
  core::db::Atomic tx(alias);
  for (const std::string& tabla : tablas) {
    // The tables stay as they are, so the record of applied migrations must stay too; without it
    // the schema would look as if it had not been set up.
    if (tabla == "vel_migrations") continue;
    conn.execute("DELETE FROM " + d.quote_ident(tabla));
  }
}

// Adds the three commands to the registry. `entorno` supplies the environment on demand, so the
// guard of reset_demo sees the values at the time it runs.
void register_demo_commands(core::CommandRegistry& registry, std::function<core::Env()> entorno) {
  registry.add({"seed_showcase", "Puebla una instancia DEMO de Velmora con MUCHO contenido realista (escaparate).",
                setup_seed_showcase});
  registry.add(
      {"seed_demo", "Crea un taller de demostración ('Ribera Talleres') con clientes de ejemplo.", setup_seed_demo});
  // reset_demo calls other commands through the registry, so it keeps a pointer to it. The
  // registry must not move or end before the command has run. Commands registered later are found
  // too, as the lookup happens at run time.
  const core::CommandRegistry* r = &registry;
  registry.add({"reset_demo",
                "Vacía (flush) y repuebla la instancia DEMO de Velmora. PROTEGIDO: exige la variable de entorno "
                "VEL_DEMO_RESET=1 (solo la demo la tiene; el piloto NO). Pensado para correr cada noche y dejar la "
                "demo como recién desplegada.",
                [r, entorno](CLI::App& app) { return setup_reset_demo(app, r, entorno); }});
}

}  // namespace vel::domain
