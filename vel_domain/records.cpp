/*
 * Collects the metadata of the domain's record classes in one list, built on first use, and enters
 * it in the record layer's registry. Registration walks the list twice: the first pass adds each
 * record, the second resolves references, so a label can be bound wherever its target stands in
 * the list.
 */
#include "vel_domain/records.h"

#include "vel_domain/models.h"

namespace vel::domain {

namespace {

template <class... R>
std::vector<const orm::Meta*> metas_of() {
  return {&R::model_meta()...};
}

}  // namespace

const std::vector<const orm::Meta*>& domain_metas() {
  // The language initialises this static once, even when several threads make the first call, so a
  // caller may keep the returned reference.
  static const std::vector<const orm::Meta*> all =
      metas_of<Taller, Cliente, Vehiculo, MarcaVehiculo, ModeloVehiculo, OrdenReparacion, TareaOrden, FotoOrden,
               NotaOrden, PuntoInspeccion, Presupuesto, FotoPresupuesto, Proveedor, Articulo, Serie, Factura,
               LineaDocumento, MovimientoStock, PrecioCompraProveedor, PedidoProveedor, LineaPedidoProveedor,
               FamiliaProducto, UbicacionProducto, TipoProducto, Cita, BloqueoAgenda, AvisoSilenciado,
               RegistroMantenimiento, MensajeCliente, PerfilUsuario, ImagenBranding, AsignacionBranding,
               PlantillaImportExport, AjusteInterno, ConsultaMatricula>();
  return all;
}

void register_records() {
  const auto& metas = domain_metas();
  for (const orm::Meta* m : metas) orm::Registry::add(*m);
  // References by label (the workshop of every tenant record) are bound now,
  // while the labels name these records.
  for (const orm::Meta* m : metas) {
    for (const orm::FieldInfo& f : m->fields) {
      // Called for its effect, the binding of the reference; the target itself is not needed here.
      if (f.is_ref()) (void)f.target();
    }
  }
}

}  // namespace vel::domain
