/*
 * Serves the stock-room screens of a workshop: supplier and product lists, cards and edit forms,
 * purchase prices and stock movements. A request enters through a public handler, which obtains
 * the workshop, loads records, and passes them to the anonymous-namespace helpers that build a
 * JSON context for a template. List pages and their search fragments share one context builder, as
 * do the product card and its two blocks, so both renderings show the same data. Forms are bound,
 * validated and saved in that order, and a refusal falls through to rendering with the messages
 * attached. Routes and their roles are registered at the end.
 */
#include "vel_ui/views/almacen.h"

#include <algorithm>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/errors.h"
#include "vel_core/middleware/basic.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_domain/middleware.h"
#include "vel_domain/models/movimiento_stock.h"
#include "vel_domain/models/precio_compra.h"
#include "vel_domain/services/inventario.h"
#include "vel_ui/forms/almacen.h"
#include "vel_ui/pdf/documentos.h"
#include "vel_ui/templatetags/anchos.h"

namespace vel::ui {

namespace http = core::http;
namespace orm = core::orm;
using core::Decimal;
using domain::Articulo;
using domain::MovimientoStock;
using domain::PrecioCompraProveedor;
using domain::Proveedor;
using domain::Taller;
using nlohmann::json;

namespace {

// Templates whose file name starts with an underscore are fragments, rendered alone for partial
// updates; the others are whole pages. The product card is used both ways: directly by
// producto_detail and as the page around a block in responder_bloque.
constexpr std::string_view kProveedoresLista = "vel_ui/taller/proveedores_list.html";
constexpr std::string_view kProveedoresTabla = "vel_ui/taller/_proveedores_tabla.html";
constexpr std::string_view kProveedorForm = "vel_ui/taller/proveedor_form.html";
constexpr std::string_view kProveedorFicha = "vel_ui/taller/proveedor_detail.html";
constexpr std::string_view kProductosLista = "vel_ui/taller/productos_list.html";
constexpr std::string_view kProductosTabla = "vel_ui/taller/_productos_tabla.html";
constexpr std::string_view kProductoForm = "vel_ui/taller/producto_form.html";
constexpr std::string_view kProductoFicha = "vel_ui/taller/producto_detail.html";
constexpr std::string_view kPrecios = "vel_ui/taller/_precios_compra.html";
constexpr std::string_view kInventario = "vel_ui/taller/_inventario_section.html";

// The address of a URL name taking the record id `pk`, or `antes` + id +
// `despues` when this configuration does not mount it.
std::string url_pk(const http::Request& request, std::string_view nombre, const core::Uuid& pk,
                   std::string_view antes, std::string_view despues = "/") {
  // With "/productos/" and "/editar/" around an id X the fallback is "/productos/X/editar/".
  // Nothing here checks the fallback against the route table, so a path changed in rutas_almacen
  // has to be changed in the callers' literals as well.
  const std::string id = pk.str();
  return url_o(request, nombre, {{"pk", id}}, std::string(antes) + id + std::string(despues));
}
std::string url_proveedor(const http::Request& request, const core::Uuid& pk) {
  return url_pk(request, "vel_ui:proveedor_detail", pk, "/proveedores/");
}
std::string url_producto(const http::Request& request, const core::Uuid& pk) {
  return url_pk(request, "vel_ui:producto_detail", pk, "/productos/");
}

// Whether the signed-in staff member's role is in `roles` (always, with
// login off: the single-user desktop).
bool puede(const http::Request& request, std::span<const std::string_view> roles) {
  // The setting is tested before the profile is looked up, because without login there may be no
  // profile to find. With login on, a request that has no profile is denied rather than treated as
  // a role of its own.
  if (!core::settings().flag("VEL_REQUIERE_LOGIN")) return true;
  const domain::PerfilUsuario* perfil = domain::request_perfil(request);
  return perfil != nullptr && std::find(roles.begin(), roles.end(), perfil->rol.get()) != roles.end();
}

// A quantity as Spanish writes it, with only the decimals it has ("4,999",
// "5", "-8").
std::string cantidad_texto(const Decimal& valor) {
  // Normalizing drops trailing zeros, so a stored 5.000 has scale 0 and prints as "5", while 4.999
  // keeps its three decimals. A round number may normalize to a negative scale, and the floor at
  // zero keeps that from being passed on as a count of decimals.
  const Decimal n = valor.normalized();
  return pdf::num(n, std::max(0, n.scale()));
}

// Prices and movements both take their date format from here, so the two tables of the card agree.
std::string fecha_texto(const core::Date& fecha) { return fecha.dmy_slash(); }

// List rows, the supplier card and the edit page all read this same shape, so a key renamed here
// must be renamed in each of their templates.
json proveedor_json(const http::Request& request, const Proveedor& p) {
  return {{"id", p.id.get().str()},
          {"nombre", p.nombre.get()},
          {"nif", p.nif.get()},
          {"email", p.email.get()},
          {"telefono", p.telefono.get()},
          {"persona_contacto", p.persona_contacto.get()},
          {"direccion", p.direccion.get()},
          {"notas", p.notas.get()},
          {"activo", p.activo.get()},
          {"url", url_proveedor(request, p.id.get())}};
}

// The label of an article's type: the enumeration's, else the workshop's
// product type of that code, else the code itself.
std::string etiqueta_tipo(std::string_view tipo, const std::map<std::string, std::string>& tipos) {
  // The map is searched first, so a name the workshop gave to a code wins over the enumeration's
  // label for that same code. An empty map is valid and simply leaves the other two steps.
  if (const auto it = tipos.find(std::string(tipo)); it != tipos.end()) return it->second;
  if (domain::TipoArticulo::choices().contains(tipo)) return domain::TipoArticulo::choices().label(tipo);
  return std::string(tipo);
}

// The names of the workshop's product types by code (inactive ones too:
// an article may keep one).
std::map<std::string, std::string> nombres_tipo() {
  std::map<std::string, std::string> out;
  // Rows where either column is not a string are skipped, which also covers null. Since emplace
  // does not overwrite, the first row read wins if a code appears twice.
  for (const auto& fila : domain::TipoProducto::objects().values_list({"codigo", "nombre"}))
    if (fila.at(0).is<std::string>() && fila.at(1).is<std::string>())
      out.emplace(fila.at(0).as<std::string>(), fila.at(1).as<std::string>());
  return out;
}

// Amounts and quantities leave here as finished text, so a template cannot compare them; the signs
// and comparisons it needs are worked out beforehand as the flags tiene_minimo, stock_negativo and
// bajo_stock. The supplier and the type names are passed in so that a caller with many rows can
// load them once instead of querying per article. Without a supplier the key is still present, as
// null.
json articulo_json(const http::Request& request, const Articulo& a, const std::optional<Proveedor>& proveedor,
                   const std::map<std::string, std::string>& tipos) {
  return {{"id", a.id.get().str()},
          {"texto", a.str()},
          {"referencia", a.referencia.get()},
          {"codigo_barras", a.codigo_barras.get()},
          {"descripcion", a.descripcion.get()},
          {"familia", a.familia.get()},
          {"tipo", a.tipo.get()},
          {"tipo_etiqueta", etiqueta_tipo(a.tipo.get(), tipos)},
          {"stock_actual", cantidad_texto(a.stock_actual.get())},
          {"stock_minimo", cantidad_texto(a.stock_minimo.get())},
          {"tiene_minimo", a.stock_minimo.get().sign() > 0},
          {"stock_negativo", a.stock_actual.get().sign() < 0},
          {"ubicacion", a.ubicacion.get()},
          {"coste_medio", pdf::eur(a.coste_medio.get())},
          {"precio_compra", pdf::eur(a.precio_compra.get())},
          {"pvp", pdf::eur(a.pvp.get())},
          {"tipo_iva", cantidad_texto(a.tipo_iva.get()) + " %"},
          {"activo", a.activo.get()},
          {"bajo_stock", _es_bajo_stock(a)},
          {"proveedor", proveedor ? json{{"id", proveedor->id.get().str()},
                                         {"nombre", proveedor->nombre.get()},
                                         {"url", url_proveedor(request, proveedor->id.get())}}
                                  : json(nullptr)},
          {"url", url_producto(request, a.id.get())}};
}

// The live suppliers behind these ids, by id (one query for a whole page).
std::map<core::Uuid, Proveedor> proveedores_de(std::vector<core::Uuid> ids) {
  // The ids are taken by value because they are sorted and trimmed in place. An id with no
  // matching row is just absent from the map, so callers must use find and handle a miss.
  std::map<core::Uuid, Proveedor> out;
  // An empty list returns before the query, so a page whose articles have no usual supplier costs
  // no read.
  if (ids.empty()) return out;
  // Sorting has to come first because unique only drops neighbours that are equal: B, A, B becomes
  // A, B, B and then A, B.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (Proveedor& p : Proveedor::objects().filter({{"pk__in", ids}}).all()) out.emplace(p.id.get(), std::move(p));
  return out;
}

// Meant for one article, at one query per call; lists gather their ids and use proveedores_de
// instead. The result is empty both when no supplier is set and when the id finds no row.
std::optional<Proveedor> proveedor_de(const Articulo& a) {
  if (!a.proveedor_habitual.has_value()) return std::nullopt;
  return Proveedor::objects().filter({{"pk", a.proveedor_habitual.id()}}).first();
}

// ------------------------------------------------------------- suppliers

json contexto_tabla_proveedores(const http::Request& request, const std::optional<Taller>& taller,
                                const std::string& q) {
  // Without a workshop no query is run and the table is empty, but the search text is still
  // echoed. The result is cut at MAX_PROVEEDORES_LISTA rows with no paging, so a longer list is
  // narrowed only by searching.
  json filas = json::array();
  if (taller)
    for (const Proveedor& p : _filtrar_proveedores(q).slice(0, MAX_PROVEEDORES_LISTA).all())
      filas.push_back(proveedor_json(request, p));
  // Read before the rows are moved into the context, since a moved-from array no longer tells
  // whether there were any.
  const bool vacio = filas.empty();
  return {{"proveedores", std::move(filas)},
          {"vacio", vacio},
          {"q", q},
          {"vacio_texto", q.empty() ? "Aún no hay proveedores." : "Ningún proveedor coincide con la búsqueda."}};
}

http::Response formulario_proveedor(const Engine& engine, http::Request& request, const Taller& taller,
                                    const std::optional<Proveedor>& existente) {
  // Works on a copy, so that after a refused save existente still holds the stored values. The
  // page can then show the saved supplier beside a form that keeps what was typed.
  Proveedor proveedor = existente ? *existente : Proveedor();
  ProveedorForm form = existente ? ProveedorForm(*existente) : ProveedorForm();
  if (request.method == "POST") {
    // Binding comes before validation, and only a valid form is copied onto the record. An invalid
    // one skips the save and reaches the rendering below with its own errors.
    form.bind(request.form);
    if (form.is_valid()) {
      form.save_to(proveedor);
      // The workshop is set on creation only, so an edit cannot move a supplier to another one. It
      // comes after save_to, so the posted data does not decide it.
      if (!existente) proveedor.taller = taller.id.get();
      try {
        proveedor.save();
        // Success answers with a redirect to the card, so reloading the page that follows does not
        // post the form again.
        return http::Response::redirect(url_proveedor(request, proveedor.id.get()));
      } catch (const core::ValidationError& e) {
        // The model can refuse a value the form accepted. A message for a field the form has goes
        // to that field; one for a field it lacks is added under an empty name, so it is not lost.
        // For example, an error on taller has no input to sit beside.
        for (const std::string& campo : e.fields())
          for (const std::string& mensaje : e.messages(campo))
            form.add_error(form.has_field(campo) ? std::string_view(campo) : std::string_view(), mensaje);
      }
    }
  }
  // The context is taken after the POST branch so that it includes errors added by a failed save,
  // and the width classes are then applied to that JSON, not to the form.
  json form_ctx = form.as_context();
  tags::con_clase_ancho(form_ctx);
  json contexto = {{"form", std::move(form_ctx)},
                   {"nuevo", !existente},
                   {"titulo", existente ? "Editar proveedor" : "Nuevo proveedor"},
                   {"csrf_token", core::middleware::csrf_token(request)}};
  if (existente) {
    // Built from existente and not from the edited copy, so the page names the supplier as stored
    // even when the form shows a refused change.
    contexto["proveedor"] = proveedor_json(request, *existente);
    contexto["accion_url"] =
        url_pk(request, "vel_ui:proveedor_editar", existente->id.get(), "/proveedores/", "/editar/");
    contexto["cancelar_url"] = url_proveedor(request, existente->id.get());
  } else {
    contexto["accion_url"] = url_o(request, "vel_ui:proveedor_nuevo", "/proveedores/nuevo/");
    contexto["cancelar_url"] = url_o(request, "vel_ui:proveedores_list", "/proveedores/");
  }
  return render_page(engine, request, kProveedorForm, std::move(contexto));
}

// ------------------------------------------------------------- products

struct FiltrosProductos {
  // Both filters come from the query string and have to be repeated in the paging links, which is
  // done through qs_extra; a new filter here needs adding there too.
  std::string q;
  bool solo_bajo_stock = false;
};
FiltrosProductos filtros_productos(const http::Request& request) {
  // Only the exact value "1" turns the low-stock filter on; "true", "0" or a missing parameter
  // leave it off. The search text is stripped, so a query of blanks lists everything.
  return {core::text::strip(request.query.get("q", "")), request.query.get("bajo_stock", "") == "1"};
}

// The workshop's low-stock articles. The query keeps those with a minimum
// and the two stock fields are compared on the rows (the record query has
// no column-to-column comparison).
std::int64_t contar_bajo_stock() {
  // The comparison is strict, as in _es_bajo_stock: a stock of 5 with a minimum of 5 is not
  // counted, 4.999 is. The rule is written out here because only two columns are read and there is
  // no Articulo to pass, so both places must change together.
  std::int64_t n = 0;
  for (const auto& fila :
       Articulo::objects().filter({{"stock_minimo__gt", Decimal()}}).values_list({"stock_actual", "stock_minimo"}))
    if (fila.at(0).is<Decimal>() && fila.at(1).is<Decimal>() && fila.at(0).as<Decimal>() < fila.at(1).as<Decimal>())
      ++n;
  return n;
}

json contexto_tabla_productos(const http::Request& request, const std::optional<Taller>& taller,
                              const FiltrosProductos& f) {
  // Starts as an empty page so that the rest of the function, paging context included, works
  // unchanged when there is no workshop.
  Pagina<Articulo> pagina = _pagina_vacia<Articulo>();
  if (taller) {
    if (f.solo_bajo_stock) {
      // The ids of the low articles in the list's order (only the two stock
      // columns are read of each article with a minimum), paged in memory;
      // then the rows of that page alone.
      std::vector<core::Uuid> bajos;
      // Filtering has to happen before paging. If a page of articles were taken first and then
      // tested, pages would come out short and the total would count articles that are not low.
      for (const auto& fila : _filtrar_productos(f.q)
                                  .filter({{"stock_minimo__gt", Decimal()}})
                                  .values_list({"pk", "stock_actual", "stock_minimo"}))
        if (fila.at(1).is<Decimal>() && fila.at(2).is<Decimal>() && fila.at(1).as<Decimal>() < fila.at(2).as<Decimal>())
          bajos.push_back(fila.at(0).as<core::Uuid>());
      // Paging the ids settles the page number, page count and total, which are copied across
      // because pagina itself is filled by hand. The total therefore covers all low articles and
      // not just the rows on this page.
      const Pagina<core::Uuid> ids = _pagina(std::move(bajos), request);
      pagina.numero = ids.numero;
      pagina.num_paginas = ids.num_paginas;
      pagina.total = ids.total;
      // One read by id each: without table statistics SQLite would answer
      // an "id IN (...)" of fifty ids by walking the workshop's index.
      for (const core::Uuid& id : ids.filas)
        if (std::optional<Articulo> a = Articulo::objects().filter({{"pk", id}}).first())
          pagina.filas.push_back(std::move(*a));
    } else {
      // Without the low-stock filter the query goes straight to the pager, with no list of ids
      // built first.
      pagina = _pagina(_filtrar_productos(f.q), request);
    }
  }
  // Supplier ids are gathered over the page first so that one query serves all rows;
  // proveedores_de removes the repeats.
  std::vector<core::Uuid> ids;
  for (const Articulo& a : pagina.filas)
    if (a.proveedor_habitual.has_value()) ids.push_back(a.proveedor_habitual.id());
  const std::map<core::Uuid, Proveedor> proveedores = proveedores_de(std::move(ids));
  const std::map<std::string, std::string> tipos = taller ? nombres_tipo() : std::map<std::string, std::string>();
  json filas = json::array();
  for (const Articulo& a : pagina.filas) {
    std::optional<Proveedor> proveedor;
    // An article whose supplier is not among those read is still listed, with a null supplier.
    if (a.proveedor_habitual.has_value())
      if (const auto it = proveedores.find(a.proveedor_habitual.id()); it != proveedores.end()) proveedor = it->second;
    filas.push_back(articulo_json(request, a, proveedor, tipos));
  }
  // Picks the wording for an empty table: an empty list with either filter active means nothing
  // matched, and without one that there are no products yet.
  const bool filtrado = !f.q.empty() || f.solo_bajo_stock;
  return {{"productos", {{"filas", std::move(filas)}, {"total", pagina.total}, {"vacio", pagina.filas.empty()}}},
          {"pagina", contexto_pagina(pagina)},
          {"q", f.q},
          {"solo_bajo_stock", f.solo_bajo_stock},
          {"qs_extra", _qs_pagina({{"q", f.q}, {"bajo_stock", f.solo_bajo_stock ? "1" : ""}})},
          {"vacio_texto", filtrado ? "Ningún producto coincide con la búsqueda." : "Aún no hay productos."}};
}

// At most the option equal to elegido is marked. An empty or unknown value matches none, so a
// refused type leaves no option selected while the error explains why.
json opciones_movimiento(std::string_view elegido) {
  json out = json::array();
  for (const auto& item : domain::TipoMovimiento::choices().items())
    out.push_back({{"valor", item.value}, {"etiqueta", item.label}, {"elegido", item.value == elegido}});
  return out;
}

// Context of the purchase-price block.
json contexto_precios(http::Request& request, const Articulo& a, PrecioCompraForm& form) {
  // Newest first by date, and by creation time within a day, so a second price entered for the
  // same date appears above the first. The full history is read, without paging.
  const std::vector<PrecioCompraProveedor> precios =
      PrecioCompraProveedor::objects().filter({{"articulo", a.id.get()}}).order_by({"-fecha", "-creado_en"}).all();
  std::vector<core::Uuid> ids;
  for (const auto& p : precios) ids.push_back(p.proveedor.id());
  const std::map<core::Uuid, Proveedor> proveedores = proveedores_de(std::move(ids));
  json filas = json::array();
  for (const auto& p : precios) {
    // A price whose supplier is not found keeps its row, with empty name and address, so the
    // history has no gaps.
    const auto it = proveedores.find(p.proveedor.id());
    filas.push_back({{"fecha", fecha_texto(p.fecha.get())},
                     {"proveedor", it == proveedores.end() ? std::string() : it->second.nombre.get()},
                     {"proveedor_url", it == proveedores.end() ? std::string() : url_proveedor(request, it->first)},
                     {"precio", pdf::eur(p.precio.get())},
                     {"referencia_proveedor", p.referencia_proveedor.get()},
                     {"notas", p.notas.get()}});
  }
  // Whatever state the caller left the form in is what the block shows: blank on a first view or
  // after a save, bound with its messages after a refusal.
  json form_ctx = form.as_context();
  const bool hay = !filas.empty();
  return {{"precios", std::move(filas)},
          {"hay_precios", hay},
          {"form_precio", std::move(form_ctx)},
          {"precio_url", url_pk(request, "vel_ui:producto_precio_nuevo", a.id.get(), "/productos/", "/precio/nuevo/")},
          {"puede_gestionar", puede(request, GESTION)},
          {"csrf_token", core::middleware::csrf_token(request)}};
}

// What the movement section echoes after a refusal.
struct EstadoMovimiento {
  // Empty means no refusal. producto_movimiento relies on this to decide whether to reload the
  // article and clear the inputs, so every refusal must set a non-empty text.
  std::string error;
  std::string tipo;
  // Kept as the text that was typed, not as a number, so that input which does not parse can be
  // shown back for correction.
  std::string cantidad;
  std::string motivo;
};

// Context of the stock section.
json contexto_inventario(http::Request& request, const Articulo& a, const EstadoMovimiento& estado) {
  json filas = json::array();
  // Uses the same order as the price history. The stock after each movement is read from its own
  // row and not added up again here, so the display does not depend on the order of the list.
  for (const MovimientoStock& m :
       MovimientoStock::objects().filter({{"articulo", a.id.get()}}).order_by({"-fecha", "-creado_en"}).all()) {
    filas.push_back({{"fecha", fecha_texto(m.fecha.get())},
                     {"tipo", m.tipo.get()},
                     {"tipo_etiqueta", domain::TipoMovimiento::choices().label(m.tipo.get())},
                     {"cantidad", cantidad_texto(m.cantidad.get())},
                     {"stock_resultante", cantidad_texto(m.stock_resultante.get())},
                     {"motivo", m.motivo.get()},
                     {"referencia", m.referencia.get()}});
  }
  const bool hay = !filas.empty();
  // With a default estado the form fields are blank and no option is chosen; after a refusal the
  // same keys carry the typed values back.
  return {{"movimientos", std::move(filas)},
          {"hay_movimientos", hay},
          {"bajo_stock", _es_bajo_stock(a)},
          {"tipos_movimiento", opciones_movimiento(estado.tipo)},
          {"error", estado.error},
          {"form_tipo", estado.tipo},
          {"form_cantidad", estado.cantidad},
          {"form_motivo", estado.motivo},
          {"movimiento_url", url_pk(request, "vel_ui:producto_movimiento", a.id.get(), "/productos/", "/movimiento/")},
          {"puede_gestionar", puede(request, GESTION)},
          {"csrf_token", core::middleware::csrf_token(request)}};
}

// The whole card, with the blocks as given.
json contexto_ficha_producto(http::Request& request, const Articulo& a, PrecioCompraForm& form_precio,
                             const EstadoMovimiento& estado) {
  // Here the supplier and the type names are queried for a single article, which costs little
  // outside a list.
  json contexto = {{"titulo", a.str()},
                   {"producto", articulo_json(request, a, proveedor_de(a), nombres_tipo())},
                   {"ref_proveedor", _ref_proveedor_habitual(a)},
                   {"urls",
                    {{"lista", url_o(request, "vel_ui:productos_list", "/productos/")},
                     {"editar", url_pk(request, "vel_ui:producto_editar", a.id.get(), "/productos/", "/editar/")}}}};
  // Both blocks are merged into the top level of the context, where a later key replaces an
  // earlier one of the same name. The two share puede_gestionar and csrf_token, computed the same
  // way in each, so the overlap does no harm; a new key must not clash with a different meaning.
  contexto.update(contexto_precios(request, a, form_precio));
  contexto.update(contexto_inventario(request, a, estado));
  return contexto;
}

http::Response formulario_producto(const Engine& engine, http::Request& request, const Taller& taller,
                                   const std::optional<Articulo>& existente) {
  // Follows the same course as formulario_proveedor: a copy is edited, the workshop is set only on
  // creation, and refusals return to the form. The form also takes the workshop id, in both the
  // new and the edit case.
  Articulo articulo = existente ? *existente : Articulo();
  ArticuloForm form = existente ? ArticuloForm(*existente, taller.id.get()) : ArticuloForm(taller.id.get());
  if (request.method == "POST") {
    form.bind(request.form);
    if (form.is_valid()) {
      form.save_to(articulo);
      if (!existente) articulo.taller = taller.id.get();
      try {
        articulo.save();
        return http::Response::redirect(url_producto(request, articulo.id.get()));
      } catch (const core::ValidationError& e) {
        for (const std::string& campo : e.fields())
          for (const std::string& mensaje : e.messages(campo))
            form.add_error(form.has_field(campo) ? std::string_view(campo) : std::string_view(), mensaje);
      }
    }
  }
  // The masters' names are offered as suggestions; any text is kept.
  form.field("familia").widget.attrs.set("list", "familias-maestro");
  // In HTML the list attribute holds the id of a datalist element, so the page has to define its
  // lists under these exact ids. The names to fill them with travel separately, as familias and
  // ubicaciones.
  form.field("ubicacion").widget.attrs.set("list", "ubicaciones-maestro");
  // The attributes above must be set before this call, which turns the form into JSON; later
  // changes to the form would not reach the page.
  json form_ctx = form.as_context();
  tags::con_clase_ancho(form_ctx);
  json contexto = {{"form", std::move(form_ctx)},
                   {"nuevo", !existente},
                   {"titulo", existente ? "Editar producto" : "Nuevo producto"},
                   {"familias", form.familias_maestro()},
                   {"ubicaciones", form.ubicaciones_maestro()},
                   {"csrf_token", core::middleware::csrf_token(request)}};
  if (existente) {
    // Passes no supplier and no type names, which saves two queries. In this context proveedor is
    // therefore null even if the article has one, and tipo_etiqueta can only be the enumeration's
    // label or the bare code.
    contexto["producto"] = articulo_json(request, *existente, std::nullopt, {});
    contexto["accion_url"] = url_pk(request, "vel_ui:producto_editar", existente->id.get(), "/productos/", "/editar/");
    contexto["cancelar_url"] = url_producto(request, existente->id.get());
  } else {
    contexto["accion_url"] = url_o(request, "vel_ui:producto_nuevo", "/productos/nuevo/");
    contexto["cancelar_url"] = url_o(request, "vel_ui:productos_list", "/productos/");
  }
  return render_page(engine, request, kProductoForm, std::move(contexto));
}

// The price form ready for the card, with the supplier list of the
// workshop; `enlazar` binds it to the post.
PrecioCompraForm form_precio_de(const Taller& taller) { return PrecioCompraForm(taller.id.get()); }

// A block alone to a partial-page request, else the whole card around it.
http::Response responder_bloque(const Engine& engine, http::Request& request, std::string_view fragmento,
                                const Articulo& a, PrecioCompraForm& form_precio, const EstadoMovimiento& estado) {
  // The full card context is built even when only the fragment is wanted, so a block can use any
  // key of the card and looks the same either way, at the cost of the other block's queries.
  json contexto = contexto_ficha_producto(request, a, form_precio, estado);
  return responder(engine, request, kProductoFicha, fragmento, std::move(contexto));
}

}  // namespace

// ---------------------------------------------------------------- helpers

bool _es_bajo_stock(const Articulo& articulo) {
  // A minimum of zero means no minimum is watched, so a stock of -8 with minimum 0 is not low.
  // Otherwise the stock must be strictly under it: with a minimum of 5, 4.999 is low and 5 is not.
  const Decimal& minimo = articulo.stock_minimo.get();
  return minimo.sign() > 0 && articulo.stock_actual.get() < minimo;
}

std::string _ref_proveedor_habitual(const Articulo& articulo) {
  // Looks for the newest price of the usual supplier that carries a reference, and otherwise takes
  // the newest from anyone. Say B's latest is "B-7" and A's older one is "A-3": with A as usual
  // supplier the answer is "A-3", with none set it is "B-7". The exclusion matters, since a newer
  // price without a reference would otherwise hide an older one that has it.
  const std::vector<PrecioCompraProveedor> precios = PrecioCompraProveedor::objects()
                                                         .filter({{"articulo", articulo.id.get()}})
                                                         .exclude({{"referencia_proveedor", ""}})
                                                         .order_by({"-fecha", "-creado_en"})
                                                         .all();
  if (articulo.proveedor_habitual.has_value())
    for (const auto& p : precios)
      if (p.proveedor.id() == articulo.proveedor_habitual.id()) return p.referencia_proveedor.get();
  return precios.empty() ? std::string() : precios.front().referencia_proveedor.get();
}

orm::Query<Proveedor> _filtrar_proveedores(std::string_view q) {
  // Returns a query and not rows, so the caller can still add a slice. The text may appear in any
  // one of the four columns, ignoring case; an empty text adds no condition. Blanks are not
  // stripped here, the handlers do that first.
  orm::Query<Proveedor> consulta = Proveedor::objects();
  if (!q.empty()) {
    const std::string texto(q);
    consulta = consulta.filter(orm::Q(orm::Lookup("nombre__icontains", texto)) |
                               orm::Q(orm::Lookup("nif__icontains", texto)) |
                               orm::Q(orm::Lookup("telefono__icontains", texto)) |
                               orm::Q(orm::Lookup("persona_contacto__icontains", texto)));
  }
  // The id only makes the order stable among namesakes.
  return consulta.order_by({"nombre", "id"});
}

orm::Query<Articulo> _filtrar_productos(std::string_view q) {
  // The low-stock branch adds its own filter to this query and keeps the order.
  orm::Query<Articulo> consulta = Articulo::objects();
  if (!q.empty()) {
    const std::string texto(q);
    consulta = consulta.filter(orm::Q(orm::Lookup("referencia__icontains", texto)) |
                               orm::Q(orm::Lookup("codigo_barras__icontains", texto)) |
                               orm::Q(orm::Lookup("descripcion__icontains", texto)) |
                               orm::Q(orm::Lookup("familia__icontains", texto)));
  }
  // The id settles ties between equal descriptions. Without it such articles could change places
  // between two requests, and one could show on two pages while another showed on none.
  return consulta.order_by({"descripcion", "id"});
}

std::optional<Decimal> _cantidad_movimiento(std::string_view texto) {
  // Accepts both decimal marks by turning commas into points, so "4,999" and "4.999" give the same
  // quantity. Only form and size are judged here; the sign is not looked at.
  std::string t(texto);
  std::replace(t.begin(), t.end(), ',', '.');
  // The decimal grammar has no not-a-number or infinities; a value beyond
  // the column (1e999, a thirty-digit number, four decimals) is refused here
  // rather than by the database.
  const std::optional<Decimal> d = Decimal::parse(core::text::strip(t));
  // An unreadable number and one that does not fit give the same empty result, so the caller has a
  // single message for both.
  if (!d || !d->fits(10, 3)) return std::nullopt;
  return d;
}

// ---------------------------------------------------------------- suppliers

http::Response proveedores_list(const Engine& engine, http::Request& request) {
  // The wrapper may pass no workshop, in which case the page is still rendered, with an empty
  // table and its links.
  return con_taller_o_vacio(request, [&](const std::optional<Taller>& taller) {
    const std::string q = core::text::strip(request.query.get("q", ""));
    json contexto = contexto_tabla_proveedores(request, taller, q);
    contexto["titulo"] = "Proveedores";
    contexto["puede_gestionar"] = puede(request, GESTION);
    contexto["buscar_url"] = url_o(request, "vel_ui:proveedores_buscar", "/proveedores/buscar/");
    contexto["lista_url"] = url_o(request, "vel_ui:proveedores_list", "/proveedores/");
    contexto["nuevo_url"] = url_o(request, "vel_ui:proveedor_nuevo", "/proveedores/nuevo/");
    contexto["productos_url"] = url_o(request, "vel_ui:productos_list", "/productos/");
    return render_page(engine, request, kProveedoresLista, std::move(contexto));
  });
}

http::Response proveedores_buscar(const Engine& engine, http::Request& request) {
  return con_taller_o_vacio(request, [&](const std::optional<Taller>& taller) {
    const std::string q = core::text::strip(request.query.get("q", ""));
    // Uses the same builder as the full list but adds no title or action links, so the table
    // fragment must not depend on those keys.
    return render_fragmento(engine, request, kProveedoresTabla, contexto_tabla_proveedores(request, taller, q));
  });
}

http::Response proveedor_nuevo(const Engine& engine, http::Request& request) {
  // Passing no existing record is what makes the shared form create one.
  return con_taller(request,
                    [&](const Taller& taller) { return formulario_proveedor(engine, request, taller, std::nullopt); });
}

http::Response proveedor_editar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    // The record is looked up inside the callback, once con_taller has supplied the workshop, and
    // its presence switches the shared form to editing.
    return formulario_proveedor(engine, request, taller, obtener_o_404<Proveedor>(param_uuid(request)));
  });
}

http::Response proveedor_detail(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller&) {
    const Proveedor proveedor = obtener_o_404<Proveedor>(param_uuid(request));
    // Read once before the loop and shared by the rows. The supplier is already at hand too, so
    // the articles need no further query each.
    const std::map<std::string, std::string> tipos = nombres_tipo();
    json articulos = json::array();
    // There is no filter on activo, so inactive articles of this supplier are listed and counted
    // as well.
    for (const Articulo& a : Articulo::objects()
                                 .filter({{"proveedor_habitual", proveedor.id.get()}})
                                 .order_by({"descripcion", "id"})
                                 .all())
      articulos.push_back(articulo_json(request, a, proveedor, tipos));
    // Emptiness and count are both taken before the array is moved into the context.
    const bool hay = !articulos.empty();
    const std::size_t n = articulos.size();
    json contexto = {
        {"titulo", proveedor.nombre.get()},
        {"proveedor", proveedor_json(request, proveedor)},
        {"articulos", std::move(articulos)},
        {"hay_articulos", hay},
        {"num_articulos", n},
        {"puede_gestionar", puede(request, GESTION)},
        {"urls",
         {{"lista", url_o(request, "vel_ui:proveedores_list", "/proveedores/")},
          {"editar", url_pk(request, "vel_ui:proveedor_editar", proveedor.id.get(), "/proveedores/", "/editar/")}}}};
    return render_page(engine, request, kProveedorFicha, std::move(contexto));
  });
}

// ---------------------------------------------------------------- products

http::Response productos_list(const Engine& engine, http::Request& request) {
  return con_taller_o_vacio(request, [&](const std::optional<Taller>& taller) {
    const FiltrosProductos f = filtros_productos(request);
    json contexto = contexto_tabla_productos(request, taller, f);
    contexto["titulo"] = "Productos";
    // Counts over the whole workshop, whatever the search text or page, so the notice stays the
    // same while the list is filtered. The search fragment does not compute it.
    const std::int64_t n_bajo = taller ? contar_bajo_stock() : 0;
    contexto["n_bajo_stock"] = n_bajo;
    contexto["hay_bajo_stock"] = n_bajo > 0;
    contexto["puede_gestionar"] = puede(request, GESTION);
    contexto["buscar_url"] = url_o(request, "vel_ui:productos_buscar", "/productos/buscar/");
    contexto["lista_url"] = url_o(request, "vel_ui:productos_list", "/productos/");
    contexto["nuevo_url"] = url_o(request, "vel_ui:producto_nuevo", "/productos/nuevo/");
    // The "1" is the value filtros_productos tests for; the two have to match.
    contexto["bajo_stock_url"] =
        url_o(request, "vel_ui:productos_list", "/productos/") + "?bajo_stock=1";
    contexto["importar_url"] = url_o(request, "vel_ui:productos_importar", "/productos/importar/");
    contexto["pedidos_url"] = url_o(request, "vel_ui:pedidos_list", "/pedidos/");
    contexto["proveedores_url"] = url_o(request, "vel_ui:proveedores_list", "/proveedores/");
    return render_page(engine, request, kProductosLista, std::move(contexto));
  });
}

http::Response productos_buscar(const Engine& engine, http::Request& request) {
  return con_taller_o_vacio(request, [&](const std::optional<Taller>& taller) {
    return render_fragmento(engine, request, kProductosTabla,
                            contexto_tabla_productos(request, taller, filtros_productos(request)));
  });
}

// Answers JSON for suggestions and not a page. No workshop or a query that is too short gives an
// empty list, not an error, so the calling script has one shape to handle.
http::Response articulos_buscar(const Engine&, http::Request& request) {
  json articulos = json::array();
  const std::string q = core::text::strip(request.query.get("q", ""));
  const std::optional<Taller> taller = _taller(request);
  if (taller && core::text::length(q) >= MIN_BUSQUEDA_SUGERENCIAS) {
    // The query below names no workshop, so the scope is opened before it and lasts until the
    // block ends. The other handlers get their workshop through con_taller or con_taller_o_vacio;
    // this one calls _taller directly and has to open the scope itself.
    domain::UsarTaller scope(taller->id.get());
    for (const Articulo& a : Articulo::objects()
                                 .filter({{"activo", true}})
                                 .filter(orm::Q(orm::Lookup("descripcion__icontains", q)) |
                                         orm::Q(orm::Lookup("referencia__icontains", q)))
                                 .order_by({"descripcion", "id"})
                                 .slice(0, MAX_SUGERENCIAS_ARTICULO)
                                 .all()) {
      // Price and tax rate are sent as plain numbers in text, without the currency or percent
      // formatting used for pages, so a script can put them into inputs: a price of 12.5 goes out
      // as "12.50".
      articulos.push_back({{"referencia", a.referencia.get()},
                           {"descripcion", a.descripcion.get()},
                           {"precio", a.pvp.get().quantize(2).to_string()},
                           {"tipo_iva", a.tipo_iva.get().to_string()},
                           {"tipo", a.tipo.get()}});
    }
  }
  return http::Response::json({{"articulos", std::move(articulos)}});
}

http::Response producto_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request,
                    [&](const Taller& taller) { return formulario_producto(engine, request, taller, std::nullopt); });
}

http::Response producto_editar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    return formulario_producto(engine, request, taller, obtener_o_404<Articulo>(param_uuid(request)));
  });
}

http::Response producto_detail(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    const Articulo articulo = obtener_o_404<Articulo>(param_uuid(request));
    // The card always needs a price form, even when merely viewed, so a blank one is built here
    // along with a default movement state.
    PrecioCompraForm form = form_precio_de(taller);
    return render_page(engine, request, kProductoFicha, contexto_ficha_producto(request, articulo, form, {}));
  });
}

http::Response producto_precio_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    // The article comes from the address, not from the posted fields, and is loaded before the
    // form is looked at.
    const Articulo articulo = obtener_o_404<Articulo>(param_uuid(request));
    PrecioCompraForm form = form_precio_de(taller);
    if (request.method == "POST") {
      form.bind(request.form);
      if (form.is_valid()) {
        PrecioCompraProveedor precio;
        form.save_to(precio);
        // Workshop and article are assigned after save_to, so they have the last word over
        // anything the form copied, and before save, which needs the finished row.
        precio.taller = taller.id.get();
        precio.articulo = articulo.id.get();
        try {
          precio.save();
          // The block shows the new row and a blank form.
          form = form_precio_de(taller);
        } catch (const core::ValidationError& e) {
          for (const std::string& campo : e.fields())
            for (const std::string& mensaje : e.messages(campo))
              form.add_error(form.has_field(campo) ? std::string_view(campo) : std::string_view(), mensaje);
        }
      }
    }
    // Success and refusal both end here. The context reads the prices again, so a row just saved
    // is already in the table; after a refusal the bound form carries its messages instead.
    return responder_bloque(engine, request, kPrecios, articulo, form, {});
  });
}

http::Response producto_movimiento(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    // Not const, because booking the movement takes the article itself and a success replaces it
    // with a fresh read.
    Articulo articulo = obtener_o_404<Articulo>(param_uuid(request));
    PrecioCompraForm form = form_precio_de(taller);
    // The price form is built even here because the block may be answered with the whole card
    // around it.
    if (request.method != "POST") return responder_bloque(engine, request, kInventario, articulo, form, {});

    // The values follow the field order of EstadoMovimiento, with the error first and empty;
    // reordering the struct would silently mix them up, as all four are strings.
    EstadoMovimiento estado{{},
                            core::text::strip(request.form.get("tipo", "")),
                            request.form.get("cantidad", ""),
                            core::text::strip(request.form.get("motivo", ""))};
    const std::optional<Decimal> cantidad = _cantidad_movimiento(estado.cantidad);
    // The checks run in turn and the first failure sets the only message: an unknown type with a
    // quantity of "abc" reports the type alone. Nothing is booked unless all three pass.
    if (!domain::TipoMovimiento::choices().contains(estado.tipo)) {
      estado.error = MSG_MOVIMIENTO_TIPO;
    } else if (!cantidad) {
      estado.error = MSG_MOVIMIENTO_CANTIDAD;
    } else if (core::text::length(estado.motivo) > MOTIVO_MOVIMIENTO_MAX) {
      // Refused, not cut: the reason is the one trace of why the stock moved.
      estado.error = MSG_MOVIMIENTO_MOTIVO_LARGO;
    } else {
      try {
        // The quantity can be dereferenced here because the branch above has already caught an
        // empty one. The fixed reference marks the movement as entered by hand on this screen.
        domain::services::aplicar_movimiento(articulo, {.tipo = estado.tipo,
                                                        .cantidad = *cantidad,
                                                        .motivo = estado.motivo,
                                                        .referencia = std::string(REFERENCIA_MOVIMIENTO_MANUAL)});
      } catch (const core::DomainError& e) {
        // A domain error carries a message that is shown as it is, whereas a validation error is
        // replaced by a fixed text.
        estado.error = e.what();
      } catch (const core::ValidationError&) {
        // The service rolled its savepoint back: nothing was booked.
        estado.error = MSG_MOVIMIENTO_STOCK_FUERA;
      }
    }
    if (estado.error.empty()) {
      // The article as now stored, and empty inputs.
      articulo = obtener_o_404<Articulo>(articulo.id.get());
      // Clearing the state keeps the form from echoing values already booked, which would invite
      // posting the same movement twice.
      estado = {};
    }
    return responder_bloque(engine, request, kInventario, articulo, form, estado);
  });
}

void rutas_almacen(Pantallas& p) {
  p.add("proveedores/", "proveedores_list", TODO_STAFF, {"GET"}, proveedores_list);
  p.add("proveedores/buscar/", "proveedores_buscar", TODO_STAFF, {"GET"}, proveedores_buscar);
  p.add("proveedores/nuevo/", "proveedor_nuevo", GESTION, {"GET", "POST"}, proveedor_nuevo);
  // The parameter must stay named pk, as url_pk supplies the id under that name. Being typed as
  // uuid, it does not match "nuevo" or "buscar", so those addresses remain distinct from a card's.
  p.add("proveedores/<uuid:pk>/", "proveedor_detail", TODO_STAFF, {"GET"}, proveedor_detail);
  p.add("proveedores/<uuid:pk>/editar/", "proveedor_editar", GESTION, {"GET", "POST"}, proveedor_editar);
  p.add("productos/", "productos_list", TODO_STAFF, {"GET"}, productos_list);
  p.add("productos/buscar/", "productos_buscar", TODO_STAFF, {"GET"}, productos_buscar);
  p.add("articulos/buscar/", "articulos_buscar", TODO_STAFF, {"GET"}, articulos_buscar);
  p.add("productos/nuevo/", "producto_nuevo", GESTION, {"GET", "POST"}, producto_nuevo);
  p.add("productos/<uuid:pk>/", "producto_detail", TODO_STAFF, {"GET"}, producto_detail);
  p.add("productos/<uuid:pk>/editar/", "producto_editar", GESTION, {"GET", "POST"}, producto_editar);
  // The card actions change data on POST only; a GET shows the block as it is.
  p.add("productos/<uuid:pk>/precio/nuevo/", "producto_precio_nuevo", GESTION, {"GET", "POST"},
        producto_precio_nuevo);
  p.add("productos/<uuid:pk>/movimiento/", "producto_movimiento", GESTION, {"GET", "POST"}, producto_movimiento);
}

}  // namespace vel::ui
