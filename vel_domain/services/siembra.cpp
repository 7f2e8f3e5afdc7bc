/*
 * Builds a workshop's vehicle catalogue and product masters by computing each row's id from its
 * natural key and then creating, correcting or reviving the row under that id. Catalogue data is
 * read and checked in full before the first write, then Seeder walks it brand by brand, while the
 * masters come from the constant tables below and go through upsert_maestro. Both paths first
 * tombstone live rows that hold the same unique value under another id, and count what they did in
 * a summary. Both entry points set the workshop and the capture suppression around the writes,
 * which the helpers rely on. Rows whose entry has left the data are not visited, so they stay as
 * they are.
 */
#include "vel_domain/services/siembra.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <utility>

#include "vel_api/supresion.h"
#include "vel_core/staticfiles/files.h"
#include "vel_core/text.h"
#include "vel_domain/models/catalogo.h"
#include "vel_domain/models/maestros_producto.h"
#include "vel_domain/tenancy.h"

namespace vel::domain::services {

namespace text = core::text;
using core::Uuid;
using nlohmann::json;

// Computed on first use and kept, so it does not depend on the initialisation order of other
// files' globals.
const Uuid& NS_CATALOGO() {
  static const Uuid ns = Uuid::v5(Uuid::namespace_url(), URL_NS_CATALOGO);
  return ns;
}

const Uuid& NS_MAESTROS() {
  static const Uuid ns = Uuid::v5(Uuid::namespace_url(), URL_NS_MAESTROS);
  return ns;
}

// The id follows the slug, not the name: two spellings with one slug share a row, and a change in
// how slugs are made would give new ids to existing brands.
Uuid pk_marca(const Uuid& taller_id, std::string_view slug) {
  return Uuid::v5(NS_CATALOGO(), taller_id.str() + ":marca:" + std::string(slug));
}

// The brand's slug is part of the key, so a model slug found under two brands gives two ids. Brand
// "seat" with model "leon" hashes "{taller_id}:modelo:seat:leon".
Uuid pk_modelo(const Uuid& taller_id, std::string_view marca_slug, std::string_view modelo_slug) {
  return Uuid::v5(NS_CATALOGO(),
                  taller_id.str() + ":modelo:" + std::string(marca_slug) + ":" + std::string(modelo_slug));
}

// Keyed by code, so a type's name can change in the table and the row keeps its id.
Uuid pk_tipo(const Uuid& taller_id, std::string_view codigo) {
  return Uuid::v5(NS_MAESTROS(), taller_id.str() + ":tipo:" + std::string(codigo));
}

// Keyed by the exact name, with no slug step. Renaming a family in the table therefore creates a
// new row, and the one with the old name stays live. Locations behave the same way.
Uuid pk_familia(const Uuid& taller_id, std::string_view nombre) {
  return Uuid::v5(NS_MAESTROS(), taller_id.str() + ":familia:" + std::string(nombre));
}

Uuid pk_ubicacion(const Uuid& taller_id, std::string_view nombre) {
  return Uuid::v5(NS_MAESTROS(), taller_id.str() + ":ubicacion:" + std::string(nombre));
}

// ---------------------------------------------------------------- data file

namespace {

// A name of the data file must give a slug that fits its field uncut, and
// fit its own field, so that no row fails halfway through a run.
void comprobar_nombre(const std::string& nombre, std::size_t max_nombre, std::size_t max_slug, std::string_view que) {
  const std::string slug = text::slugify(nombre);
  if (slug.empty())
    throw ErrorDatosCatalogo("El catálogo de vehículos tiene " + std::string(que) + " sin nombre válido: «" + nombre +
                             "».");
  // Measured with text::length and not size(), because accented letters take more than one byte in
  // UTF-8.
  if (text::length(nombre) > max_nombre)
    throw ErrorDatosCatalogo("El catálogo de vehículos tiene " + std::string(que) + " con nombre de más de " +
                             std::to_string(max_nombre) + " caracteres: «" + nombre + "».");
  if (slug.size() > max_slug)
    throw ErrorDatosCatalogo("El catálogo de vehículos tiene " + std::string(que) + " cuyo slug pasa de " +
                             std::to_string(max_slug) + " caracteres: «" + nombre + "».");
}

// The literals 60 and 80 are the longest names accepted for a brand and a model; keep them in step
// with the name fields of the two record types.
void comprobar_datos(const std::vector<EntradaMarca>& marcas) {
  for (const auto& m : marcas) {
    comprobar_nombre(m.marca, 60, MarcaVehiculo::kSlugMax, "una marca");
    for (const auto& mo : m.modelos) comprobar_nombre(mo.modelo, 80, ModeloVehiculo::kSlugMax, "un modelo");
  }
}

// An empty string passes here; comprobar_nombre refuses it later for its empty slug.
std::string texto(const json& obj, const char* clave, std::string_view donde) {
  const auto it = obj.find(clave);
  if (it == obj.end() || !it->is_string())
    throw ErrorDatosCatalogo("El catálogo de vehículos no es válido: " + std::string(donde) + " sin «" + clave +
                             "» de texto.");
  return it->get<std::string>();
}

// An absent key and an explicit null both mean no year. 0 and 65535 are accepted, while -1, 65536,
// 2010.0 and "2010" raise. Whether the first year comes before the last is not checked.
std::optional<std::int64_t> anio(const json& obj, const char* clave, const std::string& modelo) {
  const auto it = obj.find(clave);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) {
    // Whole numbers the year field can hold (an unsigned 16-bit column).
    const auto v = it->get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint16_t>::max()) return v;
  }
  throw ErrorDatosCatalogo("El catálogo de vehículos no es válido: «" + std::string(clave) + "» del modelo «" + modelo +
                           "» no es un año.");
}

}  // namespace

std::vector<EntradaMarca> datos_catalogo_desde_json(const json& doc) {
  // The contains() test has to come first: operator[] on a const object with a missing key is
  // undefined behaviour.
  if (!doc.is_object() || !doc.contains("marcas") || !doc["marcas"].is_array())
    throw ErrorDatosCatalogo("El catálogo de vehículos no es válido: falta la lista «marcas».");
  std::vector<EntradaMarca> out;
  for (const auto& m : doc["marcas"]) {
    if (!m.is_object())
      throw ErrorDatosCatalogo("El catálogo de vehículos no es válido: una entrada de «marcas» no es un objeto.");
    EntradaMarca marca;
    marca.marca = texto(m, "marca", "una marca");
    const auto modelos = m.find("modelos");
    if (modelos == m.end() || !modelos->is_array())
      throw ErrorDatosCatalogo("El catálogo de vehículos no es válido: la marca «" + marca.marca +
                               "» no tiene lista «modelos».");
    for (const auto& mo : *modelos) {
      if (!mo.is_object())
        throw ErrorDatosCatalogo("El catálogo de vehículos no es válido: un modelo de «" + marca.marca +
                                 "» no es un objeto.");
      EntradaModelo modelo;
      modelo.modelo = texto(mo, "modelo", "un modelo de «" + marca.marca + "»");
      // A missing or null fuel list leaves the labels empty; any other value that is not an array
      // is refused.
      if (const auto c = mo.find("combustible"); c != mo.end() && !c->is_null()) {
        if (!c->is_array())
          throw ErrorDatosCatalogo("El catálogo de vehículos no es válido: «combustible» del modelo «" + modelo.modelo +
                                   "» no es una lista.");
        for (const auto& etiqueta : *c) {
          if (!etiqueta.is_string())
            throw ErrorDatosCatalogo("El catálogo de vehículos no es válido: «combustible» del modelo «" +
                                     modelo.modelo + "» tiene un valor que no es texto.");
          modelo.combustible.push_back(etiqueta.get<std::string>());
        }
      }
      modelo.anio_desde = anio(mo, "anio_desde", modelo.modelo);
      modelo.anio_hasta = anio(mo, "anio_hasta", modelo.modelo);
      marca.modelos.push_back(std::move(modelo));
    }
    out.push_back(std::move(marca));
  }
  // Names are checked once the whole document has been read, so an error of shape anywhere is
  // reported before a bad name.
  comprobar_datos(out);
  return out;
}

std::filesystem::path ruta_datos_catalogo() {
  return core::staticfiles::source_root() / "vel_domain" / "data" / "catalogo_vehiculos.json";
}

std::vector<EntradaMarca> cargar_datos_catalogo() { return cargar_datos_catalogo(ruta_datos_catalogo()); }

std::vector<EntradaMarca> cargar_datos_catalogo(const std::filesystem::path& ruta) {
  std::ifstream in(ruta, std::ios::binary);
  if (!in) throw ErrorDatosCatalogo("No se puede leer el catálogo de vehículos: " + ruta.string());
  std::ostringstream contenido;
  contenido << in.rdbuf();
  if (in.bad()) throw ErrorDatosCatalogo("No se puede leer el catálogo de vehículos: " + ruta.string());
  // Parsing with exceptions off gives a discarded value for bad text, so the caller gets
  // ErrorDatosCatalogo and not the library's own exception. An empty file ends here too.
  json doc = json::parse(contenido.str(), nullptr, false);
  if (doc.is_discarded()) throw ErrorDatosCatalogo("El catálogo de vehículos no es JSON válido: " + ruta.string());
  return datos_catalogo_desde_json(doc);
}

// ---------------------------------------------------------------- seeding

namespace {

// Sets the field when its value differs; true when it changed.
template <class T, class U>
bool asignar(orm::Field<T>& campo, const U& valor) {
  // Leaving an equal field untouched is what lets the callers skip the save, and so keep the row
  // version from growing.
  if (campo.get() == valor) return false;
  campo = T(valor);
  return true;
}

// Clears a tombstone; true when there was one.
bool revivir(BaseModel& r) {
  if (!r.esta_borrado()) return false;
  r.borrado_en = std::nullopt;
  return true;
}

template <class M>
orm::Query<M> vivos(const Uuid& taller) {
  return M::todos().filter({{"taller", taller}, {"borrado_en__isnull", true}});
}

// Tombstones, one at a time, every row of the query; returns how many.
template <class M>
std::int64_t retirar(const orm::Query<M>& q) {
  std::int64_t n = 0;
  for (M& r : q.all()) {
    r.soft_delete();
    ++n;
  }
  return n;
}

// Seeds one workshop and adds to a summary owned by the caller, which must outlive it. Run it
// inside usar_taller and the suppression guard, since it sets up neither.
struct Seeder {
  const Uuid taller;
  ResumenSeed& resumen;

  // The brand's live models first, then the brand, so a run stopped in
  // between leaves the brand live and the next run retires the rest.
  void retirar_marca_colisionada(const std::string& slug, const Uuid& id) {
    // Finds, for instance, a brand entered by hand with a slug the catalogue also uses. Excluding
    // the seeded id keeps the row about to be updated from being retired.
    for (MarcaVehiculo& marca : vivos<MarcaVehiculo>(taller).filter({{"slug", slug}}).exclude({{"pk", id}}).all()) {
      resumen.residuos_retirados += retirar(vivos<ModeloVehiculo>(taller).filter({{"marca", marca.id.get()}}));
      marca.soft_delete();
      ++resumen.residuos_retirados;
    }
  }

  Uuid upsert_marca(const EntradaMarca& entrada, const std::string& slug) {
    const Uuid id = pk_marca(taller, slug);
    retirar_marca_colisionada(slug, id);
    // Searched by id among tombstones as well: a deleted seeded brand must be found and revived,
    // as inserting it again would repeat its primary key.
    auto fila = MarcaVehiculo::todos().filter({{"pk", id}}).first();
    if (!fila) {
      MarcaVehiculo m;
      m.id = id;
      m.taller = taller;
      m.nombre = entrada.marca;
      m.slug = slug;
      m.save();
      ++resumen.marcas_creadas;
      return id;
    }
    // Joined with |= and not ||, which would stop at the first change and leave the remaining
    // fields unset.
    bool cambio = asignar(fila->nombre, entrada.marca);
    cambio |= asignar(fila->slug, slug);
    cambio |= revivir(*fila);
    if (cambio) {
      fila->save();
      ++resumen.marcas_actualizadas;
    } else {
      ++resumen.marcas_sin_cambios;
    }
    return id;
  }

  void upsert_modelo(const Uuid& marca_id, const std::string& marca_slug, const EntradaModelo& entrada,
                     const std::string& slug) {
    const std::string combustibles = combustibles_csv(entrada.combustible);
    const Uuid id = pk_modelo(taller, marca_slug, slug);
    // The search stays within the brand, because the same slug under another brand is no
    // collision. It runs before the save so that the slug is free when the row is written.
    resumen.residuos_retirados +=
        retirar(vivos<ModeloVehiculo>(taller).filter({{"marca", marca_id}, {"slug", slug}}).exclude({{"pk", id}}));
    auto fila = ModeloVehiculo::todos().filter({{"pk", id}}).first();
    if (!fila) {
      ModeloVehiculo m;
      m.id = id;
      m.taller = taller;
      m.marca = marca_id;
      m.nombre = entrada.modelo;
      m.slug = slug;
      m.combustibles = combustibles;
      m.anio_desde = entrada.anio_desde;
      m.anio_hasta = entrada.anio_hasta;
      m.save();
      ++resumen.modelos_creados;
      return;
    }
    bool cambio = asignar(fila->nombre, entrada.modelo);
    cambio |= asignar(fila->slug, slug);
    cambio |= asignar(fila->combustibles, combustibles);
    cambio |= asignar(fila->anio_desde, entrada.anio_desde);
    cambio |= asignar(fila->anio_hasta, entrada.anio_hasta);
    // Brings back a model that was moved to another brand, since its id still derives from this
    // one. The wrapping in optional matches the nullable reference field.
    cambio |= asignar(fila->marca, std::optional<Uuid>(marca_id));
    cambio |= revivir(*fila);
    if (cambio) {
      fila->save();
      ++resumen.modelos_actualizados;
    } else {
      ++resumen.modelos_sin_cambios;
    }
  }

  // The brand goes first because its models store its id. A brand listed twice is upserted twice:
  // new and with the same name both times, it adds one to marcas_creadas and one to
  // marcas_sin_cambios.
  void sembrar(const std::vector<EntradaMarca>& marcas) {
    for (const auto& entrada : marcas) {
      const std::string marca_slug = text::slugify(entrada.marca);
      const Uuid marca_id = upsert_marca(entrada, marca_slug);
      // Covers one entry, not the whole brand. Within an entry the first of two models with the
      // same slug wins, but a later entry of the same brand overwrites what an earlier one wrote.
      std::set<std::string> vistos;
      for (const auto& modelo : entrada.modelos) {
        const std::string slug = text::slugify(modelo.modelo);
        if (!vistos.insert(slug).second) continue;
        upsert_modelo(marca_id, marca_slug, modelo, slug);
      }
    }
  }
};

struct Tipo {
  std::string_view codigo, nombre;
  std::int64_t orden;
};
struct Maestro {
  std::string_view nombre;
  std::int64_t orden;
};

// The code makes the id. Changing one here while keeping the name creates a new row and retires
// the old one, because the name collides.
constexpr Tipo TIPOS_PRODUCTO[] = {{"mano_obra", "Mano de obra", 1},
                                   {"recambio", "Recambio", 2},
                                   {"tasa", "Tasa", 3},
                                   {"servicio", "Servicio", 4},
                                   {"texto", "Texto", 5}};
constexpr Maestro FAMILIAS_PRODUCTO[] = {
    {"Filtros", 1}, {"Frenos", 2}, {"Aceites y lubricantes", 3}, {"Neumáticos", 4}};
constexpr Maestro UBICACIONES_PRODUCTO[] = {{"Estantería A", 1}, {"Almacén", 2}, {"Mostrador", 3}};

// The generic step of a master row: retire the live rows that hold one of
// its unique values under another id, then create or set back the row.
// `aplicar` sets the listed values and says whether any changed.
template <class M, class F>
void upsert_maestro(ResumenMaestros& resumen, const Uuid& taller, const Uuid& id,
                    const std::vector<std::pair<std::string, std::string>>& claves, F&& aplicar) {
  // Each unique field is searched on its own, as a row may collide on just one. For the type
  // "recambio", one foreign row with that code and another named "Recambio" are both retired and
  // count 2; a single row matching both is no longer live at the second pass and counts 1.
  for (const auto& [campo, valor] : claves)
    resumen.residuos_retirados += retirar(vivos<M>(taller).filter({{campo, valor}}).exclude({{"pk", id}}));
  auto fila = M::todos().filter({{"pk", id}}).first();
  if (!fila) {
    M r;
    r.id = id;
    r.taller = taller;
    // The result does not matter here, as a new row is saved in any case.
    aplicar(r);
    r.save();
    ++resumen.creados;
    return;
  }
  // `aplicar` must set all its fields before returning, and revivir must run even when it reports
  // a change, hence |= again.
  bool cambio = aplicar(*fila);
  cambio |= revivir(*fila);
  if (cambio) {
    fila->save();
    ++resumen.actualizados;
  } else {
    ++resumen.sin_cambios;
  }
}

template <class M>
void upsert_nombrado(ResumenMaestros& resumen, const Uuid& taller, const Uuid& id, const Maestro& m) {
  const std::string nombre(m.nombre);
  // The name is both the unique value to free and the text behind the id. Position and active flag
  // are seeded values too, so a family or location switched off by the workshop is active again
  // after the next run.
  upsert_maestro<M>(resumen, taller, id, {{"nombre", nombre}}, [&](M& r) {
    bool cambio = asignar(r.nombre, nombre);
    cambio |= asignar(r.orden, m.orden);
    cambio |= asignar(r.activo, true);
    return cambio;
  });
}

}  // namespace

ResumenSeed sembrar_catalogo_taller(const Taller& taller, const std::vector<EntradaMarca>* marcas) {
  std::vector<EntradaMarca> leidas;
  // `leidas` is declared outside this block because `marcas` points to it until the seeding ends.
  if (marcas == nullptr) {
    leidas = cargar_datos_catalogo();
    marcas = &leidas;
  } else {
    // A given list has not been through the JSON reader, so its names are checked here, before any
    // write. The loaded list was already checked on reading.
    comprobar_datos(*marcas);
  }
  const Uuid taller_id = taller.id.get();
  ResumenSeed resumen;
  usar_taller(taller_id, [&] {
    // A named guard, so suppression lasts until the lambda ends; an unnamed temporary would end it
    // on this same line, before the first write.
    api::SuprimirOutbox suprimir;
    Seeder{taller_id, resumen}.sembrar(*marcas);
  });
  resumen.talleres.push_back(taller.str());
  return resumen;
}

// Needs no data file. An untouched, empty workshop gives creados = 12 (5 + 4 + 3) on the first run
// and sin_cambios = 12 on the second.
ResumenMaestros sembrar_maestros_taller(const Taller& taller) {
  const Uuid taller_id = taller.id.get();
  ResumenMaestros resumen;
  usar_taller(taller_id, [&] {
    api::SuprimirOutbox suprimir;
    for (const Tipo& t : TIPOS_PRODUCTO) {
      const std::string codigo(t.codigo), nombre(t.nombre);
      // Both code and name are passed as unique values, while families and locations have the name
      // alone.
      upsert_maestro<TipoProducto>(resumen, taller_id, pk_tipo(taller_id, codigo),
                                   {{"codigo", codigo}, {"nombre", nombre}}, [&](TipoProducto& r) {
                                     bool cambio = asignar(r.codigo, codigo);
                                     cambio |= asignar(r.nombre, nombre);
                                     cambio |= asignar(r.orden, t.orden);
                                     cambio |= asignar(r.activo, true);
                                     return cambio;
                                   });
    }
    for (const Maestro& f : FAMILIAS_PRODUCTO)
      upsert_nombrado<FamiliaProducto>(resumen, taller_id, pk_familia(taller_id, f.nombre), f);
    for (const Maestro& u : UBICACIONES_PRODUCTO)
      upsert_nombrado<UbicacionProducto>(resumen, taller_id, pk_ubicacion(taller_id, u.nombre), u);
  });
  return resumen;
}

}  // namespace vel::domain::services
