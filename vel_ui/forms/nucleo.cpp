/*
 * Builds the staff forms for customers, vehicles and photos and checks what they post. A
 * constructor passes a list of record field names to the platform's form, then adjusts labels,
 * browser attributes, required flags and messages; the variants that take a record run that setup
 * first and attach the record afterwards. During validation clean_field normalises or fills single
 * values, consulting the attached record where one is needed. The photo forms share a base whose
 * clean() re-encodes the upload and keeps the result for the screen to collect.
 */
#include "vel_ui/forms/nucleo.h"

#include <utility>
#include <vector>

#include "vel_core/errors.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/forms/ajustes.h"
#include "vel_ui/matricula.h"
#include "vel_ui/forms/validadores.h"

namespace vel::ui {

namespace {

using core::ValidationError;

using ajustes::Ajuste;
using ajustes::ajustar;
using ajustes::fechas;
using ajustes::filas;


// A choice the form lets go empty: empty keeps the record's value, or
// `por_defecto` when the record has none.
orm::Value o_el_del_registro(orm::Value valor, const orm::Record& registro, std::string_view campo,
                             std::string_view por_defecto) {
  // The order decides the result: the posted text, then the record's text, then the default. With
  // the record holding "a" and the default "b", a post of "c" gives "c" and an empty post gives
  // "a"; a record with no text gives "b". A value that is not a string counts as empty.
  if (valor.is<std::string>() && !valor.as<std::string>().empty()) return valor;
  const orm::Value actual = registro.get_value(campo);
  if (actual.is<std::string>() && !actual.as<std::string>().empty()) return actual;
  return orm::Value(std::string(por_defecto));
}

const std::vector<std::string> kCamposCliente = {
    "tipo",
    "nombre",
    "apellidos",
    "razon_social",
    "nif",
    "email",
    "telefono",
    "direccion",
    "codigo_postal",
    "municipio",
    "provincia",
    "consentimiento_rgpd",
    "consiente_comercial",
    "consiente_recordatorios",
    "politica_version",
    "consentimiento_en",
    "notas",
    "razon_social_facturacion",
    "nif_facturacion",
    "direccion_facturacion",
};

// The workshop is absent, so clean_field takes it from the record or the current tenant when it
// looks for a repeated plate.
const std::vector<std::string> kCamposVehiculo = {
    "matricula",
    "vin_bastidor",
    "codigo_motor",
    "marca",
    "modelo",
    "version_comercial",
    "anio_matriculacion",
    "carroceria",
    "combustible",
    "distintivo_ambiental",
    "cilindrada_cc",
    "potencia_cv",
    "color",
    "km_actual",
    "fecha_km_actual",
    "fecha_ultima_itv",
    "fecha_proxima_itv",
    "fecha_proxima_revision",
    "km_proxima_revision",
    "notas",
};

// Both photo forms use this list, so both record types must have fields with these two names.
const std::vector<std::string> kCamposFoto = {"imagen", "descripcion"};

// Suggests a digit keypad while the input keeps its type, so a postal code such as "08001" can
// keep its leading zero.
const std::pair<std::string, std::string> kNumerico = {"inputmode", "numeric"};

}  // namespace

// Composed at run time from the constant, so the number shown follows the limit when that changes.
std::string msg_imagen_demasiado_grande() {
  return "La imagen pesa demasiado (máximo " + std::to_string(TAMANO_MAXIMO_FOTO_MB) +
         " MB). Prueba a hacer la foto con menos calidad o recórtala antes de subirla.";
}

forms::Widget fecha_input() { return forms::Widget::date_input(); }

// ---------------------------------------------------------------- ClienteForm

ClienteForm::ClienteForm() : forms::ModelForm(domain::Cliente::model_meta(), kCamposCliente) {
  // The attributes guide the browser only; what a post may contain is decided by the fields and by
  // clean_field.
  ajustar(*this, {
                     {"tipo", "Tipo"},
                     {"nombre", "Nombre"},
                     {"apellidos", "Apellidos"},
                     {"razon_social", "Razón social"},
                     {"nif", "NIF", {{"placeholder", "12345678Z"}, {"maxlength", "9"}}},
                     {"email", "Email", {{"placeholder", "cliente@ejemplo.com"}}},
                     {"telefono", "Teléfono", {{"inputmode", "tel"}, {"placeholder", "600 000 000"}}},
                     {"direccion",
                      "Dirección",
                      {{"data-direccion-autocomplete", "/api/direcciones/"}, {"data-dir-campo", "direccion"}}},
                     {"codigo_postal",
                      "Código postal",
                      {kNumerico, {"placeholder", "28013"}, {"maxlength", "5"}, {"data-dir-campo", "cp"}}},
                     {"municipio", "Municipio", {{"data-dir-campo", "municipio"}}},
                     {"provincia", "Provincia", {{"data-dir-campo", "provincia"}}},
                     {"consentimiento_rgpd", "Consiente el tratamiento de sus datos"},
                     {"consiente_comercial", "Consiente comunicaciones comerciales"},
                     {"consiente_recordatorios", "Consiente recordatorios (ITV/revisión)"},
                     {"politica_version", "Versión de la política aceptada"},
                     {"consentimiento_en", "Fecha del consentimiento"},
                     {"notas", "Notas"},
                     {"razon_social_facturacion", "Razón social (empresa)"},
                     {"nif_facturacion", "CIF (empresa)", {{"placeholder", "B12345678"}}},
                     {"direccion_facturacion", "Domicilio fiscal (empresa)"},
                 });
  // Lets an empty choice through to clean_field, which fills it in; a required field would refuse
  // it instead.
  field("tipo").required = false;
  field("nombre").set_message("required", std::string(MSG_NOMBRE_OBLIGATORIO));
  fechas(*this, {"consentimiento_en"});
  filas(*this, {"notas"}, 2);
}

ClienteForm::ClienteForm(const domain::Cliente& instancia) : ClienteForm() { set_instance(instancia); }

orm::Value ClienteForm::clean_field(std::string_view name, orm::Value value) {
  if (name == "tipo") return o_el_del_registro(std::move(value), instance(), "tipo", domain::TipoCliente::particular);
  return value;
}

// ---------------------------------------------------------------- VehiculoForm

VehiculoForm::VehiculoForm() : forms::ModelForm(domain::Vehiculo::model_meta(), kCamposVehiculo) {
  ajustar(*this, {
                     {"matricula",
                      "Matrícula",
                      {{"placeholder", "1234ABC"}, {"autocapitalize", "characters"}, {"class", "input-mayus"}}},
                     {"vin_bastidor", "VIN / Bastidor", {{"placeholder", "WVWZZZ1KZ8W000001"}, {"maxlength", "17"}}},
                     {"codigo_motor", "Código de motor", {{"placeholder", "N47D20C"}}},
                     {"marca", "Marca"},
                     {"modelo", "Modelo"},
                     {"version_comercial", "Versión comercial"},
                     {"anio_matriculacion", "Año de matriculación", {{"min", "1900"}, {"max", "2100"}, kNumerico}},
                     {"carroceria", "Carrocería"},
                     {"combustible", "Combustible"},
                     {"distintivo_ambiental", "Distintivo ambiental"},
                     {"cilindrada_cc", "Cilindrada (cc)", {kNumerico}},
                     {"potencia_cv", "Potencia (CV)", {kNumerico}},
                     {"color", "Color"},
                     {"km_actual", "Km actuales", {kNumerico}},
                     {"fecha_km_actual", "Fecha de lectura de km"},
                     {"fecha_ultima_itv", "Última ITV"},
                     {"fecha_proxima_itv", "Próxima ITV"},
                     {"fecha_proxima_revision", "Próxima revisión"},
                     {"km_proxima_revision", "Km para la próxima revisión", {kNumerico}},
                     {"notas", "Notas"},
                 });
  // The same text as clean_field throws, so a missing plate and one that normalises to nothing
  // read alike to the user.
  field("matricula").set_message("required", std::string(MSG_MATRICULA_OBLIGATORIA));
  field("carroceria").required = false;
  fechas(*this, {"fecha_km_actual", "fecha_ultima_itv", "fecha_proxima_itv", "fecha_proxima_revision"});
  filas(*this, {"notas"}, 3);
}

VehiculoForm::VehiculoForm(const domain::Vehiculo& instancia) : VehiculoForm() { set_instance(instancia); }

orm::Value VehiculoForm::clean_field(std::string_view name, orm::Value value) {
  if (name == "matricula") {
    // The variable may share the namespace's name because lookup before "::" ignores variables.
    // Everything below compares and returns the normalised text, never the posted one.
    const std::string matricula = matricula::normaliza(value.is<std::string>() ? value.as<std::string>() : "");
    if (matricula.empty()) throw ValidationError(std::string(MSG_MATRICULA_OBLIGATORIA));
    // The database's uniqueness holds among live rows only, which the
    // record's own validation does not see without the workshop field.
    const orm::Value taller = instance().get_value("taller");
    // The record's own workshop wins over the current one, so an existing vehicle is compared with
    // its neighbours even if another workshop is current.
    std::optional<core::Uuid> de;
    if (taller.is<core::Uuid>()) {
      de = taller.as<core::Uuid>();
    } else {
      de = domain::get_tenant();
    }
    // With neither a record workshop nor a current one there is no set of vehicles to compare
    // with, so the plate is only normalised.
    if (de) {
      // Take an edit that keeps plate 1234ABC: the vehicle's own row is excluded and a deleted row
      // with that plate is ignored, so the save can go on. Another live row with it in the same
      // workshop is refused.
      auto otros = domain::Vehiculo::todos()
                       .filter({{"taller", *de}, {"matricula", matricula}, {"borrado_en__isnull", true}})
                       .exclude({{"pk", instance().pk_value()}});
      // Looks in the database the record is tied to; an empty alias leaves the query's default
      // choice.
      if (!instance().db_alias().empty()) otros = otros.using_(instance().db_alias());
      if (otros.exists()) throw ValidationError(std::string(MSG_MATRICULA_REPETIDA));
    }
    return orm::Value(matricula);
  }
  if (name == "vin_bastidor") {
    // An absent VIN is passed on as empty text, so validar_vin alone decides whether that is
    // acceptable. The error is tested before the normalised VIN is used.
    auto [vin, error] = validar_vin(value.is<std::string>() ? value.as<std::string>() : "");
    if (error) throw ValidationError(std::move(*error));
    return orm::Value(std::move(vin));
  }
  if (name == "carroceria")
    return o_el_del_registro(std::move(value), instance(), "carroceria", domain::Carroceria::turismo);
  return value;
}

// ---------------------------------------------------------------- photos

FotoFormMixin::FotoFormMixin(const orm::Meta& meta) : forms::ModelForm(meta, kCamposFoto) {
  ajustar(*this, {
                     {"imagen", "Imagen", {{"accept", "image/*"}}},
                     {"descripcion", "Descripción", {{"placeholder", "Descripción (opcional)"}, {"maxlength", "200"}}},
                 });
  // The image settings below need the concrete field type, so `imagen` must be an image field in
  // both photo records.
  auto& imagen = field_as<forms::ImageField>("imagen");
  // The screen names the stored file, so the upload's own name is not limited.
  imagen.max_name_length = 0;
  // Tests the file's bytes, not its name or declared type. The full re-encoding waits until
  // clean().
  imagen.is_image = [](const core::http::UploadedFile& f) { return imagenes::es_imagen_decodificable(f.bytes); };
  imagen.set_message("invalid_image", std::string(MSG_IMAGEN_NO_PROCESABLE));
  imagen.limit_size(TAMANO_MAXIMO_FOTO_BYTES, msg_imagen_demasiado_grande());
  field("descripcion").required = false;
}

void FotoFormMixin::clean() {
  // Dropped first so that a repeated validation cannot leave the photo of an earlier one behind.
  optimizada_.reset();
  const core::http::UploadedFile* subida = cleaned_file("imagen");
  // Nothing to re-encode, as when an edit changes only the description; the stored result stays
  // empty.
  if (subida == nullptr) return;
  try {
    // If this throws, the assignment never happens and the result stays empty. Only ErrorImagen
    // becomes a form error; other exceptions pass through to the caller.
    optimizada_ = imagenes::optimizar_imagen(*subida);
  } catch (const imagenes::ErrorImagen&) {
    add_error("imagen", std::string(MSG_IMAGEN_NO_PROCESABLE));
  }
}

const imagenes::ImagenEnMemoria* FotoFormMixin::imagen_optimizada() {
  // Validity is asked first because validation is what fills the result. A good image posted with
  // an invalid description therefore also gives null. The pointer refers to the form's own member,
  // so it must not outlive the form or a new validation.
  if (!is_valid() || !optimizada_) return nullptr;
  return &*optimizada_;
}

// The two photo forms differ only in the record type they pass to the base; fields, limits and
// re-encoding are common.
FotoOrdenForm::FotoOrdenForm() : FotoFormMixin(domain::FotoOrden::model_meta()) {}
FotoOrdenForm::FotoOrdenForm(const domain::FotoOrden& instancia) : FotoOrdenForm() { set_instance(instancia); }

FotoPresupuestoForm::FotoPresupuestoForm() : FotoFormMixin(domain::FotoPresupuesto::model_meta()) {}
FotoPresupuestoForm::FotoPresupuestoForm(const domain::FotoPresupuesto& instancia) : FotoPresupuestoForm() {
  set_instance(instancia);
}

}  // namespace vel::ui
