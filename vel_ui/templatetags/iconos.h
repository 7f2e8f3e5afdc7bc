#pragma once
// Inline line icons of the menu and the screens, drawn with the current text
// colour on a 24 × 24 grid, and the prefix test that marks the active menu
// entry.
//
// In the templates: icon markup is a ready value of the context, inserted
// raw ({{{icono}}}): the menu entries carry theirs, and a view puts icono()
// of what it shows into its own context. empieza_por() decides the menu's
// "activo" flag from the request path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::ui::tags {

// Whether `texto` (nothing counts as '') starts with `prefijo`.
bool empieza_por(std::optional<std::string_view> texto, std::string_view prefijo);

// <svg class="ico[ extra]" viewBox="0 0 24 24" …> with the drawing of
// `nombre`; an unknown name draws a rounded square. `clase_extra` is
// HTML-escaped.
std::string icono(std::string_view nombre, std::string_view clase_extra = "");

// The names that have a drawing, in table order.
std::vector<std::string_view> nombres_iconos();

}  // namespace vel::ui::tags
