#pragma once
// The workshop's vehicle catalogue: the brand list with its live search, the
// brand page (header form, logo, model table with inline editing of a
// model's years, state and fuels) and the model options of the vehicle form.
//
//   catalogo_marcas         GET       /catalogo/                                  page (first 100 brands, ?q= as the search)
//   catalogo_marcas_buscar  GET       /catalogo/buscar/?q=                        brand table
//   marca_nueva             GET POST  /catalogo/marca/nueva/                      form page, or to the brand
//   marca_detail            GET       /catalogo/marca/<uuid:pk>/                  brand page
//   marca_editar            POST      /catalogo/marca/<uuid:pk>/editar/           header
//   marca_logo              POST      /catalogo/marca/<uuid:pk>/logo/             header
//   modelos_tabla           GET       /catalogo/marca/<uuid:pk>/modelos/          model table
//   modelo_nuevo            POST      /catalogo/marca/<uuid:pk>/modelo/nuevo/     model table
//   modelo_editar           GET POST  /catalogo/marca/<uuid:pk>/modelo/<uuid:mid>/editar/
//   modelo_toggle           POST      /catalogo/marca/<uuid:pk>/modelo/<uuid:mid>/toggle/
//   modelo_borrar           POST      /catalogo/marca/<uuid:pk>/modelo/<uuid:mid>/borrar/
//   modelos_opciones        GET       /catalogo/modelos-opciones/?marca_catalogo=  <option> list
//
// Every view is for the administrator alone except the option list, which
// the vehicle form of management staff loads. Views work on the request's
// workshop inside usar_taller and send a request without one home (the
// option list answers none instead); a brand or model of another workshop,
// a tombstone or a model of another brand is 404. A partial-page request
// gets the section it acts on, any other the whole brand page.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_domain/models/catalogo.h"
#include "vel_ui/forms/almacen.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// Brands shown by the list and by each search.
inline constexpr std::size_t LIMITE_MARCAS = 100;
// Folder of the uploaded brand logos in the file storage.
inline constexpr std::string_view CARPETA_LOGOS_MARCA = "marcas/logos/";

// The posted fuel codes that are Combustible values, each once, in the
// enumeration's order, joined by "," (what a model stores).
std::string combustibles_posteados(const std::vector<std::string>& valores);

// A fresh storage name for a brand's logo: CARPETA_LOGOS_MARCA, the slug
// (the brand's id when it has none), "_", 12 random hexadecimal digits and
// ".png". Every upload gets its own name, so two workshops holding the same
// seeded brand, or two uploads of one brand, never share a file.
std::string nombre_logo_marca(const domain::MarcaVehiculo& marca);

core::http::Response catalogo_marcas(const Engine& engine, core::http::Request& request);
core::http::Response catalogo_marcas_buscar(const Engine& engine, core::http::Request& request);
core::http::Response marca_nueva(const Engine& engine, core::http::Request& request);
core::http::Response marca_detail(const Engine& engine, core::http::Request& request);
core::http::Response marca_editar(const Engine& engine, core::http::Request& request);
core::http::Response marca_logo(const Engine& engine, core::http::Request& request);
core::http::Response modelos_tabla(const Engine& engine, core::http::Request& request);
core::http::Response modelo_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response modelo_editar(const Engine& engine, core::http::Request& request);
core::http::Response modelo_toggle(const Engine& engine, core::http::Request& request);
core::http::Response modelo_borrar(const Engine& engine, core::http::Request& request);
core::http::Response modelos_opciones(const Engine& engine, core::http::Request& request);

// The model table of `marca` (its live models by name): with `form_modelo`
// the add form carrying its errors (else a blank one), with `editando` and
// `form_edicion` the row of that model in edit mode.
core::http::Response _modelos_section(const Engine& engine, core::http::Request& request,
                                      const domain::MarcaVehiculo& marca, ModeloVehiculoForm* form_modelo = nullptr,
                                      const domain::ModeloVehiculo* editando = nullptr,
                                      ModeloVehiculoForm* form_edicion = nullptr);

void rutas_catalogo(Pantallas& p);

}  // namespace vel::ui
