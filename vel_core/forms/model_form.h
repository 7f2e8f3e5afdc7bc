#pragma once
// Forms built from record metadata: one form field per named record field,
// with the record's kind, limits, choices and labels, bound to a record.
//
//   auto form = forms::ModelForm::for_meta(Vehiculo::model_meta(), {"matricula", "marca", "cliente"});
//   form.reference("cliente").set_query(Cliente::objects().filter({{"taller", taller_id}}));
//   form.set_instance(vehiculo);  // edits; without it, a new record
//   form.bind(request.form, request.files);
//   if (form.is_valid()) { form.save_to(vehiculo); vehiculo.save(); }
//
// Field from record field:
//   text N        CharField with maxlength N (null text: empty gives null)
//   long text     TextField;  e-mail: EmailField;  slug: SlugField
//   with choices  ChoiceField with the record's labels; "---------" first when
//                 the field may be blank or its default is not a choice
//   boolean       BooleanField (check box, never required); null: NullBooleanField
//   integers      IntegerField (0..32767 / 0..2147483647 for the unsigned kinds)
//   decimal P,S   DecimalField(P, S);  date: DateField;  time: TimeField
//   file, image   FileField / ImageField (saved by the screen, not by save_to)
//   reference     ReferenceField, refusing every id until the screen sets the
//                 query (or list) of records it offers
// The label is the verbose name with its first letter in upper case; a field
// is required unless the record field may be blank. Instants, UUIDs, JSON
// and non-editable fields have no form field (std::invalid_argument).
//
// Validation: after the form's own checks, the cleaned values are applied to
// a copy of the instance and the record's full_clean() runs on it, with the
// fields not in the form (and those that already failed) excluded, so its
// messages (live-row uniqueness included) appear beside their fields; the
// record's own clean() judges every field, and its messages about a field
// outside the form are the form's own. The instance itself is not touched
// until save_to().
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/forms/form.h"
#include "vel_core/orm/meta.h"
#include "vel_core/orm/record.h"

namespace vel::core::forms {

class ModelForm : public Form {
 public:
  // std::invalid_argument for a name that is not an editable field of `meta`.
  ModelForm(const orm::Meta& meta, const std::vector<std::string>& fields);
  static ModelForm for_meta(const orm::Meta& meta, const std::vector<std::string>& fields) {
    return ModelForm(meta, fields);
  }

  // The form field a record field gets.
  static std::unique_ptr<Field> field_for(const orm::FieldInfo& field);

  const orm::Meta& meta() const { return *meta_; }
  // Edits `record` (a copy is kept): its values are the initial ones and
  // validation compares against it. std::invalid_argument for a record of
  // another type.
  void set_instance(const orm::Record& record);
  // The record as given (a new one with its defaults when none was given).
  const orm::Record& instance() const { return *instance_; }

  ReferenceField& reference(std::string_view name) { return field_as<ReferenceField>(name); }

  // The instance's value for record fields, unless set_initial() gave one.
  // A new record's date that still holds the type's zero day (no default
  // declared) is shown empty rather than as 1970-01-01.
  orm::Value initial_for(std::string_view name) const override;

  // Writes the cleaned values into `record` (the fields of the form that are
  // record fields, files excepted; a field the request did not carry keeps
  // the record's value). std::logic_error unless the form is valid.
  void save_to(orm::Record& record);

 protected:
  void post_clean() override;

 private:
  // The record fields of the form that save_to() writes.
  std::vector<const orm::FieldInfo*> written_fields() const;
  void apply(orm::Record& record, ValidationError& errors) const;
  std::vector<std::string> exclusions();

  const orm::Meta* meta_;
  std::unique_ptr<orm::Record> instance_;
};

}  // namespace vel::core::forms
