#pragma once
// Widgets: how a form field is drawn in HTML. A widget knows its control
// (an input of some type, a text area, a check box, a selector, radio
// buttons, a file input) and carries the attributes the screen gives it
// (class, placeholder, rows, inputmode, data-*...). Every text that reaches
// the markup is escaped.
#include <initializer_list>
#include <optional>
#include <string>

#include "vel_core/text.h"
#include <string_view>
#include <utility>
#include <vector>

namespace vel::core::forms {

// & < > " and ' as character references: safe in text and in quoted attributes.
using text::escape_html;

// One option of a selector or of radio buttons.
struct Choice {
  std::string value;
  std::string label;
  bool operator==(const Choice&) const = default;
};

// HTML attributes in the order they were first set. A flag is an attribute
// without a value (required, multiple, disabled).
class Attrs {
 public:
  Attrs() = default;
  Attrs(std::initializer_list<std::pair<std::string, std::string>> items);

  // Replaces the value in place, or appends. Names come from code: one that
  // is not a plain attribute name throws std::invalid_argument.
  Attrs& set(std::string_view name, std::string value);
  Attrs& set_flag(std::string_view name);
  // Sets only when the attribute is absent.
  Attrs& set_default(std::string_view name, std::string value);
  void remove(std::string_view name);

  bool has(std::string_view name) const;
  // The value; "" for a flag; nothing when absent.
  std::optional<std::string> get(std::string_view name) const;

  // ` name="value"` for each attribute (values escaped), ` name` for flags.
  std::string render() const;
  bool empty() const { return items_.empty(); }

 private:
  struct Item {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Item> items_;
};

class Widget {
 public:
  enum class Control { input, textarea, checkbox, select, select_multiple, radio, file, null_boolean };

  // <input type="..."> of any type; the named ones below are the usual.
  static Widget input(std::string type);
  static Widget text_input() { return input("text"); }
  static Widget email_input() { return input("email"); }
  static Widget number_input() { return input("number"); }
  static Widget hidden_input() { return input("hidden"); }
  // type "date", values shown as "%Y-%m-%d"; type "time", values as "%H:%M".
  static Widget date_input() { return input("date"); }
  static Widget time_input() { return input("time"); }
  // cols "40" and the given rows.
  static Widget textarea(int rows = 10);
  static Widget checkbox();
  static Widget select();
  static Widget select_multiple();
  static Widget radio_select();
  static Widget file_input();
  // The three states "unknown" / "true" / "false": "Desconocido", "Sí", "No".
  static Widget null_boolean_select();

  Control control() const { return control_; }
  // The input's type ("text", "email", ...); "" for the other controls.
  const std::string& input_type() const { return type_; }
  // A short name for templates: the input type, or "textarea", "checkbox",
  // "select", "select_multiple", "radio", "file", "null_boolean".
  std::string kind() const;
  bool is_hidden() const { return control_ == Control::input && type_ == "hidden"; }
  // Whether a required field puts the `required` attribute on this control:
  // not on hidden inputs, not on a file input that already holds a file,
  // and on a single selector only when its first option is the empty one.
  bool uses_required_attribute(const std::vector<Choice>& choices, bool has_initial_file) const;

  // The markup. `values`: the texts to show (what was posted, or the
  // formatted initial value); `attrs`: the final attributes, id included;
  // `choices`: the options of selectors and radio buttons.
  std::string render(std::string_view name, const std::vector<std::string>& values, const Attrs& attrs,
                     const std::vector<Choice>& choices) const;

  // The screen's own attributes; the field adds its limits (maxlength, min,
  // max, step) under them without replacing any.
  Attrs attrs;

 private:
  Widget(Control control, std::string type) : control_(control), type_(std::move(type)) {}

  Control control_;
  std::string type_;
};

// A posted check box counts as ticked unless its value is "" or "false" (any case).
bool checkbox_value(std::string_view posted);

}  // namespace vel::core::forms
