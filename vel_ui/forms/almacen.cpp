/*
 * Builds and validates the staff forms that edit store and vehicle-catalogue records. Each
 * constructor hands a field list to forms::ModelForm, then sets labels, widgets, optional flags
 * and the choices on offer; a form whose setup reads the record must call set_instance() before
 * preparar(). During validation clean_field() settles one value at a time, and clean() handles
 * rules that join several fields. The field lists leave out the workshop, the brand and the slug,
 * so the uniqueness checks take these from the form, the record or the current tenant and run
 * their own queries against rows not marked as deleted.
 */
#include "vel_ui/forms/almacen.h"

#include <algorithm>
#include <utility>

#include "vel_core/datetime.h"
#include "vel_core/errors.h"
#include "vel_core/text.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/forms/ajustes.h"

namespace vel::ui {

namespace {

using core::ValidationError;

using ajustes::Ajuste;
using ajustes::ajustar;

// Shared by both year inputs of ModeloVehiculoForm.
const std::pair<std::string, std::string> kNumerico = {"inputmode", "numeric"};

// A null or non-text value reads as empty text, so callers can test for "missing" with empty()
// alone.
std::string texto(const orm::Value& v) { return v.is<std::string>() ? v.as<std::string>() : std::string(); }

// The workshop's live rows of a record type.
orm::QuerySet vivos(const orm::Meta& meta, const core::Uuid& taller, const std::string& alias) {
  // Only deletion is filtered here; inactive rows are included, and callers that want active rows
  // add that filter themselves.
  orm::QuerySet qs = orm::QuerySet::todos(meta).filter({{"taller", taller}, {"borrado_en__isnull", true}});
  // The alias comes from the record being edited, so lookups run on the same database as that
  // record; an empty alias leaves the query's default.
  return alias.empty() ? qs : qs.using_(alias);
}

// The given workshop, else the record's, else the current one.
std::optional<core::Uuid> taller_de(const std::optional<core::Uuid>& dado, const orm::Record& registro) {
  // The order matters: a workshop handed in by the screen wins over the one on the record. The
  // result may still be empty, and callers then skip their check.
  if (dado) return dado;
  const orm::Value propio = registro.get_value("taller");
  if (propio.is<core::Uuid>()) return propio.as<core::Uuid>();
  return domain::get_tenant();
}

// Offers the workshop's live suppliers by name (only the active ones when
// `solo_activos`); without a workshop nothing is offered.
void ofrecer_proveedores(forms::ModelForm& form, std::string_view campo, const std::optional<core::Uuid>& taller,
                         bool solo_activos) {
  // Returns before touching the field, so callers need not test for a workshop first.
  if (!taller) return;
  orm::QuerySet qs = vivos(domain::Proveedor::model_meta(), *taller, form.instance().db_alias());
  if (solo_activos) qs = qs.filter({{"activo", true}});
  form.reference(campo).set_query(qs.order_by({"nombre"}));
}

// The names of a master's live, active rows, in the master's order.
std::vector<std::string> nombres_activos(const orm::Meta& meta, const core::Uuid& taller, const std::string& alias) {
  std::vector<std::string> nombres;
  // Ties in `orden` are settled by name, which keeps the list stable. Each row holds the single
  // column asked for, hence at(0).
  for (const auto& fila :
       vivos(meta, taller, alias).filter({{"activo", true}}).order_by({"orden", "nombre"}).values_list({"nombre"}))
    nombres.push_back(texto(fila.at(0)));
  return nombres;
}

// Another live row of the query already has this slug.
bool slug_ocupado(const orm::QuerySet& otros, const std::string& slug) {
  // An empty slug counts as free: a name that yields no slug is not reported as a duplicate.
  return !slug.empty() && otros.filter({{"slug", slug}}).exists();
}

// These lists decide which columns each form shows and writes. A column left out, such as the
// workshop, has to be set by the screen before saving.
const std::vector<std::string> kCamposProveedor = {"nombre",           "nif",       "email", "telefono",
                                                   "persona_contacto", "direccion", "notas", "activo"};
const std::vector<std::string> kCamposArticulo = {
    "referencia", "codigo_barras",      "descripcion",  "familia",      "tipo",      "precio_compra", "pvp",
    "tipo_iva",   "proveedor_habitual", "stock_actual", "stock_minimo", "ubicacion", "activo"};
const std::vector<std::string> kCamposPrecio = {"proveedor", "precio", "fecha", "referencia_proveedor", "notas"};
const std::vector<std::string> kCamposPedido = {"proveedor", "fecha", "notas"};
const std::vector<std::string> kCamposMaestroNombre = {"nombre", "orden", "activo"};
const std::vector<std::string> kCamposTipo = {"nombre", "codigo", "orden", "activo"};
const std::vector<std::string> kCamposMarca = {"nombre", "activo"};
const std::vector<std::string> kCamposModelo = {"nombre", "anio_desde", "anio_hasta", "activo"};

}  // namespace

// ---------------------------------------------------------------- ProveedorForm

ProveedorForm::ProveedorForm() : forms::ModelForm(domain::Proveedor::model_meta(), kCamposProveedor) {
  ajustar(*this, {
                     {"nombre", "Nombre"},
                     {"nif", "NIF", {{"placeholder", "B12345678"}}},
                     {"email", "Email", {{"placeholder", "proveedor@ejemplo.com"}}},
                     {"telefono", "Teléfono", {{"inputmode", "tel"}, {"placeholder", "900 000 000"}}},
                     {"persona_contacto", "Persona de contacto"},
                     {"direccion", "Dirección"},
                     {"notas", "Notas", {{"rows", "3"}}},
                     {"activo", "Activo"},
                 });
}

// The record can be loaded last because nothing in the supplier setup depends on it.
ProveedorForm::ProveedorForm(const domain::Proveedor& instancia) : ProveedorForm() { set_instance(instancia); }

// ---------------------------------------------------------------- ArticuloForm

ArticuloForm::ArticuloForm(std::optional<core::Uuid> taller)
    : forms::ModelForm(domain::Articulo::model_meta(), kCamposArticulo), taller_(std::move(taller)) {
  preparar();
}

ArticuloForm::ArticuloForm(const domain::Articulo& instancia, std::optional<core::Uuid> taller)
    : forms::ModelForm(domain::Articulo::model_meta(), kCamposArticulo), taller_(std::move(taller)) {
  // Must come before preparar(), which reads the record's database alias and its current type; in
  // the other order a type missing from the master table would not be on offer.
  set_instance(instancia);
  preparar();
}

// Loads the master rows first, then builds the type selector from them, then applies labels.
// Without a workshop the three lists stay empty and the selector holds at most the record's own
// type.
void ArticuloForm::preparar() {
  if (taller_) {
    const std::string& alias = instance().db_alias();
    auto tipos =
        domain::TipoProducto::todos().filter({{"taller", *taller_}, {"borrado_en__isnull", true}, {"activo", true}});
    // Same alias rule as in vivos(); this query is written out because it loads whole TipoProducto
    // objects, whose code and name are both needed.
    if (!alias.empty()) tipos = tipos.using_(alias);
    tipos_ = tipos.order_by({"orden", "nombre"}).all();
    familias_ = nombres_activos(domain::FamiliaProducto::model_meta(), *taller_, alias);
    ubicaciones_ = nombres_activos(domain::UbicacionProducto::model_meta(), *taller_, alias);
  }

  // The type is drawn as a selector of the offered codes, which are the
  // only ones accepted.
  std::vector<forms::Choice> opciones;
  // Needs tipos_ to be loaded already, since opciones_tipo() reads it.
  for (const OpcionTipo& o : opciones_tipo()) opciones.push_back({o.codigo, o.nombre});
  auto tipo = std::make_unique<forms::ChoiceField>(std::move(opciones));
  // An empty post is allowed because clean_field() fills it in.
  tipo->required = false;
  // Replaces the field made from the model, so it has to happen before ajustar() puts the label on
  // the field.
  put("tipo", std::move(tipo));

  ajustar(*this, {
                     {"referencia", "Referencia"},
                     {"codigo_barras", "Código de barras"},
                     {"descripcion", "Descripción"},
                     {"familia", "Familia"},
                     {"tipo", "Tipo"},
                     {"precio_compra", "Precio de compra (€)"},
                     {"pvp", "Precio de venta / PVP (€)"},
                     {"tipo_iva", "IVA (%)"},
                     {"proveedor_habitual", "Proveedor habitual"},
                     {"stock_actual", "Stock actual"},
                     {"stock_minimo", "Stock mínimo"},
                     {"ubicacion", "Ubicación"},
                     {"activo", "Activo"},
                 });
  // The description is a short text drawn as a text area.
  auto& descripcion = field("descripcion");
  descripcion.widget = forms::Widget::textarea(2);
  field("familia").required = false;
  field("ubicacion").required = false;
  field("proveedor_habitual").required = false;
  // Inactive suppliers stay on offer, so an article whose usual supplier was deactivated can still
  // be saved with it.
  ofrecer_proveedores(*this, "proveedor_habitual", taller_, false);
}

// Reads the rows cached in tipos_ and queries nothing, so a type added after the form was built
// does not show up.
std::vector<ArticuloForm::OpcionTipo> ArticuloForm::opciones_tipo() const {
  // Stripped before comparing, so stray blanks around the stored type do not hide its match in the
  // master table.
  const std::string actual = core::text::strip(texto(instance().get_value("tipo")));
  std::vector<OpcionTipo> opciones;
  bool presente = false;
  for (const domain::TipoProducto& t : tipos_) {
    const bool es = t.codigo.get() == actual;
    presente = presente || es;
    opciones.push_back({t.codigo.get(), t.nombre.get(), es});
  }
  // A type that has since left the master table is kept.
  if (!actual.empty() && !presente) opciones.insert(opciones.begin(), OpcionTipo{actual, actual, true});
  return opciones;
}

// Runs for one field at a time; names not handled here pass through unchanged.
orm::Value ArticuloForm::clean_field(std::string_view name, orm::Value value) {
  if (name == "tipo") {
    if (!texto(value).empty()) return value;
    // The fallback order is the posted type, then the record's, then `recambio`, so the field does
    // not end up empty.
    const std::string actual = texto(instance().get_value("tipo"));
    return orm::Value(actual.empty() ? std::string(domain::TipoArticulo::recambio) : actual);
  }
  if (name == "referencia") {
    // The reference is unique among the workshop's live articles, which the
    // record's own validation does not see without the workshop field.
    const std::optional<core::Uuid> de = taller_de(taller_, instance());
    // The edited article is excluded by key, otherwise saving it with its reference unchanged
    // would clash with itself. Inactive articles still count as holders of a reference.
    if (de && vivos(meta(), *de, instance().db_alias())
                  .filter({{"referencia", texto(value)}})
                  .exclude({{"pk", instance().pk_value()}})
                  .exists())
      throw ValidationError(std::string(MSG_ARTICULO_REPETIDO));
  }
  return value;
}

// ---------------------------------------------------------------- purchase prices and orders

PrecioCompraForm::PrecioCompraForm(std::optional<core::Uuid> taller)
    : forms::ModelForm(domain::PrecioCompraProveedor::model_meta(), kCamposPrecio) {
  // The record is still the blank one here, so the date gets its starting value.
  preparar(taller);
}

PrecioCompraForm::PrecioCompraForm(const domain::PrecioCompraProveedor& instancia, std::optional<core::Uuid> taller)
    : forms::ModelForm(domain::PrecioCompraProveedor::model_meta(), kCamposPrecio) {
  // Loaded first because preparar() asks whether the record is stored before it proposes a date.
  set_instance(instancia);
  preparar(taller);
}

void PrecioCompraForm::preparar(const std::optional<core::Uuid>& taller) {
  ajustar(*this, {
                     {"proveedor", "Proveedor"},
                     {"precio", "Precio (€)", {{"step", "0.01"}, {"placeholder", "Precio €"}}},
                     {"fecha", "Fecha"},
                     {"referencia_proveedor", "Ref. del proveedor", {{"placeholder", "Ref. proveedor"}}},
                     {"notas", "Notas", {{"placeholder", "Notas"}}},
                 });
  field("fecha").widget = fecha_input();
  field("referencia_proveedor").required = false;
  field("notas").required = false;
  ofrecer_proveedores(*this, "proveedor", taller, false);
  // Today when the form is shown, not when the record was made.
  if (!instance().is_stored()) set_initial("fecha", core::today_local());
}

PedidoProveedorForm::PedidoProveedorForm(std::optional<core::Uuid> taller)
    : forms::ModelForm(domain::PedidoProveedor::model_meta(), kCamposPedido) {
  preparar(taller);
}

PedidoProveedorForm::PedidoProveedorForm(const domain::PedidoProveedor& instancia, std::optional<core::Uuid> taller)
    : forms::ModelForm(domain::PedidoProveedor::model_meta(), kCamposPedido) {
  // As for prices, the record must be in place before preparar() looks at is_stored().
  set_instance(instancia);
  preparar(taller);
}

void PedidoProveedorForm::preparar(const std::optional<core::Uuid>& taller) {
  ajustar(*this, {
                     {"proveedor", "Proveedor"},
                     {"fecha", "Fecha"},
                     {"notas", "Notas", {{"rows", "2"}, {"placeholder", "Notas del pedido"}}},
                 });
  field("fecha").widget = fecha_input();
  field("notas").required = false;
  // Unlike the price form, this one offers active suppliers only.
  ofrecer_proveedores(*this, "proveedor", taller, true);
  if (!instance().is_stored()) set_initial("fecha", core::today_local());
}

// ---------------------------------------------------------------- product masters

MaestroForm::MaestroForm(const orm::Meta& meta, const std::vector<std::string>& campos,
                         std::optional<core::Uuid> taller, std::string_view msg_repetido)
    : forms::ModelForm(meta, campos), taller_(std::move(taller)), msg_repetido_(msg_repetido) {
  // Sets only what all the masters share; labels are left to the derived constructors, which call
  // ajustar() afterwards.
  field("nombre").set_message("required", std::string(MSG_NOMBRE_OBLIGATORIO));
  // An empty order is accepted here and turned into 0 by clean_field().
  field("orden").required = false;
  field("orden").widget.attrs.set("inputmode", "numeric").set("min", "0");
}

std::optional<core::Uuid> MaestroForm::taller_efectivo() const { return taller_de(taller_, instance()); }

// Used for the name check of every master and for the code search of TipoProductoForm::clean(), so
// both agree on which rows count. Inactive rows are included, so a deactivated row still holds its
// name.
orm::QuerySet MaestroForm::otros_vivos() const {
  const std::optional<core::Uuid> de = taller_efectivo();
  // Without any workshop there is nothing to compare with.
  if (!de) return orm::QuerySet::todos(meta()).filter({{"pk", core::Uuid()}});
  // Leaving out the edited row lets it be saved under its current name.
  return vivos(meta(), *de, instance().db_alias()).exclude({{"pk", instance().pk_value()}});
}

orm::Value MaestroForm::clean_field(std::string_view name, orm::Value value) {
  if (name == "nombre") {
    const std::string nombre = texto(value);
    // Compared in full case folding, which the databases' lower() does not do.
    const std::string clave = core::text::casefold(nombre);
    // The names are read and folded one by one in memory, so "Árbol" and "ÁRBOL" clash. The loop
    // is linear in the number of live rows, which a workshop's master table keeps small.
    for (const auto& fila : otros_vivos().values_list({"nombre"}))
      if (core::text::casefold(texto(fila.at(0))) == clave) throw ValidationError(msg_repetido_);
    // The name is returned as typed; folding serves the comparison only.
    return value;
  }
  // An explicit 0 and an empty box both end as 0.
  if (name == "orden") return value.is_null() ? orm::Value(0) : value;
  if (name == "activo") {
    // The creation form has no box; on the edit form an unticked box is not posted.
    if (!data().contains("activo")) return orm::Value(!instance().is_stored());
    return value;
  }
  return value;
}

// One text serves as both label and placeholder, so families and locations differ only in that
// word and in their table.
MaestroNombreForm::MaestroNombreForm(const orm::Meta& meta, std::optional<core::Uuid> taller,
                                     const char* etiqueta_nombre)
    : MaestroForm(meta, kCamposMaestroNombre, std::move(taller), MSG_MAESTRO_REPETIDO) {
  ajustar(*this, {
                     {"nombre", etiqueta_nombre, {{"placeholder", etiqueta_nombre}}},
                     {"orden", "Orden"},
                     {"activo", "Activa"},
                 });
}

FamiliaProductoForm::FamiliaProductoForm(std::optional<core::Uuid> taller)
    : MaestroNombreForm(domain::FamiliaProducto::model_meta(), std::move(taller), "Familia") {}
// Delegating is enough here: the shared setup does not read the record, so it can be loaded
// afterwards.
FamiliaProductoForm::FamiliaProductoForm(const domain::FamiliaProducto& instancia, std::optional<core::Uuid> taller)
    : FamiliaProductoForm(std::move(taller)) {
  set_instance(instancia);
}

UbicacionProductoForm::UbicacionProductoForm(std::optional<core::Uuid> taller)
    : MaestroNombreForm(domain::UbicacionProducto::model_meta(), std::move(taller), "Ubicación") {}
UbicacionProductoForm::UbicacionProductoForm(const domain::UbicacionProducto& instancia,
                                             std::optional<core::Uuid> taller)
    : UbicacionProductoForm(std::move(taller)) {
  set_instance(instancia);
}

TipoProductoForm::TipoProductoForm(std::optional<core::Uuid> taller)
    : MaestroForm(domain::TipoProducto::model_meta(), kCamposTipo, std::move(taller), MSG_TIPO_REPETIDO) {
  preparar();
}

// Does not delegate to the other constructor, because preparar() must see the loaded record to
// know whether the code is locked.
TipoProductoForm::TipoProductoForm(const domain::TipoProducto& instancia, std::optional<core::Uuid> taller)
    : MaestroForm(domain::TipoProducto::model_meta(), kCamposTipo, std::move(taller), MSG_TIPO_REPETIDO) {
  set_instance(instancia);
  preparar();
}

void TipoProductoForm::preparar() {
  ajustar(*this, {
                     {"nombre", "Nombre", {{"placeholder", "Mano de obra"}}},
                     {"codigo",
                      "Código (estable, no editable después)",
                      {{"placeholder", "mano_obra (opcional)"}, {"maxlength", "10"}}},
                     {"orden", "Orden"},
                     {"activo", "Activo"},
                 });
  auto& codigo = field_as<forms::CharField>("codigo");
  // Optional because clean() derives a code from the name when none is typed.
  codigo.required = false;
  // The length is checked in clean() with its own message.
  codigo.max_length = 0;
  // Locks the input for a stored type; clean() restores the stored code as well, so the rule does
  // not rest on the page.
  codigo.disabled = instance().is_stored();
}

// Settles the code once the single fields are done: stored types keep theirs, new ones use the
// typed code or one made from the name, and the result is then made unique among the workshop's
// live types.
void TipoProductoForm::clean() {
  if (instance().is_stored()) {
    set_cleaned("codigo", instance().get_value("codigo"));
    return;
  }
  // The code has already failed its own field check, so there is nothing to work with.
  if (!has_cleaned("codigo")) return;
  std::string codigo = texto(cleaned("codigo"));
  if (!codigo.empty()) {
    // A typed code that is too long is refused, while one made from the name is cut: the user
    // should not find a typed code silently shortened.
    if (core::text::length(codigo) > LONGITUD_CODIGO_TIPO) {
      add_error("codigo", std::string(MSG_CODIGO_LARGO));
      return;
    }
  } else {
    if (!has_cleaned("nombre")) return;  // the name's own error is shown
    codigo = core::text::slugify(texto(cleaned("nombre")));
    std::replace(codigo.begin(), codigo.end(), '-', '_');
    // A name may leave nothing once turned into a slug; the user then has to type a code.
    if (codigo.empty()) {
      add_error("codigo", std::string(MSG_CODIGO_NO_GENERADO));
      return;
    }
    // For example "Mano de obra" becomes "mano-de-obra", then "mano_de_obra", and is cut to
    // "mano_de_ob".
    codigo = core::text::cut(codigo, LONGITUD_CODIGO_TIPO);
  }
  const orm::QuerySet otros = otros_vivos();
  std::string candidato = codigo;
  // The plain code is tried first and numbering starts at 2. Typed codes go through this loop too,
  // so a taken one is saved with a suffix instead of being refused.
  for (int n = 2; otros.filter({{"codigo", candidato}}).exists(); ++n) {
    const std::string sufijo = "_" + std::to_string(n);
    // Always cuts from the original code, so suffixes do not pile up. If "mano_obra" is taken, it
    // is cut to 8 characters and gives "mano_obr_2", exactly 10 long; with "_10" only 7 characters
    // would be kept.
    candidato = core::text::cut(codigo, LONGITUD_CODIGO_TIPO - sufijo.size()) + sufijo;
  }
  set_cleaned("codigo", orm::Value(candidato));
}

// ---------------------------------------------------------------- vehicle catalogue

MarcaVehiculoForm::MarcaVehiculoForm() : forms::ModelForm(domain::MarcaVehiculo::model_meta(), kCamposMarca) {
  ajustar(*this, {{"nombre", "Marca"}, {"activo", "Activa"}});
}

MarcaVehiculoForm::MarcaVehiculoForm(const domain::MarcaVehiculo& instancia) : MarcaVehiculoForm() {
  set_instance(instancia);
}

orm::Value MarcaVehiculoForm::clean_field(std::string_view name, orm::Value value) {
  // A new brand takes its slug from the name when saved; a slug taken by
  // a live brand of the workshop would only fail in the database.
  if (name == "nombre" && texto(instance().get_value("slug")).empty()) {
    // This form is not given a workshop, so only the record's or the current one can apply; with
    // neither, the check is skipped.
    const std::optional<core::Uuid> de = taller_de(std::nullopt, instance());
    // Cut to the limit before comparing, so two long names whose slugs agree up to kSlugMax count
    // as the same brand.
    const std::string slug = core::text::cut(core::text::slugify(texto(value)), domain::MarcaVehiculo::kSlugMax);
    if (de && slug_ocupado(vivos(meta(), *de, instance().db_alias()).exclude({{"pk", instance().pk_value()}}), slug))
      throw ValidationError(std::string(MSG_MARCA_REPETIDA));
  }
  return value;
}

ModeloVehiculoForm::ModeloVehiculoForm() : forms::ModelForm(domain::ModeloVehiculo::model_meta(), kCamposModelo) {
  preparar();
}

ModeloVehiculoForm::ModeloVehiculoForm(const domain::ModeloVehiculo& instancia)
    : forms::ModelForm(domain::ModeloVehiculo::model_meta(), kCamposModelo) {
  set_instance(instancia);
  preparar();
}

void ModeloVehiculoForm::preparar() {
  // Worked out once per form and used for the input's limit, the check and its message, so the
  // three agree. A form built in 2024 accepts years up to 2025.
  anio_maximo_ = core::today_local().year() + 1;
  const std::string maximo = std::to_string(anio_maximo_);
  ajustar(*this,
          {
              {"nombre", "Modelo", {{"placeholder", "Modelo"}}},
              {"anio_desde", "Año desde", {kNumerico, {"placeholder", "Desde"}, {"min", "1900"}, {"max", maximo}}},
              {"anio_hasta", "Año hasta", {kNumerico, {"placeholder", "Hasta"}, {"min", "1900"}, {"max", maximo}}},
              {"activo", "Activo"},
          });
  for (const char* campo : {"anio_desde", "anio_hasta"}) {
    // The range is checked in clean_field() with the form's own message.
    auto& anio = field_as<forms::IntegerField>(campo);
    // Either end of the range may be left open.
    anio.required = false;
    anio.min_value.reset();
    anio.max_value.reset();
  }
  field("activo").required = false;
}

orm::Value ModeloVehiculoForm::clean_field(std::string_view name, orm::Value value) {
  // An empty year is not an integer and passes untouched. If the maximum is 2025, then 1900 and
  // 2025 are accepted, while 1899 and 2026 are refused.
  if ((name == "anio_desde" || name == "anio_hasta") && value.is<std::int64_t>()) {
    const std::int64_t anio = value.as<std::int64_t>();
    if (anio < 1900 || anio > anio_maximo_)
      throw ValidationError("El año debe estar entre 1900 y " + std::to_string(anio_maximo_) + ".");
  }
  if (name == "nombre" && texto(instance().get_value("slug")).empty()) {
    // As for brands: a new model's slug must be free among its brand's live models.
    const orm::Value marca = instance().get_value("marca");
    if (marca.is<core::Uuid>()) {
      // Scoped by brand instead of workshop, so vivos() does not fit; two brands may each have a
      // model with the same name.
      orm::QuerySet otros = orm::QuerySet::todos(meta())
                                .filter({{"marca", marca.as<core::Uuid>()}, {"borrado_en__isnull", true}})
                                .exclude({{"pk", instance().pk_value()}});
      if (!instance().db_alias().empty()) otros = otros.using_(instance().db_alias());
      const std::string slug = core::text::cut(core::text::slugify(texto(value)), domain::ModeloVehiculo::kSlugMax);
      if (slug_ocupado(otros, slug)) throw ValidationError(std::string(MSG_MODELO_REPETIDO));
    }
  }
  return value;
}

void ModeloVehiculoForm::clean() {
  // A year that failed its own check has no cleaned value, and comparing it would only add a
  // second error.
  if (!has_cleaned("anio_desde") || !has_cleaned("anio_hasta")) return;
  const orm::Value& desde = cleaned("anio_desde");
  const orm::Value& hasta = cleaned("anio_hasta");
  // Equal years are fine: 2010 to 2010 is a one-year range, while 2012 to 2010 puts the error on
  // the second field. An open end is not compared.
  if (desde.is<std::int64_t>() && hasta.is<std::int64_t>() && desde.as<std::int64_t>() > hasta.as<std::int64_t>())
    add_error("anio_hasta", std::string(MSG_ANIO_HASTA_ANTERIOR));
}

}  // namespace vel::ui
