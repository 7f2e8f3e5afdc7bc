#pragma once
// The staff forms of customers, vehicles and photos, on the platform's
// record forms, and the conventions every staff form follows:
//
// - Each field takes its kind, limits, choices and default from the record
//   field of the same name and is required unless the record field may be
//   blank (or the form says otherwise).
// - The workshop, the owning customer, vehicle, order or estimate and the
//   numbers are never form fields: the screen sets them on the record, so a
//   post cannot move a record to another workshop or owner.
// - Dates are drawn by fecha_input() and read only as "%Y-%m-%d", the form
//   every browser's date picker sends.
//
//   ClienteForm form(cliente);                 // or ClienteForm() for a new one
//   form.bind(request.form, request.files);
//   if (form.is_valid()) { form.save_to(cliente); cliente.taller = taller_id; cliente.save(); }
//   else context["form"] = form.as_context();
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/forms/forms.h"
#include "vel_domain/models.h"
#include "vel_ui/imagenes.h"

namespace vel::ui {

namespace forms = core::forms;
namespace orm = core::orm;

// The photo size limit of the photo forms.
inline constexpr std::size_t TAMANO_MAXIMO_FOTO_MB = 25;
inline constexpr std::size_t TAMANO_MAXIMO_FOTO_BYTES = TAMANO_MAXIMO_FOTO_MB * 1024 * 1024;  // 26,214,400

inline constexpr std::string_view MSG_NOMBRE_OBLIGATORIO = "El nombre es obligatorio.";
inline constexpr std::string_view MSG_MATRICULA_OBLIGATORIA = "La matrícula es obligatoria.";
inline constexpr std::string_view MSG_MATRICULA_REPETIDA = "Ya existe un vehículo con esa matrícula en el taller.";
inline constexpr std::string_view MSG_IMAGEN_NO_PROCESABLE = "No se pudo procesar la imagen. Prueba con otro archivo.";
// "La imagen pesa demasiado (máximo 25 MB). Prueba a hacer la foto con menos
// calidad o recórtala antes de subirla."
std::string msg_imagen_demasiado_grande();

// The date input of the staff forms (FechaInput): type "date", values shown
// as "%Y-%m-%d".
forms::Widget fecha_input();

// Customer creation and editing.
class ClienteForm : public forms::ModelForm {
 public:
  ClienteForm();
  explicit ClienteForm(const domain::Cliente& instancia);

 protected:
  // An empty kind keeps the record's, else "particular".
  orm::Value clean_field(std::string_view name, orm::Value value) override;
};

// Vehicle editing (the screen sets the workshop and the customer). The plate
// is stored normalised and must be free among the live vehicles of the
// record's workshop (the current workshop when the record has none yet),
// the edited vehicle left out; the VIN is checked by validar_vin and stored
// normalised.
class VehiculoForm : public forms::ModelForm {
 public:
  VehiculoForm();
  explicit VehiculoForm(const domain::Vehiculo& instancia);

 protected:
  orm::Value clean_field(std::string_view name, orm::Value value) override;
};

// The rules shared by the photo forms: `imagen` must be a decodable image
// ("No se pudo procesar la imagen...") of at most 25 MB, then it is
// re-encoded by optimizar_imagen during validation, so a photo whose pixels
// turn out to be broken is a form error too; `descripcion` is optional.
// The screen stores imagen_optimizada() (JPEG, named by the screen), never
// the upload.
class FotoFormMixin : public forms::ModelForm {
 public:
  // The re-encoded photo of a valid bound form that carried a new image;
  // null otherwise.
  const imagenes::ImagenEnMemoria* imagen_optimizada();

 protected:
  explicit FotoFormMixin(const orm::Meta& meta);
  void clean() override;

 private:
  std::optional<imagenes::ImagenEnMemoria> optimizada_;
};

// A repair-order photo (the screen sets the workshop and the order).
class FotoOrdenForm : public FotoFormMixin {
 public:
  FotoOrdenForm();
  explicit FotoOrdenForm(const domain::FotoOrden& instancia);
};

// An estimate photo (the screen sets the workshop and the estimate).
class FotoPresupuestoForm : public FotoFormMixin {
 public:
  FotoPresupuestoForm();
  explicit FotoPresupuestoForm(const domain::FotoPresupuesto& instancia);
};

}  // namespace vel::ui
