#pragma once
// Form fields: each reads what the browser sent for its name, converts it to
// a typed value (orm::Value) and checks it, with the standard messages of
// messages.h. A field refuses by throwing ValidationError with messages for
// the record as a whole; the form files them under the field's name.
//
// Empty input: a field whose input is missing or exactly "" is empty (null,
// or "" for text). Text fields strip surrounding blanks first; for numbers,
// dates and times a text of blanks alone is not empty but invalid.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/decimal.h"
#include "vel_core/errors.h"
#include "vel_core/forms/widget.h"
#include "vel_core/http/request.h"
#include "vel_core/orm/query.h"
#include "vel_core/orm/value.h"

namespace vel::core::forms {

// What the browser sent under one field name.
struct Submitted {
  bool present = false;             // the name came among the fields or the files
  std::vector<std::string> values;  // every value posted under the name, in order
  const http::UploadedFile* file = nullptr;

  // The last value posted (a later one overrides), "" when none.
  std::string last() const { return values.empty() ? std::string() : values.back(); }
};

// An extra check on a cleaned, non-empty value: the message, or nothing.
using Validator = std::function<std::optional<std::string>(const orm::Value&)>;

class Field {
 public:
  virtual ~Field() = default;

  std::string label;
  std::string help_text;
  bool required = true;
  // Shown but not editable: the posted value is ignored and the initial
  // value is the field's value.
  bool disabled = false;
  orm::Value initial;
  Widget widget;
  // Run in order after the field's own checks, every message kept.
  std::vector<Validator> validators;

  // Replaces a standard message of this field: "required", "invalid",
  // "invalid_choice" ("{value}" stands for the posted text), "empty" (file),
  // "invalid_image".
  Field& set_message(std::string code, std::string text);

  // The submitted input of `name`.
  virtual Submitted read(const http::MultiDict& data, const http::Files& files, std::string_view name) const;
  // The input is absent from the request (an unticked check box is never absent).
  virtual bool omitted(const Submitted& s) const { return !s.present; }

  // Converts and checks. `initial` is the field's initial value (a file
  // field keeps it when no new file is sent). ValidationError on refusal.
  orm::Value clean(const Submitted& s, const orm::Value& initial) const;

  // The texts the widget shows for a (initial) value.
  virtual std::vector<std::string> format(const orm::Value& v) const;
  // Options of selectors and radio buttons.
  virtual std::vector<Choice> choices() const { return {}; }
  // The field's limits as widget attributes (maxlength, min, max, step).
  virtual void add_widget_attrs(Attrs& attrs) const { (void)attrs; }
  // Null, "" or an empty list.
  virtual bool is_empty(const orm::Value& v) const;

 protected:
  explicit Field(Widget w) : widget(std::move(w)) {}
  Field(const Field&) = default;
  Field& operator=(const Field&) = default;

  virtual orm::Value to_value(const Submitted& s, const orm::Value& initial) const = 0;
  // The required rule; overrides add the kind's own (valid choice...).
  // Throws on the first fault.
  virtual void validate(const orm::Value& v) const;
  // The limits of a non-empty value (length, range, digits, format), every
  // message collected; the field's validators run after them.
  virtual void check(const orm::Value& v, std::vector<std::string>& errors) const { (void)v, (void)errors; }

  std::string message(std::string_view code, std::string_view fallback) const;
  [[noreturn]] void fail(std::string_view code, std::string_view fallback) const;

 private:
  std::map<std::string, std::string, std::less<>> messages_;
};

// Text of at most max_length code points (0: no limit), blanks stripped at
// both ends unless strip is off. Empty gives empty_value ("" by default;
// null for text fields that hold null).
class CharField : public Field {
 public:
  explicit CharField(std::size_t max_length = 0, Widget w = Widget::text_input());
  std::size_t max_length = 0;
  bool strip = true;
  orm::Value empty_value = std::string();

  void add_widget_attrs(Attrs& attrs) const override;

 protected:
  orm::Value to_value(const Submitted& s, const orm::Value& initial) const override;
  // Length and null characters (which no database column takes).
  void check(const orm::Value& v, std::vector<std::string>& errors) const override;
};

// A long text: no limit by default, drawn as a text area.
class TextField : public CharField {
 public:
  explicit TextField(int rows = 10) : CharField(0, Widget::textarea(rows)) {}
};

// An e-mail address (at most 254 characters by default).
class EmailField : public CharField {
 public:
  explicit EmailField(std::size_t max_length = 254) : CharField(max_length, Widget::email_input()) {}

 protected:
  void check(const orm::Value& v, std::vector<std::string>& errors) const override;
};

// ASCII letters, digits, "_" and "-".
class SlugField : public CharField {
 public:
  explicit SlugField(std::size_t max_length = 50) : CharField(max_length) {}

 protected:
  void check(const orm::Value& v, std::vector<std::string>& errors) const override;
};

// A whole number (int64), optionally bounded; "12.0" reads as 12.
class IntegerField : public Field {
 public:
  IntegerField(std::optional<std::int64_t> min = std::nullopt, std::optional<std::int64_t> max = std::nullopt);
  std::optional<std::int64_t> min_value;
  std::optional<std::int64_t> max_value;

  void add_widget_attrs(Attrs& attrs) const override;

 protected:
  orm::Value to_value(const Submitted& s, const orm::Value& initial) const override;
  void check(const orm::Value& v, std::vector<std::string>& errors) const override;
};

// An exact decimal with a point ("12.50"; a decimal comma is refused, as a
// number input always sends a point), checked against its column:
// at most max_digits digits, decimal_places of them after the point
// (max_digits 0: unchecked).
class DecimalField : public Field {
 public:
  explicit DecimalField(int max_digits = 0, int decimal_places = 0);
  int max_digits = 0;
  int decimal_places = 0;
  std::optional<Decimal> min_value;
  std::optional<Decimal> max_value;

  void add_widget_attrs(Attrs& attrs) const override;

 protected:
  orm::Value to_value(const Submitted& s, const orm::Value& initial) const override;
  void check(const orm::Value& v, std::vector<std::string>& errors) const override;
};

// A date, read only as "%Y-%m-%d" (what a date input sends).
class DateField : public Field {
 public:
  DateField() : Field(Widget::date_input()) {}

 protected:
  orm::Value to_value(const Submitted& s, const orm::Value& initial) const override;
};

// A time of day, read only as "%H:%M".
class TimeField : public Field {
 public:
  TimeField() : Field(Widget::time_input()) {}

 protected:
  orm::Value to_value(const Submitted& s, const orm::Value& initial) const override;
};

// A check box: absent means false. Required means it must be ticked.
class BooleanField : public Field {
 public:
  BooleanField() : Field(Widget::checkbox()) { required = false; }
  bool omitted(const Submitted&) const override { return false; }
  bool is_empty(const orm::Value& v) const override { return v.is_null(); }

 protected:
  orm::Value to_value(const Submitted& s, const orm::Value& initial) const override;
  void validate(const orm::Value& v) const override;
};

// Yes / no / not decided: true, false or null. Never required.
class NullBooleanField : public Field {
 public:
  NullBooleanField() : Field(Widget::null_boolean_select()) { required = false; }
  bool is_empty(const orm::Value& v) const override { return v.is_null(); }

 protected:
  orm::Value to_value(const Submitted& s, const orm::Value& initial) const override;
  void validate(const orm::Value&) const override {}
};

// One of a list of options. The posted text is the option's value; coerce
// (when set) turns it into the typed value, empty gives empty_value.
class ChoiceField : public Field {
 public:
  explicit ChoiceField(std::vector<Choice> options = {}, Widget w = Widget::select());
  std::vector<Choice> options;
  std::function<orm::Value(const std::string&)> coerce;
  orm::Value empty_value = std::string();

  std::vector<Choice> choices() const override { return options; }
  bool valid_value(std::string_view v) const;

 protected:
  orm::Value to_value(const Submitted& s, const orm::Value& initial) const override;
};

// Several of a list of options; the value is a JSON array of the chosen texts.
class MultipleChoiceField : public Field {
 public:
  explicit MultipleChoiceField(std::vector<Choice> options = {}, Widget w = Widget::select_multiple());
  std::vector<Choice> options;

  std::vector<Choice> choices() const override { return options; }
  std::vector<std::string> format(const orm::Value& v) const override;
  // Nothing selected sends nothing, so the input is never absent.
  bool omitted(const Submitted&) const override { return false; }

 protected:
  orm::Value to_value(const Submitted& s, const orm::Value& initial) const override;
};

// A reference to one of the records the screen offers: the rows of a query
// (set_query) or an explicit list of ids and labels (set_options). Until
// one is set no id is accepted, so a form can never point a record at rows
// the screen did not choose (another workshop's, a tombstone). The value is
// the record's Uuid.
class ReferenceField : public Field {
 public:
  // `target`: the referenced record type, checked against the query given.
  explicit ReferenceField(const orm::Meta* target = nullptr, Widget w = Widget::select());

  // The offered rows (each call replaces the previous offer);
  // std::invalid_argument for a query of another record type.
  ReferenceField& set_query(orm::QuerySet query);
  ReferenceField& set_options(std::vector<Choice> options);
  // How an offered record is labelled; by default its str().
  ReferenceField& set_label(std::function<std::string(const orm::Record&)> label);
  bool has_offer() const { return query_.has_value() || options_.has_value(); }

  // "---------"; none when the field is required and has an initial value.
  std::optional<std::string> empty_label = std::string("---------");

  std::vector<Choice> choices() const override;

 protected:
  orm::Value to_value(const Submitted& s, const orm::Value& initial) const override;

 private:
  bool offered(const Uuid& id) const;

  const orm::Meta* target_ = nullptr;
  std::optional<orm::QuerySet> query_;
  std::optional<std::vector<Choice>> options_;
  std::function<std::string(const orm::Record&)> label_;
};

// An uploaded file, with the limits the screen sets. The value is the
// file's name (the bytes are Form::cleaned_file()); with no new file the
// initial value (a stored path) is kept.
class FileField : public Field {
 public:
  explicit FileField(std::size_t max_name_length = 0);
  std::size_t max_name_length = 0;  // 0: any
  // Lower-case extensions without the dot; empty: any.
  std::vector<std::string> allowed_extensions;
  // Uploads of more than `max_bytes` are refused with `message`.
  FileField& limit_size(std::size_t max_bytes, std::string message);

  Submitted read(const http::MultiDict& data, const http::Files& files, std::string_view name) const override;
  std::vector<std::string> format(const orm::Value&) const override { return {}; }

 protected:
  // Every check of the upload: name, emptiness, content, size, extension.
  orm::Value to_value(const Submitted& s, const orm::Value& initial) const override;
  // After the name and emptiness checks, before the limits.
  virtual void check_content(const http::UploadedFile& file) const { (void)file; }

 private:
  std::optional<std::size_t> max_bytes_;
  std::string too_large_;
};

// An uploaded image: the content must pass `is_image` ("invalid_image"
// otherwise), checked before the size. The default check recognises the
// signatures of JPEG, PNG, GIF, WebP, BMP, TIFF and HEIF/AVIF; screens that
// decode images replace it.
class ImageField : public FileField {
 public:
  explicit ImageField(std::size_t max_name_length = 0) : FileField(max_name_length) {}
  std::function<bool(const http::UploadedFile&)> is_image;

  // accept="image/*" unless the screen says otherwise.
  void add_widget_attrs(Attrs& attrs) const override;

 protected:
  void check_content(const http::UploadedFile& file) const override;
};

// The default image check of ImageField.
bool has_image_signature(std::string_view bytes);
// The e-mail rules of the field, usable on their own.
bool is_valid_email(std::string_view value);

}  // namespace vel::core::forms
