/*
 * Builds the links to spare-parts shops offered for a vehicle. A fixed table pairs each shop with
 * a function that returns an address and a hint for the user, or nothing when the vehicle lacks
 * the data that shop searches by. The link list is made by running the table in order.
 */
#include "vel_ui/recambios.h"

#include "vel_core/text.h"

namespace vel::ui {

namespace {

using Destino = std::optional<std::pair<std::string, std::string>>;

// Form encoding of a query value: a blank is "+", every other byte outside
// the unreserved set is %XX.
std::string form_encode(std::string_view valor) {
  const std::string codificado = core::text::percent_encode_component(valor);
  std::string out;
  // A percent sign in the value is itself encoded as "%25", so "%20" can only stand for a blank.
  // "K9K 7" arrives as "K9K%207" and leaves as "K9K+7".
  for (std::size_t i = 0; i < codificado.size(); ++i) {
    if (codificado.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += codificado[i];
    }
  }
  return out;
}

Destino por_codigo_motor(const domain::Vehiculo& v) {
  const std::string codigo = core::text::strip(v.codigo_motor.get());
  if (codigo.empty()) return std::nullopt;
  return std::pair{std::string(HOST_RECAMBIOS48) + "/tienda/tecdoc_buscador_motores.jsp?tip_vehiculo=1&bus_motor=" +
                       form_encode(codigo),
                   std::string("por código de motor (TecDoc)")};
}

// The plate only decides whether the link appears; it is not put in the address, hence the hint to
// paste it.
Destino por_matricula(const domain::Vehiculo& v) {
  if (core::text::strip(v.matricula.get()).empty()) return std::nullopt;
  return std::pair{std::string(HOST_TRODO) + "/", std::string("pega la matrícula en su buscador (TecDoc)")};
}

// The K-Type wins over the VIN because it leads straight to the vehicle: 1234 becomes "TA-1234",
// used twice in the query. A VIN just opens the catalogue.
Destino por_ktype_o_vin(const domain::Vehiculo& v) {
  if (const auto ktype = v.ktype_id.get()) {
    const std::string ta = "TA-" + std::to_string(*ktype);
    // The "!" of prodQuery travels encoded twice ("%2521"): the catalogue
    // decodes the parameter once more itself.
    return std::pair{std::string(HOST_REPXPERT) + "/es/catalog?linkageTarget=" + ta +
                         "&targetType=vehicle&prodQuery=::linkages.target:Vehicle%2521" + ta + "&source=vehiclefinder",
                     std::string("catálogo del vehículo (K-Type)")};
  }
  if (!core::text::strip(v.vin_bastidor.get()).empty())
    return std::pair{std::string(HOST_REPXPERT) + "/es/catalog", std::string("por VIN (pégalo en el buscador)")};
  return std::nullopt;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid.
const std::vector<ProveedorRecambio>& PROVEEDORES() {
  static const std::vector<ProveedorRecambio> proveedores = {
      {"recambios48horas", "Recambios48horas", por_codigo_motor},
      {"trodo", "Trodo", por_matricula},
      {"repxpert", "REPXPERT (Schaeffler)", por_ktype_o_vin},
  };
  return proveedores;
}

std::vector<EnlaceRecambio> enlaces_recambios(const domain::Vehiculo& vehiculo) {
  std::vector<EnlaceRecambio> enlaces;
  for (const ProveedorRecambio& p : PROVEEDORES()) {
    // A shop without a destination is skipped, so the result may be empty.
    if (auto destino = p.construir(vehiculo))
      enlaces.push_back({p.clave, p.nombre, std::move(destino->first), std::move(destino->second)});
  }
  return enlaces;
}

}  // namespace vel::ui
