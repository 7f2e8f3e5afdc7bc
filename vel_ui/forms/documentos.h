#pragma once
// The staff forms of documents, the agenda and the workshop itself: the
// estimate and repair-order headers, maintenance records added by hand, the
// three appointment forms and the workshop's data and appearance. They follow
// the conventions of vel_ui/forms/nucleo.h; the screen sets the workshop, the
// customer, the vehicle and the numbers.
//
// References are narrowed to the live rows the form is given (a customer's
// vehicles, a workshop's active customers), so a posted id of another
// workshop, customer or a tombstone is an invalid choice.
//
//   CitaAgendaForm form(taller);
//   form.bind(request.form);
//   if (form.is_valid()) { Cita c; form.save_to(c); c.taller = taller.id.get(); c.save(); }
#include <string_view>

#include "vel_core/forms/forms.h"
#include "vel_domain/models.h"
#include "vel_ui/forms/nucleo.h"

namespace vel::ui {

// The time input of the staff forms (HoraInput): type "time", values shown
// as "%H:%M"; the fields behind it read only "%H:%M".
forms::Widget hora_input();

// The value of the "no particular time" choice of CitaEditarForm.
inline constexpr std::string_view CUALQUIER_HORA = "";
inline constexpr std::string_view ETIQUETA_CUALQUIER_HORA = "— Cualquier hora —";
inline constexpr std::string_view SUFIJO_FUERA_DE_HORARIO = " (fuera de horario)";

inline constexpr std::string_view MSG_NOMBRE_COMERCIAL_OBLIGATORIO = "El nombre comercial es obligatorio.";
inline constexpr std::string_view MSG_SERIES_DISTINTAS =
    "Las series del PC y de la web deben ser distintas para no chocar al sincronizar.";
// A series letter leaves room for the S or R that simplified and rectifying
// invoices add within the series code's 10 characters.
inline constexpr std::size_t SERIE_MAX = 9;
inline constexpr std::string_view MSG_SERIE_LARGA =
    "La serie admite como máximo 9 caracteres: las facturas simplificadas y las rectificativas le añaden una letra "
    "(S o R).";

// A new estimate under a customer: `vehiculo` offers that customer's live
// vehicles ordered by plate (without a customer, the live vehicles of the
// current workshop; none without one).
class PresupuestoForm : public forms::ModelForm {
 public:
  explicit PresupuestoForm(const domain::Cliente* cliente = nullptr);
  PresupuestoForm(const domain::Presupuesto& instancia, const domain::Cliente* cliente);
};

// The header of a repair order. The state is one of the eight a screen may
// set ("facturada" and "anulada" are never offered and are refused); an
// empty type keeps the order's, else "averia".
class OrdenForm : public forms::ModelForm {
 public:
  OrdenForm();
  explicit OrdenForm(const domain::OrdenReparacion& instancia);

 protected:
  orm::Value clean_field(std::string_view name, orm::Value value) override;
};

// A maintenance record added by hand to a vehicle's history (never linked
// to a repair order here); the date starts at today's local date.
class MantenimientoForm : public forms::ModelForm {
 public:
  MantenimientoForm();
  explicit MantenimientoForm(const domain::RegistroMantenimiento& instancia);
};

// An appointment from a customer's sheet: the vehicle (optional) among that
// customer's live vehicles by plate, any time "HH:MM", the state "pendiente"
// or "confirmada" (initially "confirmada"), the date initially today.
class CitaForm : public forms::ModelForm {
 public:
  explicit CitaForm(const domain::Cliente* cliente = nullptr);
  CitaForm(const domain::Cita& instancia, const domain::Cliente* cliente);
};

// An appointment from the calendar: the customer (required) among the
// workshop's live and active customers by name, through a searchable
// selector; the vehicle is chosen later.
class CitaAgendaForm : public forms::ModelForm {
 public:
  explicit CitaAgendaForm(const domain::Taller& taller);
  CitaAgendaForm(const domain::Cita& instancia, const domain::Taller& taller);
};

// Moving an appointment: date, time among the workshop's slots (plus the
// appointment's own time when it is not one of them, so a change of date
// keeps it), reason and description. The customer and the state never
// change here.
class CitaEditarForm : public forms::ModelForm {
 public:
  explicit CitaEditarForm(const domain::Taller& taller);
  CitaEditarForm(const domain::Cita& instancia, const domain::Taller& taller);

 private:
  void opciones_de_hora(const domain::Taller& taller);
};

// The workshop's own data. The series are trimmed and upper-cased and fall
// back to the stored ones ("F" and "W" when none); the invoicing origin
// falls back to the stored one, else "ambos"; with "ambos" the two series
// must differ (MSG_SERIES_DISTINTAS on `serie_web`); a series longer than
// SERIE_MAX is refused (MSG_SERIE_LARGA on its field).
class TallerForm : public forms::ModelForm {
 public:
  TallerForm();
  explicit TallerForm(const domain::Taller& instancia);

 protected:
  orm::Value clean_field(std::string_view name, orm::Value value) override;
  void clean() override;
};

// The workshop's appearance: theme, dashboard and portal key figures and the
// inspection sketch style, each as radio buttons.
class AparienciaForm : public forms::ModelForm {
 public:
  AparienciaForm();
  explicit AparienciaForm(const domain::Taller& instancia);
};

}  // namespace vel::ui
