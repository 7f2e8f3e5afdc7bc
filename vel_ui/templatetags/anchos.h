#pragma once
// Width classes of form fields: the templates that lay a form out field by
// field give each field's wrapper the class of its name.
//
// In the templates: con_clase_ancho() adds "clase_ancho" to every field of a
// form context, so a template writes
//   {{#form.fields}}<div class="campo {{clase_ancho}}">…</div>{{/form.fields}}
#include <nlohmann/json.hpp>
#include <string_view>

namespace vel::ui::tags {

// "campo-xs" … "campo-full", "campo-check"; "campo-md" for unlisted names.
std::string_view clase_ancho(std::string_view campo);

// Adds "clase_ancho" to each field of a Form::as_context() value (its
// "fields" list and its "field" map).
void con_clase_ancho(nlohmann::json& form_context);

}  // namespace vel::ui::tags
