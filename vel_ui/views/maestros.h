#pragma once
// The product master tables (families, warehouse locations, product and
// line types) on one generic screen driven by a registry of descriptors:
// the page lists the master's live rows, active or not, by `orden` then
// `nombre`, with an add form below and inline editing of one row.
//
//   config_familias            GET       /config/familias/                  page
//   config_familia_nueva       POST      /config/familias/nueva/            table
//   config_familia_editar      GET POST  /config/familias/<uuid:pk>/editar/ table (row in edit mode)
//   config_familia_borrar      POST      /config/familias/<uuid:pk>/borrar/ table
//   ... and the same for ubicaciones (config_ubicacion_*) and tipos (config_tipo_*).
//
// Every view is for the administrator alone and works on the request's
// workshop inside usar_taller; the page shows an empty table without one and
// the actions go home. A row of another workshop or a tombstone is 404. A
// partial-page request gets the table, any other the whole page.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vel_core/forms/model_form.h"
#include "vel_core/orm/meta.h"
#include "vel_core/orm/record.h"
#include "vel_core/uuid.h"
#include "vel_domain/models/taller.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// What makes one master table: the record type and its form, the texts of
// the screen, the URL names of its four routes (the index is plural, the
// actions singular, so each is named) and whether a code column is shown.
struct MaestroConfig {
  std::string_view clave;
  const core::orm::Meta& (*modelo)();
  // The master's form for the workshop: over `instancia` when given, else
  // for a new row.
  std::unique_ptr<core::forms::ModelForm> (*form)(const core::orm::Record* instancia, std::optional<core::Uuid> taller);
  std::string_view titulo;
  std::string_view singular;
  std::string_view nombre_col;
  std::string_view url_index;
  std::string_view url_nuevo;
  std::string_view url_editar;
  std::string_view url_borrar;
  bool con_codigo = false;
};

// The registry, in the order the screen's tabs show it: "familias",
// "ubicaciones", "tipos".
const std::vector<MaestroConfig>& MAESTROS();
// The descriptor of a key; std::out_of_range for an unknown one.
const MaestroConfig& maestro(std::string_view clave);

// The context of the page and of its table: cfg (the descriptor's texts and
// resolved addresses), registros, form_alta (blank, or the given one with
// its errors), editando (the row in edit mode, or null), form_edicion, and
// the tabs of the three masters. Without a workshop no row is listed.
nlohmann::json _maestro_ctx(const core::http::Request& request, const MaestroConfig& cfg,
                            const std::optional<domain::Taller>& taller, core::forms::ModelForm* form_alta = nullptr,
                            const core::orm::Record* editando = nullptr,
                            core::forms::ModelForm* form_edicion = nullptr);

core::http::Response _maestro_index(const Engine& engine, core::http::Request& request, std::string_view clave);
core::http::Response _maestro_nuevo(const Engine& engine, core::http::Request& request, std::string_view clave);
core::http::Response _maestro_editar(const Engine& engine, core::http::Request& request, std::string_view clave);
core::http::Response _maestro_borrar(const Engine& engine, core::http::Request& request, std::string_view clave);

core::http::Response config_familias(const Engine& engine, core::http::Request& request);
core::http::Response config_familia_nueva(const Engine& engine, core::http::Request& request);
core::http::Response config_familia_editar(const Engine& engine, core::http::Request& request);
core::http::Response config_familia_borrar(const Engine& engine, core::http::Request& request);
core::http::Response config_ubicaciones(const Engine& engine, core::http::Request& request);
core::http::Response config_ubicacion_nueva(const Engine& engine, core::http::Request& request);
core::http::Response config_ubicacion_editar(const Engine& engine, core::http::Request& request);
core::http::Response config_ubicacion_borrar(const Engine& engine, core::http::Request& request);
core::http::Response config_tipos(const Engine& engine, core::http::Request& request);
core::http::Response config_tipo_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response config_tipo_editar(const Engine& engine, core::http::Request& request);
core::http::Response config_tipo_borrar(const Engine& engine, core::http::Request& request);

void rutas_maestros(Pantallas& p);

}  // namespace vel::ui
