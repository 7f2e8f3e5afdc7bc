/*
 * Supplies the expected staff routes as plain data that two accessors build once and hand out by
 * constant reference, so nothing here reads or changes the router. The tests load the rows into a
 * map keyed by path, render each registered route back to the same pattern text and look it up
 * there, then compare the names. The role set of the row found decides which answers are expected
 * from an anonymous visitor, a customer and each staff role. The id placeholders in the paths are
 * also read, to check that each has a record type. A change of address, name or guard therefore
 * has to be made both in the routes and in its row here.
 */
#pragma once
// The staff route table as the program must have it: every address of the
// staff screens with its URL name and the role set of its guard (187 rows),
// and the rows whose screens are not built yet. rutas_test.cpp checks the
// registered routes against it; a screen that lands takes its rows out of
// PENDIENTES.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace uitest {

// The role set of a view without guard, which answers without a session.
inline constexpr std::string_view SIN_GUARDIA = "none";

// One expected route. Rows are filled by position and the three fields are all strings, so two
// swapped values still compile and only show up as failures in the tests. Keep the order path,
// name, roles.
struct FilaRuta {
  // Compared as exact text with the pattern rebuilt from the route's segments, so the
  // placeholder's kind, its parameter name and the closing slash all count. Segments "clientes/",
  // uuid pk and "/editar/" give "clientes/<uuid:pk>/editar/"; writing <uuid:id> instead would
  // leave the route without a row. There is no leading slash, because the tests put it in front
  // when they build the address to request. The path is the key of the table: a second row with
  // the same path stops the registration test.
  std::string path;  // relative to the root ("" is the home page)
  // Must equal the name the route was registered with. It need not be unique: "ayuda" names both
  // the help index and the page that takes a slug, which is why rows are looked up by path and not
  // by name.
  std::string name;  // URL name in namespace vel_ui
  // Kept as text and turned into the program's own role lists by roles_de in the tests, so a
  // change in who belongs to a set needs no edit here. The spelling must match exactly. An unknown
  // word is reported as a failure and yields an empty list, which the guard test then treats like
  // a route without guard.
  std::string roles;  // "TODO_STAFF", "GESTION", "SOLO_ADMIN" or SIN_GUARDIA
};

// Being an inline function with a local static, it gives all the sources that include the header
// the same vector, built on the first call. This also avoids depending on the order in which
// globals of different sources are initialised.
inline const std::vector<FilaRuta>& RUTAS_STAFF() {
  // Row order carries no meaning for the tests, which index the rows by path; the groups are for
  // the reader. Adding or removing a row also means changing the 187 asserted in rutas_test.cpp.
  // Each <uuid:...> in a path needs an entry in TIPOS_ID there, matched by path prefix and
  // parameter name: "catalogo/marca/<uuid:pk>/modelo/<uuid:mid>/editar/" needs one for pk and one
  // for mid, while <slug:...> and <str:...> need none. As an example of the role column, for
  // "clientes/<uuid:pk>/editar/" with GESTION an anonymous GET must be sent to /entrar/ with the
  // address in next, a customer to /portal/, and a staff role outside GESTION must get a 403.
  static const std::vector<FilaRuta> filas = {
      // Program pages, sign-in and probe.
      {"healthz/", "healthz", "none"},
      {"acerca/", "acerca", "none"},
      {"legal/terminos/", "terminos", "none"},
      {"legal/aviso/", "aviso_legal", "none"},
      {"legal/privacidad/", "privacidad_app", "none"},
      {"bienvenida/", "onboarding", "none"},
      {"politica/", "politica_publica", "none"},
      {"entrar/", "entrar", "none"},
      {"salir/", "salir", "none"},
      {"acerca/buscar-actualizacion/", "buscar_actualizacion", "SOLO_ADMIN"},
      // Home, search, help, address suggestions, portal inbox and synchronisation.
      {"", "inicio", "TODO_STAFF"},
      {"buscar/", "buscar_global", "TODO_STAFF"},
      {"ayuda/", "ayuda", "TODO_STAFF"},
      {"ayuda/<slug:slug>/", "ayuda", "TODO_STAFF"},
      {"api/direcciones/", "direcciones_buscar", "TODO_STAFF"},
      {"globulo-portal/", "globulo_portal", "none"},
      {"bandeja/", "bandeja_portal", "TODO_STAFF"},
      {"sync-estado/", "sync_estado", "TODO_STAFF"},
      {"sync-ahora/", "sync_ahora", "TODO_STAFF"},
      {"sync-token/", "sync_token_guardar", "TODO_STAFF"},
      // Configuration: workshop, users, devices, connection, backups, appearance, outside services.
      {"config/taller/", "config_taller", "SOLO_ADMIN"},
      {"config/usuarios/", "config_usuarios", "SOLO_ADMIN"},
      {"config/usuarios/nuevo/", "config_usuario_nuevo", "SOLO_ADMIN"},
      {"config/usuarios/<uuid:pk>/password/", "config_usuario_password", "SOLO_ADMIN"},
      {"config/usuarios/<uuid:pk>/toggle/", "config_usuario_toggle", "SOLO_ADMIN"},
      {"config/dispositivos/", "config_dispositivos", "SOLO_ADMIN"},
      {"config/conexion/", "config_conexion", "SOLO_ADMIN"},
      {"config/backups/", "config_backups", "SOLO_ADMIN"},
      {"config/backup-local/", "config_backup_local", "SOLO_ADMIN"},
      {"config/apariencia/", "config_apariencia", "SOLO_ADMIN"},
      {"config/apis/", "config_apis", "SOLO_ADMIN"},
      {"config/dispositivos/nuevo/", "config_dispositivo_nuevo", "SOLO_ADMIN"},
      {"config/dispositivos/<uuid:pk>/toggle/", "config_dispositivo_toggle", "SOLO_ADMIN"},
      // Branding gallery.
      {"config/branding/", "config_branding", "SOLO_ADMIN"},
      {"config/branding/imagen/subir/", "branding_imagen_subir", "SOLO_ADMIN"},
      {"config/branding/imagen/<uuid:pk>/borrar/", "branding_imagen_borrar", "SOLO_ADMIN"},
      {"config/branding/<str:destino>/asignar/", "branding_asignar", "SOLO_ADMIN"},
      // Product master tables.
      {"config/familias/", "config_familias", "SOLO_ADMIN"},
      {"config/familias/nueva/", "config_familia_nueva", "SOLO_ADMIN"},
      {"config/familias/<uuid:pk>/editar/", "config_familia_editar", "SOLO_ADMIN"},
      {"config/familias/<uuid:pk>/borrar/", "config_familia_borrar", "SOLO_ADMIN"},
      {"config/ubicaciones/", "config_ubicaciones", "SOLO_ADMIN"},
      {"config/ubicaciones/nueva/", "config_ubicacion_nueva", "SOLO_ADMIN"},
      {"config/ubicaciones/<uuid:pk>/editar/", "config_ubicacion_editar", "SOLO_ADMIN"},
      {"config/ubicaciones/<uuid:pk>/borrar/", "config_ubicacion_borrar", "SOLO_ADMIN"},
      {"config/tipos/", "config_tipos", "SOLO_ADMIN"},
      {"config/tipos/nuevo/", "config_tipo_nuevo", "SOLO_ADMIN"},
      {"config/tipos/<uuid:pk>/editar/", "config_tipo_editar", "SOLO_ADMIN"},
      {"config/tipos/<uuid:pk>/borrar/", "config_tipo_borrar", "SOLO_ADMIN"},
      // Import and export.
      {"config/importexport/", "config_importexport", "GESTION"},
      {"config/importexport/previsualizar/", "importexport_previsualizar", "GESTION"},
      {"config/importexport/mapeo/", "importexport_mapeo", "GESTION"},
      {"config/importexport/importar/", "importexport_importar", "GESTION"},
      {"config/importexport/plantilla/guardar/", "importexport_plantilla_guardar", "GESTION"},
      {"config/importexport/exportar/columnas/", "importexport_export_columnas", "GESTION"},
      {"config/importexport/exportar/descargar/", "importexport_export_descargar", "GESTION"},
      {"config/importexport/exportar/plantilla/guardar/", "importexport_export_plantilla_guardar", "GESTION"},
      // Customers, portal access and messages.
      {"clientes/", "clientes_list", "TODO_STAFF"},
      {"clientes/buscar/", "clientes_buscar", "TODO_STAFF"},
      {"clientes/nuevo/", "cliente_nuevo", "GESTION"},
      {"clientes/<uuid:pk>/", "cliente_detail", "TODO_STAFF"},
      {"clientes/<uuid:pk>/editar/", "cliente_editar", "GESTION"},
      {"clientes/<uuid:pk>/activo/", "cliente_activo_toggle", "GESTION"},
      {"clientes/<uuid:pk>/acceso/generar/", "cliente_acceso_generar", "GESTION"},
      {"clientes/<uuid:pk>/acceso/password/", "cliente_acceso_password", "GESTION"},
      {"clientes/<uuid:pk>/acceso/toggle/", "cliente_acceso_toggle", "GESTION"},
      {"clientes/<uuid:pk>/mensajes/", "cliente_mensajes", "TODO_STAFF"},
      {"clientes/<uuid:pk>/mensajes/hilo/", "cliente_mensajes_hilo", "TODO_STAFF"},
      {"clientes/<uuid:pk>/mensajes/nuevo/", "cliente_mensaje_nuevo", "TODO_STAFF"},
      // Vehicles and maintenance.
      {"vehiculos/", "vehiculos_list", "TODO_STAFF"},
      {"vehiculos/buscar/", "vehiculos_buscar", "TODO_STAFF"},
      {"vehiculos/<uuid:pk>/", "vehiculo_detail", "TODO_STAFF"},
      {"vehiculos/<uuid:pk>/editar/", "vehiculo_editar", "GESTION"},
      {"vehiculos/<uuid:pk>/desactivar/", "vehiculo_desactivar", "GESTION"},
      {"vehiculos/<uuid:pk>/mantenimiento/nuevo/", "vehiculo_mantenimiento_nuevo", "GESTION"},
      {"mantenimientos/<uuid:pk>/crear-or/", "mantenimiento_crear_or", "GESTION"},
      {"clientes/<uuid:pk>/vehiculo/nuevo/", "vehiculo_nuevo", "GESTION"},
      {"clientes/<uuid:pk>/vehiculo/autocompletar/", "vehiculo_autocompletar", "GESTION"},
      {"clientes/<uuid:pk>/vehiculo/fecha-estimada/", "vehiculo_fecha_estimada", "TODO_STAFF"},
      {"clientes/<uuid:pk>/vehiculo/buscar-beta/", "vehiculo_buscar_beta", "GESTION"},
      // Suppliers, products and stock.
      {"productos/", "productos_list", "TODO_STAFF"},
      {"productos/buscar/", "productos_buscar", "TODO_STAFF"},
      {"articulos/buscar/", "articulos_buscar", "TODO_STAFF"},
      {"productos/nuevo/", "producto_nuevo", "GESTION"},
      {"productos/plantilla/", "productos_plantilla_csv", "GESTION"},
      {"productos/importar/", "productos_importar", "GESTION"},
      {"productos/<uuid:pk>/", "producto_detail", "TODO_STAFF"},
      {"productos/<uuid:pk>/editar/", "producto_editar", "GESTION"},
      {"productos/<uuid:pk>/precio/nuevo/", "producto_precio_nuevo", "GESTION"},
      {"productos/<uuid:pk>/movimiento/", "producto_movimiento", "GESTION"},
      {"proveedores/", "proveedores_list", "TODO_STAFF"},
      {"proveedores/buscar/", "proveedores_buscar", "TODO_STAFF"},
      {"proveedores/nuevo/", "proveedor_nuevo", "GESTION"},
      {"proveedores/<uuid:pk>/", "proveedor_detail", "TODO_STAFF"},
      {"proveedores/<uuid:pk>/editar/", "proveedor_editar", "GESTION"},
      // Vehicle catalogue.
      {"catalogo/", "catalogo_marcas", "SOLO_ADMIN"},
      {"catalogo/buscar/", "catalogo_marcas_buscar", "SOLO_ADMIN"},
      {"catalogo/marca/nueva/", "marca_nueva", "SOLO_ADMIN"},
      {"catalogo/marca/<uuid:pk>/", "marca_detail", "SOLO_ADMIN"},
      {"catalogo/marca/<uuid:pk>/editar/", "marca_editar", "SOLO_ADMIN"},
      {"catalogo/marca/<uuid:pk>/logo/", "marca_logo", "SOLO_ADMIN"},
      {"catalogo/marca/<uuid:pk>/modelos/", "modelos_tabla", "SOLO_ADMIN"},
      {"catalogo/marca/<uuid:pk>/modelo/nuevo/", "modelo_nuevo", "SOLO_ADMIN"},
      {"catalogo/marca/<uuid:pk>/modelo/<uuid:mid>/editar/", "modelo_editar", "SOLO_ADMIN"},
      {"catalogo/marca/<uuid:pk>/modelo/<uuid:mid>/toggle/", "modelo_toggle", "SOLO_ADMIN"},
      {"catalogo/marca/<uuid:pk>/modelo/<uuid:mid>/borrar/", "modelo_borrar", "SOLO_ADMIN"},
      {"catalogo/modelos-opciones/", "modelos_opciones", "GESTION"},
      // Purchase orders.
      {"pedidos/", "pedidos_list", "TODO_STAFF"},
      {"pedidos/buscar/", "pedidos_buscar", "TODO_STAFF"},
      {"pedidos/nuevo/", "pedido_nuevo", "GESTION"},
      {"pedidos/<uuid:pk>/", "pedido_detail", "TODO_STAFF"},
      {"pedidos/<uuid:pk>/estado/", "pedido_estado", "GESTION"},
      {"pedidos/<uuid:pk>/lineas/", "pedido_lineas", "GESTION"},
      {"pedidos/<uuid:pk>/linea/nueva/", "pedido_linea_nueva", "GESTION"},
      {"pedidos/<uuid:pk>/linea/<uuid:lid>/editar/", "pedido_linea_editar", "GESTION"},
      {"pedidos/<uuid:pk>/linea/<uuid:lid>/borrar/", "pedido_linea_borrar", "GESTION"},
      {"pedidos/<uuid:pk>/linea/<uuid:lid>/recibir/", "pedido_linea_recibir", "GESTION"},
      {"pedidos/<uuid:pk>/linea/<uuid:lid>/devolucion/", "pedido_linea_devolucion", "GESTION"},
      {"pedidos/<uuid:pk>/linea/<uuid:lid>/devolucion/resolver/", "pedido_linea_devolucion_resolver", "GESTION"},
      // Agenda, appointments and notices.
      {"agenda/", "agenda", "TODO_STAFF"},
      {"agenda/dia/", "agenda_dia", "TODO_STAFF"},
      {"agenda/reservar/", "bloqueo_nuevo", "TODO_STAFF"},
      {"agenda/cita/nueva/", "agenda_cita_nueva", "TODO_STAFF"},
      {"bloqueos/<uuid:pk>/borrar/", "bloqueo_borrar", "TODO_STAFF"},
      {"clientes/<uuid:pk>/cita/nueva/", "cita_nueva", "TODO_STAFF"},
      {"citas/<uuid:pk>/estado/", "cita_estado", "TODO_STAFF"},
      {"citas/<uuid:pk>/editar/", "cita_editar", "TODO_STAFF"},
      {"citas/<uuid:pk>/proponer/", "cita_proponer", "TODO_STAFF"},
      {"avisos/", "avisos", "TODO_STAFF"},
      {"avisos/cita/", "aviso_crear_cita", "TODO_STAFF"},
      {"avisos/posponer/", "aviso_posponer", "TODO_STAFF"},
      {"avisos/descartar/", "aviso_descartar", "TODO_STAFF"},
      {"avisos/reactivar/", "aviso_reactivar", "TODO_STAFF"},
      // Estimates.
      {"presupuestos/", "presupuestos_list", "TODO_STAFF"},
      {"clientes/<uuid:pk>/presupuesto/nuevo/", "presupuesto_nuevo", "GESTION"},
      {"presupuestos/<uuid:pk>/", "presupuesto_detail", "TODO_STAFF"},
      {"presupuestos/<uuid:pk>/lineas/", "presupuesto_lineas", "GESTION"},
      {"presupuestos/<uuid:pk>/linea/nueva/", "presupuesto_linea_nueva", "GESTION"},
      {"presupuestos/<uuid:pk>/linea/<uuid:lid>/editar/", "presupuesto_linea_editar", "GESTION"},
      {"presupuestos/<uuid:pk>/linea/<uuid:lid>/borrar/", "presupuesto_linea_borrar", "GESTION"},
      {"presupuestos/<uuid:pk>/estado/", "presupuesto_estado", "GESTION"},
      {"presupuestos/<uuid:pk>/facturacion/", "presupuesto_facturacion_toggle", "GESTION"},
      {"presupuestos/<uuid:pk>/pdf/", "presupuesto_pdf", "TODO_STAFF"},
      {"presupuestos/<uuid:pk>/convertir/", "presupuesto_convertir", "GESTION"},
      {"presupuestos/<uuid:pk>/foto/subir/", "presupuesto_foto_subir", "GESTION"},
      {"presupuestos/<uuid:pk>/foto/<uuid:fid>/borrar/", "presupuesto_foto_borrar", "GESTION"},
      // Repair orders.
      {"doc/seleccionar-vehiculo/", "doc_seleccionar_vehiculo", "GESTION"},
      {"doc/buscar-vehiculo/", "doc_buscar_vehiculo", "GESTION"},
      {"clientes/<uuid:pk>/orden/nueva/", "orden_nueva", "TODO_STAFF"},
      {"ordenes/", "ordenes_list", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/", "orden_detail", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/pdf/", "orden_pdf", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/editar/", "orden_editar", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/anular/", "orden_anular", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/vehiculo/", "orden_vehiculo", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/inspeccion/", "orden_inspeccion", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/inspeccion/pdf/", "orden_inspeccion_pdf", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/inspeccion/punto/nuevo/", "orden_punto_nuevo", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/inspeccion/punto/<uuid:pid>/editar/", "orden_punto_editar", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/inspeccion/punto/<uuid:pid>/borrar/", "orden_punto_borrar", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/lineas/", "orden_lineas", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/linea/nueva/", "orden_linea_nueva", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/linea/<uuid:lid>/editar/", "orden_linea_editar", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/linea/<uuid:lid>/borrar/", "orden_linea_borrar", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/linea/<uuid:lid>/aprobar/", "orden_linea_aprobar", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/notas/", "orden_notas", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/nota/nueva/", "orden_nota_nueva", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/nota/<uuid:nid>/borrar/", "orden_nota_borrar", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/citas/", "orden_citas", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/cita/nueva/", "orden_cita_nueva", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/tarea/nueva/", "orden_tarea_nueva", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/tarea/<uuid:tid>/toggle/", "orden_tarea_toggle", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/tarea/<uuid:tid>/borrar/", "orden_tarea_borrar", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/informe/", "orden_informe", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/foto/subir/", "orden_foto_subir", "TODO_STAFF"},
      {"ordenes/<uuid:pk>/foto/<uuid:fid>/borrar/", "orden_foto_borrar", "TODO_STAFF"},
      // Invoices.
      {"facturas/", "facturas_list", "GESTION"},
      {"facturas/buscar/", "facturas_buscar", "GESTION"},
      {"facturas/<uuid:pk>/", "factura_detail", "GESTION"},
      {"facturas/<uuid:pk>/pdf/", "factura_pdf", "GESTION"},
      {"facturas/<uuid:pk>/cobro/", "factura_cobro", "GESTION"},
      {"facturas/<uuid:pk>/rectificar/", "factura_rectificar", "GESTION"},
      {"facturas/<uuid:pk>/anular/", "factura_anular", "GESTION"},
      {"ordenes/<uuid:pk>/facturar/", "or_facturar", "GESTION"},
      // Reports.
      {"informes/", "informes", "GESTION"},
      {"informes/excel/", "informes_excel", "GESTION"},
      {"informes/pdf/", "informes_pdf", "GESTION"},
  };
  // The reference stays valid until the program's static objects are destroyed, so callers can
  // loop over it without a copy. The vector is constant because the tests share it: a change made
  // by one would alter what the next one expects.
  return filas;
}

// Paths of the rows whose screens are still to be built.
inline const std::set<std::string>& PENDIENTES() {
  // The braces hold only group headings, so the set is empty and each row of RUTAS_STAFF must have
  // a registered route. To add a row ahead of its screen, put its path here with the same text as
  // in the row, for instance "informes/pdf/". A path listed here without a row fails, and so does
  // one that is listed and registered at once, so the entry has to go in the same change that
  // registers the route. A row that is neither registered nor listed fails too. The role set is
  // not checked for a pending row, since the guard test walks the registered routes, but its id
  // parameters must already have their record types.
  static const std::set<std::string> pendientes = {
      // Program pages, sign-in and probe.
      // Home, search, help, address suggestions, portal inbox and synchronisation.
      // Configuration: workshop, users, devices, connection, backups, appearance, outside services.
      // Import and export.
      // Customers, portal access and messages.
      // Suppliers, products and stock.
      // Agenda, appointments and notices.
      // Repair orders.
      // Invoices.
      // Reports.
  };
  // Shared and constant like the route table. The tests ask it about one path at a time, which is
  // why it is a set of paths and not of whole rows: the name and the roles stay in RUTAS_STAFF
  // alone and cannot drift apart between the two.
  return pendientes;
}

}  // namespace uitest
