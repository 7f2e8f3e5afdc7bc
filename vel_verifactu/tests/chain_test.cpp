/*
 * Tests that chaining and verification agree, and that tampering is noticed. Each test builds a
 * chain of three records with encadenar_altas; the failure cases then alter or remove part of it
 * before calling verificar_encadenado.
 */
#include "vel_verifactu/domain/chain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vel::verifactu::domain {
namespace {

// Each record starts with a filler in huella_anterior, which lets a test see that the chain
// replaces it in the copies and leaves the inputs alone. The day is appended after a literal 0, so
// the instants are valid only for i up to 9.
std::vector<RegistroAlta> tres_altas() {
  std::vector<RegistroAlta> out;
  for (int i = 1; i <= 3; ++i) {
    out.push_back({.nif_emisor = "B12345678",
                   .num_serie = "A/2026/" + std::to_string(i),
                   .fecha_expedicion = *core::Date::from_ymd(2026, 3, i),
                   .tipo_factura = "F1",
                   .cuota_total = "21.00",
                   .importe_total = "121.00",
                   .huella_anterior = "sin encadenar",
                   .gen_ts = *core::Instant::parse_iso("2026-03-0" + std::to_string(i) + "T09:00:00+01:00")});
  }
  return out;
}

TEST(EncadenarAltas, CadaRegistroApuntaALaHuellaAnteriorSinTocarLasEntradas) {
  const std::vector<RegistroAlta> entrada = tres_altas();
  const auto cadena = encadenar_altas(entrada);
  ASSERT_EQ(cadena.size(), 3u);
  EXPECT_EQ(cadena[0].first.huella_anterior, "");
  EXPECT_EQ(cadena[1].first.huella_anterior, cadena[0].second);
  EXPECT_EQ(cadena[2].first.huella_anterior, cadena[1].second);
  for (const auto& [registro, huella] : cadena) EXPECT_EQ(huella_alta(registro), huella);
  for (const auto& r : entrada) EXPECT_EQ(r.huella_anterior, "sin encadenar");
  EXPECT_TRUE(verificar_encadenado(cadena));
  EXPECT_TRUE(verificar_encadenado({}));
}

TEST(VerificarEncadenado, CualquierCambioEnElSegundoDeTresRompeLaCadena) {
  // One change for each field of the record. The instant moves by a whole second because a smaller
  // step could vanish from the hashed text, which drops fractions.
  const std::vector<std::pair<const char*, std::function<void(RegistroAlta&)>>> cambios = {
      {"nif_emisor", [](RegistroAlta& r) { r.nif_emisor = "B87654321"; }},
      {"num_serie", [](RegistroAlta& r) { r.num_serie = "A/2026/20"; }},
      {"fecha_expedicion", [](RegistroAlta& r) { r.fecha_expedicion = r.fecha_expedicion.add_days(1); }},
      {"tipo_factura", [](RegistroAlta& r) { r.tipo_factura = "F2"; }},
      {"cuota_total", [](RegistroAlta& r) { r.cuota_total = "21.01"; }},
      {"importe_total", [](RegistroAlta& r) { r.importe_total = 121.01; }},
      {"huella_anterior", [](RegistroAlta& r) { r.huella_anterior = std::string(64, 'A'); }},
      {"gen_ts", [](RegistroAlta& r) { r.gen_ts = r.gen_ts.plus_seconds(1); }},
  };
  for (const auto& [campo, cambiar] : cambios) {
    // Built afresh for each case, so the changes do not add up.
    auto cadena = encadenar_altas(tres_altas());
    // Only the record changes; its stored fingerprint stays, so recomputing it no longer matches.
    // For huella_anterior the link comparison fails first.
    cambiar(cadena[1].first);
    EXPECT_FALSE(verificar_encadenado(cadena)) << campo;
  }
  // A recomputed fingerprint on the second record breaks the link of the third.
  auto cadena = encadenar_altas(tres_altas());
  cadena[1].first.importe_total = "999.00";
  // The second pair is now consistent in itself, so the mismatch is found one step later, where
  // the third record still holds the old fingerprint.
  cadena[1].second = huella_alta(cadena[1].first);
  EXPECT_FALSE(verificar_encadenado(cadena));
}

TEST(VerificarEncadenado, PrimerRegistroDebePartirDeLaCadenaInicial) {
  auto cadena = encadenar_altas(tres_altas());
  // The record now in front still points to the removed one and not to CADENA_INICIAL.
  std::vector<AltaEncadenada> sin_primero(cadena.begin() + 1, cadena.end());
  EXPECT_FALSE(verificar_encadenado(sin_primero));
}

}  // namespace
}  // namespace vel::verifactu::domain
