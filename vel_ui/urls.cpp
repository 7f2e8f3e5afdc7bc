/*
 * Builds the staff route table by passing one Pantallas object, which writes into that table, to
 * the registration function of each screen area. The pages that must answer without a session go
 * in first, then home and help, then the areas. The template engine is moved into Pantallas, which
 * hands it to the views, so a view that renders nothing is wrapped to fit the same signature.
 */
#include "vel_ui/urls.h"

#include <utility>

#include "vel_ui/direcciones.h"
#include "vel_ui/views/actualizacion.h"
#include "vel_ui/views/almacen.h"
#include "vel_ui/views/agenda.h"
#include "vel_ui/views/auth.h"
#include "vel_ui/views/ayuda.h"
#include "vel_ui/views/branding.h"
#include "vel_ui/views/catalogo.h"
#include "vel_ui/views/facturacion.h"
#include "vel_ui/views/clientes.h"
#include "vel_ui/views/configuracion.h"
#include "vel_ui/views/contacto.h"
#include "vel_ui/views/informes.h"
#include "vel_ui/views/inicio.h"
#include "vel_ui/views/legal.h"
#include "vel_ui/views/maestros.h"
#include "vel_ui/views/ordenes.h"
#include "vel_ui/views/ordenes_recepcion.h"
#include "vel_ui/views/ordenes_trabajo.h"
#include "vel_ui/views/pantalla.h"
#include "vel_ui/views/portal.h"
#include "vel_ui/views/importexport.h"
#include "vel_ui/views/tarifas.h"
#include "vel_ui/views/presupuestos.h"
#include "vel_ui/views/pedidos.h"
#include "vel_ui/views/sync.h"
#include "vel_ui/views/vehiculos.h"

namespace vel::ui {

namespace http = vel::core::http;

namespace {

// Views that do not render (probe, sign-out, suggestions).
http::Response sin_plantilla(http::Response (*vista)(http::Request&), const Engine&, http::Request& request) {
  // Drops the engine so that a view taking just the request can be registered where Pantallas
  // expects an engine as well.
  return vista(request);
}

}  // namespace

http::Routes urls(std::shared_ptr<const core::templates::Engine> engine) {
  http::Routes ui("vel_ui");
  // What is registered through p lands in ui, the object returned at the end. After this line the
  // engine pointer has been moved from and must not be used here.
  Pantallas p(ui, std::move(engine));

  // Program pages, sign-in and probe: no guard, they answer before anyone
  // has signed in (and the welcome before any user exists).
  ui.add("healthz/", healthz, "healthz");
  p.abierta("acerca/", "acerca", {"GET"}, acerca);
  p.abierta("legal/terminos/", "terminos", {"GET"}, terminos);
  p.abierta("legal/aviso/", "aviso_legal", {"GET"}, aviso_legal);
  p.abierta("legal/privacidad/", "privacidad_app", {"GET"}, privacidad_app);
  p.abierta("bienvenida/", "onboarding", {"GET", "POST"}, onboarding);
  p.abierta("entrar/", "entrar", {"GET", "POST"}, entrar);
  // Signing out changes the session, so it takes POST alone and merely following a link to it does
  // nothing.
  p.abierta("salir/", "salir", {"POST"},
            [](const Engine& e, http::Request& r) { return sin_plantilla(salir, e, r); });

  // Home, help and address suggestions.
  rutas_inicio(p);
  p.add("ayuda/", "ayuda", TODO_STAFF, {"GET"}, ayuda);
  // Both help paths share one name and one view, so ayuda has to cope with a request that carries
  // no slug.
  p.add("ayuda/<slug:slug>/", "ayuda", TODO_STAFF, {"GET"}, ayuda);
  p.add("api/direcciones/", "direcciones_buscar", TODO_STAFF, {"GET"},
        [](const Engine& e, http::Request& r) { return sin_plantilla(direcciones_buscar, e, r); });

  // Screen areas.
  rutas_branding(p);
  rutas_configuracion(p);
  rutas_clientes(p);
  rutas_catalogo(p);
  rutas_maestros(p);
  rutas_ordenes_trabajo(p);
  rutas_vehiculos(p);
  rutas_ordenes(p);
  rutas_ordenes_recepcion(p);
  rutas_tarifas(p);
  rutas_importexport(p);
  rutas_presupuestos(p);
  rutas_pedidos(p);
  rutas_facturacion(p);
  rutas_almacen(p);
  rutas_contacto(p);
  rutas_actualizacion(p);
  rutas_agenda(p);
  rutas_informes(p);
  rutas_portal(p);
  rutas_sync(p);
  return ui;
}

}  // namespace vel::ui
