#pragma once
// Reference-data seeding: every workshop gets its own copy of the vehicle
// catalogue (from the catalogue data file) and of the product masters (fixed
// lists), each row under a deterministic UUIDv5 of the workshop's id and the
// row's natural key, so every node holding the workshop creates the same rows
// without exchanging them.
//
// Seeding writes only differences (a row already holding the seeded values is
// not saved, so its row version does not grow), tombstones live rows whose
// unique key collides with a seeded row, revives its own tombstones, and runs
// under the sync-capture suppression flag so nothing it writes is captured.
// It opens no transaction of its own: each row is committed as it is written,
// and a run stopped halfway is completed by the next one.
//
// The catalogue data file is vel_domain/data/catalogo_vehiculos.json under the
// source root (core::staticfiles::source_root(): VEL_SOURCE_DIR when set and
// non-empty, else the nearest folder above the running executable that holds
// vel_ui/templates, so a program run from its build folder finds the
// checkout; an installation ships the file at the same relative path).
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/uuid.h"
#include "vel_domain/models/taller.h"

namespace vel::domain::services {

// Namespaces of the deterministic ids: UUIDv5 of the standard URL namespace
// and these fixed texts. Never change them once rows exist.
inline constexpr std::string_view URL_NS_CATALOGO = "https://velmora.es/catalogo-vehiculos";
inline constexpr std::string_view URL_NS_MAESTROS = "https://velmora.es/maestros-producto";
const core::Uuid& NS_CATALOGO();
const core::Uuid& NS_MAESTROS();

// "{taller_id}:marca:{slug}" under NS_CATALOGO.
core::Uuid pk_marca(const core::Uuid& taller_id, std::string_view slug);
// "{taller_id}:modelo:{marca_slug}:{modelo_slug}" under NS_CATALOGO.
core::Uuid pk_modelo(const core::Uuid& taller_id, std::string_view marca_slug, std::string_view modelo_slug);
// "{taller_id}:tipo:{codigo}" under NS_MAESTROS.
core::Uuid pk_tipo(const core::Uuid& taller_id, std::string_view codigo);
// "{taller_id}:familia:{nombre}" under NS_MAESTROS.
core::Uuid pk_familia(const core::Uuid& taller_id, std::string_view nombre);
// "{taller_id}:ubicacion:{nombre}" under NS_MAESTROS.
core::Uuid pk_ubicacion(const core::Uuid& taller_id, std::string_view nombre);

// One model entry of the data file. `combustible` holds the file's fuel
// labels (mapped with combustibles_csv); absent years are null.
struct EntradaModelo {
  std::string modelo;
  std::vector<std::string> combustible;
  std::optional<std::int64_t> anio_desde;
  std::optional<std::int64_t> anio_hasta;
};

// One brand entry, in seeding order. A brand may appear in several entries.
struct EntradaMarca {
  std::string marca;
  std::vector<EntradaModelo> modelos;
};

// The data file could not be read, or its contents do not have the file's
// shape (Spanish message naming the problem).
class ErrorDatosCatalogo : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The path of the catalogue data file under the source root.
std::filesystem::path ruta_datos_catalogo();
// The brand entries under `marcas` of the data file (ruta_datos_catalogo()
// by default). Other keys are ignored. ErrorDatosCatalogo when the file is
// missing, unreadable or malformed, or a name's slug is empty or longer than
// its field (80 for a brand, 100 for a model): a cut would change the
// deterministic id, so such data is refused rather than seeded.
std::vector<EntradaMarca> cargar_datos_catalogo();
std::vector<EntradaMarca> cargar_datos_catalogo(const std::filesystem::path& ruta);
// The same reading from a parsed document.
std::vector<EntradaMarca> datos_catalogo_desde_json(const nlohmann::json& doc);

struct ResumenSeed {
  std::int64_t marcas_creadas = 0;
  std::int64_t marcas_actualizadas = 0;
  std::int64_t marcas_sin_cambios = 0;
  std::int64_t modelos_creados = 0;
  std::int64_t modelos_actualizados = 0;
  std::int64_t modelos_sin_cambios = 0;
  std::int64_t residuos_retirados = 0;
  std::vector<std::string> talleres;  // text forms of the workshops seeded
};

struct ResumenMaestros {
  std::int64_t creados = 0;
  std::int64_t actualizados = 0;
  std::int64_t sin_cambios = 0;
  std::int64_t residuos_retirados = 0;
};

// Seeds the catalogue into `taller` (inside usar_taller for it and under the
// suppression flag): the data file is read unless `marcas` is given.
// ErrorDatosCatalogo, before any write, for a given list whose names give an
// empty or too long slug.
ResumenSeed sembrar_catalogo_taller(const Taller& taller, const std::vector<EntradaMarca>* marcas = nullptr);

// Seeds the five product types, four families and three locations into
// `taller`, all active, with their seeded names and positions.
ResumenMaestros sembrar_maestros_taller(const Taller& taller);

}  // namespace vel::domain::services
