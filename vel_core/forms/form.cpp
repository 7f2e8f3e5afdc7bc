/*
 * Holds a form's fields, initial values and posted data, and turns them on demand into typed
 * values or errors. Changing the fields or the data only marks the result stale; the next errors()
 * call runs full_clean(), which cleans the fields in order and then runs the form-wide hooks. A
 * BoundField draws one field from that same state, so drawing can itself set off validation. It
 * holds bare pointers: it must not outlive the form, nor the field object, which put() and
 * remove() can destroy.
 */
#include "vel_core/forms/form.h"

#include <algorithm>

namespace vel::core::forms {

namespace {

std::string auto_id(std::string_view name) { return "id_" + std::string(name); }

bool is_non_field(std::string_view key) { return key.empty() || key == ValidationError::kNonField; }

}  // namespace

// ---------------------------------------------------------------- BoundField

BoundField::BoundField(Form& form, std::string_view name) : form_(&form), name_(name), field_(&form.field(name)) {}

std::string BoundField::id() const { return field_->widget.attrs.get("id").value_or(auto_id(name_)); }

std::vector<std::string> BoundField::values() const {
  // Posted texts are returned unconverted, so a refused input such as "abc" in a number field is
  // shown again as typed.
  if (!form_->is_bound() || field_->disabled) return field_->format(form_->initial_for(name_));
  return field_->read(form_->data(), form_->files(), name_).values;
}

std::vector<std::string> BoundField::errors() const { return form_->errors().messages(name_); }

std::string BoundField::widget_html() const {
  const Field& f = *field_;
  // Works on a copy, so limits and flags added for one drawing do not stay in the field's widget.
  Attrs attrs = f.widget.attrs;
  f.add_widget_attrs(attrs);
  const std::vector<Choice> choices = f.choices();
  // A file field with a stored initial value counts as having a file, which the widget weighs when
  // deciding whether the browser should demand one.
  const bool has_file = dynamic_cast<const FileField*>(&f) != nullptr && !f.is_empty(form_->initial_for(name_));
  if (f.required && !attrs.has("required") && f.widget.uses_required_attribute(choices, has_file))
    attrs.set_flag("required");
  if (f.disabled) attrs.set_flag("disabled");
  if (!errors().empty()) attrs.set("aria-invalid", "true");
  const std::string id = this->id();
  if (!f.help_text.empty() && !attrs.has("aria-describedby")) attrs.set("aria-describedby", id + "_helptext");
  // Set as a default so that an id given by the widget survives; id() returned that same id for
  // the help text reference above.
  attrs.set_default("id", id);
  return f.widget.render(name_, values(), attrs, choices);
}

nlohmann::json BoundField::context() const {
  const std::vector<std::string> shown = values();
  const std::vector<std::string> errs = errors();
  const std::string id = this->id();
  return {
      {"name", name_},
      {"id", id},
      {"label", field_->label},
      {"value", shown.empty() ? std::string() : shown.back()},
      {"values", shown},
      {"errors", errs},
      {"has_errors", !errs.empty()},
      {"required", field_->required},
      {"disabled", field_->disabled},
      {"help_text", field_->help_text},
      {"help_id", id + "_helptext"},
      {"widget", widget_html()},
      {"widget_type", field_->widget.kind()},
      {"is_checkbox", field_->widget.control() == Widget::Control::checkbox},
      {"is_hidden", field_->widget.is_hidden()},
  };
}

// ---------------------------------------------------------------- Form

std::size_t Form::index_of(std::string_view name) const {
  // names_ and fields_ are parallel: one index serves both, and names_.size() means not found.
  auto it = std::find(names_.begin(), names_.end(), name);
  return it == names_.end() ? names_.size() : static_cast<std::size_t>(it - names_.begin());
}

Field& Form::put(std::string name, std::unique_ptr<Field> field) {
  // Taken before the pointer is moved; the field itself stays where it is on the heap, so the
  // reference remains good until the field is replaced or removed.
  Field& ref = *field;
  if (const std::size_t i = index_of(name); i < names_.size()) {
    fields_[i] = std::move(field);
  } else {
    names_.push_back(std::move(name));
    fields_.push_back(std::move(field));
  }
  invalidate();
  return ref;
}

void Form::remove(std::string_view name) {
  if (const std::size_t i = index_of(name); i < names_.size()) {
    names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(i));
    fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
    invalidate();
  }
}

bool Form::has_field(std::string_view name) const { return index_of(name) < names_.size(); }

Field& Form::field(std::string_view name) {
  const std::size_t i = index_of(name);
  if (i == names_.size()) throw std::out_of_range("El formulario no tiene el campo «" + std::string(name) + "»");
  return *fields_[i];
}

const Field& Form::field(std::string_view name) const { return const_cast<Form*>(this)->field(name); }

void Form::set_initial(std::string name, orm::Value value) {
  initial_.insert_or_assign(std::move(name), std::move(value));
}

const orm::Value* Form::explicit_initial(std::string_view name) const {
  auto it = initial_.find(name);
  return it == initial_.end() ? nullptr : &it->second;
}

orm::Value Form::initial_for(std::string_view name) const {
  // An explicit initial value wins even when it is null. Without one, a name that is not a field
  // throws from field().
  if (const orm::Value* v = explicit_initial(name)) return *v;
  return field(name).initial;
}

void Form::bind(http::MultiDict data, http::Files files) {
  data_ = std::move(data);
  files_ = std::move(files);
  bound_ = true;
  invalidate();
}

bool Form::is_valid() { return is_bound() && errors().empty(); }

const ValidationError& Form::errors() {
  if (!validated_) full_clean();
  return errors_;
}

std::vector<std::string> Form::non_field_errors() { return errors().non_field_messages(); }

// Does not validate first: a full_clean() that runs later clears what was added, so call it from a
// hook or after errors().
void Form::add_error(std::string_view field, std::string message) {
  if (is_non_field(field)) {
    errors_.add(ValidationError::kNonField, std::move(message));
    return;
  }
  if (!has_field(field)) throw std::invalid_argument("El formulario no tiene el campo «" + std::string(field) + "»");
  errors_.add(field, std::move(message));
  if (auto it = cleaned_.find(field); it != cleaned_.end()) cleaned_.erase(it);
}

void Form::add_errors(const ValidationError& e) {
  for (const std::string& key : e.fields()) {
    // A key unknown to this form would make add_error() throw, so its messages move to the form as
    // a whole and lose the key.
    const std::string_view target = has_field(key) ? std::string_view(key) : ValidationError::kNonField;
    for (const std::string& m : e.messages(key)) add_error(target, m);
  }
}

bool Form::has_cleaned(std::string_view name) const { return cleaned_.find(name) != cleaned_.end(); }

const orm::Value& Form::cleaned(std::string_view name) const {
  auto it = cleaned_.find(name);
  if (it == cleaned_.end()) throw std::out_of_range("El campo «" + std::string(name) + "» no tiene valor validado");
  return it->second;
}

void Form::set_cleaned(std::string name, orm::Value value) {
  cleaned_.insert_or_assign(std::move(name), std::move(value));
}

const http::UploadedFile* Form::cleaned_file(std::string_view name) const {
  // A kept initial value also counts as cleaned, but then no upload exists under the name and the
  // lookup decides the result.
  if (!has_cleaned(name) || !has_field(name) || dynamic_cast<const FileField*>(&field(name)) == nullptr) return nullptr;
  return files_.get(name);
}

void Form::full_clean() {
  // Marked first, so that errors() called from the hooks sees the errors so far.
  validated_ = true;
  errors_ = ValidationError();
  cleaned_.clear();
  // An unbound form ends with no errors and no cleaned values, which is why is_valid() also asks
  // is_bound().
  if (!bound_) return;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const std::string& name = names_[i];
    const Field& f = *fields_[i];
    const orm::Value initial = initial_for(name);
    Submitted s;
    if (f.disabled) {
      s.present = true;
      // The initial value takes the place of the posted texts and goes through the same cleaning;
      // what the browser sent for the name is never read.
      s.values = f.format(initial);
    } else {
      s = f.read(data_, files_, name);
    }
    try {
      // Stored before the hook runs, so clean_field() can already look up this field and the
      // earlier ones through cleaned().
      cleaned_.insert_or_assign(name, f.clean(s, initial));
      orm::Value v = clean_field(name, cleaned_.at(name));
      cleaned_.insert_or_assign(name, std::move(v));
    } catch (const ValidationError& e) {
      for (const std::string& key : e.fields()) {
        // Whatever key the exception carries, its messages are filed under the field being
        // cleaned.
        for (const std::string& m : e.messages(key)) errors_.add(name, m);
      }
      // Needed when the hook throws, since the field's own value was stored already.
      cleaned_.erase(name);
    }
  }
  try {
    // Runs even when fields have failed, so an override must test has_cleaned() before calling
    // cleaned(). The same holds for post_clean(), which runs outside this try.
    clean();
  } catch (const ValidationError& e) {
    add_errors(e);
  }
  post_clean();
}

nlohmann::json Form::as_context() {
  nlohmann::json list = nlohmann::json::array();
  nlohmann::json by_name = nlohmann::json::object();
  for (const std::string& name : names_) {
    nlohmann::json c = BoundField(*this, name).context();
    // Copied here before the next line moves it into the list.
    by_name[name] = c;
    list.push_back(std::move(c));
  }
  const ValidationError& e = errors();
  return {{"fields", std::move(list)}, {"field", std::move(by_name)}, {"non_field_errors", e.non_field_messages()},
          {"errors", e.to_json()},     {"has_errors", !e.empty()},    {"is_bound", is_bound()}};
}

}  // namespace vel::core::forms
