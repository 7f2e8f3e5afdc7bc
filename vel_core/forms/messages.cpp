/*
 * Builds the Spanish validation texts that carry a value, by placing a limit, a length or a posted
 * text inside a fixed sentence. The inserted text goes in as it is, without HTML escaping.
 */
#include "vel_core/forms/messages.h"

namespace vel::core::forms::msg {

namespace {
// The noun agrees with the limit, not with the actual length: limit 1 and length 5 give "1
// carácter (tiene 5)".
std::string characters(std::size_t limit) { return limit == 1 ? "carácter" : "caracteres"; }
}  // namespace

std::string invalid_choice(std::string_view value) {
  return "Escoja una opción válida. " + std::string(value) + " no es una de las opciones disponibles.";
}

std::string max_length(std::size_t limit, std::size_t n) {
  return "Asegúrese de que este valor tenga como máximo " + std::to_string(limit) + " " + characters(limit) +
         " (tiene " + std::to_string(n) + ").";
}

// The limit arrives already as text, so the caller decides how a number is written.
std::string min_value(std::string_view limit) {
  return "Asegúrese de que este valor es mayor o igual a " + std::string(limit) + ".";
}

std::string max_value(std::string_view limit) {
  return "Asegúrese de que este valor es menor o igual a " + std::string(limit) + ".";
}

std::string file_name_length(std::size_t limit, std::size_t n) {
  return "Asegúrese de que este nombre de archivo tenga como máximo " + std::to_string(limit) + " " +
         characters(limit) + " (tiene " + std::to_string(n) + ").";
}

std::string extension_not_allowed(std::string_view extension, std::string_view allowed) {
  return "La extensión de fichero “" + std::string(extension) +
         "” no está permitida. Las extensiones permitidas son: " + std::string(allowed) + ".";
}

}  // namespace vel::core::forms::msg
