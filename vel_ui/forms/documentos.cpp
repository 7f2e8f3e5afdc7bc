/*
 * Sets up the forms for quotes, repair orders, maintenance records, appointments and the
 * workshop's own settings. Each constructor picks its model columns from a field list, and small
 * shared helpers then set labels, widgets, optional flags and choices. The constructors that take
 * a record load it with set_instance(), last in most cases; CitaEditarForm loads it first because
 * its time options depend on it. Choices left empty are filled from the record or a default in
 * clean_field(), and TallerForm::clean() then compares the invoice series with each other.
 */
#include "vel_ui/forms/documentos.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/text.h"
#include "vel_domain/services/agenda.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/forms/ajustes.h"

namespace vel::ui {

namespace {

namespace text = core::text;
using domain::Cliente;
using domain::Vehiculo;

using ajustes::Ajuste;
using ajustes::ajustar;
using ajustes::fechas;
using ajustes::filas;


void horas(forms::Form& form, std::initializer_list<const char*> campos) {
  for (const char* campo : campos) form.field(campo).widget = hora_input();
}

// Lifts the requirement on the form only; whatever the record itself demands when saved is not
// changed here.
void opcionales(forms::Form& form, std::initializer_list<const char*> campos) {
  for (const char* campo : campos) form.field(campo).required = false;
}

// A choice the form lets go empty: empty keeps the record's value, or
// `por_defecto` when the record has none.
orm::Value o_el_del_registro(orm::Value valor, const orm::Record& registro, std::string_view campo,
                             std::string_view por_defecto) {
  // The posted value wins when it has text. A null, a value of another kind and empty text all
  // count as "left empty".
  if (valor.is<std::string>() && !valor.as<std::string>().empty()) return valor;
  const orm::Value actual = registro.get_value(campo);
  if (actual.is<std::string>() && !actual.as<std::string>().empty()) return actual;
  return orm::Value(std::string(por_defecto));
}

// Only `valores` of an enumeration, in that order, with its labels.
void solo(forms::Form& form, const char* campo, const orm::Choices& lista,
          std::initializer_list<std::string_view> valores) {
  auto& f = form.field_as<forms::ChoiceField>(campo);
  // The model's full list is dropped first, so a value not named in the call can no longer be
  // chosen.
  f.options.clear();
  for (std::string_view v : valores) f.options.push_back({std::string(v), lista.label(v)});
}

// The live vehicles of a customer, by plate; without a customer those of
// the current workshop, and none when there is no current workshop.
void vehiculos_de(forms::ModelForm& form, const Cliente* cliente) {
  auto& ref = form.reference("vehiculo");
  if (cliente != nullptr) {
    ref.set_query(
        Vehiculo::todos()
            .filter({{"taller", cliente->taller.id()}, {"cliente", cliente->id.get()}, {"borrado_en__isnull", true}})
            .order_by({"matricula"}));
  } else if (const auto taller = domain::get_tenant()) {
    ref.set_query(
        Vehiculo::todos().filter({{"taller", *taller}, {"borrado_en__isnull", true}}).order_by({"matricula"}));
  } else {
    // Empties the list outright, so that the field does not fall back on vehicles from every
    // workshop.
    ref.set_options({});
  }
}

// The fields the customer-sheet and calendar appointment forms share.
void campos_de_cita(forms::ModelForm& form) {
  ajustar(form, {
                    {"fecha", "Fecha"},
                    {"hora", "Hora"},
                    {"motivo", "Motivo"},
                    {"estado", "Estado"},
                    {"descripcion", "Descripción", {{"placeholder", "Detalle de la cita"}}},
                    {"notas", "Notas"},
                });
  fechas(form, {"fecha"});
  horas(form, {"hora"});
  opcionales(form, {"hora", "descripcion", "notas"});
  filas(form, {"notas"}, 2);
  solo(form, "estado", domain::EstadoCita::choices(), {domain::EstadoCita::pendiente, domain::EstadoCita::confirmada});
}

// What a new appointment shows before anything is posted.
void iniciales_de_cita(forms::Form& form) {
  form.set_initial("fecha", orm::Value(core::today_local()));
  form.set_initial("estado", orm::Value(std::string(domain::EstadoCita::confirmada)));
}

// A series as stored: blanks removed at both ends and upper-cased.
std::string serie_normal(const orm::Value& v) {
  // For example " f " becomes "F"; a value that is not text becomes empty.
  return v.is<std::string>() ? text::upper(text::strip(v.as<std::string>())) : std::string();
}

// The customer and the workshop are not among these columns, so the form does not write them.
const std::vector<std::string> kCamposPresupuesto = {"vehiculo", "descripcion", "fecha_validez", "notas"};

const std::vector<std::string> kCamposOrden = {
    "tipo",        "estado",        "fecha_estimada_pieza", "km_entrada", "descripcion_averia_cliente",
    "diagnostico", "observaciones",
};

const std::vector<std::string> kCamposMantenimiento = {"tipo",  "fecha",         "km",        "descripcion",
                                                       "coste", "proxima_fecha", "proximo_km"};

const std::vector<std::string> kCamposCita = {"vehiculo", "fecha", "hora", "motivo", "estado", "descripcion", "notas"};
const std::vector<std::string> kCamposCitaAgenda = {"cliente", "fecha",       "hora", "motivo",
                                                    "estado",  "descripcion", "notas"};
// Holds neither state nor notes, so changing an appointment's date through this form leaves both
// as they were.
const std::vector<std::string> kCamposCitaEditar = {"fecha", "hora", "motivo", "descripcion"};

const std::vector<std::string> kCamposTaller = {
    "nombre_comercial",
    "razon_social",
    "nif",
    "direccion_fiscal",
    "cp",
    "municipio",
    "provincia",
    "telefono",
    "telefono_fijo",
    "email",
    "horario_m_inicio",
    "horario_m_fin",
    "horario_t_inicio",
    "horario_t_fin",
    "facturacion_origen",
    "serie_pc",
    "serie_web",
    "permitir_simplificadas",
};

// Shares no column with kCamposTaller, though both belong to the same record, so saving one
// settings form does not overwrite the other's values.
const std::vector<std::string> kCamposApariencia = {"tema_visual", "kpis_dashboard", "kpis_portal",
                                                    "estilo_inspeccion"};

const std::pair<std::string, std::string> kNumerico = {"inputmode", "numeric"};
const std::pair<std::string, std::string> kTelefono = {"inputmode", "tel"};

}  // namespace

forms::Widget hora_input() { return forms::Widget::time_input(); }

// ---------------------------------------------------------------- PresupuestoForm

PresupuestoForm::PresupuestoForm(const domain::Cliente* cliente)
    : forms::ModelForm(domain::Presupuesto::model_meta(), kCamposPresupuesto) {
  ajustar(*this, {
                     {"vehiculo", "Vehículo"},
                     {"descripcion", "Descripción del trabajo"},
                     {"fecha_validez", "Válido hasta"},
                     {"notas", "Notas"},
                 });
  // Only the vehicle is left with the requirement its model sets.
  opcionales(*this, {"descripcion", "fecha_validez", "notas"});
  fechas(*this, {"fecha_validez"});
  filas(*this, {"descripcion", "notas"}, 2);
  vehiculos_de(*this, cliente);
}

// Pass the quote's customer: the vehicle list is built from `cliente`, not from the record, and
// with null it falls back to the current workshop's vehicles.
PresupuestoForm::PresupuestoForm(const domain::Presupuesto& instancia, const domain::Cliente* cliente)
    : PresupuestoForm(cliente) {
  set_instance(instancia);
}

// ---------------------------------------------------------------- OrdenForm

OrdenForm::OrdenForm() : forms::ModelForm(domain::OrdenReparacion::model_meta(), kCamposOrden) {
  ajustar(*this, {
                     {"tipo", "Tipo de orden"},
                     {"estado", "Estado"},
                     {"fecha_estimada_pieza", "Día estimado de recepción de la pieza"},
                     {"km_entrada", "Km de entrada"},
                     {"descripcion_averia_cliente", "Avería (cliente)"},
                     {"diagnostico", "Diagnóstico"},
                     {"observaciones", "Observaciones"},
                 });
  using domain::EstadoOR;
  // The selector follows the order of this list, and a state added to the enumeration does not
  // appear until it is named here.
  solo(*this, "estado", EstadoOR::choices(),
       {EstadoOR::abierta, EstadoOR::en_curso, EstadoOR::pendiente_pieza, EstadoOR::pieza_pedida,
        EstadoOR::pendiente_contactar, EstadoOR::servicio_externo, EstadoOR::terminada, EstadoOR::entregada});
  // `tipo` can be optional because clean_field() supplies a value for an empty one.
  opcionales(*this, {"tipo", "fecha_estimada_pieza", "km_entrada", "descripcion_averia_cliente", "diagnostico",
                     "observaciones"});
  fechas(*this, {"fecha_estimada_pieza"});
  filas(*this, {"descripcion_averia_cliente", "diagnostico", "observaciones"}, 2);
}

OrdenForm::OrdenForm(const domain::OrdenReparacion& instancia) : OrdenForm() { set_instance(instancia); }

orm::Value OrdenForm::clean_field(std::string_view name, orm::Value value) {
  // An empty post keeps the type of an existing order; an order with no type yet becomes `averia`.
  if (name == "tipo") return o_el_del_registro(std::move(value), instance(), "tipo", domain::TipoOrden::averia);
  return value;
}

// ---------------------------------------------------------------- MantenimientoForm

namespace {

// Shared by both constructors so that they differ only in where the date comes from.
void campos_de_mantenimiento(forms::Form& form) {
  ajustar(form, {
                    {"tipo", "Tipo"},
                    {"fecha", "Fecha"},
                    {"km", "Km"},
                    {"descripcion", "Descripción", {{"placeholder", "Qué se hizo"}}},
                    {"coste", "Coste (€)", {{"step", "0.01"}, {"placeholder", "Coste €"}}},
                    {"proxima_fecha", "Próxima fecha"},
                    {"proximo_km", "Próximo km"},
                });
  opcionales(form, {"km", "descripcion", "coste", "proxima_fecha", "proximo_km"});
  fechas(form, {"fecha", "proxima_fecha"});
}

}  // namespace

MantenimientoForm::MantenimientoForm()
    : forms::ModelForm(domain::RegistroMantenimiento::model_meta(), kCamposMantenimiento) {
  campos_de_mantenimiento(*this);
  // Only a starting value for the page; the user may change it.
  set_initial("fecha", orm::Value(core::today_local()));
}

// Does not delegate to the default constructor, which would also propose today's date for a record
// that has one.
MantenimientoForm::MantenimientoForm(const domain::RegistroMantenimiento& instancia)
    : forms::ModelForm(domain::RegistroMantenimiento::model_meta(), kCamposMantenimiento) {
  campos_de_mantenimiento(*this);
  set_instance(instancia);
}

// ---------------------------------------------------------------- appointments

CitaForm::CitaForm(const domain::Cliente* cliente) : forms::ModelForm(domain::Cita::model_meta(), kCamposCita) {
  // Handled apart from campos_de_cita() because the calendar form shares that helper but has no
  // vehicle field.
  ajustar(*this, {{"vehiculo", "Vehículo"}});
  opcionales(*this, {"vehiculo"});
  campos_de_cita(*this);
  vehiculos_de(*this, cliente);
  iniciales_de_cita(*this);
}

// Repeats the setup instead of delegating, to leave out the initial date and state meant for new
// appointments.
CitaForm::CitaForm(const domain::Cita& instancia, const domain::Cliente* cliente)
    : forms::ModelForm(domain::Cita::model_meta(), kCamposCita) {
  ajustar(*this, {{"vehiculo", "Vehículo"}});
  opcionales(*this, {"vehiculo"});
  campos_de_cita(*this);
  vehiculos_de(*this, cliente);
  set_instance(instancia);
}

namespace {

// Offers the active, live customers of the workshop passed in, by name and then surname; the
// current tenant plays no part.
void clientes_de(forms::ModelForm& form, const domain::Taller& taller) {
  form.field("cliente").label = "Cliente";
  form.field("cliente").widget.attrs.set_flag("data-combobox");
  form.reference("cliente").set_query(
      Cliente::todos()
          .filter({{"taller", taller.id.get()}, {"activo", true}, {"borrado_en__isnull", true}})
          .order_by({"nombre", "apellidos"}));
}

}  // namespace

CitaAgendaForm::CitaAgendaForm(const domain::Taller& taller)
    : forms::ModelForm(domain::Cita::model_meta(), kCamposCitaAgenda) {
  // The customer field is set up here since campos_de_cita() does not know of it.
  clientes_de(*this, taller);
  campos_de_cita(*this);
  iniciales_de_cita(*this);
}

CitaAgendaForm::CitaAgendaForm(const domain::Cita& instancia, const domain::Taller& taller)
    : forms::ModelForm(domain::Cita::model_meta(), kCamposCitaAgenda) {
  clientes_de(*this, taller);
  campos_de_cita(*this);
  // The record provides the date and state, so iniciales_de_cita() is not called.
  set_instance(instancia);
}

CitaEditarForm::CitaEditarForm(const domain::Taller& taller)
    : forms::ModelForm(domain::Cita::model_meta(), kCamposCitaEditar) {
  opciones_de_hora(taller);
}

CitaEditarForm::CitaEditarForm(const domain::Cita& instancia, const domain::Taller& taller)
    : forms::ModelForm(domain::Cita::model_meta(), kCamposCitaEditar) {
  // Must come before opciones_de_hora(), which reads the record's time in order to keep it on
  // offer.
  set_instance(instancia);
  opciones_de_hora(taller);
}

// Replaces the model's time field with a selector built in three steps: the "any time" entry, the
// workshop's opening slots, and the appointment's own time if it is not yet there.
void CitaEditarForm::opciones_de_hora(const domain::Taller& taller) {
  ajustar(*this, {
                     {"fecha", "Fecha"},
                     {"motivo", "Motivo"},
                     {"descripcion", "Descripción", {{"placeholder", "Detalle de la cita"}}},
                 });
  fechas(*this, {"fecha"});
  opcionales(*this, {"descripcion"});

  std::vector<forms::Choice> opciones = {{std::string(CUALQUIER_HORA), std::string(ETIQUETA_CUALQUIER_HORA)}};
  // Captures the list by reference, so it also sees entries added since. It must not be called
  // after the list is moved into the field.
  const auto ya_esta = [&opciones](const std::string& valor) {
    return std::any_of(opciones.begin(), opciones.end(), [&](const forms::Choice& c) { return c.value == valor; });
  };
  for (const core::TimeOfDay& franja : domain::services::franjas_horario(&taller)) {
    const std::string hm = franja.hm();
    // Skips a slot whose text is already listed, so each time appears once even if the schedule
    // yields it twice.
    if (!ya_esta(hm)) opciones.push_back({hm, hm});
  }
  // An unusual time of the appointment stays on offer, so moving only its
  // date does not lose it.
  const orm::Value actual = instance().get_value("hora");
  if (actual.is<core::TimeOfDay>()) {
    const std::string hm = actual.as<core::TimeOfDay>().hm();
    // If the slots are 09:00 and 10:00 and the appointment is at 13:15, an entry for 13:15 is
    // added at the end. The suffix goes in the label only; the value must stay plain for
    // parse_hm() to read it.
    if (!ya_esta(hm)) opciones.push_back({hm, hm + std::string(SUFIJO_FUERA_DE_HORARIO)});
  }

  auto hora = std::make_unique<forms::ChoiceField>(std::move(opciones));
  // Set by hand because ajustar() above does not cover this field.
  hora->label = "Hora";
  hora->required = false;
  // An empty choice becomes a null value, not empty text, which is how an appointment without a
  // fixed time is held.
  hora->empty_value = orm::Value();
  // Turns the chosen text into a TimeOfDay, the type read from the record above; text that does
  // not parse throws.
  hora->coerce = [](const std::string& s) {
    const auto t = core::TimeOfDay::parse_hm(s);
    if (!t) throw std::invalid_argument("hora");
    return orm::Value(*t);
  };
  put("hora", std::move(hora));
}

// ---------------------------------------------------------------- TallerForm

TallerForm::TallerForm() : forms::ModelForm(domain::Taller::model_meta(), kCamposTaller) {
  ajustar(*this, {
                     {"nombre_comercial", "Nombre comercial", {{"placeholder", "Talleres García"}}},
                     {"razon_social", "Razón social", {{"placeholder", "Talleres García S.L."}}},
                     {"nif", "NIF", {{"placeholder", "B12345678"}}},
                     {"direccion_fiscal", "Dirección", {{"placeholder", "Calle Mayor, 1"}}},
                     {"cp", "Código postal", {kNumerico, {"placeholder", "28013"}, {"maxlength", "10"}}},
                     {"municipio", "Municipio", {{"placeholder", "Madrid"}}},
                     {"provincia", "Provincia", {{"placeholder", "Madrid"}}},
                     {"telefono", "Teléfono", {kTelefono, {"placeholder", "600 000 000"}}},
                     {"telefono_fijo", "Teléfono fijo", {kTelefono, {"placeholder", "910 000 000"}}},
                     {"email", "Email", {{"placeholder", "taller@ejemplo.com"}}},
                     {"horario_m_inicio", "Mañana — inicio"},
                     {"horario_m_fin", "Mañana — fin"},
                     {"horario_t_inicio", "Tarde — inicio"},
                     {"horario_t_fin", "Tarde — fin"},
                     {"facturacion_origen", "¿Desde dónde se factura?"},
                     {"serie_pc", "Serie del PC", {{"placeholder", "F"}, {"maxlength", "10"}, {"size", "8"}}},
                     {"serie_web", "Serie de la web", {{"placeholder", "W"}, {"maxlength", "10"}, {"size", "8"}}},
                     {"permitir_simplificadas", "Permitir facturas simplificadas"},
                 });
  field("nombre_comercial").set_message("required", std::string(MSG_NOMBRE_COMERCIAL_OBLIGATORIO));
  // The origin and both series may be posted empty because clean_field() fills them in.
  opcionales(*this, {"razon_social", "nif", "horario_m_inicio", "horario_m_fin", "horario_t_inicio", "horario_t_fin",
                     "facturacion_origen", "serie_pc", "serie_web"});
  horas(*this, {"horario_m_inicio", "horario_m_fin", "horario_t_inicio", "horario_t_fin"});
  field("facturacion_origen").widget = forms::Widget::radio_select();
  field("permitir_simplificadas").help_text =
      "Permitir facturas simplificadas (F2, sin NIF). La app gratuita de la sede AEAT no las admite.";
}

TallerForm::TallerForm(const domain::Taller& instancia) : TallerForm() { set_instance(instancia); }

// Makes sure that both series and the origin come out as non-empty text, which clean() relies on
// when it reads them as strings.
orm::Value TallerForm::clean_field(std::string_view name, orm::Value value) {
  if (name == "serie_pc" || name == "serie_web") {
    std::string serie = serie_normal(value);
    // The fallback runs from the posted series to the stored one and then to the default. Posting
    // " b " gives "B"; posting nothing with "c" stored gives "C"; with nothing stored either, the
    // PC gets "F" and the web "W".
    if (serie.empty()) serie = serie_normal(instance().get_value(name));
    if (serie.empty()) serie = name == "serie_pc" ? "F" : "W";
    return orm::Value(std::move(serie));
  }
  if (name == "facturacion_origen")
    return o_el_del_registro(std::move(value), instance(), "facturacion_origen", domain::OrigenFacturacion::ambos);
  return value;
}

void TallerForm::clean() {
  // Runs on the normalised text, so blanks around a series do not count towards its length.
  for (const char* serie : {"serie_pc", "serie_web"})
    if (has_cleaned(serie) && text::length(cleaned(serie).as<std::string>()) > SERIE_MAX)
      add_error(serie, std::string(MSG_SERIE_LARGA));
  // If any of the three failed its own check, the comparison below has nothing reliable to work
  // on.
  if (!has_cleaned("facturacion_origen") || !has_cleaned("serie_pc") || !has_cleaned("serie_web")) return;
  // Two series only have to differ when invoices are issued from both places; with a single
  // origin, equal series are accepted.
  if (cleaned("facturacion_origen").as<std::string>() != domain::OrigenFacturacion::ambos) return;
  const std::string& pc = cleaned("serie_pc").as<std::string>();
  const std::string& web = cleaned("serie_web").as<std::string>();
  // Both sides are already upper-cased, so "a" and "A" count as the same series. The error is
  // shown on the web series.
  if (pc.empty() || web.empty() || pc == web) add_error("serie_web", std::string(MSG_SERIES_DISTINTAS));
}

// ---------------------------------------------------------------- AparienciaForm

AparienciaForm::AparienciaForm() : forms::ModelForm(domain::Taller::model_meta(), kCamposApariencia) {
  // Loops over the form's own field list, so a column added there is drawn as radio buttons too.
  for (const std::string& nombre : kCamposApariencia) field(nombre).widget = forms::Widget::radio_select();
}

AparienciaForm::AparienciaForm(const domain::Taller& instancia) : AparienciaForm() { set_instance(instancia); }

}  // namespace vel::ui
