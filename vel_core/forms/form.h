#pragma once
// Bound forms: declared fields in order, the posted data, validation into
// typed values, and errors per field and for the form as a whole.
//
//   forms::Form f;
//   f.add("nombre", forms::CharField(80)).label = "Nombre";
//   f.add("fecha", forms::DateField()).label = "Fecha";
//   f.bind(request.form, request.files);
//   if (f.is_valid()) use(f.cleaned("fecha").as<Date>());
//   else render(f.as_context());
//
// Validation runs once per binding: each field's clean() and then the
// form's clean_field() hook for it, then clean() (checks across fields),
// then post_clean() (record forms: the record's own validation). A field
// that fails has no cleaned value.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vel_core/errors.h"
#include "vel_core/forms/field.h"
#include "vel_core/http/request.h"
#include "vel_core/orm/value.h"

namespace vel::core::forms {

class Form;

// One field of a form together with its data: what a template draws.
class BoundField {
 public:
  BoundField(Form& form, std::string_view name);

  const std::string& name() const { return name_; }
  // The widget's id attribute: "id_" + name unless the widget sets its own.
  std::string id() const;
  const Field& field() const { return *field_; }
  // The texts shown: the posted ones on a bound form, else the formatted
  // initial value (always the initial value for a disabled field).
  std::vector<std::string> values() const;
  std::vector<std::string> errors() const;
  // The control's markup, escaped, with the field's limits, `required`,
  // `aria-invalid` when it has errors, and the id.
  std::string widget_html() const;
  // {name, id, label, value, values, errors, has_errors, required, disabled,
  //  help_text, help_id, widget (raw markup: {{{widget}}}), widget_type,
  //  is_checkbox, is_hidden}
  nlohmann::json context() const;

 private:
  Form* form_;
  std::string name_;
  const Field* field_;
};

class Form {
 public:
  Form() = default;
  virtual ~Form() = default;
  Form(Form&&) noexcept = default;
  Form& operator=(Form&&) noexcept = default;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // Declares a field after the others and returns it for setting up.
  template <class F>
  F& add(std::string name, F field) {
    static_assert(std::is_base_of_v<Field, F>, "a form field derives from forms::Field");
    auto owned = std::make_unique<F>(std::move(field));
    F& ref = *owned;
    put(std::move(name), std::move(owned));
    return ref;
  }
  // Replaces the field of that name in its place, or appends it.
  Field& put(std::string name, std::unique_ptr<Field> field);
  void remove(std::string_view name);
  bool has_field(std::string_view name) const;
  // std::out_of_range when the form has no such field.
  Field& field(std::string_view name);
  const Field& field(std::string_view name) const;
  // The field as its kind; std::logic_error when it is of another kind.
  template <class F>
  F& field_as(std::string_view name) {
    auto* f = dynamic_cast<F*>(&field(name));
    if (f == nullptr) throw std::logic_error("El campo «" + std::string(name) + "» no es del tipo pedido");
    return *f;
  }
  const std::vector<std::string>& field_names() const { return names_; }

  // Initial values shown by an unbound form; they take precedence over the
  // fields' own.
  void set_initial(std::string name, orm::Value value);
  virtual orm::Value initial_for(std::string_view name) const;

  void bind(http::MultiDict data, http::Files files = {});
  bool is_bound() const { return bound_; }
  const http::MultiDict& data() const { return data_; }
  const http::Files& files() const { return files_; }

  // Validates on first use after binding; an unbound form is never valid.
  bool is_valid();
  const ValidationError& errors();
  std::vector<std::string> non_field_errors();
  // An error for `field`, or for the form as a whole with "" or "__all__";
  // the field loses its cleaned value. std::invalid_argument for a name that
  // is not a field.
  void add_error(std::string_view field, std::string message);

  bool has_cleaned(std::string_view name) const;
  // std::out_of_range when the field has no cleaned value.
  const orm::Value& cleaned(std::string_view name) const;
  void set_cleaned(std::string name, orm::Value value);
  const std::map<std::string, orm::Value, std::less<>>& cleaned_data() const { return cleaned_; }
  // The upload behind a cleaned file field; null when none was sent.
  const http::UploadedFile* cleaned_file(std::string_view name) const;

  BoundField operator[](std::string_view name) { return BoundField(*this, name); }
  // {fields: [field context...], field: {name: field context}, non_field_errors,
  //  errors: {name: [...]}, has_errors, is_bound}
  nlohmann::json as_context();

 protected:
  // After the field's own checks: returns the value to keep, or throws
  // ValidationError (its messages go to that field).
  virtual orm::Value clean_field(std::string_view name, orm::Value value) {
    (void)name;
    return value;
  }
  // Checks across fields; add_error(), or throw ValidationError keyed by
  // field ("__all__" for the form).
  virtual void clean() {}
  virtual void post_clean() {}
  // Files the messages of `e` under its fields; keys that are not fields of
  // this form go to the form as a whole.
  void add_errors(const ValidationError& e);
  // The initial value set with set_initial(), or null.
  const orm::Value* explicit_initial(std::string_view name) const;
  // Forgets a validation already made (the fields or the data changed).
  void invalidate() { validated_ = false; }

 private:
  void full_clean();
  std::size_t index_of(std::string_view name) const;

  std::vector<std::string> names_;
  std::vector<std::unique_ptr<Field>> fields_;
  std::map<std::string, orm::Value, std::less<>> initial_;
  http::MultiDict data_;
  http::Files files_;
  bool bound_ = false;
  bool validated_ = false;
  ValidationError errors_;
  std::map<std::string, orm::Value, std::less<>> cleaned_;
};

}  // namespace vel::core::forms
