#pragma once
// Parts-search links of the vehicle card: deep links into outside parts
// catalogues, chosen by the data the vehicle has (engine code, plate,
// K-Type, VIN). Pure functions of the vehicle: no database, no network.
//
// Adding a provider means adding one row to PROVEEDORES().
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_domain/models/vehiculo.h"

namespace vel::ui {

// One button of the vehicle card.
struct EnlaceRecambio {
  std::string clave;    // provider key
  std::string nombre;   // provider's display name
  std::string url;
  std::string detalle;  // how the link searches

  bool operator==(const EnlaceRecambio&) const = default;
};

// A provider: its key, its display name and the builder of its link, which
// gives (address, detail) or nothing when the vehicle lacks the datum the
// provider needs.
struct ProveedorRecambio {
  using Constructor = std::function<std::optional<std::pair<std::string, std::string>>(const domain::Vehiculo&)>;
  std::string clave;
  std::string nombre;
  Constructor construir;
};

// Sites of the catalogues.
inline constexpr std::string_view HOST_RECAMBIOS48 = "https://www.recambios48horas.com";
inline constexpr std::string_view HOST_TRODO = "https://www.trodo.es";
inline constexpr std::string_view HOST_REPXPERT = "https://www.repxpert.es";

// The providers in the order the card shows them: recambios48horas (by
// engine code), trodo (by plate), repxpert (by K-Type, else by VIN).
const std::vector<ProveedorRecambio>& PROVEEDORES();

// One link per provider whose builder gives an address, in the order of
// PROVEEDORES(); empty for a vehicle without engine code, plate, K-Type and
// VIN.
std::vector<EnlaceRecambio> enlaces_recambios(const domain::Vehiculo& vehiculo);

}  // namespace vel::ui
