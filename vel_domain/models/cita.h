#pragma once
// Appointments in 30-minute slots.
#include <optional>
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/util.h"
#include "vel_domain/models/vehiculo.h"

namespace vel::domain {

// Appointment state; the first four are open and occupy their slot.
struct EstadoCita {
  static constexpr std::string_view solicitada = "solicitada";
  static constexpr std::string_view propuesta = "propuesta";
  static constexpr std::string_view pendiente = "pendiente";
  static constexpr std::string_view confirmada = "confirmada";
  static constexpr std::string_view cumplida = "cumplida";
  static constexpr std::string_view cancelada = "cancelada";
  static const orm::Choices& choices();
};

// Who created the appointment.
struct OrigenCita {
  static constexpr std::string_view taller = "taller";
  static constexpr std::string_view portal = "portal";
  static const orm::Choices& choices();
};

struct MotivoCita {
  static constexpr std::string_view itv = "itv";
  static constexpr std::string_view revision = "revision";
  static constexpr std::string_view reparacion = "reparacion";
  static constexpr std::string_view otro = "otro";
  static const orm::Choices& choices();
};

class Cita : public orm::Model<Cita, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "Cita",
            .verbose = "Cita",
            .verbose_plural = "Citas",
            .ordering = {"fecha", "hora"},
            .indexes = {{.name = "idx_cita_estado", .fields = {"taller", "estado"}, .live_only = true}}};
  }

  orm::Ref<Cliente> cliente{this, "cliente", orm::ref(orm::OnDelete::protect).related_name("citas")};
  orm::Ref<Vehiculo> vehiculo{this, "vehiculo", orm::ref(orm::OnDelete::set_null).null().blank().related_name("citas")};
  orm::Field<core::Date> fecha{this, "fecha", orm::date().dynamic_default(), detail::hoy()};
  // The start of its 30-minute slot; none for an appointment without a time.
  orm::Field<std::optional<core::TimeOfDay>> hora{this, "hora", orm::time().null().blank()};
  orm::Field<std::string> motivo{this, "motivo", orm::text(12).choices(MotivoCita::choices()),
                                 std::string(MotivoCita::otro)};
  orm::Field<std::string> estado{this, "estado", orm::text(12).choices(EstadoCita::choices()),
                                 std::string(EstadoCita::pendiente)};
  // Takes the place of the base record's `origen` for appointments.
  orm::Field<std::string> origen{this, "origen",
                                 orm::text(10)
                                     .choices(OrigenCita::choices())
                                     .help("Quién creó la cita: el taller (alta manual) o el portal del cliente."),
                                 std::string(OrigenCita::taller)};
  orm::Field<std::string> descripcion{this, "descripcion", orm::text(200).blank()};
  orm::Field<std::string> notas{this, "notas", orm::long_text().blank()};
  // Created from a reminder.
  orm::Field<bool> generada_auto{this, "generada_auto", orm::boolean(), false};

  // The state is one of the four open ones.
  bool abierta() const;

  // "{fecha} · {label of motivo} · {plate, or the customer without a vehicle}".
  std::string str() const override;
};

}  // namespace vel::domain
