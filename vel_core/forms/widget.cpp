/*
 * Turns a widget, its values and its choices into HTML text. Factory functions fix the control,
 * and render() switches on it to write the tag, taking attributes from an Attrs list that keeps
 * the order of first setting. Attribute names are checked when set and written as they are, while
 * values, labels and field names are escaped when rendered. render() uses the attributes passed to
 * it and does not read the widget's own `attrs`, so the caller has to merge those in first.
 */
#include "vel_core/forms/widget.h"

#include <algorithm>
#include <stdexcept>

namespace vel::core::forms {

namespace {

// Attrs::render() writes names without escaping, so this check keeps spaces, quotes, "=" and ">"
// out of the tag. An empty name is refused too, and letters are limited to ASCII.
void check_name(std::string_view name) {
  const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':' || c == '.';
  });
  if (!ok) throw std::invalid_argument("Nombre de atributo HTML no válido: «" + std::string(name) + "»");
}

// Single-value controls use the last text when a name was posted several times, and "" when there
// was none.
std::string last(const std::vector<std::string>& values) { return values.empty() ? std::string() : values.back(); }

std::string option(const Choice& c, bool selected) {
  return "<option value=\"" + escape_html(c.value) + "\"" + (selected ? " selected" : "") + ">" + escape_html(c.label) +
         "</option>";
}

}  // namespace

// Going through set() checks the names and merges repeats: a=1, b=2, a=3 ends as a=3, b=2, in that
// order.
Attrs::Attrs(std::initializer_list<std::pair<std::string, std::string>> items) {
  for (const auto& [k, v] : items) set(k, v);
}

Attrs& Attrs::set(std::string_view name, std::string value) {
  check_name(name);
  for (auto& item : items_) {
    if (item.name == name) {
      // Assigning also turns a flag into an attribute with a value, without moving it.
      item.value = std::move(value);
      return *this;
    }
  }
  items_.push_back({std::string(name), std::move(value)});
  return *this;
}

Attrs& Attrs::set_flag(std::string_view name) {
  check_name(name);
  for (auto& item : items_) {
    if (item.name == name) {
      // Dropping the value turns an existing attribute into a flag; it is then rendered as the
      // bare name.
      item.value.reset();
      return *this;
    }
  }
  items_.push_back({std::string(name), std::nullopt});
  return *this;
}

Attrs& Attrs::set_default(std::string_view name, std::string value) {
  // A flag counts as present, so a default does not replace it.
  if (!has(name)) set(name, std::move(value));
  return *this;
}

void Attrs::remove(std::string_view name) {
  std::erase_if(items_, [&](const Item& i) { return i.name == name; });
}

bool Attrs::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.name == name; });
}

std::optional<std::string> Attrs::get(std::string_view name) const {
  for (const auto& item : items_) {
    // A flag and an attribute set to "" both give "" here; render() still tells them apart, as `
    // name` and ` name=""`.
    if (item.name == name) return item.value.value_or("");
  }
  return std::nullopt;
}

std::string Attrs::render() const {
  std::string out;
  for (const auto& item : items_) {
    // The space goes before each attribute, so the result can be appended directly to a tag name,
    // and an empty list adds nothing.
    out += ' ';
    out += item.name;
    if (item.value) out += "=\"" + escape_html(*item.value) + "\"";
  }
  return out;
}

bool checkbox_value(std::string_view posted) {
  if (posted.empty()) return false;
  std::string lower(posted);
  // The unsigned char parameter matters: std::tolower has undefined behaviour for negative values,
  // which plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // "FALSE" is unticked, but "0", "off" and "no" all count as ticked.
  return lower != "false";
}

Widget Widget::input(std::string type) { return Widget(Control::input, std::move(type)); }

Widget Widget::textarea(int rows) {
  // The size is stored in the widget's own attributes, where a screen can replace it with set()
  // before drawing.
  Widget w(Control::textarea, "");
  w.attrs.set("cols", "40");
  w.attrs.set("rows", std::to_string(rows));
  return w;
}

Widget Widget::checkbox() { return Widget(Control::checkbox, ""); }
Widget Widget::select() { return Widget(Control::select, ""); }
Widget Widget::select_multiple() { return Widget(Control::select_multiple, ""); }
Widget Widget::radio_select() { return Widget(Control::radio, ""); }
Widget Widget::file_input() { return Widget(Control::file, ""); }
Widget Widget::null_boolean_select() { return Widget(Control::null_boolean, ""); }

std::string Widget::kind() const {
  switch (control_) {
    case Control::input:
      return type_;
    case Control::textarea:
      return "textarea";
    case Control::checkbox:
      return "checkbox";
    case Control::select:
      return "select";
    case Control::select_multiple:
      return "select_multiple";
    case Control::radio:
      return "radio";
    case Control::file:
      return "file";
    case Control::null_boolean:
      return "null_boolean";
  }
  // Reached only by a control value outside the enumeration.
  return "";
}

bool Widget::uses_required_attribute(const std::vector<Choice>& choices, bool has_initial_file) const {
  switch (control_) {
    case Control::input:
      return !is_hidden();
    // A selector whose first option has a value would make `required` invalid HTML.
    case Control::select:
      // Options "" and "a" allow the attribute; "a" and "b", or no options, do not. ModelForm's
      // leading "---------" option has the empty value this looks for.
      return !choices.empty() && choices.front().value.empty();
    case Control::file:
      return !has_initial_file;
    case Control::null_boolean:
      return false;
    default:
      return true;
  }
}

std::string Widget::render(std::string_view name, const std::vector<std::string>& values, const Attrs& attrs,
                           const std::vector<Choice>& choices) const {
  const std::string n = escape_html(name);
  switch (control_) {
    case Control::input: {
      std::string out = "<input type=\"" + escape_html(type_) + "\" name=\"" + n + "\"";
      // An empty text leaves out the value attribute altogether instead of writing value="".
      if (const std::string v = last(values); !v.empty()) out += " value=\"" + escape_html(v) + "\"";
      return out + attrs.render() + ">";
    }
    case Control::textarea:
      // The browser drops one newline right after the opening tag, so a
      // value that begins with one keeps it.
      return "<textarea name=\"" + n + "\"" + attrs.render() + ">\n" + escape_html(last(values)) + "</textarea>";
    case Control::checkbox: {
      // The flag goes on a copy because the caller's attributes are const. A "checked" already
      // among them stays even when the value is unticked.
      Attrs a = attrs;
      if (checkbox_value(last(values))) a.set_flag("checked");
      return "<input type=\"checkbox\" name=\"" + n + "\"" + a.render() + ">";
    }
    case Control::select:
    case Control::select_multiple: {
      const bool multiple = control_ == Control::select_multiple;
      Attrs a = attrs;
      if (multiple) a.set_flag("multiple");
      std::string out = "<select name=\"" + n + "\"" + a.render() + ">";
      // A single selector marks at most one option, the first match, even if two choices share a
      // value; a multiple one marks each choice found in `values`. With no values, `single` is "",
      // so the empty option, if there is one, is selected.
      bool chosen = false;
      const std::string single = last(values);
      for (const Choice& c : choices) {
        bool selected = false;
        if (multiple) {
          selected = std::find(values.begin(), values.end(), c.value) != values.end();
        } else if (!chosen && c.value == single) {
          selected = chosen = true;
        }
        out += option(c, selected);
      }
      return out + "</select>";
    }
    case Control::radio: {
      // The id belongs to the group, and each button derives its own, since ids must be unique in
      // a page. With id "color", the div gets "color", the buttons "color_0" and "color_1", and
      // each label points to its button. Without an id, the label still works because it encloses
      // the button.
      const std::string id = attrs.get("id").value_or("");
      std::string out = "<div";
      if (!id.empty()) out += " id=\"" + escape_html(id) + "\"";
      // The class is written on the container and also stays on each button through the copied
      // attributes.
      if (auto cls = attrs.get("class")) out += " class=\"" + escape_html(*cls) + "\"";
      out += ">";
      const std::string current = last(values);
      bool chosen = false;
      for (std::size_t i = 0; i < choices.size(); ++i) {
        const Choice& c = choices[i];
        Attrs a = attrs;
        std::string option_id;
        if (!id.empty()) {
          option_id = id + "_" + std::to_string(i);
          a.set("id", option_id);
        }
        // Just the first matching button is checked, as in the single selector.
        if (!chosen && c.value == current) {
          a.set_flag("checked");
          chosen = true;
        }
        out += "<div><label";
        if (!option_id.empty()) out += " for=\"" + escape_html(option_id) + "\"";
        out += "><input type=\"radio\" name=\"" + n + "\" value=\"" + escape_html(c.value) + "\"" + a.render() + "> " +
               escape_html(c.label) + "</label></div>";
      }
      return out + "</div>";
    }
    case Control::file:
      return "<input type=\"file\" name=\"" + n + "\"" + attrs.render() + ">";
    case Control::null_boolean: {
      const std::string v = last(values);
      // Several spellings of each state are accepted; other texts, "" included, stay "unknown", so
      // exactly one of the three options is selected.
      std::string state = "unknown";
      if (v == "True" || v == "true" || v == "2") state = "true";
      if (v == "False" || v == "false" || v == "3") state = "false";
      std::string out = "<select name=\"" + n + "\"" + attrs.render() + ">";
      for (const Choice& c : {Choice{"unknown", "Desconocido"}, Choice{"true", "Sí"}, Choice{"false", "No"}})
        out += option(c, c.value == state);
      return out + "</select>";
    }
  }
  return {};
}

}  // namespace vel::core::forms
