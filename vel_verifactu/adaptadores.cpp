/*
 * Turns an invoice into labelled text blocks for a person to copy into the AEAT web office, then
 * checks what that person brings back. preparar_emision gathers the office address, the blocks and
 * the notices; confirmar_emision trims the number, date and reference and throws ValidationError
 * if the number is blank or the date does not parse. Neither method sends anything or keeps state
 * between the two steps. parse_fecha_iso does the date check and hands week dates to fecha_semana.
 */
#include "vel_verifactu/adaptadores.h"

#include <utility>

#include "vel_core/errors.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"

namespace vel::verifactu::adaptadores {

namespace {

// ASCII digits only, and an empty view is false, so a text that passes can go straight to entero.
bool digitos(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Does no checking of its own: callers run digitos first and pass at most four digits, so the
// result stays within 9999 and cannot overflow.
int entero(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// ISO weeks: week 1 holds the year's first Thursday; a year has 53 weeks when
// it starts on a Thursday, or on a Wednesday in a leap year.
std::optional<core::Date> fecha_semana(int anio, int semana, int dia) {
  // The upper limit of the week depends on the year, so it is tested further down.
  if (semana < 1 || dia < 1 || dia > 7) return std::nullopt;
  const auto uno_enero = core::Date::from_ymd(anio, 1, 1);
  if (!uno_enero) return std::nullopt;
  // 29 February exists only in leap years, so whether from_ymd accepts it answers the question.
  const bool bisiesto = core::Date::from_ymd(anio, 2, 29).has_value();
  const int dia_semana = uno_enero->weekday();
  const int semanas = (dia_semana == 4 || (bisiesto && dia_semana == 3)) ? 53 : 52;
  if (semana > semanas) return std::nullopt;
  const auto cuatro_enero = core::Date::from_ymd(anio, 1, 4);
  // 4 January is always in week 1, so step back to that week's Monday, then forward by weeks and
  // days. For 2024-W05-3, 4 January is a Thursday (4): -3 + 28 + 2 = 27 days, giving 2024-01-31.
  const int desplazamiento = -(cuatro_enero->weekday() - 1) + (semana - 1) * 7 + (dia - 1);
  try {
    return cuatro_enero->add_days(desplazamiento);
  } catch (const std::out_of_range&) {
    return std::nullopt;  // week 1 of year 1 starts in year 0
  }
}

// Takes pointers so that building the list copies no strings; each one is dereferenced, so none
// may be null.
std::vector<CampoCopiable> campos(std::initializer_list<std::pair<const char*, const std::string*>> pares) {
  std::vector<CampoCopiable> out;
  out.reserve(pares.size());
  for (const auto& [etiqueta, valor] : pares) out.push_back({etiqueta, *valor});
  return out;
}

}  // namespace

std::string URL_SEDE_AEAT() {
  std::string host = core::text::strip(core::settings().str("VEL_AEAT_SEDE_HOST", kHostSedeAeatPorDefecto));
  // A setting made only of spaces is empty after strip and also falls back to the default host.
  if (host.empty()) host = kHostSedeAeatPorDefecto;
  return "https://" + host + std::string(kRutaSedeAeat);
}

// Accepts four exact shapes: 2024-01-31, 20240131, 2024-W05-3 and 2024W053. Surrounding spaces
// fail the length tests, so callers trim first.
std::optional<core::Date> parse_fecha_iso(std::string_view t) {
  if (t.size() == 10 && t[4] == '-' && t[7] == '-' && digitos(t.substr(0, 4)) && digitos(t.substr(5, 2)) &&
      digitos(t.substr(8, 2))) {
    return core::Date::from_ymd(entero(t.substr(0, 4)), entero(t.substr(5, 2)), entero(t.substr(8, 2)));
  }
  if (t.size() == 8 && digitos(t)) {
    return core::Date::from_ymd(entero(t.substr(0, 4)), entero(t.substr(4, 2)), entero(t.substr(6, 2)));
  }
  if (t.size() == 10 && t[4] == '-' && t[5] == 'W' && t[8] == '-' && digitos(t.substr(0, 4)) &&
      digitos(t.substr(6, 2)) && digitos(t.substr(9, 1))) {
    return fecha_semana(entero(t.substr(0, 4)), entero(t.substr(6, 2)), entero(t.substr(9, 1)));
  }
  if (t.size() == 8 && t[4] == 'W' && digitos(t.substr(0, 4)) && digitos(t.substr(5, 3))) {
    return fecha_semana(entero(t.substr(0, 4)), entero(t.substr(5, 2)), entero(t.substr(7, 1)));
  }
  return std::nullopt;
}

PreparacionEmision AdaptadorAEATManual::preparar_emision(const DatosFactura& d) const {
  PreparacionEmision p;
  p.url_sede = URL_SEDE_AEAT();
  p.bloques.push_back({"Emisor", campos({{"NIF emisor", &d.emisor_nif}, {"Nombre / razón social", &d.emisor_nombre}})});
  p.bloques.push_back({"Destinatario", campos({{"NIF destinatario", &d.destinatario_nif},
                                               {"Nombre / razón social", &d.destinatario_nombre},
                                               {"Dirección", &d.destinatario_direccion}})});
  p.bloques.push_back({"Datos de la factura", campos({{"Tipo de factura", &d.tipo},
                                                      {"Fecha de expedición", &d.fecha_expedicion},
                                                      {"Número propuesto", &d.numero_propuesto}})});
  // Blocks keep the order of the invoice lines and are numbered from 1.
  for (std::size_t i = 0; i < d.lineas.size(); ++i) {
    const LineaFactura& l = d.lineas[i];
    p.bloques.push_back({"Línea " + std::to_string(i + 1), campos({{"Descripción", &l.descripcion},
                                                                   {"Cantidad", &l.cantidad},
                                                                   {"Precio unitario", &l.precio_unitario},
                                                                   {"Descuento (%)", &l.descuento_pct},
                                                                   {"Tipo IVA (%)", &l.tipo_iva},
                                                                   {"Base imponible", &l.base},
                                                                   {"Cuota IVA", &l.cuota}})});
  }
  for (const DesgloseIva& g : d.desglose_iva) {
    p.bloques.push_back(
        {"Desglose IVA " + g.tipo_iva + "%",
         campos({{"Tipo IVA (%)", &g.tipo_iva}, {"Base imponible", &g.base}, {"Cuota IVA", &g.cuota}})});
  }
  p.bloques.push_back(
      {"Totales",
       campos({{"Base total", &d.base_total}, {"Cuota IVA total", &d.cuota_total}, {"Total factura", &d.total}})});
  p.avisos.emplace_back(AVISO_NUMERO);
  if (d.tipo == "F2") p.avisos.emplace_back(AVISO_F2);
  return p;
}

ConfirmacionExterna AdaptadorAEATManual::confirmar_emision(const DatosFactura& /*datos*/,
                                                           const ConfirmacionExterna& confirmacion) const {
  std::string numero = core::text::strip(confirmacion.numero_completo);
  if (numero.empty()) {
    throw core::ValidationError(
        "numero_completo",
        "El número de factura no puede estar vacío. Introduzca el número tal como aparece en la sede AEAT.");
  }
  std::string fecha = core::text::strip(confirmacion.fecha_expedicion);
  // Parsing serves only as a check: the trimmed text is what gets returned, in whichever accepted
  // shape it was typed.
  if (!parse_fecha_iso(fecha)) {
    throw core::ValidationError("fecha_expedicion", "La fecha de expedición '" + fecha +
                                                        "' no es válida. Use el formato ISO: aaaa-mm-dd (p. ej. "
                                                        "2024-01-31).");
  }
  return {std::move(numero), std::move(fecha), core::text::strip(confirmacion.referencia)};
}

}  // namespace vel::verifactu::adaptadores
