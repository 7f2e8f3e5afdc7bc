/*
 * Derives a customer's fiscal name, address and full identity from the stored fields.
 * datos_fiscales is the entry point: it returns the billing company's three fields or builds the
 * customer's own identity through the two helpers above it.
 */
#include "vel_domain/models/cliente.h"

#include <vector>

#include "vel_core/text.h"

namespace vel::domain {

namespace text = core::text;

const orm::Choices& TipoCliente::choices() {
  static const orm::Choices list{{std::string(particular), "Particular"}, {std::string(empresa), "Empresa"}};
  return list;
}

bool Cliente::tiene_datos_facturacion_empresa() const {
  return !text::strip(razon_social_facturacion.get()).empty() && !text::strip(nif_facturacion.get()).empty();
}

std::string Cliente::nombre_fiscal() const {
  if (!razon_social.get().empty()) return razon_social;
  return text::strip(nombre.get() + " " + apellidos.get());
}

std::string Cliente::direccion_fiscal() const {
  std::string localidad = codigo_postal;
  // The blank goes in only after a postcode, so a town alone has no leading blank. "28001" and
  // "Madrid" give "28001 Madrid".
  if (!municipio.get().empty()) localidad += (localidad.empty() ? "" : " ") + municipio.get();
  std::string out;
  const std::string* partes[] = {&direccion.get(), &localidad, &provincia.get()};
  for (const std::string* parte : partes) {
    if (parte->empty()) continue;
    if (!out.empty()) out += ", ";
    out += *parte;
  }
  return out;
}

DatosFiscales Cliente::datos_fiscales(bool usar_empresa) const {
  // An incomplete company falls back to the customer without an error.
  if (usar_empresa && tiene_datos_facturacion_empresa())
    return {razon_social_facturacion, nif_facturacion, direccion_facturacion};
  return {nombre_fiscal(), nif, direccion_fiscal()};
}

}  // namespace vel::domain
