/*
 * Links issue records into a chain by fingerprint and checks a chain by recomputing it. Both walks
 * carry the last fingerprint in a local string that starts at CADENA_INICIAL.
 */
#include "vel_verifactu/domain/chain.h"

namespace vel::verifactu::domain {

std::vector<AltaEncadenada> encadenar_altas(const std::vector<RegistroAlta>& registros) {
  std::vector<AltaEncadenada> out;
  out.reserve(registros.size());
  std::string anterior(CADENA_INICIAL);
  for (const RegistroAlta& r : registros) {
    // The link is set before hashing because the fingerprint covers huella_anterior.
    RegistroAlta copia = r.con_huella_anterior(anterior);
    std::string huella = huella_alta(copia);
    anterior = huella;
    out.emplace_back(std::move(copia), std::move(huella));
  }
  return out;
}

bool verificar_encadenado(const std::vector<AltaEncadenada>& cadena) {
  std::string anterior(CADENA_INICIAL);
  for (const auto& [registro, huella] : cadena) {
    if (registro.huella_anterior != anterior || huella_alta(registro) != huella) return false;
    anterior = huella;
  }
  return true;
}

}  // namespace vel::verifactu::domain
