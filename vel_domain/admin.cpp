/*
 * Builds the administration site: a table of entity admins, nearly all passed through one wrapper
 * that makes them work across workshops. The wrapper swaps in row and choice queries built on the
 * unfiltered accessor, runs the change view under the workshop of the record at hand, and adds a
 * bulk action that tombstones rows. Saving takes the workshop from the stored record, or from the
 * posted form when the record is new, and keeps it current while the view runs. The same source of
 * truth narrows the choices of reference fields, so the form and the save agree on the workshop.
 * The filters hold a plain pointer to the site that contains them, so the site has to stay alive
 * while its admins are in use.
 */
#include "vel_domain/admin.h"

#include <algorithm>

#include "vel_core/db/transaction.h"
#include "vel_core/errors.h"
#include "vel_core/middleware/messages.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_domain/app.h"
#include "vel_domain/models.h"
#include "vel_domain/tenancy.h"

namespace vel::domain::admin {

namespace http = core::http;
namespace orm = core::orm;
using cadmin::Action;
using cadmin::InlineAdmin;
using cadmin::ListFilter;
using cadmin::ModelAdmin;

namespace {

// Decides which types the workshop rules apply to. The workshop type itself is not one of them, so
// references to it go through the default accessor in SinTenantBase::opciones.
bool es_de_taller(const orm::Meta& meta) { return meta.derives_from("BaseTenantModel"); }

// Reads the workshop of a record of unknown type through its metadata. Gives nullopt both when the
// type has no `taller` field and when the field holds no id, so callers must be ready to go on
// without a workshop.
std::optional<core::Uuid> taller_de(const orm::Record& r) {
  const orm::FieldInfo* f = r.meta().find("taller");
  if (f == nullptr) return std::nullopt;
  const orm::Value v = r.get_value("taller");
  if (v.is<core::Uuid>()) return v.as<core::Uuid>();
  return std::nullopt;
}

// The workshop id as the user submitted it, with surrounding blanks stripped. A missing field is
// treated as empty text, and callers take an empty result to mean that the workshop is not known
// yet.
std::optional<core::Uuid> taller_enviado(const http::MultiDict& posted) {
  return core::Uuid::parse(core::text::strip(posted.get("taller", "")));
}

// Saving under the record's workshop: the stored record's, or for a new
// record the submitted `taller`.
http::Response en_su_taller(http::Request& request, const orm::Record* stored,
                            const std::function<http::Response()>& vista) {
  // The stored record wins over the form: on a change, a different `taller` in the submission has
  // no effect on the workshop the save runs under. The form counts only for a new record, and only
  // on a POST.
  std::optional<core::Uuid> taller;
  if (stored != nullptr) taller = taller_de(*stored);
  else if (request.method == "POST") taller = taller_enviado(request.form);
  // With no workshop to use, as when the add form is first opened, the view runs without setting
  // one.
  if (!taller) return vista();
  // The scope object has to outlive the call below it, because the workshop stays current just as
  // long as the object exists. Validation and saving both happen inside vista().
  UsarTaller scope(*taller);
  return vista();
}

// The body of the bulk action. Rows are handled one at a time, so a row that refuses deletion
// gives a warning and the loop goes on; the outcome is then summed up in messages. With three rows
// selected and one refused, the user gets a success message for 2 and one warning.
void borrado_logico(http::Request& request, const ModelAdmin&, std::vector<std::unique_ptr<orm::Record>>& seleccion) {
  int borrados = 0;
  std::vector<std::string> avisos;
  for (auto& registro : seleccion) {
    // A row that is not a BaseModel has no soft_delete and is passed over without being counted or
    // reported. If the whole selection is like that, the closing message says there was nothing to
    // delete.
    auto* base = dynamic_cast<BaseModel*>(registro.get());
    if (base == nullptr) continue;
    // The text is taken before the deletion is tried, so that a warning can name the row whatever
    // state the failed attempt left it in.
    const std::string texto = registro->str();
    const std::optional<core::Uuid> taller = taller_de(*registro);
    // Held in an optional because a row may have no workshop. It is declared inside the loop, so
    // the workshop of one row ends before the next row sets its own.
    std::optional<UsarTaller> scope;
    if (taller) scope.emplace(*taller);
    try {
      // One atomic block per row: a refusal undoes what that row's soft_delete had written and
      // leaves the rows already done as they are. The write database is looked up from the
      // record's own type.
      core::db::atomic(core::db::alias_for(registro->meta().label, core::db::Operation::write),
                       [&] { base->soft_delete(); });
      // Reached only after the atomic block has ended without an exception, so refused rows are
      // not counted.
      ++borrados;
    } catch (const core::DomainError& e) {
      // The two caught types are the expected refusals. Other exceptions are not handled here and
      // end the whole action.
      avisos.push_back(texto + ": " + e.what());
    } catch (const core::ValidationError& e) {
      avisos.push_back(texto + ": " + e.what());
    }
  }
  // The success message is left out when the count is zero, so a selection refused in full shows
  // warnings alone.
  if (borrados > 0)
    core::middleware::success(request, std::to_string(borrados) + " registro(s) borrados (borrado lógico).");
  for (const std::string& aviso : avisos) core::middleware::warning(request, "No se pudo borrar " + aviso);
  // Neither deleted nor refused: the selection was empty or held just rows that were passed over.
  if (borrados == 0 && avisos.empty()) core::middleware::info(request, "No había nada que borrar.");
}

// The HTML of a list cell with a small image. It falls back to "-" when the record names no file
// and to "(sin URL)" when the storage cannot give an address for it.
std::string preview_miniatura(const orm::Record& r) {
  const std::string nombre = r.get_value("imagen").is<std::string>() ? r.get_value("imagen").as<std::string>() : "";
  if (nombre.empty()) return "-";
  std::string url;
  // One image whose address cannot be made must not break the whole list page, so the failure is
  // turned into an empty address and handled below.
  try {
    url = core::storage::default_storage()->url(nombre);
  } catch (const std::exception&) {
    url.clear();
  }
  if (url.empty()) return "(sin URL)";
  // The address is the one variable part of this markup. It goes inside a quoted attribute, so it
  // is escaped first.
  return "<img src=\"" + core::text::escape_html(url) +
         "\" alt=\"\" class=\"miniatura\" style=\"height:48px;width:auto;object-fit:contain\">";
}

// Works out the read-only fields of a stored invoice by exclusion: start from the fields in its
// metadata and drop those that may change. A field added to the invoice later is therefore frozen
// on this form until it is listed in CAMPOS_FACTURA_MUTABLES.
std::vector<std::string> campos_congelados_factura(const orm::Record& stored) {
  std::vector<std::string> out;
  for (const orm::FieldInfo& f : stored.meta().fields) {
    // The tombstone is left out by name, whether or not CAMPOS_FACTURA_MUTABLES lists it.
    if (f.name == "borrado_en") continue;
    if (std::find(CAMPOS_FACTURA_MUTABLES.begin(), CAMPOS_FACTURA_MUTABLES.end(), f.name) !=
        CAMPOS_FACTURA_MUTABLES.end())
      continue;
    // The primary key and the fields marked as not editable are skipped, as they need no freezing
    // here.
    if (f.spec.is_primary_key || !f.spec.is_editable) continue;
    out.push_back(f.name);
  }
  return out;
}

// The computed total of an order, estimate or purchase order, read with the
// record's workshop current (it sums the live lines).
template <class T>
cadmin::Column columna_total() {
  // The cast is to a reference, so a record of another type throws std::bad_cast. Use
  // columna_total<T> only in an admin whose meta is that of T. The scope is set per cell, because
  // neighbouring rows of the list may belong to different workshops.
  return {.name = "total", .header = "Total", .html = [](const orm::Record& r) {
            const auto& x = dynamic_cast<const T&>(r);
            UsarTaller scope(x.taller.id());
            return core::text::escape_html(x.total().to_string());
          }};
}

// ModelAdmin and InlineAdmin take the metadata by pointer. It is the address of what model_meta()
// returns by reference, so nothing is copied.
template <class T>
const orm::Meta* m() {
  return &T::model_meta();
}

}  // namespace

// The base query of the wrapped admins: rows of every workshop, tombstones taken out. It needs no
// current workshop.
orm::QuerySet forzar_queryset_sin_tenant(const orm::Meta& meta) {
  orm::QuerySet q = orm::QuerySet::todos(meta);
  // Types without a tombstone field are returned unfiltered, because a condition on a field they
  // lack would make no sense.
  if (meta.find("borrado_en") != nullptr) q = q.filter({{"borrado_en__isnull", true}});
  return q;
}

// Picks the choices in three steps: the `taller` field of a stored record, then targets that are
// not workshop entities, then workshop entities narrowed to the workshop in play. The order
// matters, because the first case would otherwise fall into the second and offer every workshop.
orm::QuerySet SinTenantBase::opciones(const orm::FieldInfo& field, const orm::Record* stored,
                                      const http::MultiDict* posted) {
  const orm::Meta& destino = field.target();
  // A stored record stays in its workshop: moving it would leave its
  // references pointing at the other workshop's rows.
  if (field.name == "taller" && stored != nullptr && es_de_taller(stored->meta())) {
    // If the stored record has no workshop yet, this does not return, and the field is treated
    // like a reference to a type outside the workshops.
    if (const auto taller = taller_de(*stored))
      return orm::QuerySet::objects(destino).filter({{"pk", *taller}});
  }
  // These targets do not depend on a workshop, so the default accessor can be used even when none
  // is current.
  if (!es_de_taller(destino)) return orm::QuerySet::objects(destino);
  orm::QuerySet q = forzar_queryset_sin_tenant(destino);
  std::optional<core::Uuid> taller;
  // The same precedence as en_su_taller: the stored record first, then the submission. Keep the
  // two in step, or the form could offer rows of one workshop and save under another.
  if (stored != nullptr) taller = taller_de(*stored);
  else if (posted != nullptr) taller = taller_enviado(*posted);
  // With no workshop known, as on a freshly opened add form, the live rows of every workshop are
  // offered. Once the form is posted with a valid `taller`, the list shrinks to that workshop.
  if (taller) q = q.filter({{"taller", *taller}});
  return q;
}

// The target is looked up now, while the choices are queried when the filter asks for them. Rows
// added after the site was built therefore appear, and building the site runs no query for them.
ListFilter FiltroRelacionSinTenant(const std::string& campo, const orm::Meta& meta, const cadmin::AdminSite* sitio) {
  const orm::Meta* destino = &meta.field(campo).target();
  return ListFilter(campo, [destino, sitio]() {
    orm::QuerySet q = forzar_queryset_sin_tenant(*destino);
    // The target's admin is searched for at call time, so it does not matter whether it was
    // registered before or after the admin that owns this filter. Without an admin or an ordering,
    // the query keeps its own order.
    if (sitio != nullptr) {
      if (const ModelAdmin* a = sitio->find(*destino); a != nullptr && !a->ordering.empty()) q = q.order_by(a->ordering);
    }
    std::vector<std::pair<std::string, std::string>> out;
    // Each choice is the id sent back by the filter and the text shown for it. The key is read as
    // a Uuid, so the target type must have a Uuid primary key.
    for (const auto& r : q.all()) out.emplace_back(r->pk_value().as<core::Uuid>().str(), r->str());
    return out;
  });
}

// Asks for the change permission and not for a delete one: tombstoning a row is an update of it.
Action accion_borrado_logico() {
  return Action{.name = "accion_borrado_logico",
                .label = std::string(kEtiquetaBorradoLogico),
                .permission = "change",
                .run = borrado_logico};
}

// Takes the admin by value, overwrites its row, choice and change-view hooks and gives it back.
// Whatever the caller had put in those three hooks is lost, while actions already present are
// kept.
ModelAdmin AdminSinTenant(ModelAdmin a, const cadmin::AdminSite* sitio) {
  a.rows = SinTenantBase::filas;
  a.choices = SinTenantBase::opciones;
  a.around_change_view = en_su_taller;
  a.actions.push_back(accion_borrado_logico());
  for (ListFilter& lf : a.list_filter) {
    // A filter that brings its own choices is left as it is.
    if (lf.choices) continue;
    const orm::FieldInfo* f = a.meta->find(lf.field);
    // Replaces only the filters on a reference to a workshop entity, whose choices must not depend
    // on a current workshop. For PedidoProveedorAdmin, `proveedor` is replaced, while `estado`,
    // which is plain text, stays.
    if (f != nullptr && f->name == lf.field && f->is_ref() && es_de_taller(f->target()))
      lf = FiltroRelacionSinTenant(lf.field, *a.meta, sitio);
  }
  // Inline rows are read by a query of their own, so they need the same treatment as the rows of
  // the parent.
  for (InlineAdmin& in : a.inlines) in = InlineSinTenant(std::move(in));
  return a;
}

// Changes just the source of the rows; the fields, the read-only fields and the ordering of the
// inline stay as declared.
InlineAdmin InlineSinTenant(InlineAdmin in) {
  in.rows = SinTenantBase::filas;
  return in;
}

// Registers the entities one by one. In the entries, names with a double underscore follow a
// reference, so `cliente__nombre` searches by the name of the customer that the row points to.
std::shared_ptr<cadmin::AdminSite> sitio_admin() {
  auto sitio = std::make_shared<cadmin::AdminSite>("Administración de Velmora");
  // A plain pointer on purpose: filters stored inside the site would keep it alive for good if
  // they held a shared_ptr to it.
  const cadmin::AdminSite* s = sitio.get();
  sitio->set_app_title("vel_domain", app_info().verbose_name);
  // The way in for workshop entities. Registering one with sitio->add directly would leave it
  // without the cross-workshop queries, the save scope and the soft-delete action.
  auto add = [&](ModelAdmin a) { sitio->add(AdminSinTenant(std::move(a), s)); };

  // The workshop is not a workshop entity: a plain admin, no actions.
  sitio->add({.name = "TallerAdmin",
              .meta = m<Taller>(),
              .list_display = {"nombre_comercial", "nif", "modalidad_facturacion", "entorno_aeat", "tema_visual"},
              .list_filter = {"tema_visual", "kpis_dashboard", "kpis_portal", "estilo_inspeccion",
                              "permitir_simplificadas"},
              .search_fields = {"nombre_comercial", "razon_social", "nif"}});

  add({.name = "ClienteAdmin",
       .meta = m<Cliente>(),
       .list_display = {"__str__", "tipo", "nif", "telefono", "municipio", "activo", "taller"},
       .list_filter = {"tipo", "activo", "consiente_comercial", "importado_de"},
       .search_fields = {"nombre", "apellidos", "razon_social", "nif", "municipio", "razon_social_facturacion",
                         "nif_facturacion"},
       .list_select_related = {"taller"}});
  add({.name = "VehiculoAdmin",
       .meta = m<Vehiculo>(),
       .list_display = {"matricula", "marca", "modelo", "cliente", "fecha_proxima_itv", "taller"},
       .list_filter = {"importado_de"},
       .search_fields = {"matricula", "vin_bastidor", "marca", "modelo"},
       .list_select_related = {"cliente", "taller"}});
  // The stock movements appear under the article, newest first. Their `fields` and
  // `readonly_fields` hold the same six names, so the history can be read here but not altered; a
  // column added to the first list must go into the second as well.
  add({.name = "ArticuloAdmin",
       .meta = m<Articulo>(),
       .list_display = {"referencia", "descripcion", "tipo", "stock_actual", "precio_compra", "pvp", "tipo_iva",
                        "proveedor_habitual", "taller"},
       .list_filter = {"tipo", "activo"},
       .search_fields = {"referencia", "codigo_barras", "descripcion"},
       .list_select_related = {"proveedor_habitual", "taller"},
       .inlines = {{.name = "MovimientoStockInline",
                    .meta = m<MovimientoStock>(),
                    .fk = "articulo",
                    .fields = {"fecha", "tipo", "cantidad", "stock_resultante", "coste_unitario", "referencia"},
                    .readonly_fields = {"fecha", "tipo", "cantidad", "stock_resultante", "coste_unitario",
                                        "referencia"},
                    .ordering = {"-fecha", "-creado_en"}}}});
  // Two masters with the same columns share one entry. TipoProducto is registered apart because it
  // also shows and searches `codigo`.
  for (auto [nombre, meta] : {std::pair{"FamiliaProductoAdmin", m<FamiliaProducto>()},
                              std::pair{"UbicacionProductoAdmin", m<UbicacionProducto>()}}) {
    add({.name = nombre,
         .meta = meta,
         .list_display = {"nombre", "activo", "orden", "taller"},
         .list_filter = {"activo"},
         .search_fields = {"nombre"},
         .list_select_related = {"taller"}});
  }
  add({.name = "TipoProductoAdmin",
       .meta = m<TipoProducto>(),
       .list_display = {"nombre", "codigo", "activo", "orden", "taller"},
       .list_filter = {"activo"},
       .search_fields = {"nombre", "codigo"},
       .list_select_related = {"taller"}});
  add({.name = "MovimientoStockAdmin",
       .meta = m<MovimientoStock>(),
       .list_display = {"fecha", "articulo", "tipo", "cantidad", "stock_resultante", "referencia"},
       .list_filter = {"tipo"},
       .search_fields = {"articulo__referencia", "articulo__descripcion", "referencia", "motivo"},
       .date_hierarchy = "fecha",
       .list_select_related = {"articulo", "taller"}});
  add({.name = "ProveedorAdmin",
       .meta = m<Proveedor>(),
       .list_display = {"nombre", "nif", "telefono", "activo", "taller"},
       .list_filter = {"activo"},
       .search_fields = {"nombre", "nif"},
       .list_select_related = {"taller"}});
  add({.name = "PrecioCompraProveedorAdmin",
       .meta = m<PrecioCompraProveedor>(),
       .list_display = {"fecha", "articulo", "proveedor", "precio"},
       .list_filter = {"proveedor"},
       .date_hierarchy = "fecha",
       .list_select_related = {"articulo", "proveedor"}});
  // `total` in list_display is not a stored field here but the computed column declared in
  // `columns`, so the two names must match.
  add({.name = "PedidoProveedorAdmin",
       .meta = m<PedidoProveedor>(),
       .list_display = {"numero", "estado", "proveedor", "fecha", "total", "taller"},
       .columns = {columna_total<PedidoProveedor>()},
       .list_filter = {"estado", "proveedor"},
       .search_fields = {"numero", "proveedor__nombre"},
       .date_hierarchy = "fecha",
       .list_select_related = {"proveedor", "taller"},
       .inlines = {{.name = "LineaPedidoProveedorInline",
                    .meta = m<LineaPedidoProveedor>(),
                    .fk = "pedido",
                    .fields = {"orden", "articulo", "descripcion", "cantidad", "precio_unitario", "recibida",
                               "es_devolucion", "motivo_devolucion", "devolucion_resuelta"}}}});
  add({.name = "LineaPedidoProveedorAdmin",
       .meta = m<LineaPedidoProveedor>(),
       .list_display = {"descripcion", "pedido", "cantidad", "precio_unitario", "recibida", "es_devolucion",
                        "devolucion_resuelta"},
       .list_filter = {"recibida", "es_devolucion", "devolucion_resuelta", "motivo_devolucion"},
       .search_fields = {"descripcion", "pedido__numero"},
       .list_select_related = {"pedido", "articulo", "taller"}});
  add({.name = "SerieAdmin",
       .meta = m<Serie>(),
       .list_display = {"codigo", "anio_ejercicio", "tipo_documento", "ultimo_numero", "activa", "taller"},
       .list_filter = {"tipo_documento", "activa"},
       .list_select_related = {"taller"}});
  // Order lines and estimate lines are the same record type, LineaDocumento, so both inlines share
  // this list of fields and differ in the reference that ties them to their parent.
  const std::vector<std::string> campos_linea = {"orden",           "tipo",          "descripcion", "cantidad",
                                                 "precio_unitario", "descuento_pct", "tipo_iva"};
  // Five inlines hang from an order through the same `orden_reparacion` reference. The task,
  // photo, inspection and note types also have admins of their own further down.
  add({.name = "OrdenReparacionAdmin",
       .meta = m<OrdenReparacion>(),
       .list_display = {"numero", "tipo", "estado", "prioridad", "cliente", "vehiculo", "total", "fecha_apertura",
                        "fecha_estimada_pieza", "taller"},
       .columns = {columna_total<OrdenReparacion>()},
       .list_filter = {"tipo", "estado", "prioridad", "importado_de"},
       .search_fields = {"numero"},
       .list_select_related = {"cliente", "vehiculo", "taller"},
       .inlines = {
           {.name = "LineaInline", .meta = m<LineaDocumento>(), .fk = "orden_reparacion", .fields = campos_linea},
           {.name = "TareaInline",
            .meta = m<TareaOrden>(),
            .fk = "orden_reparacion",
            .fields = {"orden", "descripcion", "hecha"}},
           {.name = "FotoInline",
            .meta = m<FotoOrden>(),
            .fk = "orden_reparacion",
            .fields = {"orden", "imagen", "descripcion"}},
           {.name = "PuntoInspeccionInline",
            .meta = m<PuntoInspeccion>(),
            .fk = "orden_reparacion",
            .fields = {"numero", "vista", "x", "y", "descripcion", "severidad"}},
           {.name = "NotaOrdenInline", .meta = m<NotaOrden>(), .fk = "orden_reparacion", .fields = {"texto"}},
       }});
  add({.name = "TareaOrdenAdmin",
       .meta = m<TareaOrden>(),
       .list_display = {"descripcion", "hecha", "orden_reparacion"},
       .list_filter = {"hecha"},
       .search_fields = {"descripcion"},
       .list_select_related = {"orden_reparacion", "taller"}});
  add({.name = "FotoOrdenAdmin",
       .meta = m<FotoOrden>(),
       .list_display = {"orden_reparacion", "descripcion", "creado_en"},
       .search_fields = {"descripcion"},
       .list_select_related = {"orden_reparacion", "taller"}});
  add({.name = "PuntoInspeccionAdmin",
       .meta = m<PuntoInspeccion>(),
       .list_display = {"orden_reparacion", "numero", "vista", "x", "y", "descripcion", "severidad"},
       .list_filter = {"vista", "severidad"},
       .search_fields = {"descripcion", "orden_reparacion__numero"},
       .list_select_related = {"orden_reparacion", "taller"}});
  add({.name = "NotaOrdenAdmin",
       .meta = m<NotaOrden>(),
       .list_display = {"orden_reparacion", "texto", "creado_en"},
       .search_fields = {"texto", "orden_reparacion__numero"},
       .list_select_related = {"orden_reparacion", "taller"}});
  // Uses LineaDocumento again, this time through its `presupuesto` reference. The two read-only
  // fields can be looked at on the form but not filled in or corrected there.
  add({.name = "PresupuestoAdmin",
       .meta = m<Presupuesto>(),
       .list_display = {"numero", "estado", "cliente", "vehiculo", "total", "fecha", "taller"},
       .columns = {columna_total<Presupuesto>()},
       .list_filter = {"estado", "importado_de"},
       .search_fields = {"numero"},
       .list_select_related = {"cliente", "vehiculo", "taller"},
       .readonly_fields = {"decidido_en_portal_en", "comentario_cliente"},
       .inlines = {
           {.name = "PresupuestoLineaInline", .meta = m<LineaDocumento>(), .fk = "presupuesto", .fields = campos_linea},
           {.name = "PresupuestoFotoInline",
            .meta = m<FotoPresupuesto>(),
            .fk = "presupuesto",
            .fields = {"orden", "imagen", "descripcion"}},
       }});
  add({.name = "FotoPresupuestoAdmin",
       .meta = m<FotoPresupuesto>(),
       .list_display = {"presupuesto", "descripcion", "creado_en"},
       .search_fields = {"descripcion"},
       .list_select_related = {"presupuesto", "taller"}});
  add({.name = "RegistroMantenimientoAdmin",
       .meta = m<RegistroMantenimiento>(),
       .list_display = {"fecha", "tipo", "vehiculo", "km", "coste"},
       .list_filter = {"tipo"},
       .search_fields = {"vehiculo__matricula"},
       .date_hierarchy = "fecha",
       .list_select_related = {"vehiculo", "taller"}});
  add({.name = "MarcaVehiculoAdmin",
       .meta = m<MarcaVehiculo>(),
       .list_display = {"nombre", "slug", "activo", "taller"},
       .list_filter = {"activo"},
       .search_fields = {"nombre", "slug"},
       .list_select_related = {"taller"}});
  add({.name = "ModeloVehiculoAdmin",
       .meta = m<ModeloVehiculo>(),
       .list_display = {"nombre", "marca", "combustibles", "anio_desde", "anio_hasta", "activo"},
       .list_filter = {"activo", "marca"},
       .search_fields = {"nombre", "slug", "marca__nombre"},
       .list_select_related = {"marca", "taller"}});
  add({.name = "CitaAdmin",
       .meta = m<Cita>(),
       .list_display = {"fecha", "hora", "motivo", "estado", "origen", "cliente", "vehiculo", "taller"},
       .list_filter = {"estado", "motivo", "origen"},
       .search_fields = {"cliente__nombre", "cliente__apellidos", "vehiculo__matricula"},
       .date_hierarchy = "fecha",
       .list_select_related = {"cliente", "vehiculo", "taller"}});
  add({.name = "BloqueoAgendaAdmin",
       .meta = m<BloqueoAgenda>(),
       .list_display = {"fecha", "hora_inicio", "hora_fin", "nota", "taller", "creado_en"},
       .list_filter = {"fecha"},
       .search_fields = {"nota"},
       .date_hierarchy = "fecha",
       .list_select_related = {"taller"}});
  add({.name = "AvisoSilenciadoAdmin",
       .meta = m<AvisoSilenciado>(),
       .list_display = {"vehiculo", "motivo", "tipo", "reactivar_en", "taller", "creado_en"},
       .list_filter = {"tipo", "motivo"},
       .search_fields = {"vehiculo__matricula"},
       .list_select_related = {"vehiculo", "taller"}});
  add({.name = "MensajeClienteAdmin",
       .meta = m<MensajeCliente>(),
       .list_display = {"cliente", "autor", "leido_taller", "leido_cliente", "creado_en", "taller"},
       .list_filter = {"autor", "leido_taller", "leido_cliente"},
       .search_fields = {"cliente__nombre", "cliente__apellidos", "texto"},
       .date_hierarchy = "creado_en",
       .list_select_related = {"cliente", "taller"},
       .readonly_fields = {"creado_en", "actualizado_en", "version_fila"}});
  // Unlike orders and estimates, an invoice has a stored `total`, so no computed column is
  // declared. Two lists of read-only fields work together: `readonly_fields` holds for new and
  // stored invoices alike, and `readonly_on_change` adds the frozen ones once the invoice exists.
  add({.name = "FacturaAdmin",
       .meta = m<Factura>(),
       .list_display = {"numero_completo", "tipo", "estado", "estado_cobro", "cliente", "fecha_expedicion", "total",
                        "taller"},
       .list_filter = {"tipo", "estado", "estado_cobro"},
       .search_fields = {"numero_completo", "cliente_nombre", "cliente_nif", "referencia_externa"},
       .list_select_related = {"cliente", "serie", "taller"},
       .readonly_fields = {"numero", "numero_completo", "cliente_nombre", "cliente_nif", "cliente_direccion",
                           "fecha_operacion", "base_imponible", "cuota_iva", "total", "tipo_rectificativa",
                           "base_rectificada", "cuota_rectificada", "numero_rectificada", "fecha_rectificada",
                           "creado_en", "actualizado_en", "version_fila"},
       // Append-only: on a stored invoice every field the invoice guards
       // freeze is read-only, so no submission can try to change it.
       .readonly_on_change = campos_congelados_factura});
  // The password hash and the linked user are read-only, so this form cannot be used to set a
  // password.
  add({.name = "PerfilUsuarioAdmin",
       .meta = m<PerfilUsuario>(),
       .list_display = {"nombre", "telefono_login", "rol", "activo", "taller"},
       .list_filter = {"rol", "activo"},
       .search_fields = {"nombre", "telefono_login"},
       .list_select_related = {"taller", "cliente"},
       .readonly_fields = {"password_hash", "user", "creado_en", "actualizado_en", "version_fila"}});
  // Can be looked at only: adding and changing are both switched off, and the fields are listed as
  // read-only too.
  add({.name = "ConsultaMatriculaAdmin",
       .meta = m<ConsultaMatricula>(),
       .list_display = {"matricula", "proveedor", "consultado_en", "taller"},
       .search_fields = {"matricula"},
       .date_hierarchy = "consultado_en",
       .list_select_related = {"taller"},
       .readonly_fields = {"matricula", "payload", "proveedor", "consultado_en", "creado_en", "actualizado_en",
                           "version_fila", "taller"},
       .can_add = false,
       .can_change = false});
  // The thumbnail column is tied to its function by the name used in list_display. The function
  // touches just the record and the storage, so it needs no current workshop.
  add({.name = "ImagenBrandingAdmin",
       .meta = m<ImagenBranding>(),
       .list_display = {"nombre", "preview_miniatura", "taller", "creado_en"},
       .columns = {{.name = "preview_miniatura", .header = "Preview", .html = preview_miniatura}},
       .search_fields = {"nombre"},
       .date_hierarchy = "creado_en",
       .list_select_related = {"taller"}});
  add({.name = "PlantillaImportExportAdmin",
       .meta = m<PlantillaImportExport>(),
       .list_display = {"nombre", "modo", "entidad", "formato", "taller", "actualizado_en"},
       .list_filter = {"modo", "entidad", "formato"},
       .search_fields = {"nombre"},
       .list_select_related = {"taller"}});
  // Assignments are replaced on the branding screen: view only.
  add({.name = "AsignacionBrandingAdmin",
       .meta = m<AsignacionBranding>(),
       .list_display = {"destino", "imagen", "taller", "creado_en"},
       .list_filter = {"destino"},
       .search_fields = {"imagen__nombre"},
       .list_select_related = {"imagen", "taller"},
       .can_add = false,
       .can_change = false});
  return sitio;
}

// Builds a new site on each call and hands it over to the routes together with the template
// engine.
http::Routes urls(std::shared_ptr<const core::templates::Engine> engine) {
  return cadmin::urls(sitio_admin(), std::move(engine));
}

}  // namespace vel::domain::admin
