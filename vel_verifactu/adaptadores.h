#pragma once
// The manual adapter of the fiscal port: the user issues each invoice by hand
// in the tax agency's free web application; the system prepares the fields to
// copy there and checks what the user brings back.
//
// Setting: VEL_AEAT_SEDE_HOST, the host of the agency's web application
// (default www2.agenciatributaria.gob.es); the path is fixed.
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/datetime.h"
#include "vel_verifactu/ports.h"

namespace vel::verifactu::adaptadores {

inline constexpr std::string_view kHostSedeAeatPorDefecto = "www2.agenciatributaria.gob.es";
inline constexpr std::string_view kRutaSedeAeat = "/wlpl/TIKE-CONT/MenuAplicacionFacturacion";

inline constexpr std::string_view AVISO_NUMERO =
    "El número definitivo lo asigna usted en la sede; si difiere del propuesto, regístrelo tal cual al volver.";
inline constexpr std::string_view AVISO_F2 =
    "Factura simplificada (F2): la aplicación gratuita de la AEAT NO admite facturas simplificadas sin destinatario "
    "identificado. Compruebe con su asesor si puede emitirla como factura ordinaria (F1) o use otra vía. Límites "
    "normativos (RD 1619/2012 art. 4): importe ≤ 400 € en general; hasta 3.000 € en actividades autorizadas (venta "
    "al por menor, reparación de vehículos y similares).";

// Address of the agency's free invoicing web application:
// "https://" + VEL_AEAT_SEDE_HOST + kRutaSedeAeat.
std::string URL_SEDE_AEAT();

// An ISO 8601 calendar date: extended yyyy-mm-dd, basic yyyymmdd, or an ISO
// week date (yyyy-Www-d, basic yyyyWwwd). None for anything else, including
// days that do not exist (2026-02-30, week 53 of a 52-week year).
std::optional<core::Date> parse_fecha_iso(std::string_view text);

// Stateless: one instance serves every request thread.
class AdaptadorAEATManual final : public FacturacionFiscal {
 public:
  // Blocks in the order of the agency's form; values are the fields of
  // `datos` unchanged. Raises nothing.
  PreparacionEmision preparar_emision(const DatosFactura& datos) const override;
  // Trims the three fields; refuses an empty number or a date that is not an
  // ISO calendar date (ValidationError, see FacturacionFiscal). The date is
  // returned as typed, not rewritten. `datos` is not read.
  ConfirmacionExterna confirmar_emision(const DatosFactura& datos,
                                        const ConfirmacionExterna& confirmacion) const override;
};

}  // namespace vel::verifactu::adaptadores
