#pragma once
// Set-up steps shared by the staff forms' constructors (labels, widget
// attributes, text-area rows, date inputs).
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "vel_ui/forms/nucleo.h"

namespace vel::ui::ajustes {

// One field of a form: its label and the screen's widget attributes.
struct Ajuste {
  const char* campo;
  const char* etiqueta;
  std::vector<std::pair<std::string, std::string>> atributos = {};
};

inline void ajustar(forms::Form& form, const std::vector<Ajuste>& ajustes) {
  for (const Ajuste& a : ajustes) {
    forms::Field& f = form.field(a.campo);
    f.label = a.etiqueta;
    for (const auto& [nombre, valor] : a.atributos) f.widget.attrs.set(nombre, valor);
  }
}

// The text areas of long texts, with `rows` rows.
inline void filas(forms::Form& form, std::initializer_list<const char*> campos, int rows) {
  for (const char* campo : campos) form.field(campo).widget.attrs.set("rows", std::to_string(rows));
}

inline void fechas(forms::Form& form, std::initializer_list<const char*> campos) {
  for (const char* campo : campos) form.field(campo).widget = fecha_input();
}

}  // namespace vel::ui::ajustes
