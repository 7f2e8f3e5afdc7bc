#pragma once
// The staff forms of the store and the catalogue: suppliers, articles,
// purchase prices, purchase-order headers, the three product masters
// (families, locations, product types) and vehicle brands and models. They
// follow the conventions of vel_ui/forms/nucleo.h. Where a form offers or checks
// the workshop's own rows, the screen hands it the workshop (`taller`):
//
//   ArticuloForm form(articulo, taller_id);  // or ArticuloForm(taller_id) for a new one
//   form.bind(request.form);
//   if (form.is_valid()) { form.save_to(articulo); articulo.taller = taller_id; articulo.save(); }
//
// A reference offers only the workshop's live rows, so a posted id of
// another workshop (or of a tombstone) is an invalid choice; without
// `taller` no id is offered at all.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/uuid.h"
#include "vel_ui/forms/nucleo.h"

namespace vel::ui {

inline constexpr std::string_view MSG_MAESTRO_REPETIDO = "Ya existe con ese nombre en el taller.";
inline constexpr std::string_view MSG_TIPO_REPETIDO = "Ya existe un tipo con ese nombre en el taller.";
inline constexpr std::string_view MSG_CODIGO_NO_GENERADO = "No se pudo generar un código; indícalo a mano.";
inline constexpr std::string_view MSG_CODIGO_LARGO = "El código no puede superar los 10 caracteres.";
inline constexpr std::string_view MSG_ANIO_HASTA_ANTERIOR = "El año 'hasta' no puede ser anterior al 'desde'.";
inline constexpr std::string_view MSG_ARTICULO_REPETIDO = "Ya existe un artículo con esa referencia en el taller.";
inline constexpr std::string_view MSG_MARCA_REPETIDA = "Ya existe una marca con ese nombre en el taller.";
inline constexpr std::string_view MSG_MODELO_REPETIDO = "Ya existe un modelo con ese nombre en esta marca.";

// The longest product-type code.
inline constexpr std::size_t LONGITUD_CODIGO_TIPO = 10;

// Supplier creation and editing.
class ProveedorForm : public forms::ModelForm {
 public:
  ProveedorForm();
  explicit ProveedorForm(const domain::Proveedor& instancia);
};

// Article creation and editing. With `taller` the usual supplier is one of
// the workshop's live suppliers, and the product types, family names and
// location names the page offers are loaded once. The type selector offers
// opciones_tipo() and accepts exactly those codes; an empty type keeps the
// record's. A reference already used by another live article of the
// workshop is refused.
class ArticuloForm : public forms::ModelForm {
 public:
  struct OpcionTipo {
    std::string codigo;
    std::string nombre;
    bool selected = false;
  };

  explicit ArticuloForm(std::optional<core::Uuid> taller = std::nullopt);
  explicit ArticuloForm(const domain::Articulo& instancia, std::optional<core::Uuid> taller = std::nullopt);

  // One option per live, active product type of the workshop (by `orden`,
  // then `nombre`), selected when its code is the record's type; a current
  // type that is not among them comes first, selected.
  std::vector<OpcionTipo> opciones_tipo() const;
  // The names of the workshop's live, active families / locations, same order.
  const std::vector<std::string>& familias_maestro() const { return familias_; }
  const std::vector<std::string>& ubicaciones_maestro() const { return ubicaciones_; }

 protected:
  orm::Value clean_field(std::string_view name, orm::Value value) override;

 private:
  void preparar();

  std::optional<core::Uuid> taller_;
  std::vector<domain::TipoProducto> tipos_;
  std::vector<std::string> familias_;
  std::vector<std::string> ubicaciones_;
};

// A new dated purchase price of an article; with `taller` the supplier is
// one of the workshop's live suppliers, active or not. The date starts at
// today's local date.
class PrecioCompraForm : public forms::ModelForm {
 public:
  explicit PrecioCompraForm(std::optional<core::Uuid> taller = std::nullopt);
  explicit PrecioCompraForm(const domain::PrecioCompraProveedor& instancia,
                            std::optional<core::Uuid> taller = std::nullopt);

 private:
  void preparar(const std::optional<core::Uuid>& taller);
};

// The header of a new purchase order; with `taller` the supplier is one of
// the workshop's live, active suppliers. The date starts at today's local date.
class PedidoProveedorForm : public forms::ModelForm {
 public:
  explicit PedidoProveedorForm(std::optional<core::Uuid> taller = std::nullopt);
  explicit PedidoProveedorForm(const domain::PedidoProveedor& instancia,
                               std::optional<core::Uuid> taller = std::nullopt);

 private:
  void preparar(const std::optional<core::Uuid>& taller);
};

// The rules shared by the product masters:
// - `nombre` trimmed, required ("El nombre es obligatorio.") and unique,
//   ignoring case, among the live rows of the same table in the workshop
//   (`taller`, else the record's, else the current one), the edited row left
//   out. The database's uniqueness holds among live rows only, which the
//   record's own validation does not see without the workshop field.
// - `orden` optional; empty gives 0.
// - `activo` absent from the post: a new row is active, an existing one
//   becomes inactive (an unticked box is not posted); else the box's value.
class MaestroForm : public forms::ModelForm {
 protected:
  MaestroForm(const orm::Meta& meta, const std::vector<std::string>& campos, std::optional<core::Uuid> taller,
              std::string_view msg_repetido);
  orm::Value clean_field(std::string_view name, orm::Value value) override;

  // The workshop whose rows are compared.
  std::optional<core::Uuid> taller_efectivo() const;
  // The live rows of this table in the workshop, the edited row left out.
  orm::QuerySet otros_vivos() const;

 private:
  std::optional<core::Uuid> taller_;
  std::string msg_repetido_;
};

// Shared by families and locations: `nombre`, `orden`, `activo`.
class MaestroNombreForm : public MaestroForm {
 protected:
  MaestroNombreForm(const orm::Meta& meta, std::optional<core::Uuid> taller, const char* etiqueta_nombre);
};

class FamiliaProductoForm : public MaestroNombreForm {
 public:
  explicit FamiliaProductoForm(std::optional<core::Uuid> taller = std::nullopt);
  explicit FamiliaProductoForm(const domain::FamiliaProducto& instancia,
                               std::optional<core::Uuid> taller = std::nullopt);
};

class UbicacionProductoForm : public MaestroNombreForm {
 public:
  explicit UbicacionProductoForm(std::optional<core::Uuid> taller = std::nullopt);
  explicit UbicacionProductoForm(const domain::UbicacionProducto& instancia,
                                 std::optional<core::Uuid> taller = std::nullopt);
};

// Product types. The code is stored in articles and lines, so it never
// changes once created: an existing type shows it but keeps its stored code.
// A new type takes the code typed (trimmed, as typed, at most 10
// characters) or else the name's slug with "_" for "-", cut to 10; a code a
// live type of the workshop already has gets the first free suffix _2, _3...
// (the code cut to make room).
class TipoProductoForm : public MaestroForm {
 public:
  explicit TipoProductoForm(std::optional<core::Uuid> taller = std::nullopt);
  explicit TipoProductoForm(const domain::TipoProducto& instancia, std::optional<core::Uuid> taller = std::nullopt);

 protected:
  void clean() override;

 private:
  void preparar();
};

// Vehicle brand creation and editing. A new brand whose slug another live
// brand of the workshop (the record's, else the current one) already has is
// refused.
class MarcaVehiculoForm : public forms::ModelForm {
 public:
  MarcaVehiculoForm();
  explicit MarcaVehiculoForm(const domain::MarcaVehiculo& instancia);

 protected:
  orm::Value clean_field(std::string_view name, orm::Value value) override;
};

// A model of a brand (the screen sets the brand and the workshop). Each
// year lies between 1900 and next year; `anio_hasta` may not precede
// `anio_desde`. A new model whose slug another live model of its brand
// already has is refused (when the brand is already set on the record).
class ModeloVehiculoForm : public forms::ModelForm {
 public:
  ModeloVehiculoForm();
  explicit ModeloVehiculoForm(const domain::ModeloVehiculo& instancia);

 protected:
  orm::Value clean_field(std::string_view name, orm::Value value) override;
  void clean() override;

 private:
  void preparar();
  int anio_maximo_ = 0;
};

}  // namespace vel::ui
