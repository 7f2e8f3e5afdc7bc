/*
 * Builds form fields from record metadata and carries validated values back into records. The
 * constructor maps each named record field to a form field; initial_for() then shows the values of
 * a private copy of the bound record. During validation, post_clean() writes the cleaned values to
 * a second, throwaway copy and runs the record's full_clean() on that, so neither the bound copy
 * nor the caller's record changes. save_to() repeats the same writing step, apply(), on the
 * caller's record once the form is valid. Form fields and lists here point into the Meta object,
 * which must outlive them.
 */
#include "vel_core/forms/model_form.h"

#include <algorithm>
#include <stdexcept>

#include "vel_core/forms/messages.h"
#include "vel_core/orm/convert.h"
#include "vel_core/text.h"

namespace vel::core::forms {

namespace {

using orm::Kind;

// The remainder starts after as many bytes as cut() returned, not after a fixed single byte, so
// the upper-cased part is neither repeated nor split.
std::string capfirst(const std::string& s) {
  const std::string first = text::cut(s, 1);
  return text::upper(first) + s.substr(first.size());
}

bool is_file(const orm::FieldInfo& f) { return f.spec.kind == Kind::file || f.spec.kind == Kind::image; }

// Posted texts become typed values through coerce, using the record field's own conversion. The
// lambda keeps a pointer to `f`, so the FieldInfo must live as long as the form field.
std::unique_ptr<Field> choice_field(const orm::FieldInfo& f) {
  const orm::Choices& list = *f.spec.choice_list;
  std::vector<Choice> options;
  bool default_is_choice = false;
  if (f.default_value && !f.default_value->is_null()) {
    const std::string d = orm::convert::to_text(f, *f.default_value);
    default_is_choice = list.contains(d);
  }
  // The empty option lets the user leave the field unset, or forces a deliberate choice. With
  // choices a and b on a non-blank field, default "a" gives just a and b; default "z", or no
  // default, puts "---------" first.
  if (f.spec.is_blank || !default_is_choice) options.push_back({"", "---------"});
  for (const auto& item : list.items()) options.push_back({item.value, item.label});
  auto field = std::make_unique<ChoiceField>(std::move(options));
  const orm::FieldInfo* info = &f;
  field->coerce = [info](const std::string& s) { return orm::convert::from_text(*info, s); };
  const bool text_kind = orm::convert::canon_of(f.spec.kind) == orm::convert::Canon::text;
  // An empty choice becomes "" in a text column that refuses null, and null elsewhere, so a
  // nullable text column or a numeric one does not receive an empty string.
  field->empty_value = text_kind && !f.spec.is_null ? orm::Value(std::string()) : orm::Value();
  return field;
}

std::unique_ptr<Field> make_field(const orm::FieldInfo& f) {
  // Clamping to 0 comes before the cast because a negative length would wrap around to a huge
  // unsigned limit.
  const auto max = static_cast<std::size_t>(std::max(f.spec.max_length, 0));
  // Choices take precedence over the kind, so this test must stay ahead of the switch. Booleans
  // and references keep their own fields even when they carry a choice list.
  if (f.spec.choice_list != nullptr && f.spec.kind != Kind::boolean && f.spec.kind != Kind::ref) return choice_field(f);
  switch (f.spec.kind) {
    case Kind::text: {
      auto field = std::make_unique<CharField>(max);
      if (f.spec.is_null) field->empty_value = orm::Value();
      return field;
    }
    case Kind::long_text: {
      auto field = std::make_unique<TextField>();
      if (f.spec.is_null) field->empty_value = orm::Value();
      return field;
    }
    case Kind::email:
      return std::make_unique<EmailField>(max);
    case Kind::slug:
      return std::make_unique<SlugField>(max);
    case Kind::boolean:
      if (f.spec.is_null) return std::make_unique<NullBooleanField>();
      return std::make_unique<BooleanField>();
    case Kind::uint32:
      return std::make_unique<IntegerField>(0, 2147483647);
    case Kind::uint16:
      return std::make_unique<IntegerField>(0, 32767);
    case Kind::int64:
      return std::make_unique<IntegerField>();
    case Kind::decimal:
      return std::make_unique<DecimalField>(f.spec.precision, f.spec.scale);
    case Kind::date:
      return std::make_unique<DateField>();
    case Kind::time:
      return std::make_unique<TimeField>();
    case Kind::file:
      return std::make_unique<FileField>(max);
    case Kind::image:
      return std::make_unique<ImageField>(max);
    case Kind::ref: {
      const orm::Meta* target = nullptr;
      try {
        target = &f.target();
      } catch (const std::out_of_range&) {
        // Target not registered yet: the query the screen sets is not checked.
      }
      return std::make_unique<ReferenceField>(target);
    }
    // These kinds leave the switch and reach the throw below, so naming one of them in a form
    // fails at construction.
    case Kind::auto_id:
    case Kind::instant:
    case Kind::uuid:
    case Kind::json_list:
    case Kind::json_object:
      break;
  }
  throw std::invalid_argument("El campo «" + f.name + "» no tiene campo de formulario");
}

// A copy of `src` that validation may change freely: same type, same values,
// same stored state and database alias.
std::unique_ptr<orm::Record> copy_record(const orm::Record& src) {
  // Values travel through each field's ops, which work on any record type. The stored mark comes
  // last and just for stored sources; a copy of a new record stays new, which initial_for() relies
  // on.
  const orm::Meta& m = src.meta();
  std::unique_ptr<orm::Record> dst = m.make_for_load();
  for (const orm::FieldInfo& f : m.fields) f.ops->set(f.member(*dst), f.ops->get(f.member(src)), f);
  if (src.is_stored()) orm::RecordAccess::mark_loaded(*dst, src.db_alias());
  return dst;
}

}  // namespace

std::unique_ptr<Field> ModelForm::field_for(const orm::FieldInfo& f) {
  std::unique_ptr<Field> field = make_field(f);
  field->label = capfirst(f.label());
  field->help_text = f.help;
  // Check boxes and three-state selectors are never required.
  if (f.spec.kind != Kind::boolean) field->required = !f.spec.is_blank;
  return field;
}

ModelForm::ModelForm(const orm::Meta& meta, const std::vector<std::string>& fields)
    : meta_(&meta), instance_(meta.make()) {
  for (const std::string& name : fields) {
    const orm::FieldInfo* f = meta.find(name);
    // The name comparison accepts just the field's own name, even if find() returned a field for
    // another spelling. Otherwise later lookups by f->name would miss the form field.
    if (f == nullptr || f->name != name) throw std::invalid_argument("«" + name + "» no es un campo de " + meta.label);
    if (!f->spec.is_editable || f->spec.is_primary_key || f->spec.kind == Kind::auto_id)
      throw std::invalid_argument("El campo «" + name + "» de " + meta.label + " no es editable");
    put(name, field_for(*f));
  }
}

void ModelForm::set_instance(const orm::Record& record) {
  // Types are compared by the address of their Meta, so a record must come from the very same Meta
  // object as the form.
  if (&record.meta() != meta_)
    throw std::invalid_argument("El registro es de " + record.meta().label + ", no de " + meta_->label);
  // Working on a copy means later changes to the caller's record do not reach the form.
  // Invalidating follows because earlier results belonged to the previous instance.
  instance_ = copy_record(record);
  invalidate();
}

orm::Value ModelForm::initial_for(std::string_view name) const {
  if (const orm::Value* v = explicit_initial(name)) return *v;
  const orm::FieldInfo* f = meta_->find(name);
  if (f == nullptr || f->name != name) return Form::initial_for(name);
  orm::Value v = f->ops->get(f->member(*instance_));
  // A stored record with that same day is shown as it is, since there the day is real data.
  if (!instance_->is_stored() && f->spec.kind == Kind::date && v.is<Date>() && v.as<Date>() == Date()) return {};
  return v;
}

std::vector<const orm::FieldInfo*> ModelForm::written_fields() const {
  std::vector<const orm::FieldInfo*> out;
  for (const std::string& name : field_names()) {
    const orm::FieldInfo* f = meta_->find(name);
    // Form fields without a record field of the same name are left out here, so a screen can add
    // extra inputs without save_to() trying to write them.
    if (f != nullptr && f->name == name && f->spec.is_editable && !is_file(*f)) out.push_back(f);
  }
  return out;
}

void ModelForm::apply(orm::Record& record, ValidationError& errors) const {
  for (const orm::FieldInfo* f : written_fields()) {
    if (!has_cleaned(f->name)) continue;
    const Field& field = this->field(f->name);
    // Omitted and sent empty are different cases: for a field with default "x", a request without
    // the key leaves the record's value alone, while a key posted empty goes on and is written as
    // empty.
    const orm::Value& v = cleaned(f->name);
    // A field the request did not carry keeps the record's value (its default on a new record).
    if (f->default_value && field.omitted(field.read(data(), files(), f->name)) && field.is_empty(v)) continue;
    // Null for a column that refuses it is reported as a missing value and never reaches
    // set_value().
    if (v.is_null() && !f->spec.is_null) {
      errors.add(f->name, std::string(msg::kRequired));
      continue;
    }
    try {
      record.set_value(f->name, v);
    } catch (const ValidationError& e) {
      // Messages are refiled under this field's name whatever key the record used, so they appear
      // beside the right input.
      for (const std::string& key : e.fields()) {
        for (const std::string& m : e.messages(key)) errors.add(f->name, m);
      }
    }
  }
}

std::vector<std::string> ModelForm::exclusions() {
  std::vector<std::string> out;
  const ValidationError& errs = errors();
  for (const orm::FieldInfo& f : meta_->fields) {
    // Excluded from the record's per-field checks: fields outside the form, files, which the
    // screen saves, and fields that already have an error.
    bool skip = !has_field(f.name) || is_file(f) || errs.has(f.name);
    if (!skip) {
      // A field the form lets go empty although the record does not: the
      // form (or the screen) fills it, so the record does not judge it.
      const Field& field = this->field(f.name);
      skip = !f.spec.is_blank && !field.required && (!has_cleaned(f.name) || field.is_empty(cleaned(f.name)));
    }
    if (skip) out.push_back(f.name);
  }
  return out;
}

void ModelForm::post_clean() {
  std::unique_ptr<orm::Record> scratch = copy_record(*instance_);
  ValidationError applied;
  apply(*scratch, applied);
  // These errors must be added before exclusions() runs, because it reads errors() to leave out
  // the fields that failed while being applied.
  add_errors(applied);
  try {
    scratch->full_clean(exclusions());
  } catch (const ValidationError& e) {
    // The record's own rules (clean) judge every field; a field the form has
    // already refused keeps just the form's message.
    ValidationError nuevos;
    for (const std::string& key : e.fields()) {
      // General messages pass through, as do those about fields outside the form; add_errors()
      // decides where they are shown.
      if (key != ValidationError::kNonField && has_field(key) && errors().has(key)) continue;
      for (const std::string& m : e.messages(key)) nuevos.add(key, m);
    }
    add_errors(nuevos);
  }
}

void ModelForm::save_to(orm::Record& record) {
  if (&record.meta() != meta_)
    throw std::invalid_argument("El registro es de " + record.meta().label + ", no de " + meta_->label);
  // Validation ran against the copy in instance_, but the values go to the record given here, so a
  // field the request omitted keeps this record's own value.
  if (!is_valid()) throw std::logic_error("save_to() de un formulario no válido");
  ValidationError errors;
  // Errors are collected over the whole pass and thrown together, after the fields that did apply
  // have been written.
  apply(record, errors);
  if (!errors.empty()) throw errors;
}

}  // namespace vel::core::forms
