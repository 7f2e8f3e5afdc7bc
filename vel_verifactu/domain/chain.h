#pragma once
// Chaining of issue records by fingerprint, and its verification.
#include <string>
#include <utility>
#include <vector>

#include "vel_verifactu/domain/huella.h"

namespace vel::verifactu::domain {

using AltaEncadenada = std::pair<RegistroAlta, std::string>;

// Walks the records in order from CADENA_INICIAL: each output record is a copy
// of the input whose huella_anterior is the previous fingerprint, paired with
// its own fingerprint. The inputs are not changed.
std::vector<AltaEncadenada> encadenar_altas(const std::vector<RegistroAlta>& registros);

// True when every record links to the fingerprint before it (CADENA_INICIAL
// for the first) and its fingerprint is the one paired with it; true for an
// empty list.
bool verificar_encadenado(const std::vector<AltaEncadenada>& cadena);

}  // namespace vel::verifactu::domain
