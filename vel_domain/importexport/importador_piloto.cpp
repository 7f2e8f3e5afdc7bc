/*
 * Migrates customers, vehicles, orders and estimates from four workbooks into one workshop. The
 * entities are handled in that order because each depends on the ones before: a vehicle needs an
 * accepted owner, a document an accepted customer and vehicle, and a converted estimate looks for
 * its order. Customers sharing a mobile are merged first, and references to a merged one are
 * redirected to the winner. A dry run follows the same path but stops short of each save,
 * gathering counters and refusals in the report. Records carry their source reference, by which a
 * later run recognises them.
 */
#include "vel_domain/importexport/importador_piloto.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_map>

#include "vel_core/command.h"
#include "vel_core/decimal.h"
#include "vel_core/text.h"
#include "vel_domain/importexport/exportadores.h"
#include "vel_domain/importexport/lectura.h"
#include "vel_domain/importexport/lectura_xlsx.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_domain/services/numeracion.h"

namespace vel::domain::importexport::piloto {

namespace fs = std::filesystem;
namespace text = core::text;
using core::CommandError;

namespace {

// ------------------------------------------------------------ cell values

std::string numero_texto(double v) {
  // Identifiers often arrive as numeric cells, so 12.0 must become "12" to match references kept
  // as text. Other numbers take the shortest form that reads back to the same double, as 12.5
  // gives "12.5"; from 1e15 upwards whole numbers take that path too. Infinity and NaN give an
  // empty text.
  if (!std::isfinite(v)) return {};
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  char buf[64];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc{} ? std::string(buf, ptr) : std::string();
}

// The text form of a value, trimmed; a whole number loses its ".0".
std::string texto(const Valor& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return text::strip(*s);
  if (const auto* d = std::get_if<double>(&v)) return numero_texto(*d);
  if (const auto* f = std::get_if<FechaHora>(&v)) return f->fecha.iso() + " " + f->hora.iso();
  return {};
}

// An absent column and an empty cell look the same to the caller. The static empty value makes it
// possible to return a reference in both cases.
const Valor& celda(const Fila& fila, std::string_view columna) {
  static const Valor kVacia;
  const auto it = fila.find(columna);
  return it == fila.end() ? kVacia : it->second;
}
std::string texto(const Fila& fila, std::string_view columna) { return texto(celda(fila, columna)); }

// The moment of a date or date-and-time cell in Madrid; none otherwise.
std::optional<core::Instant> instante(const Valor& v) {
  if (const auto* f = std::get_if<FechaHora>(&v)) return core::from_madrid(f->fecha, f->hora);
  return std::nullopt;
}

// An amount: empty is 0.00; a number rounded to cents, half to even as the
// binary value lies; anything else is a failure of the applied run.
core::Decimal importe(const Valor& v, std::string_view columna) {
  if (std::holds_alternative<std::monostate>(v)) return core::Decimal::from_string("0.00");
  const double* d = std::get_if<double>(&v);
  // A text of just blanks counts as an empty amount.
  if (d == nullptr && std::holds_alternative<std::string>(v) && text::strip(std::get<std::string>(v)).empty())
    return core::Decimal::from_string("0.00");
  // Text is not parsed, so a cell holding "12,50" as text raises the error. The calls sit after
  // the dry-run exits, so a dry run does not report it.
  if (d == nullptr || !std::isfinite(*d))
    throw CommandError("El importe «" + texto(v) + "» de la columna " + std::string(columna) + " no es un número.");
  // The rounding works on the stored binary value: 2.675 is held slightly below that and gives
  // "2.67", while 0.125 is an exact tie and gives "0.12".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", *d);
  return core::Decimal::from_string(buf);
}

// "Nombre comercial", else "nombre fiscal".
std::string nombre_de(const Fila& fila) {
  std::string n = texto(fila, "nombreComercial");
  return n.empty() ? texto(fila, "nombreFiscal") : n;
}

// Spanish mobiles have nine digits and start with 6 or 7: "612345678" passes, the landline
// "912345678" does not. Expects a number already cleaned by limpiar_telefono.
bool es_movil(std::string_view t) {
  return t.size() == 9 && (t[0] == '6' || t[0] == '7') &&
         std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Separators go first, so that the prefix is recognised even if it was written with spaces: "+34
// 612-345-678" and "0034 612 345 678" both give "612345678", which makes them equal for the merge.
// Other characters stay, and es_movil then refuses the number.
std::string limpiar_telefono(std::string_view t) {
  std::string out;
  for (char c : t)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '-') out += c;
  if (out.starts_with("+34"))
    out.erase(0, 3);
  else if (out.starts_with("0034"))
    out.erase(0, 4);
  return out;
}

// Seventeen digits or capitals, without I, O and Q, which a VIN does not use. Lower case fails, so
// the caller converts first.
bool es_vin(std::string_view t) {
  return t.size() == 17 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q');
         });
}

std::string mayusculas(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: passing toupper a negative char, as the bytes of an
  // accented letter may be, is undefined.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Upper case without accents, for the fuel of a vehicle.
std::string sin_acentos_mayusculas(std::string_view s) {
  static const std::pair<std::string_view, char> kAcentos[] = {
      {"á", 'A'}, {"é", 'E'}, {"í", 'I'}, {"ó", 'O'}, {"ú", 'U'}, {"ü", 'U'}, {"ñ", 'N'}, {"à", 'A'}, {"è", 'E'},
      {"Á", 'A'}, {"É", 'E'}, {"Í", 'I'}, {"Ó", 'O'}, {"Ú", 'U'}, {"Ü", 'U'}, {"Ñ", 'N'}, {"À", 'A'}, {"È", 'E'}};
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hecho = false;
    for (const auto& [acento, letra] : kAcentos) {
      if (s.substr(i).starts_with(acento)) {
        out += letra;
        // An accented letter takes more than one byte in UTF-8. The loop's own increment covers
        // one, and the others are skipped here, so "Híbrido" gives "HIBRIDO" with no stray byte.
        i += acento.size() - 1;
        hecho = true;
        break;
      }
    }
    if (!hecho) out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
  }
  return text::strip(out);
}

std::string unir(const std::vector<std::string>& partes, std::string_view sep) {
  std::string out;
  for (const auto& p : partes) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

template <class A>
bool contiene(const A& lista, std::string_view v) {
  return std::find(lista.begin(), lista.end(), v) != lista.end();
}

// The live records of a model imported from the origin, by source reference.
template <class T>
std::unordered_map<std::string, T> importados() {
  std::unordered_map<std::string, T> out;
  for (T& r : T::objects().filter({{"importado_de", std::string(ORIGEN)}}).all()) {
    // The reference is a copy, so moving the record on the next line does not affect it.
    std::string ref = r.importado_ref.get();
    out.emplace(std::move(ref), std::move(r));
  }
  return out;
}

// ------------------------------------------------------------ customers

struct Cliente_ {
  // Points to a row owned by the vector that was read from the workbook, which has to outlive this
  // object.
  const Fila* fila = nullptr;
  std::string ref, nombre, movil, secundario;
  std::optional<std::string> motivo;  // the filter's refusal
};

// Reduces a customer row to what the filter and the merge need. A refusal is stored as motivo and
// not acted on here, so that the main loop reports it in file order.
Cliente_ analizar_cliente(const Fila& fila) {
  Cliente_ c;
  c.fila = &fila;
  c.ref = texto(fila, "idCliente");
  c.nombre = nombre_de(fila);
  std::vector<std::string> telefonos;
  for (const char* col : {"telefono1", "telefono2"}) {
    std::string t = limpiar_telefono(texto(fila, col));
    if (!t.empty()) telefonos.push_back(std::move(t));
  }
  // The first valid mobile wins, whichever column it is in. With a landline in telefono1 and a
  // mobile in telefono2, the mobile becomes the main number and the landline the secondary one;
  // the same number in both leaves no secondary.
  for (const auto& t : telefonos)
    if (es_movil(t)) {
      c.movil = t;
      break;
    }
  for (const auto& t : telefonos)
    if (t != c.movil) {
      c.secundario = t;
      break;
    }
  // The first reason that applies is the one reported, so a test customer without a phone is
  // reported as a test customer.
  if (contiene(IDS_PRUEBA, c.ref))
    c.motivo = "Cliente de PRUEBA del programa anterior.";
  else if (c.movil.empty())
    c.motivo = telefonos.empty() ? "Sin ningún teléfono." : "Solo tiene teléfono fijo (sin móvil válido).";
  else if (c.nombre.empty())
    c.motivo = "Sin nombre.";
  return c;
}

// The source identifier as a whole number, -1 when it is none.
long long id_numerico(std::string_view ref) {
  long long n = -1;
  const auto [ptr, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), n);
  // The whole text has to be digits: "12a" stops early and gives -1.
  return ec == std::errc{} && ptr == ref.data() + ref.size() ? n : -1;
}

// The merge: loser reference to winner reference; and each winner's losers
// in file order.
struct Fusiones {
  // The pointers below refer to elements of the vector given to fusionar, so that vector must not
  // grow or move while this is in use.
  std::unordered_map<std::string, std::string> ganador_de;
  std::unordered_map<std::string, std::vector<const Cliente_*>> perdedores_de;
};

// Groups the accepted customers by mobile and picks one winner per group. Refused rows and rows
// without a reference take no part, so they can neither win nor absorb anyone. The separate list
// of mobiles keeps the order of first appearance, which the unordered map would lose.
Fusiones fusionar(const std::vector<Cliente_>& clientes) {
  std::vector<std::string> orden_moviles;
  std::unordered_map<std::string, std::vector<const Cliente_*>> grupos;
  for (const Cliente_& c : clientes) {
    if (c.ref.empty() || c.motivo) continue;
    auto [it, nuevo] = grupos.try_emplace(c.movil);
    if (nuevo) orden_moviles.push_back(c.movil);
    it->second.push_back(&c);
  }
  Fusiones f;
  for (const std::string& movil : orden_moviles) {
    const auto& grupo = grupos[movil];
    if (grupo.size() < 2) continue;
    const Cliente_* ganador = grupo.front();
    const auto clave = [](const Cliente_* c) {
      return std::make_pair(instante(celda(*c->fila, "fechaHoraCreacion")), id_numerico(c->ref));
    };
    for (const Cliente_* c : grupo) {
      // The latest creation date wins, and equal dates are settled by the higher identifier,
      // compared as a number so that 15 beats 9. Of customers dated 2020, 2023 and undated, the
      // one from 2023 stays; if none has a date, the identifier decides. On a full tie the earlier
      // row remains.
      const auto a = clave(c), b = clave(ganador);
      // A missing date counts as earlier than any date.
      const bool mas_reciente = a.first != b.first ? (!b.first || (a.first && *a.first > *b.first)) : a.second > b.second;
      if (mas_reciente) ganador = c;
    }
    for (const Cliente_* c : grupo) {
      if (c == ganador) continue;
      f.ganador_de[c->ref] = ganador->ref;
      f.perdedores_de[ganador->ref].push_back(c);
    }
  }
  return f;
}

// ------------------------------------------------------------ the run

struct Contexto {
  const Taller& taller;
  bool aplicar;
  // Read once per run, so that all default dates and the age limit of estimates refer to the same
  // moment.
  core::Instant ahora;
  InformeImportacion informe;

  // Raises the counter and stores the detail together, which keeps the printed totals in step with
  // the CSV.
  void descartar(std::string_view entidad, std::string ref, std::string nombre, std::string motivo) {
    ++informe.contadores[std::string(entidad)].descartados;
    informe.descartes.push_back({std::string(entidad), std::move(ref), std::move(nombre), std::move(motivo)});
  }
};

// Looks for word stems in the text without accents, so "Diésel" and "DIESEL" match alike and
// "ELECTRIC" covers both genders. The order decides mixed texts: "Híbrido gasolina" gives gasolina
// because that test comes before the hybrid one. An unrecognised text leaves the fuel empty and is
// kept through nota, which the caller adds to the vehicle's notes.
std::string combustible_de(std::string_view valor, std::string& nota) {
  if (text::strip(valor).empty()) return {};
  const std::string t = sin_acentos_mayusculas(valor);
  if (t.find("DIESEL") != std::string::npos) return std::string(Combustible::diesel);
  if (t.find("GASOLINA") != std::string::npos) return std::string(Combustible::gasolina);
  if (t.find("ELECTRIC") != std::string::npos) return std::string(Combustible::electrico);
  if (t.find("HIBRID") != std::string::npos) return std::string(Combustible::hibrido);
  nota = "Combustible (origen, sin identificar): " + std::string(valor);
  return {};
}

std::string descripcion_linea(const std::string& ref) {
  return "Trabajos según histórico del programa anterior (nº " + ref + ")";
}

// Adds a single line with quantity 1, so the unit price is the whole amount. The document must
// have been saved before, since the line refers to it by id.
template <class Doc>
void linea(const Doc& doc, std::string tipo, std::string descripcion, core::Decimal precio, std::string_view iva,
           std::int64_t posicion, const Taller& taller) {
  LineaDocumento l;
  l.taller = taller.id.get();
  // Decided at compile time: any document type other than OrdenReparacion is linked as an
  // estimate, so a third type would need its own branch.
  if constexpr (std::is_same_v<Doc, OrdenReparacion>)
    l.orden_reparacion = doc.id.get();
  else
    l.presupuesto = doc.id.get();
  l.tipo = std::move(tipo);
  l.descripcion = std::move(descripcion);
  l.cantidad = core::Decimal::from_string("1.000");
  l.precio_unitario = precio;
  l.tipo_iva = core::Decimal::from_string(iva);
  l.orden = posicion;
  l.save();
}

}  // namespace

// Reads a workbook into rows keyed by column heading, taking the first row as the headings. No
// rows at all gives an empty result, and so does a sheet with headings alone.
std::vector<Fila> leer_hoja(const fs::path& ruta) {
  std::ifstream in(ruta, std::ios::binary);
  if (!in) throw ErrorLectura("no se puede abrir " + ruta.string());
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const auto filas = detalle::celdas_nativas_xlsx(bytes, std::nullopt);
  std::vector<Fila> out;
  if (filas.empty()) return out;
  std::vector<std::string> nombres;
  for (const auto& c : filas.front()) {
    switch (c.tipo) {
      case detalle::CeldaNativa::Tipo::texto:
        nombres.push_back(text::strip(c.texto));
        break;
      case detalle::CeldaNativa::Tipo::numero:
        nombres.push_back(numero_texto(c.numero));
        break;
      default:
        // The empty name keeps the positions aligned, so that nombres[col] still belongs to column
        // col.
        nombres.emplace_back();
    }
  }
  for (std::size_t i = 1; i < filas.size(); ++i) {
    Fila fila;
    bool vacia = true;
    // Cells to the right of the last heading have no name and are ignored; a short row simply
    // lacks the remaining columns.
    for (std::size_t col = 0; col < filas[i].size() && col < nombres.size(); ++col) {
      const auto& c = filas[i][col];
      Valor v;
      switch (c.tipo) {
        case detalle::CeldaNativa::Tipo::vacia:
          break;
        case detalle::CeldaNativa::Tipo::numero:
          v = c.numero;
          break;
        case detalle::CeldaNativa::Tipo::booleano:
          // Valor has no boolean of its own, so texto later reads these as "1" or "0".
          v = c.booleano ? 1.0 : 0.0;
          break;
        case detalle::CeldaNativa::Tipo::texto:
          v = c.texto;
          break;
        case detalle::CeldaNativa::Tipo::fecha_hora: {
          const auto f = core::Date::from_ymd(c.anio, c.mes, c.dia);
          const auto h = core::TimeOfDay::from_hms(c.hora, c.minuto, c.segundo);
          // A date or time that does not exist leaves the cell without a value, which the later
          // steps treat as an empty one.
          if (f && h) v = FechaHora{*f, *h};
          break;
        }
      }
      // A row counts as blank if no cell holds a value or a non-empty text. The text is not
      // trimmed here, so a cell with a single space keeps the row; the loops over rows then skip
      // it for want of a reference.
      if (!std::holds_alternative<std::monostate>(v) &&
          !(std::holds_alternative<std::string>(v) && std::get<std::string>(v).empty()))
        vacia = false;
      // When two columns share a heading, the one further right replaces the other.
      fila.insert_or_assign(nombres[col], std::move(v));
    }
    if (!vacia) out.push_back(std::move(fila));
  }
  return out;
}

fs::path localizar_fichero(const fs::path& carpeta, std::string_view prefijo) {
  std::vector<std::string> nombres;
  std::error_code ec;
  // With the error code the iterator does not throw on a folder it cannot open; the list stays
  // empty and the error below reports that no workbook was found.
  for (const auto& e : fs::directory_iterator(carpeta, ec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(prefijo) && n.ends_with(".xlsx")) nombres.push_back(n);
  }
  // Directory order is unspecified; sorting gives the error message a fixed order.
  std::sort(nombres.begin(), nombres.end());
  if (nombres.empty())
    throw CommandError("No se encontró ningún .xlsx con prefijo «" + std::string(prefijo) + "» en " + carpeta.string() +
                       ".");
  if (nombres.size() > 1)
    throw CommandError("Hay varios ficheros con prefijo «" + std::string(prefijo) + "» en " + carpeta.string() + ": " +
                       unir(nombres, ", ") + ". Deja solo uno.");
  return carpeta / nombres.front();
}

// Both none and several are refused, since either would leave the target of the import undecided.
Taller resolver_taller_unico() {
  const std::vector<Taller> talleres = Taller::objects().all();
  if (talleres.size() != 1)
    throw CommandError("Se esperaba EXACTAMENTE un Taller vivo en esta base de datos y hay " +
                       std::to_string(talleres.size()) +
                       ". Este comando importa los datos de UN taller piloto concreto; con 0 o varios talleres no hay "
                       "forma segura de decidir el destino.");
  return talleres.front();
}

InformeImportacion ejecutar_importacion(const fs::path& carpeta, const Taller& taller, bool aplicar) {
  // Every workbook is located, then read, before anything is processed.
  const fs::path rutas[] = {localizar_fichero(carpeta, PREFIJO_CLIENTES), localizar_fichero(carpeta, PREFIJO_VEHICULOS),
                            localizar_fichero(carpeta, PREFIJO_ORDENES),
                            localizar_fichero(carpeta, PREFIJO_PRESUPUESTOS)};
  const std::vector<Fila> f_clientes = leer_hoja(rutas[0]);
  const std::vector<Fila> f_vehiculos = leer_hoja(rutas[1]);
  const std::vector<Fila> f_ordenes = leer_hoja(rutas[2]);
  const std::vector<Fila> f_presupuestos = leer_hoja(rutas[3]);

  Contexto ctx{taller, aplicar, core::Instant::now(), {}};
  // Creates an entry for each entity even if no row turns up, because resumen reads them with
  // at(), which throws on an absent key.
  for (std::string_view e : ENTIDADES) {
    ctx.informe.contadores[std::string(e)];
    ctx.informe.creados[std::string(e)] = 0;
  }

  // Customers, with the merge by shared mobile.
  std::vector<Cliente_> clientes;
  clientes.reserve(f_clientes.size());
  for (const Fila& f : f_clientes) clientes.push_back(analizar_cliente(f));
  // Runs once the vector is complete, since the result keeps pointers to its elements.
  const Fusiones fusiones = fusionar(clientes);
  // Vehicles and documents of a merged customer go through this and so end up with the winner;
  // other references come back unchanged.
  const auto redirigir = [&](const std::string& ref) {
    const auto it = fusiones.ganador_de.find(ref);
    return it == fusiones.ganador_de.end() ? ref : it->second;
  };
  auto clientes_hechos = importados<Cliente>();
  // Presence in the map is what marks an owner as accepted. The id stays empty in a dry run, so
  // the filters further down test for the entry and not for the id.
  std::unordered_map<std::string, std::optional<core::Uuid>> propietarios;  // valid owners
  std::vector<std::string> orden_moviles;
  std::unordered_map<std::string, std::vector<std::string>> nombres_por_movil;
  auto& cc = ctx.informe.contadores["cliente"];
  for (const Cliente_& c : clientes) {
    if (c.ref.empty()) continue;
    if (c.motivo) {
      ctx.descartar("cliente", c.ref, c.nombre, *c.motivo);
      continue;
    }
    // Recorded before merged customers are set apart, so that the report lists every accepted name
    // behind a shared mobile, the winner's included.
    auto [it, nuevo] = nombres_por_movil.try_emplace(c.movil);
    if (nuevo) orden_moviles.push_back(c.movil);
    it->second.push_back(c.nombre.empty() ? c.ref : c.nombre);
    if (const auto g = fusiones.ganador_de.find(c.ref); g != fusiones.ganador_de.end()) {
      ++cc.fusionados;
      ctx.informe.fusiones.push_back({c.ref, c.nombre, g->second});
      continue;
    }
    // A customer from an earlier run is left as it is, but its id is noted so that new vehicles
    // and documents can be attached to it.
    if (const auto hecho = clientes_hechos.find(c.ref); hecho != clientes_hechos.end()) {
      ++cc.ya_importados;
      propietarios[c.ref] = hecho->second.id.get();
      continue;
    }
    ++cc.importables;
    propietarios[c.ref] = std::nullopt;
    // The row has been counted and accepted; from here on a record is written.
    if (!aplicar) continue;
    const Fila& f = *c.fila;
    const std::string comercial = texto(f, "nombreComercial"), fiscal = texto(f, "nombreFiscal");
    const std::string nif = texto(f, "nif");
    const std::string nombres = text::lower(comercial + " " + fiscal);
    // A tax number starting with a letter means a company, except X, Y and Z, which belong to
    // foreign individuals: "B12345678" is a company, "X1234567L" and "12345678Z" are not. The
    // abbreviations in the name catch companies whose number does not tell.
    const bool empresa = (!nif.empty() && std::isalpha(static_cast<unsigned char>(nif[0])) &&
                          std::string_view("XYZ").find(static_cast<char>(std::toupper(static_cast<unsigned char>(nif[0])))) ==
                              std::string_view::npos) ||
                         nombres.find("s.l") != std::string::npos || nombres.find("s.a") != std::string::npos;
    Cliente nuevo_c;
    nuevo_c.taller = taller.id.get();
    nuevo_c.tipo = std::string(empresa ? TipoCliente::empresa : TipoCliente::particular);
    // A company keeps its name too, so the record has the name it requires.
    nuevo_c.nombre = comercial.empty() ? fiscal : comercial;
    // The fiscal name is preferred here and the commercial one for nombre; each stands in when the
    // other is empty.
    if (empresa) nuevo_c.razon_social = fiscal.empty() ? comercial : fiscal;
    nuevo_c.telefono = c.movil;
    std::vector<std::string> notas;
    std::string digitos;
    for (char ch : nif)
      if (ch >= '0' && ch <= '9') digitos += ch;
    // Five or more digits that are all equal are a filler, not a number: "00000000T" goes to the
    // notes and the field stays empty. Fewer digits are not judged.
    if (digitos.size() >= 5 && std::all_of(digitos.begin(), digitos.end(), [&](char ch) { return ch == digitos[0]; })) {
      notas.push_back("NIF de origen no válido: " + nif);
    } else {
      nuevo_c.nif = text::cut(nif, 12);
    }
    nuevo_c.direccion = texto(f, "direccion");
    nuevo_c.codigo_postal = texto(f, "codPostal");
    nuevo_c.municipio = texto(f, "poblacion");
    nuevo_c.provincia = texto(f, "provincia");
    nuevo_c.email = texto(f, "email");
    nuevo_c.importado_de = std::string(ORIGEN);
    nuevo_c.importado_ref = c.ref;
    if (!c.secundario.empty()) notas.push_back("Teléfono adicional (origen): " + c.secundario);
    // The merged customers get no record of their own, so their names and references are kept in
    // the winner's notes.
    if (const auto p = fusiones.perdedores_de.find(c.ref); p != fusiones.perdedores_de.end())
      for (const Cliente_* perdedor : p->second)
        notas.push_back("También registrado como: " + (perdedor->nombre.empty() ? perdedor->ref : perdedor->nombre) +
                        " [cactus:" + perdedor->ref + "]");
    nuevo_c.notas = unir(notas, "\n");
    nuevo_c.save();
    // Replaces the empty id set above; the vehicle loop dereferences it.
    propietarios[c.ref] = nuevo_c.id.get();
    ++ctx.informe.creados["cliente"];
  }
  for (const std::string& movil : orden_moviles)
    if (nombres_por_movil[movil].size() > 1) ctx.informe.moviles_duplicados.emplace_back(movil, nombres_por_movil[movil]);

  // VIN search: orders first, then estimates, in file order.
  std::unordered_map<std::string, std::string> vin_de;
  // Looks for texts shaped like a VIN in the codigoModelo column of the documents. try_emplace
  // keeps the first one per vehicle, so an order takes precedence over an estimate.
  for (const auto* filas : {&f_ordenes, &f_presupuestos})
    for (const Fila& f : *filas) {
      const std::string aparato = texto(f, "idAparato");
      const std::string modelo = mayusculas(texto(f, "codigoModelo"));
      if (!aparato.empty() && es_vin(modelo)) vin_de.try_emplace(aparato, modelo);
    }

  // Vehicles.
  auto vehiculos_hechos = importados<Vehiculo>();
  std::unordered_map<std::string, std::optional<core::Uuid>> vehiculos;  // valid vehicles
  auto& cv = ctx.informe.contadores["vehiculo"];
  for (const Fila& f : f_vehiculos) {
    const std::string ref = texto(f, "id");
    if (ref.empty()) continue;
    const std::string marca = texto(f, "marca"), modelo = texto(f, "modelo");
    const std::string nombre = text::strip(marca + " " + modelo);
    // Redirected before the look-up, because a merged customer has no entry of its own in
    // propietarios.
    const std::string dueno = redirigir(texto(f, "idCliente"));
    const auto propietario = propietarios.find(dueno);
    if (dueno.empty() || propietario == propietarios.end()) {
      ctx.descartar("vehiculo", ref, nombre, "El cliente propietario no se ha importado (sin móvil o descartado).");
      continue;
    }
    std::string matricula;
    // The plate is reduced to one form, so "1234-bcd" and "1234 BCD" both become "1234BCD" and
    // compare as equal.
    for (char ch : mayusculas(texto(f, "numeroSerie")))
      if (ch != ' ' && ch != '-' && ch != '\t' && ch != '\n' && ch != '\r') matricula += ch;
    if (matricula.empty()) {
      ctx.descartar("vehiculo", ref, nombre, "Sin matrícula (obligatoria).");
      continue;
    }
    const auto hecho = vehiculos_hechos.find(ref);
    bool ocupada = false;
    // The vehicle's own record from an earlier run does not count as a clash; without that
    // exception a repeated import would refuse everything it had created. An applied run also
    // meets the vehicles saved earlier in this loop, so a second row with the same plate is
    // refused.
    for (const Vehiculo& v : Vehiculo::objects().filter({{"matricula", matricula}}).all())
      if (!(v.importado_de.get() == ORIGEN && v.importado_ref.get() == ref)) ocupada = true;
    if (ocupada) {
      ctx.descartar("vehiculo", ref, nombre, "La matrícula «" + matricula + "» ya existe en otro vehículo del taller.");
      continue;
    }
    if (hecho != vehiculos_hechos.end()) {
      ++cv.ya_importados;
      vehiculos[ref] = hecho->second.id.get();
      continue;
    }
    ++cv.importables;
    vehiculos[ref] = std::nullopt;
    if (!aplicar) continue;
    Vehiculo v;
    v.taller = taller.id.get();
    // An applied run has given each accepted owner an id by now, which makes the dereference
    // valid.
    v.cliente = *propietario->second;
    v.matricula = matricula;
    v.marca = text::cut(marca, 60);
    v.modelo = text::cut(modelo, 80);
    const Valor& km = celda(f, "kilometros");
    std::optional<double> km_num;
    if (const auto* d = std::get_if<double>(&km)) km_num = *d;
    // Text that does not parse as a decimal leaves the mileage unset and does not stop the import.
    if (const auto* s = std::get_if<std::string>(&km))
      if (const auto dec = core::Decimal::parse(text::strip(*s))) km_num = std::stod(dec->to_string());
    // The range check comes before the conversion, because casting a double that does not fit an
    // integer is undefined. Fractions are cut off, so 85000.9 gives 85000.
    if (km_num && std::isfinite(*km_num) && *km_num >= 0 && *km_num < 4e9)
      v.km_actual = static_cast<std::int64_t>(std::trunc(*km_num));
    std::vector<std::string> notas;
    if (const std::string tipo = texto(f, "tipo"); !tipo.empty()) notas.push_back("Tipo de vehículo (origen): " + tipo);
    std::string nota_combustible;
    // The fuel is read from the column fabricacion.
    v.combustible = combustible_de(texto(f, "fabricacion"), nota_combustible);
    if (!nota_combustible.empty()) notas.push_back(nota_combustible);
    if (const auto vin = vin_de.find(ref); vin != vin_de.end()) v.vin_bastidor = vin->second;
    v.notas = unir(notas, "\n");
    v.importado_de = std::string(ORIGEN);
    v.importado_ref = ref;
    v.save();
    vehiculos[ref] = v.id.get();
    ++ctx.informe.creados["vehiculo"];
  }

  // The document filter: both the customer and the vehicle were taken.
  const auto filtrar = [&](const Fila& f, std::string_view entidad, const std::string& ref, const std::string& nombre)
      -> std::optional<std::pair<std::optional<core::Uuid>, std::optional<core::Uuid>>> {
    const std::string cli = redirigir(texto(f, "codigoCliente"));
    const auto c = propietarios.find(cli);
    // Returning at the first failure gives a document one refusal, even if neither its customer
    // nor its vehicle was taken.
    if (cli.empty() || c == propietarios.end()) {
      ctx.descartar(entidad, ref, nombre, "El cliente no se ha importado (sin móvil o descartado).");
      return std::nullopt;
    }
    const std::string aparato = texto(f, "idAparato");
    const auto v = vehiculos.find(aparato);
    if (aparato.empty() || v == vehiculos.end()) {
      ctx.descartar(entidad, ref, nombre, "El vehículo no se ha importado (desconocido o descartado).");
      return std::nullopt;
    }
    // The outer optional says whether the document passes; the inner ids are still empty for
    // records that a dry run merely counted.
    return std::make_pair(c->second, v->second);
  };

  // Orders.
  auto ordenes_hechas = importados<OrdenReparacion>();
  std::unordered_map<std::string, core::Uuid> ordenes;  // imported orders, this run or before
  // Orders from earlier runs are included, so that a new estimate can be linked to them.
  for (const auto& [ref, o] : ordenes_hechas) ordenes.emplace(ref, o.id.get());
  auto& co = ctx.informe.contadores["orden"];
  for (const Fila& f : f_ordenes) {
    const std::string ref = texto(f, "id");
    if (ref.empty()) continue;
    // The filter runs before the check for earlier imports, so an order whose customer is now
    // refused counts as discarded even if it is already stored.
    const auto ids = filtrar(f, "orden", ref, nombre_de(f));
    if (!ids) continue;
    if (ordenes_hechas.contains(ref)) {
      ++co.ya_importados;
      continue;
    }
    ++co.importables;
    if (!aplicar) continue;
    OrdenReparacion o;
    o.taller = taller.id.get();
    // Both ids are present here, as dry runs have left the loop and an applied run has saved or
    // found both records.
    o.cliente = *ids->first;
    o.vehiculo = *ids->second;
    o.tipo = std::string(TipoOrden::averia);
    o.estado = std::string(contiene(NUMEROS_OR_ABIERTA, ref) ? EstadoOR::abierta : EstadoOR::entregada);
    // Without a date cell the order takes the moment of the run.
    const core::Instant fecha = instante(celda(f, "fecha")).value_or(ctx.ahora);
    o.fecha_apertura = fecha;
    o.fecha_entrega_real = fecha;
    if (const std::string factura = texto(f, "numFacturaDepande"); !factura.empty())
      o.observaciones = "Facturada en el programa anterior: nº " + factura;
    o.importado_de = std::string(ORIGEN);
    o.importado_ref = ref;
    // Numbers and saves the order, which must happen before linea attaches a line to it.
    services::asignar_numero_y_guardar(o);
    linea(o, std::string(TipoLinea::texto), descripcion_linea(ref), importe(celda(f, "baseImponibleVenta"), "baseImponibleVenta"),
          "21.00", 0, taller);
    ordenes.emplace(ref, o.id.get());
    ++ctx.informe.creados["orden"];
  }

  // Estimates.
  auto presupuestos_hechos = importados<Presupuesto>();
  auto& cp = ctx.informe.contadores["presupuesto"];
  for (const Fila& f : f_presupuestos) {
    const std::string ref = texto(f, "id");
    if (ref.empty()) continue;
    const auto ids = filtrar(f, "presupuesto", ref, nombre_de(f));
    if (!ids) continue;
    if (presupuestos_hechos.contains(ref)) {
      ++cp.ya_importados;
      continue;
    }
    ++cp.importables;
    if (!aplicar) continue;
    Presupuesto p;
    p.taller = taller.id.get();
    p.cliente = *ids->first;
    p.vehiculo = *ids->second;
    const Valor& relacionada = celda(f, "numeroOrdenTallerRelacionada");
    const std::string rel = texto(relacionada);
    // Both an empty cell and a zero mean that no order is related. A numeric 0 arrives here as "0"
    // through numero_texto, so one comparison covers number and text.
    const bool convertido = !rel.empty() && rel != "0";
    const std::optional<core::Instant> fecha = instante(celda(f, "fecha"));
    // A related order decides the state regardless of age. Otherwise an estimate dated more than
    // DIAS_PRESUPUESTO_RECIENTE days before the run counts as rejected, and a recent or undated
    // one as sent. The limit is computed in seconds, 86,400 to the day.
    if (convertido) {
      p.estado = std::string(EstadoPresupuesto::convertido);
    } else if (fecha && *fecha < ctx.ahora.plus_seconds(-86'400LL * DIAS_PRESUPUESTO_RECIENTE)) {
      p.estado = std::string(EstadoPresupuesto::rechazado);
      p.notas = "Sin respuesta en el programa anterior.";
    } else {
      p.estado = std::string(EstadoPresupuesto::enviado);
    }
    p.fecha = fecha ? core::local_date(*fecha) : core::local_date(ctx.ahora);
    // The link is set only if that order was imported; otherwise the estimate stays converted
    // without one.
    if (convertido)
      if (const auto o = ordenes.find(rel); o != ordenes.end()) p.orden_generada = o->second;
    p.importado_de = std::string(ORIGEN);
    p.importado_ref = ref;
    services::asignar_numero_y_guardar(p);
    linea(p, std::string(TipoLinea::texto), descripcion_linea(ref), importe(celda(f, "baseImponible"), "baseImponible"),
          "21.00", 0, taller);
    const core::Decimal suplidos = importe(celda(f, "totalSuplidos"), "totalSuplidos");
    // These amounts go in a second line of their own at 0 % VAT, after the line at position 0.
    // Testing the sign keeps negative amounts and adds no line for zero.
    if (suplidos.sign() != 0)
      linea(p, std::string(TipoLinea::tasa), "Suplidos (trasladados desde el programa anterior)", suplidos, "0.00", 1,
            taller);
    ++ctx.informe.creados["presupuesto"];
  }
  // A member of a local object is not moved implicitly on return; without std::move the whole
  // report would be copied.
  return std::move(ctx.informe);
}

// Puts three kinds of record under one five-column header, told apart by the first field:
// refusals, merges and shared mobiles. The quoting is that of the exporter.
void escribir_informe_csv(const fs::path& ruta, const InformeImportacion& informe) {
  std::string out = "\xEF\xBB\xBF";
  const auto registro = [&](const std::vector<std::string>& campos) { out += registro_csv(campos, ";") + "\r\n"; };
  registro({"tipo", "entidad", "referencia_origen", "nombre", "motivo"});
  for (const Descarte& d : informe.descartes) registro({"descarte", d.entidad, d.referencia, d.nombre, d.motivo});
  for (const Fusion& f : informe.fusiones)
    registro({"fusion", "cliente", f.referencia_perdedor, f.nombre_perdedor,
              "Fusionado con el cliente ganador cactus:" + f.referencia_ganador});
  for (const auto& [movil, nombres] : informe.moviles_duplicados)
    registro({"movil_duplicado", "cliente", movil, unir(nombres, " | "), ""});
  // A report left by an earlier run is replaced.
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << out;
  // Covers a file that could not be opened too, since writing to such a stream leaves it failed.
  if (!f) throw CommandError("No se pudo escribir el informe en " + ruta.string() + ".");
}

// Builds the lines for the console without printing them; the command chooses the output by
// estilo. The list of created records appears for an applied run alone.
std::vector<LineaResumen> resumen(const InformeImportacion& informe, bool aplicar, const fs::path& informe_csv) {
  std::vector<LineaResumen> out;
  out.push_back({std::string("importar_piloto — modo: ") +
                     (aplicar ? "APLICADO (escrito en BD)" : "DRY-RUN (nada escrito en BD)"),
                 LineaResumen::Estilo::aviso});
  for (std::string_view e : ENTIDADES) {
    const ContadorEntidad& c = informe.contadores.at(std::string(e));
    std::string l = "  " + std::string(e) + ": " + std::to_string(c.importables) + " importables, " +
                    std::to_string(c.ya_importados) + " ya importados, " + std::to_string(c.descartados) +
                    " descartados";
    // Merging exists just for customers, so the other entities do not show that figure.
    if (e == "cliente") l += ", " + std::to_string(c.fusionados) + " fusionados";
    out.push_back({l});
  }
  if (!informe.descartes.empty())
    out.push_back({"  Total descartes: " + std::to_string(informe.descartes.size()) + " (detalle con motivo en el CSV)"});
  if (!informe.fusiones.empty())
    out.push_back({"  Clientes fusionados por móvil compartido: " + std::to_string(informe.fusiones.size()) +
                   " (se quedó el más reciente de cada grupo; el resto -> notas del ganador, detalle en el CSV)"});
  if (aplicar) {
    out.push_back({"Creados:", LineaResumen::Estilo::exito});
    for (std::string_view e : ENTIDADES) out.push_back({"  " + std::string(e) + ": " + std::to_string(informe.creados.at(std::string(e)))});
  }
  out.push_back({"Informe completo: " + informe_csv.string()});
  return out;
}

}  // namespace vel::domain::importexport::piloto
