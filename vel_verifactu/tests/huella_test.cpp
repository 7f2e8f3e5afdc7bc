/*
 * Feeds fixed invoice records to the chain builders, and checks both the exact text that is hashed
 * and the digest that comes out. The chain tests compare whole strings, so the order, the key
 * names and the formatting of the fields are all pinned. Separate tests then cover the amount,
 * timestamp and hash helpers at their edge cases.
 */
#include "vel_verifactu/domain/huella.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel::verifactu::domain {
namespace {

core::Instant instante(const char* iso) { return *core::Instant::parse_iso(iso); }

// Valid record whose fields are deliberately unnormalised: spaces around the issuer, a total
// without decimals and a timestamp with milliseconds. The builder has to tidy them, so
// 18:20:30.750Z becomes 19:20:30+01:00, with the fraction dropped.
RegistroAlta alta() {
  return {.nif_emisor = " B12345678 ",
          .num_serie = "A/2026/7",
          .fecha_expedicion = *core::Date::from_ymd(2026, 1, 31),
          .tipo_factura = "F1",
          .cuota_total = core::Decimal::from_string("21"),
          .importe_total = "121.00",
          .huella_anterior = std::string(CADENA_INICIAL),
          .gen_ts = instante("2026-01-31T18:20:30.750Z")};
}

TEST(CadenaAlta, PrimerRegistroConHuellaVaciaYFormatosDelRegimen) {
  EXPECT_EQ(build_cadena_alta(alta()),
            "IDEmisorFactura=B12345678&NumSerieFactura=A/2026/7&FechaExpedicionFactura=31-01-2026&TipoFactura=F1&"
            "CuotaTotal=21.00&ImporteTotal=121.00&Huella=&FechaHoraHusoGenRegistro=2026-01-31T19:20:30+01:00");
}

TEST(CadenaAlta, HuellaConocidaDeLaCadena) {
  // Digest of the string above, computed apart with sha256sum.
  EXPECT_EQ(huella_alta(alta()), "D774C75DE39C6A338AFA02983E15D950DBE8693A086FEBE2C446FA6327F759EE");
}

// Cancellations use keys ending in Anulada and carry no type or amounts. The padded number and
// previous digest must be trimmed, or the hash would change.
TEST(CadenaAnulacion, ClavesPropiasYHuellaConocida) {
  const RegistroAnulacion r{.nif_emisor = "B12345678",
                            .num_serie = " A/2026/7",
                            .fecha_expedicion = *core::Date::from_ymd(2026, 1, 31),
                            .huella_anterior = "ABC ",
                            .gen_ts = instante("2026-07-15T08:00:00Z")};
  EXPECT_EQ(build_cadena_anulacion(r),
            "IDEmisorFacturaAnulada=B12345678&NumSerieFacturaAnulada=A/2026/7&FechaExpedicionFacturaAnulada=31-01-2026&"
            "Huella=ABC&FechaHoraHusoGenRegistro=2026-07-15T10:00:00+02:00");
  EXPECT_EQ(huella_anulacion(r), "E497BF8C656E5076E921EB5A88645D7AC4C6C3357945E8119B4886B860D79E5D");
}

TEST(Importe, DosDecimalesDesdeSuFormaDeTexto) {
  struct Caso {
    Importe valor;
    const char* esperado;
  };
  // Ties go to the even digit: 0.125 lies midway and keeps the 2, while 0.135 moves up to 0.14.
  // Doubles go through their short text, since 2.675 in binary is slightly below the tie and would
  // otherwise give 2.67.
  const std::vector<Caso> casos = {
      {123.1, "123.10"},
      {0.1 + 0.2, "0.30"},  // 0.30000000000000004
      {2.675, "2.68"},      // the text 2.675, half to even
      {7, "7.00"},
      {"45", "45.00"},
      {" 45.5 ", "45.50"},
      {"0.125", "0.12"},
      {"0.135", "0.14"},
      {"1e3", "1000.00"},
      {core::Decimal::from_string("-12.345"), "-12.34"},
      {std::string("1234567.891"), "1234567.89"},
  };
  for (const auto& c : casos) EXPECT_EQ(importe(c.valor), c.esperado) << c.esperado;
}

TEST(Importe, TextoQueNoEsNumeroSeRechaza) {
  // A comma is never taken as a decimal mark, and non-finite doubles have no decimal text to
  // format.
  for (const Importe& v : std::vector<Importe>{"", "12,50", "abc", "1.000,00", std::numeric_limits<double>::quiet_NaN(),
                                               std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(importe(v), std::invalid_argument);
  }
}

TEST(FechaHoraHuso, DesfaseDeMadridSegunLaEpoca) {
  EXPECT_EQ(fecha_hora_huso(instante("2026-07-15T10:00:00.999Z")), "2026-07-15T12:00:00+02:00");
  EXPECT_EQ(fecha_hora_huso(instante("2026-01-15T10:00:00Z")), "2026-01-15T11:00:00+01:00");
  // Around the autumn change: the last summer second, then winter time.
  EXPECT_EQ(fecha_hora_huso(instante("2026-10-25T00:59:59Z")), "2026-10-25T02:59:59+02:00");
  // One second later in UTC, the local clock falls from 02:59:59 back to 02:00:00, so only the
  // offset tells the repeated hour apart.
  EXPECT_EQ(fecha_hora_huso(instante("2026-10-25T01:00:00Z")), "2026-10-25T02:00:00+01:00");
}

TEST(Sha256Hex, SesentaYCuatroHexadecimalesEnMayusculas) {
  // The inputs include multibyte text and one longer than a single 64-byte SHA-256 block.
  for (const std::string& cadena :
       {std::string(), std::string("á"), build_cadena_alta(alta()), std::string(1000, 'x')}) {
    const std::string h = sha256_hex(cadena);
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789ABCDEF"), std::string::npos) << h;
  }
  EXPECT_EQ(sha256_hex(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

}  // namespace
}  // namespace vel::verifactu::domain
