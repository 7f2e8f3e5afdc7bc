#pragma once
// The file fields whose bytes travel between desktop and cloud, and the
// ownership test the cloud makes before it signs an address for a key.
#include <array>
#include <optional>
#include <string_view>

#include "vel_core/uuid.h"

namespace vel::api {

// One file field whose bytes travel.
struct RegistroFichero {
  // Canonical label of the model.
  std::string_view etiqueta;
  // Name of its file field.
  std::string_view campo;
  // MIME type an upload of this field is signed and sent with.
  std::string_view content_type;
  // How the owning row is found from the workshop: "taller_id" (the row's
  // workshop) or "pk" (the row is the workshop record itself).
  std::string_view clave_tenant;
  // The owning row must not be tombstoned.
  bool exige_vivo;

  // Whether a row of the model of workshop `taller_id` holds exactly `key`
  // in its field (all rows, live only when exige_vivo), on db_sync().
  bool posee(std::string_view key, const core::Uuid& taller_id) const;
};

// In the order ownership is tested.
inline constexpr std::array<RegistroFichero, 6> REGISTRO_FICHEROS{{
    {"vel_domain.FotoOrden", "imagen", "image/jpeg", "taller_id", true},
    {"vel_domain.MarcaVehiculo", "logo", "image/png", "taller_id", true},
    {"vel_domain.Factura", "pdf_externo", "application/pdf", "taller_id", false},
    {"vel_domain.Taller", "logo", "image/png", "pk", false},
    {"vel_domain.FotoPresupuesto", "imagen", "image/jpeg", "taller_id", true},
    {"vel_domain.ImagenBranding", "imagen", "image/png", "taller_id", true},
}};

// The first entry that owns the key for the workshop; none for an empty key
// and for a key that a row of another workshop also holds.
std::optional<RegistroFichero> propietario_de(std::string_view key, const core::Uuid& taller_id);

}  // namespace vel::api
