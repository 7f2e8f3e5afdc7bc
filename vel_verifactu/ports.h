#pragma once
// What the invoice screens exchange with the fiscal package, and the ports
// (abstract interfaces) of the VERI*FACTU regime. Every value is immutable
// once built and every text field is already formatted by the caller
// (amounts with a decimal point and two decimals, no thousands separator).
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_verifactu/domain/huella.h"

namespace vel::verifactu {

// One invoice line.
struct LineaFactura {
  std::string descripcion;
  std::string cantidad;
  std::string precio_unitario;
  std::string descuento_pct;
  std::string tipo_iva;
  std::string base;  // after the discount
  std::string cuota;
};

// One VAT-rate group.
struct DesgloseIva {
  std::string tipo_iva;
  std::string base;
  std::string cuota;
};

// One invoice as the fiscal port sees it.
struct DatosFactura {
  std::string emisor_nombre;  // business name, else trade name
  std::string emisor_nif;
  std::string destinatario_nombre;
  std::string destinatario_nif;
  std::string destinatario_direccion;  // on one line
  std::string tipo;                    // F1, F2, F3, R1 to R5
  std::string fecha_expedicion;
  std::string numero_propuesto;
  std::vector<LineaFactura> lineas;
  std::vector<DesgloseIva> desglose_iva;
  std::string base_total;
  std::string cuota_total;
  std::string total;
};

// One field to copy into the agency's form.
struct CampoCopiable {
  std::string etiqueta;
  std::string valor;

  bool operator==(const CampoCopiable&) const = default;
};

// One group of fields, in the order of the agency's form.
struct BloqueEmision {
  std::string titulo;
  std::vector<CampoCopiable> campos;
};

// Everything the issue wizard shows.
struct PreparacionEmision {
  std::string url_sede;
  std::vector<BloqueEmision> bloques;
  std::vector<std::string> avisos;
};

// What the user brings back from the agency.
struct ConfirmacionExterna {
  std::string numero_completo;   // may differ from the proposed number
  std::string fecha_expedicion;  // ISO date text
  std::string referencia;        // optional, e.g. the secure verification code

  bool operator==(const ConfirmacionExterna&) const = default;
};

// Issue of an invoice with the tax agency.
class FacturacionFiscal {
 public:
  virtual ~FacturacionFiscal() = default;
  // The fields and the link that guide the user through the issue.
  virtual PreparacionEmision preparar_emision(const DatosFactura& datos) const = 0;
  // Checks and normalises what the user brings back. Refusals are
  // vel::core::ValidationError keyed by the field of ConfirmacionExterna
  // ("numero_completo", "fecha_expedicion"), so a form that has fields of
  // those names shows each message beside its field (Form::add_errors) and
  // any other form shows it for the form as a whole.
  virtual ConfirmacionExterna confirmar_emision(const DatosFactura& datos,
                                                const ConfirmacionExterna& confirmacion) const = 0;
};

// The current instant. Instants are absolute; their wall-clock reading and
// offset are those of Europe/Madrid (vel::core::to_madrid).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual core::Instant ahora() const = 0;
};

// A fiscal record as the store keeps it: the workshop and series whose chain
// it belongs to, the record and its fingerprint.
struct RegistroFiscal {
  std::string taller_id;
  std::string serie;
  std::variant<domain::RegistroAlta, domain::RegistroAnulacion> registro;
  std::string huella;
};

// The store of fiscal records: append-only per workshop and series, a record
// is never updated.
class RegistroRepository {
 public:
  virtual ~RegistroRepository() = default;
  // Fingerprint of the last record of that workshop and series; none when
  // the chain is empty.
  virtual std::optional<std::string> ultima_huella(std::string_view taller_id, std::string_view serie) const = 0;
  virtual void guardar(const RegistroFiscal& registro) = 0;
};

// Certificate and private key for authenticated submission to the agency,
// both PEM text (cloud only).
struct CertificadoPem {
  std::string cert_pem;
  std::string key_pem;
};

class CertProvider {
 public:
  virtual ~CertProvider() = default;
  virtual CertificadoPem cert_pem_key_pem() const = 0;
};

}  // namespace vel::verifactu
