/*
 * Holds the help manual as a table built in memory and serves one section of it per request. The
 * table is built once and then shared; the slug index keeps pointers into it, and the page handler
 * works out a section's position from such a pointer, so the vector must never be copied or
 * changed after it is built. A request goes from slug to section, then to JSON for the whole
 * index, the section itself and its neighbours, and ends in the template named after the slug.
 */
#include "vel_ui/views/ayuda.h"

#include <string>
#include <unordered_map>

#include "vel_core/errors.h"
#include "vel_ui/urls.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

using nlohmann::json;

namespace {

// Put before the bare file names of the table, so "inicio.png" reaches the template as
// "vel_ui/ayuda/inicio.png".
constexpr std::string_view kPrefijoImagenes = "vel_ui/ayuda/";

// The order of the entries is the reading order: the index and the previous and next links both
// follow it. Slugs must be unique, since the index by slug keeps one section for each, and every
// slug needs its own template. Anchors need only be unique inside their section; "alta" and
// "portal" appear in several. The "inicio" entry must stay, because the handler falls back to that
// slug.
std::vector<SeccionAyuda> construir() {
  // An entry with two values leaves image and caption empty through the member defaults. All texts
  // are literals, so the string views stay valid for the whole run. Adjacent literals are joined
  // with nothing between them, so a caption split over two lines has to carry its own space at the
  // break.
  return {
      {"inicio",
       "Primeros pasos",
       {{"que-es", "Qué es Velmora"},
        {"login", "Iniciar sesión"},
        {"roles", "Roles y permisos"},
        {"menu", "Visión general del menú"},
        {"dashboard", "El dashboard de Inicio", "inicio.png",
         "La pantalla de Inicio: indicadores, avisos, órdenes abiertas, citas próximas y el explorador con sus "
         "gráficas."}}},
      {"clientes",
       "Clientes",
       {{"alta", "Alta de un cliente"},
        {"ficha", "La ficha del cliente", "cliente-ficha.png",
         "La ficha del cliente, con sus pestañas: Datos, Mensajes, Vehículos, Citas, Presupuestos y Órdenes."},
        {"busqueda", "Buscar clientes", "clientes.png",
         "El listado de clientes, con el buscador por nombre, NIF, teléfono o email."},
        {"rgpd", "RGPD y consentimientos"},
        {"portal", "Credenciales del portal"},
        {"whatsapp", "Contactar por WhatsApp"}}},
      {"vehiculos",
       "Vehículos",
       {{"alta", "Alta de un vehículo", "vehiculo-alta.png",
         "Alta de un vehículo: catálogo de marca/modelo/año, matrícula y datos técnicos."},
        {"combobox", "Marca, modelo y año"},
        {"ficha", "La ficha del vehículo"},
        {"mantenimiento", "Historial de mantenimiento"},
        {"itv", "ITV y revisiones"}}},
      {"presupuestos",
       "Presupuestos",
       {{"alta", "Crear un presupuesto"},
        {"lineas", "Líneas: tipos y steppers"},
        {"estados", "Estados del presupuesto"},
        {"convertir", "Convertir a orden de reparación"},
        {"pdf", "PDF del presupuesto"},
        {"portal", "Decisión del cliente en el portal"}}},
      {"ordenes",
       "Órdenes de reparación",
       {{"ficha", "La ficha de la orden", "or-detalle.png",
         "La ficha de una OR: líneas a la izquierda, pestañas del vehículo a la derecha (Vehículo, Inspección, "
         "Tareas, Informe, Fotos, Notas, Citas, Detalles)."},
        {"alta", "Crear una orden"},
        {"recepcion", "Recepción del vehículo"},
        {"inspeccion", "Inspección con pins y severidad"},
        {"fotos", "Fotos"},
        {"tareas", "Tareas y notas"},
        {"aprobacion", "Aprobación por línea"},
        {"estados", "Estados operativos"},
        {"pdf", "PDF de la orden"}}},
      {"agenda",
       "Agenda y Citas",
       {{"calendario", "Calendario y lista", "agenda.png",
         "La Agenda en vista Calendario, con los días marcados y el resumen de citas de cada uno."},
        {"crear", "Crear, confirmar y cancelar"},
        {"editar", "Editar o mover una cita"},
        {"proponer", "Proponer fecha al cliente"},
        {"portal", "Citas pedidas desde el portal"},
        {"bandeja", "La bandeja del portal", "bandeja.png",
         "La Bandeja: citas solicitadas, propuestas esperando respuesta y mensajes nuevos del portal, todo en un "
         "único sitio."}}},
      {"avisos",
       "Avisos",
       {{"itv", "Avisos de ITV y revisiones"},
        {"crear-cita", "Crear una cita desde un aviso"},
        {"posponer", "Posponer o descartar un aviso"}}},
      {"almacen",
       "Almacén",
       {{"productos", "Productos", "productos.png", "El listado de productos del almacén, con su stock y precio."},
        {"kardex", "Kardex de stock"},
        {"pedidos", "Pedidos a proveedor"},
        {"devoluciones", "Recepción y devoluciones"}}},
      {"facturacion",
       "Facturación (opción B AEAT)",
       {{"listado", "El listado de facturas", "facturas.png", "El listado de facturas, con su serie, estado y cobro."},
        {"emitir", "Emitir desde una orden"},
        {"asistente", "Asistente de copia AEAT", "facturar-asistente.png",
         "El asistente de facturación: bloques de datos listos para copiar en la sede de la AEAT, con «Copiar "
         "bloque» y «Copiar todo»."},
        {"cobro", "Registrar el cobro"},
        {"rectificativas", "Rectificativas y anulaciones"}}},
      {"informes",
       "Informes",
       {{"filtros", "Filtros de fecha y tipo"},
        {"graficas", "Gráficas", "informes.png", "Informes con sus gráficas de presupuestos, órdenes y facturación."},
        {"export", "Exportar a Excel y PDF"},
        {"explorador", "El explorador del inicio"}}},
      {"configuracion",
       "Configuración",
       {{"taller", "Datos del taller", "config-taller.png",
         "Configuración → Datos del taller: identidad fiscal, horario de citas y facturación por equipo."},
        {"marcas", "Marcas y modelos"},
        {"maestros", "Maestros de producto"},
        {"importexport", "Importar y exportar"},
        {"branding", "Branding"},
        {"apariencia", "Apariencia: temas y KPIs"},
        {"usuarios", "Usuarios y roles"},
        {"dispositivos", "Dispositivos de sincronización"},
        {"apis", "APIs externas"},
        {"backup", "Backup Nube"}}},
      {"portal",
       "Portal del cliente",
       {{"acceso", "Cómo accede el cliente", "portal-login.png",
         "Pantalla de entrada del portal: teléfono y contraseña."},
        {"inicio", "Su pantalla de inicio", "portal-inicio.png",
         "Inicio del portal: vehículos, presupuestos, reparaciones, citas y mensajes, todo en tarjetas."},
        {"vehiculos", "Sus vehículos"},
        {"presupuestos", "Presupuestos y reparaciones"},
        {"citas", "Citas y mensajes"}}},
      {"escritorio",
       "Escritorio y sincronización",
       {{"app", "La aplicación de escritorio"},
        {"conexion", "Vincular con la nube", "config-conexion.png",
         "Conexión al cloud: dirección del servidor y código de vinculación del dispositivo."},
        {"offline", "Trabajar sin conexión"},
        {"indicador", "El indicador de sincronización"},
        {"backups", "Copias de seguridad locales", "config-backup.png",
         "Copia de seguridad de este equipo: carpeta externa y copia al cerrar."}}},
      {"faq",
       "Resolución de problemas / FAQ",
       {{"dudas", "Preguntas frecuentes"}, {"problemas", "Problemas habituales"}}},
  };
}

// Turns a section into the shape the templates read. It serves the index, the current section and
// both neighbours alike, so a key added here appears in all of them.
json seccion_json(const SeccionAyuda& s) {
  json subs = json::array();
  for (const auto& sub : s.subsecciones) {
    // The image starts as null and is replaced only when there is a file name, so a template can
    // test it directly; the caption is passed on even when it is "".
    json j = {{"ancla", sub.ancla}, {"titulo", sub.titulo}, {"imagen", nullptr}, {"pie", sub.pie}};
    // Both views are turned into strings first, because two string views cannot be joined with +.
    if (!sub.imagen.empty()) j["imagen"] = std::string(kPrefijoImagenes) + std::string(sub.imagen);
    subs.push_back(std::move(j));
  }
  // Each inner pair starts with a string, which is what makes the JSON library read this list as
  // an object and not as an array.
  return {{"slug", s.slug}, {"titulo", s.titulo}, {"subsecciones", std::move(subs)}};
}

}  // namespace

// The local static is built on the first call, and the language guarantees that this happens once
// even with concurrent requests. Later calls return the same vector, so element addresses stay
// fixed.
const std::vector<SeccionAyuda>& SECCIONES_AYUDA() {
  static const std::vector<SeccionAyuda> secciones = construir();
  return secciones;
}

// Returns a pointer to the element of the shared vector, not to a copy; the page handler depends
// on that to find the position.
const SeccionAyuda* ayuda_por_slug(std::string_view slug) {
  // _AYUDA_POR_SLUG: built once from the manual.
  static const auto por_slug = [] {
    std::unordered_map<std::string_view, const SeccionAyuda*> m;
    // The loop variable must be a reference: with a copy, the stored address would dangle after
    // each turn. If a slug were repeated, emplace would keep the first section.
    for (const auto& s : SECCIONES_AYUDA()) m.emplace(s.slug, &s);
    return m;
  }();
  const auto it = por_slug.find(slug);
  return it == por_slug.end() ? nullptr : it->second;
}

core::http::Response ayuda(const core::templates::Engine& engine, core::http::Request& request) {
  // A route without a slug parameter opens the manual at "inicio".
  const std::string slug = request.route.params.has("slug") ? request.route.params.get("slug") : "inicio";
  const SeccionAyuda* seccion = ayuda_por_slug(slug);
  // Past this check the slug equals one in the table, which is what lets the last line build a
  // template name from it.
  if (seccion == nullptr) throw core::NotFound(std::string(ERROR_AYUDA_DESCONOCIDA));
  const auto& todas = SECCIONES_AYUDA();
  // Distance from the start of the vector: 0 for "inicio", 1 for "clientes". It holds only because
  // the pointer and the vector returned here share the same storage.
  const auto pos = static_cast<std::size_t>(seccion - todas.data());
  json indice = json::array();
  for (const auto& s : todas) {
    json j = seccion_json(s);
    // Set on every entry, true for the open section alone, so the index can highlight it.
    j["actual"] = s.slug == seccion->slug;
    indice.push_back(std::move(j));
  }
  // The position is unsigned, so it is compared with 0 before 1 is taken away. For "clientes" (1)
  // the neighbours are "inicio" and "vehiculos"; "inicio" has no previous one, and "faq", at 13 of
  // 14, has no next one because 14 < 14 is false.
  json contexto = {{"titulo", "Ayuda · " + std::string(seccion->titulo)},
                   {"secciones_ayuda", std::move(indice)},
                   {"seccion", seccion_json(*seccion)},
                   {"ayuda_slug", slug},
                   {"ayuda_anterior", pos > 0 ? seccion_json(todas[pos - 1]) : json(nullptr)},
                   {"ayuda_siguiente", pos + 1 < todas.size() ? seccion_json(todas[pos + 1]) : json(nullptr)}};
  return render_page(engine, request, "vel_ui/ayuda/" + slug + ".html", std::move(contexto));
}

}  // namespace vel::ui
