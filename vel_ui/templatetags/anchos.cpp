/*
 * Gives form fields the CSS class that sets how wide they are drawn, chosen by field name.
 * con_clase_ancho() walks a JSON form context, reads the name of each field object it finds and
 * stores the result of clase_ancho() beside it, altering the caller's context in place.
 * clase_ancho() scans a constant table and falls back to the medium width. The table is the sole
 * data behind both functions, so nothing has to be set up before a call.
 */
#include "vel_ui/templatetags/anchos.h"

#include <array>
#include <utility>

namespace vel::ui::tags {

namespace {

using Ancho = std::pair<std::string_view, std::string_view>;

// Field name → width class; names outside the table are "campo-md".
constexpr std::array kAnchos = std::to_array<Ancho>({
    {"codigo_postal", "campo-xs"},
    {"cp", "campo-xs"},
    {"horario_m_inicio", "campo-xs"},
    {"horario_m_fin", "campo-xs"},
    {"horario_t_inicio", "campo-xs"},
    {"horario_t_fin", "campo-xs"},
    {"anio_matriculacion", "campo-xs"},
    {"anio_desde", "campo-xs"},
    {"anio_hasta", "campo-xs"},
    {"cilindrada_cc", "campo-xs"},
    {"potencia_cv", "campo-xs"},
    {"tipo_iva", "campo-xs"},
    {"stock_actual", "campo-xs"},
    {"stock_minimo", "campo-xs"},
    {"hora", "campo-xs"},
    {"nif", "campo-sm"},
    {"nif_facturacion", "campo-sm"},
    {"telefono", "campo-sm"},
    {"telefono_fijo", "campo-sm"},
    {"km_actual", "campo-sm"},
    {"km_entrada", "campo-sm"},
    {"km_proxima_revision", "campo-sm"},
    {"precio_compra", "campo-sm"},
    {"pvp", "campo-sm"},
    {"fecha", "campo-sm"},
    {"fecha_validez", "campo-sm"},
    {"fecha_estimada_pieza", "campo-sm"},
    {"fecha_km_actual", "campo-sm"},
    {"fecha_ultima_itv", "campo-sm"},
    {"fecha_proxima_itv", "campo-sm"},
    {"fecha_proxima_revision", "campo-sm"},
    {"consentimiento_en", "campo-sm"},
    {"km", "campo-sm"},
    {"proxima_fecha", "campo-sm"},
    {"proximo_km", "campo-sm"},
    {"tipo", "campo-md"},
    {"estado", "campo-md"},
    {"motivo", "campo-md"},
    {"carroceria", "campo-md"},
    {"combustible", "campo-md"},
    {"distintivo_ambiental", "campo-md"},
    {"color", "campo-md"},
    {"municipio", "campo-md"},
    {"provincia", "campo-md"},
    {"marca", "campo-md"},
    {"modelo", "campo-md"},
    {"familia", "campo-md"},
    {"referencia", "campo-md"},
    {"codigo_barras", "campo-md"},
    {"ubicacion", "campo-md"},
    {"matricula", "campo-md"},
    {"nombre", "campo-md"},
    {"apellidos", "campo-md"},
    {"persona_contacto", "campo-md"},
    {"vehiculo", "campo-md"},
    {"proveedor", "campo-md"},
    {"proveedor_habitual", "campo-md"},
    {"politica_version", "campo-md"},
    {"version_comercial", "campo-md"},
    {"referencia_proveedor", "campo-md"},
    {"codigo_motor", "campo-md"},
    {"nombre_comercial", "campo-lg"},
    {"razon_social", "campo-lg"},
    {"razon_social_facturacion", "campo-lg"},
    {"email", "campo-lg"},
    {"vin_bastidor", "campo-lg"},
    {"direccion", "campo-full"},
    {"direccion_fiscal", "campo-full"},
    {"direccion_facturacion", "campo-full"},
    {"descripcion", "campo-full"},
    {"descripcion_averia_cliente", "campo-full"},
    {"diagnostico", "campo-full"},
    {"observaciones", "campo-full"},
    {"notas", "campo-full"},
    {"activo", "campo-check"},
    {"consentimiento_rgpd", "campo-check"},
    {"consiente_comercial", "campo-check"},
    {"consiente_recordatorios", "campo-check"},
    {"permitir_simplificadas", "campo-check"},
});
// A row added or removed stops the build until this count is changed with it.
static_assert(kAnchos.size() == 79);

// This is the same class as the "campo-md" rows carry, so "marca" gets it from the table and an
// unknown name gets it from here.
constexpr std::string_view kPorDefecto = "campo-md";

}  // namespace

// The whole name must match, capitals included: "direccion" does not cover "direccion_envio", and
// "CP" falls back to the default although "cp" is "campo-xs". The returned view points at a string
// literal, so it stays valid for the life of the program.
std::string_view clase_ancho(std::string_view campo) {
  for (const auto& [nombre, clase] : kAnchos)
    if (nombre == campo) return clase;
  return kPorDefecto;
}

void con_clase_ancho(nlohmann::json& form_context) {
  // The order of the tests matters: operator[] on a non-const JSON object would insert a null
  // "name" where none exists, and on an array or a text it would throw. Entries that fail a test
  // are left without "clase_ancho".
  const auto marcar = [](nlohmann::json& campo) {
    if (campo.is_object() && campo.contains("name") && campo["name"].is_string())
      campo["clase_ancho"] = std::string(clase_ancho(campo["name"].get_ref<const std::string&>()));
  };
  // A context without this list, or with another type under the key, is passed over without an
  // error.
  if (auto it = form_context.find("fields"); it != form_context.end() && it->is_array())
    for (auto& campo : *it) marcar(campo);
  // The map holds JSON values of its own, so marking the list above does not reach them. The class
  // follows the "name" inside the field, not the key of the map.
  if (auto it = form_context.find("field"); it != form_context.end() && it->is_object())
    for (auto& [nombre, campo] : it->items()) marcar(campo);
}

}  // namespace vel::ui::tags
