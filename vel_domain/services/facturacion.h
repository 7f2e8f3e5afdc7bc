#pragma once
// Invoicing: whether this node may invoice for a workshop, its numbering
// series, the proposed number, issuing an invoice from a repair order, the
// full negative rectifying invoice and the pure cancellation.
//
// Runs in the caller's transaction with the invoice's workshop as the current
// one (usar_taller). Every refusal is a core::DomainError with a message for
// the user; nothing of a refused operation is written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vel_core/datetime.h"
#include "vel_domain/models/factura.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/serie.h"
#include "vel_domain/models/taller.h"

namespace vel::domain::services {

// The series-code suffix of a document kind: "" for factura, "S" for
// simplificada, "R" for rectificativa, "" for anything else.
std::string_view sufijo_serie_por_tipo(std::string_view tipo_documento);

// The workshop's facturacion_origen is "ambos" or this node's VEL_NODO
// ("pc" when unset).
bool puede_facturar(const Taller& taller);
// DomainError with the node refusal when puede_facturar() is false.
void verificar_puede_facturar(const Taller& taller);

// This node's active series of the workshop for that kind and fiscal year
// (code: serie_pc or serie_web plus the kind's suffix), oldest first; created
// with counter 0 when there is none. DomainError when the only live series of
// that code and year is inactive. When another writer creates the same series
// at the same moment, that one is returned.
Serie obtener_serie(const Taller& taller, std::string_view tipo_documento, std::int64_t anio);

// (ultimo_numero + 1, its full number); reads only the given series.
std::pair<std::int64_t, std::string> proponer_numeracion(const Serie& serie);

struct OpcionesEmision {
  // The number as issued at the tax agency; empty: the proposed format.
  std::string numero_completo{};
  std::string referencia_externa{};
  // Storage path of the PDF downloaded from the tax agency (already stored).
  std::string pdf_externo{};
  // Invoice the customer's company identity when it is complete.
  bool usar_datos_empresa = false;
};

// Stores the invoice of the order in `serie`, copies the order's live lines
// into it, consumes the series number and sets the order to facturada (the
// caller's object is refreshed with it). The order's row, then the series'
// row, stay locked until the transaction ends.
Factura emitir_factura_desde_or(OrdenReparacion& orden, std::string_view tipo, const core::Date& fecha_expedicion,
                                const Serie& serie, const OpcionesEmision& opciones = {});

// R5 for an F2, otherwise R1.
std::string _tipo_rectificativa_para(const Factura& factura);

struct OpcionesRectificativa {
  std::string tipo_rectificativa = std::string(TipoRectificativa::SUSTITUCION);
  std::string referencia_externa{};
  // None: today in Europe/Madrid.
  std::optional<core::Date> fecha_expedicion{};
  std::string numero_completo{};
  std::string pdf_externo{};
};

// The full negative rectifying invoice of `factura` (every live line with its
// quantity negated), numbered in this node's rectifying series of the issue
// year; `factura` becomes anulada ("Rectificada por {numero}"). The rectified
// invoice's row is locked first, so concurrent rectifications or cancellations
// of one invoice are serialised and only the first succeeds.
Factura crear_rectificativa(Factura& factura, std::string_view motivo, const OpcionesRectificativa& opciones = {});

// Cancels `factura` without a new document: anulada with the trimmed reason
// (plus " — Ref. sede: {referencia}" when one is given). Allowed on any node.
Factura& anular_factura(Factura& factura, std::string_view motivo, std::string_view referencia_externa = "");

}  // namespace vel::domain::services
