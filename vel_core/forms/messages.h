#pragma once
// The standard Spanish messages of form validation, in one place so that
// every form says the same thing in the same words. Screens that need a text
// of their own override it per field (Field::set_message).
#include <cstddef>
#include <string>
#include <string_view>

namespace vel::core::forms::msg {

inline constexpr std::string_view kRequired = "Este campo es obligatorio.";
// A reference outside the records the screen offers (another workshop's rows
// included): the same text whether the id exists elsewhere or not at all.
inline constexpr std::string_view kInvalidReference =
    "Escoja una opción válida. Esa opción no está entre las disponibles.";
inline constexpr std::string_view kInvalidInteger = "Introduzca un número entero.";
inline constexpr std::string_view kInvalidNumber = "Introduzca un número.";
inline constexpr std::string_view kInvalidDate = "Introduzca una fecha válida.";
inline constexpr std::string_view kInvalidTime = "Introduzca una hora válida.";
inline constexpr std::string_view kInvalidEmail = "Introduzca una dirección de correo electrónico válida.";
inline constexpr std::string_view kInvalidSlug =
    "Introduzca un 'slug' válido, consistente en letras, números, guiones bajos o medios.";
inline constexpr std::string_view kInvalidList = "Introduzca una lista de valores.";
inline constexpr std::string_view kNullCharacters = "Los caracteres nulos no están permitidos.";
inline constexpr std::string_view kEmptyFile = "El fichero enviado está vacío.";
inline constexpr std::string_view kNoFile =
    "No se envió ningún fichero. Compruebe el tipo de codificación en el formulario.";
inline constexpr std::string_view kInvalidImage =
    "Envíe una imagen válida. El fichero que ha enviado no era una imagen o se trataba de una imagen corrupta.";

// "Escoja una opción válida. {value} no es una de las opciones disponibles."
std::string invalid_choice(std::string_view value);
// "Asegúrese de que este valor tenga como máximo {limit} caracteres (tiene {n})."
// ("carácter" when the limit is 1).
std::string max_length(std::size_t limit, std::size_t n);
// "Asegúrese de que este valor es mayor o igual a {limit}." / "... menor o igual a ..."
std::string min_value(std::string_view limit);
std::string max_value(std::string_view limit);
// "Asegúrese de que este nombre de archivo tenga como máximo {limit} caracteres (tiene {n})."
std::string file_name_length(std::size_t limit, std::size_t n);
// "La extensión de fichero “{ext}” no está permitida. Las extensiones permitidas son: {a, b}."
std::string extension_not_allowed(std::string_view extension, std::string_view allowed);
// Digits of a decimal against its column: the texts of Decimal::check_column.

}  // namespace vel::core::forms::msg
