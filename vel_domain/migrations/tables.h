/*
 * Gives the domain's table names as compile-time constants, so that migration steps share one
 * spelling and a mistyped constant fails to compile instead of naming a table that does not exist.
 * The views point at string literals, which live for the whole program, so they can be copied and
 * kept freely. Being inline, each constant is a single object however many sources include the
 * header.
 */
#pragma once
// Table names of the domain records: "vel_domain_" and the record's name in
// lower case.
#include <string_view>

#include "vel_core/migrations/schema.h"

namespace vel::domain::tables {

// Taken from the core schema header instead of being spelled again, so core and domain cannot
// disagree on the workshop table's name.
inline constexpr std::string_view kTaller = core::migrations::kTallerTable;
inline constexpr std::string_view kCliente = "vel_domain_cliente";
inline constexpr std::string_view kVehiculo = "vel_domain_vehiculo";
inline constexpr std::string_view kMarcaVehiculo = "vel_domain_marcavehiculo";
inline constexpr std::string_view kModeloVehiculo = "vel_domain_modelovehiculo";
inline constexpr std::string_view kOrdenReparacion = "vel_domain_ordenreparacion";
inline constexpr std::string_view kTareaOrden = "vel_domain_tareaorden";
inline constexpr std::string_view kFotoOrden = "vel_domain_fotoorden";
inline constexpr std::string_view kNotaOrden = "vel_domain_notaorden";
inline constexpr std::string_view kPuntoInspeccion = "vel_domain_puntoinspeccion";
inline constexpr std::string_view kPresupuesto = "vel_domain_presupuesto";
inline constexpr std::string_view kFotoPresupuesto = "vel_domain_fotopresupuesto";
inline constexpr std::string_view kLineaDocumento = "vel_domain_lineadocumento";
inline constexpr std::string_view kArticulo = "vel_domain_articulo";
inline constexpr std::string_view kMovimientoStock = "vel_domain_movimientostock";
inline constexpr std::string_view kProveedor = "vel_domain_proveedor";
inline constexpr std::string_view kPrecioCompraProveedor = "vel_domain_preciocompraproveedor";
inline constexpr std::string_view kPedidoProveedor = "vel_domain_pedidoproveedor";
inline constexpr std::string_view kLineaPedidoProveedor = "vel_domain_lineapedidoproveedor";
inline constexpr std::string_view kFamiliaProducto = "vel_domain_familiaproducto";
inline constexpr std::string_view kUbicacionProducto = "vel_domain_ubicacionproducto";
inline constexpr std::string_view kTipoProducto = "vel_domain_tipoproducto";
inline constexpr std::string_view kCita = "vel_domain_cita";
inline constexpr std::string_view kBloqueoAgenda = "vel_domain_bloqueoagenda";
// Words of a record's name run together without a separator: app "vel_domain" and record
// "AvisoSilenciado" give "vel_domain_avisosilenciado".
inline constexpr std::string_view kAvisoSilenciado = "vel_domain_avisosilenciado";
inline constexpr std::string_view kRegistroMantenimiento = "vel_domain_registromantenimiento";
inline constexpr std::string_view kMensajeCliente = "vel_domain_mensajecliente";
inline constexpr std::string_view kPerfilUsuario = "vel_domain_perfilusuario";
inline constexpr std::string_view kImagenBranding = "vel_domain_imagenbranding";
inline constexpr std::string_view kAsignacionBranding = "vel_domain_asignacionbranding";
inline constexpr std::string_view kPlantillaImportExport = "vel_domain_plantillaimportexport";
// Unlike the tenant tables, this one has no workshop or tombstone column, so live-row indexes and
// workshop filters do not apply to it.
inline constexpr std::string_view kAjusteInterno = "vel_domain_ajusteinterno";
inline constexpr std::string_view kSerie = "vel_domain_serie";
inline constexpr std::string_view kFactura = "vel_domain_factura";
inline constexpr std::string_view kConsultaMatricula = "vel_domain_consultamatricula";

}  // namespace vel::domain::tables
