#pragma once
// Two workshops, A ("Uno") and B ("Dos"), each holding live rows of every
// workshop record type: every tenant record of the domain (profiles among
// them, the administrator's with its sign-in user) and the sync device. For
// the tests that prove one workshop never reaches the other's data: a
// screen called by A's administrator with B's ids answers 404, and the
// snapshot of every row of both workshops is the same before and after.
//
//   class Clientes : public DosTalleres {};
//   TEST_P(Clientes, AnotherWorkshopsCustomerIsNotFound) {
//     auto web = admin_de(a_);
//     const json antes = instantanea();
//     EXPECT_EQ(web.get("/clientes/" + b_.cliente.id.get().str() + "/").status, 404);
//     EXPECT_EQ(filas_cambiadas(antes, instantanea()), std::vector<std::string>{});
//   }
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui_test_support.h"
#include "vel_api/models.h"
#include "vel_api/records.h"
#include "vel_core/datetime.h"
#include "vel_core/migrations/runner.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"

namespace uitest {

// One workshop's rows, one (or, for document lines, one per owner) of each type.
struct FilasDeTaller {
  domain::Taller taller;
  domain::PerfilUsuario perfil_admin;
  core::auth::User usuario_admin;
  domain::Cliente cliente;
  domain::PerfilUsuario perfil_cliente;  // the customer's portal profile
  domain::Vehiculo vehiculo;
  domain::MarcaVehiculo marca;
  domain::ModeloVehiculo modelo;
  domain::OrdenReparacion orden;
  domain::TareaOrden tarea;
  domain::FotoOrden foto_orden;
  domain::NotaOrden nota;
  domain::PuntoInspeccion punto;
  domain::Presupuesto presupuesto;
  domain::FotoPresupuesto foto_presupuesto;
  domain::Proveedor proveedor;
  domain::Articulo articulo;
  domain::Serie serie;
  domain::Factura factura;
  domain::LineaDocumento linea_orden, linea_presupuesto, linea_factura;
  domain::MovimientoStock movimiento;
  domain::PrecioCompraProveedor precio;
  domain::PedidoProveedor pedido;
  domain::LineaPedidoProveedor linea_pedido;
  domain::FamiliaProducto familia;
  domain::UbicacionProducto ubicacion;
  domain::TipoProducto tipo;
  domain::Cita cita;
  domain::BloqueoAgenda bloqueo;
  domain::AvisoSilenciado aviso;
  domain::RegistroMantenimiento mantenimiento;
  domain::MensajeCliente mensaje;
  domain::ImagenBranding imagen;
  domain::AsignacionBranding asignacion;
  domain::PlantillaImportExport plantilla;
  domain::ConsultaMatricula consulta;
  api::DispositivoSync dispositivo;
};

// The record types holding a workshop's rows: those with a `taller`
// reference (every tenant record of the domain and the sync device).
inline std::vector<const core::orm::Meta*> metas_de_taller() {
  std::vector<const core::orm::Meta*> out;
  std::vector<const core::orm::Meta*> todas = domain::domain_metas();
  todas.push_back(&api::DispositivoSync::model_meta());
  for (const core::orm::Meta* m : todas) {
    const core::orm::FieldInfo* f = m->find("taller");
    if (f != nullptr && f->is_ref()) out.push_back(m);
  }
  return out;
}

// The ids of the live rows of `meta` in the workshop.
inline std::vector<core::Uuid> ids_vivos(const core::orm::Meta& meta, const core::Uuid& taller) {
  core::orm::QuerySet q = core::orm::QuerySet::todos(meta).filter({{"taller", taller}});
  if (meta.find("borrado_en") != nullptr) q = q.filter({{"borrado_en__isnull", true}});
  std::vector<core::Uuid> ids;
  for (const auto& fila : q.order_by({"pk"}).values_list({"pk"})) ids.push_back(fila.at(0).as<core::Uuid>());
  return ids;
}

// The rows that differ between two snapshots of instantanea(), as
// "label id" (a readable failure instead of two whole dumps).
inline std::vector<std::string> filas_cambiadas(const json& antes, const json& despues) {
  std::vector<std::string> out;
  const auto comparar = [&](const json& uno, const json& otro, bool en_ambos) {
    for (const auto& [label, filas] : uno.items()) {
      for (const auto& [id, fila] : filas.items()) {
        const bool esta = otro.contains(label) && otro[label].contains(id);
        if (!esta || (en_ambos && otro[label][id] != fila)) out.push_back(label + " " + id);
      }
    }
  };
  comparar(antes, despues, true);
  comparar(despues, antes, false);
  return out;
}

class DosTalleres : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    if (IsSkipped()) return;
    api::register_records();
    if (!core::migrations::table_exists(conn(), api::DispositivoSync::model_meta().table))
      core::orm::create_tables(api::api_metas(), alias());
    a_ = poblar("Uno", "600000001");
    b_ = poblar("Dos", "600000001");  // the same phone: identifiers are per workshop
  }

  // A client signed in as the workshop's administrator.
  core::middleware::WebTestClient admin_de(const FilasDeTaller& f, bool con_portal = false) {
    auto web = client(aplicacion(con_portal));
    web.force_login(f.usuario_admin);
    return web;
  }

  // Every row of both workshops, the workshop rows included, by record
  // label and id in the row snapshot form (stamps and versions too, so any
  // write shows).
  json instantanea() const {
    json out = json::object();
    const std::vector<core::Uuid> talleres = {a_.taller.id.get(), b_.taller.id.get()};
    const auto volcar = [&](const core::orm::Meta& meta, const core::orm::QuerySet& q) {
      json filas = json::object();
      for (const auto& r : q.all()) filas[r->pk_value().as<core::Uuid>().str()] = r->to_json();
      out[meta.label] = std::move(filas);
    };
    volcar(domain::Taller::model_meta(),
           core::orm::QuerySet::todos(domain::Taller::model_meta()).filter({core::orm::Lookup("pk__in", talleres)}));
    for (const core::orm::Meta* m : metas_de_taller())
      volcar(*m, core::orm::QuerySet::todos(*m).filter({core::orm::Lookup("taller__in", talleres)}));
    return out;
  }

  FilasDeTaller a_, b_;

 private:
  template <class T>
  static T guardar(const domain::Taller& t, T fila) {
    fila.taller = t.id.get();
    fila.save();
    return fila;
  }

  static FilasDeTaller poblar(const std::string& nombre, const std::string& telefono_admin) {
    using namespace domain;
    FilasDeTaller f;
    f.taller = taller(nombre);
    UsarTaller scope(f.taller.id.get());
    const Taller& t = f.taller;
    f.perfil_admin = perfil(t, Rol::admin, telefono_admin, "clave-admin");
    f.usuario_admin = usuario(f.perfil_admin);

    Cliente c;
    c.nombre = "Ana " + nombre;
    c.telefono = "600111222";
    f.cliente = guardar(t, c);
    f.perfil_cliente = services::crear_perfil(
        t.id.get(),
        {.rol = std::string(Rol::cliente), .telefono = "600111222", .password = "x", .cliente = f.cliente.id.get()});

    Vehiculo v;
    v.cliente = f.cliente.id.get();
    v.matricula = "1234BBB";
    f.vehiculo = guardar(t, v);

    MarcaVehiculo marca;
    marca.nombre = "Seat";
    f.marca = guardar(t, marca);
    ModeloVehiculo modelo;
    modelo.marca = f.marca.id.get();
    modelo.nombre = "Ibiza";
    f.modelo = guardar(t, modelo);

    OrdenReparacion orden;
    orden.numero = 1;
    orden.cliente = f.cliente.id.get();
    orden.vehiculo = f.vehiculo.id.get();
    f.orden = guardar(t, orden);
    TareaOrden tarea;
    tarea.orden_reparacion = f.orden.id.get();
    tarea.descripcion = "Revisar frenos";
    f.tarea = guardar(t, tarea);
    FotoOrden foto_orden;
    foto_orden.orden_reparacion = f.orden.id.get();
    foto_orden.imagen = "ordenes/fotos/2026/01/foto.jpg";
    f.foto_orden = guardar(t, foto_orden);
    NotaOrden nota;
    nota.orden_reparacion = f.orden.id.get();
    nota.texto = "Cliente espera";
    f.nota = guardar(t, nota);
    PuntoInspeccion punto;
    punto.orden_reparacion = f.orden.id.get();
    punto.vista = std::string(VistaInspeccion::frontal);
    punto.numero = 1;
    f.punto = guardar(t, punto);

    Presupuesto presupuesto;
    presupuesto.numero = 1;
    presupuesto.cliente = f.cliente.id.get();
    presupuesto.vehiculo = f.vehiculo.id.get();
    f.presupuesto = guardar(t, presupuesto);
    FotoPresupuesto foto_presupuesto;
    foto_presupuesto.presupuesto = f.presupuesto.id.get();
    foto_presupuesto.imagen = "presupuestos/fotos/2026/01/foto.jpg";
    f.foto_presupuesto = guardar(t, foto_presupuesto);

    Proveedor proveedor;
    proveedor.nombre = "Recambios " + nombre;
    f.proveedor = guardar(t, proveedor);
    Articulo articulo;
    articulo.referencia = "FIL-1";
    articulo.descripcion = "Filtro de aceite";
    articulo.proveedor_habitual = f.proveedor.id.get();
    f.articulo = guardar(t, articulo);

    Serie serie;
    serie.codigo = "F";
    serie.anio_ejercicio = 2026;
    f.serie = guardar(t, serie);
    Factura factura;
    factura.serie = f.serie.id.get();
    factura.numero = 1;
    factura.numero_completo = "F-2026-00001";
    factura.orden_reparacion = f.orden.id.get();
    factura.cliente_nif = "12345678Z";
    f.factura = guardar(t, factura);

    LineaDocumento linea;
    linea.descripcion = "Mano de obra";
    linea.orden_reparacion = f.orden.id.get();
    f.linea_orden = guardar(t, linea);
    linea = LineaDocumento();
    linea.descripcion = "Pastillas";
    linea.presupuesto = f.presupuesto.id.get();
    f.linea_presupuesto = guardar(t, linea);
    linea = LineaDocumento();
    linea.descripcion = "Mano de obra";
    linea.factura = f.factura.id.get();
    f.linea_factura = guardar(t, linea);

    MovimientoStock movimiento;
    movimiento.articulo = f.articulo.id.get();
    movimiento.tipo = std::string(TipoMovimiento::entrada);
    f.movimiento = guardar(t, movimiento);
    PrecioCompraProveedor precio;
    precio.articulo = f.articulo.id.get();
    precio.proveedor = f.proveedor.id.get();
    f.precio = guardar(t, precio);
    PedidoProveedor pedido;
    pedido.proveedor = f.proveedor.id.get();
    pedido.numero = 1;
    f.pedido = guardar(t, pedido);
    LineaPedidoProveedor linea_pedido;
    linea_pedido.pedido = f.pedido.id.get();
    linea_pedido.articulo = f.articulo.id.get();
    linea_pedido.descripcion = "Filtro de aceite";
    f.linea_pedido = guardar(t, linea_pedido);

    FamiliaProducto familia;
    familia.nombre = "Filtros";
    f.familia = guardar(t, familia);
    UbicacionProducto ubicacion;
    ubicacion.nombre = "Estante 1";
    f.ubicacion = guardar(t, ubicacion);
    TipoProducto tipo;
    tipo.nombre = "Neumático";
    tipo.codigo = "neumatico";
    f.tipo = guardar(t, tipo);

    Cita cita;
    cita.cliente = f.cliente.id.get();
    cita.vehiculo = f.vehiculo.id.get();
    f.cita = guardar(t, cita);
    BloqueoAgenda bloqueo;
    bloqueo.fecha = core::today_local();
    f.bloqueo = guardar(t, bloqueo);
    AvisoSilenciado aviso;
    aviso.vehiculo = f.vehiculo.id.get();
    aviso.motivo = std::string(MOTIVO_ITV);
    aviso.tipo = std::string(TipoSilencio::descartado);
    f.aviso = guardar(t, aviso);
    RegistroMantenimiento mantenimiento;
    mantenimiento.vehiculo = f.vehiculo.id.get();
    f.mantenimiento = guardar(t, mantenimiento);
    // The customer's, not yet read by the workshop: a read mark written
    // across the boundary shows in the snapshot.
    MensajeCliente mensaje;
    mensaje.cliente = f.cliente.id.get();
    mensaje.autor = std::string(AutorMensaje::cliente);
    mensaje.texto = "¿Está listo mi coche?";
    f.mensaje = guardar(t, mensaje);

    ImagenBranding imagen;
    imagen.nombre = "Logo";
    imagen.imagen = "branding/2026/logo.png";
    f.imagen = guardar(t, imagen);
    AsignacionBranding asignacion;
    asignacion.destino = std::string(DestinoBranding::pdf_or);
    asignacion.imagen = f.imagen.id.get();
    f.asignacion = guardar(t, asignacion);
    PlantillaImportExport plantilla;
    plantilla.nombre = "Clientes";
    plantilla.modo = std::string(ModoImportExport::importar);
    plantilla.entidad = std::string(EntidadImportExport::cliente);
    plantilla.formato = std::string(FormatoImportExport::csv);
    f.plantilla = guardar(t, plantilla);
    ConsultaMatricula consulta;
    consulta.matricula = "1234BBB";
    f.consulta = guardar(t, consulta);

    f.dispositivo = api::DispositivoSync::crear(t, "PC mostrador").dispositivo;
    return f;
  }
};

}  // namespace uitest
