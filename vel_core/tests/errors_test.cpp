/*
 * Checks the exceptions that carry user-facing messages. ValidationError gathers lists of messages
 * per field, keeps those without a field under "__all__", and offers the same content through
 * lookups, what() and JSON. The other types hold one text that must come back unchanged, and two
 * of them also have an HTTP status.
 */
#include "vel_core/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using vel::core::DomainError;
using vel::core::NotFound;
using vel::core::PermissionDenied;
using vel::core::ValidationError;
using Messages = ValidationError::Messages;

TEST(ValidationError, ConstructorsPlaceMessagesWhereTheyBelong) {
  const ValidationError record("Los datos no cuadran.");
  EXPECT_EQ(record.non_field_messages(), Messages{"Los datos no cuadran."});
  EXPECT_EQ(record.fields(), std::vector<std::string>{"__all__"});

  const ValidationError field("nif", "NIF no válido.");
  EXPECT_EQ(field.messages("nif"), Messages{"NIF no válido."});
  EXPECT_TRUE(field.non_field_messages().empty());

  // An empty field name means the same as no field, so callers need no separate branch for it.
  const ValidationError unnamed("", "Sin campo.");
  EXPECT_EQ(unnamed.non_field_messages(), Messages{"Sin campo."});

  const ValidationError from_map(std::map<std::string, Messages>{{"b", {"b1", "b2"}}, {"a", {"a1"}}});
  // The order is alphabetical here because the std::map has already sorted its keys.
  EXPECT_EQ(from_map.fields(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(from_map.messages("b"), (Messages{"b1", "b2"}));

  const ValidationError none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.has("a"));
  EXPECT_TRUE(none.messages("a").empty());
}

// Fields are listed in the order they first appear. A later message for a known field joins the
// end of its list without moving the field, and merge follows the same rule.
TEST(ValidationError, AddAndMergeKeepFirstGivenFieldOrder) {
  ValidationError e;
  e.add("telefono", "Teléfono obligatorio.");
  e.add("email", "Correo no válido.");
  e.add("telefono", "Formato incorrecto.");

  ValidationError other("nombre", "Nombre obligatorio.");
  other.add("email", "Correo repetido.");
  other.add("__all__", "Revise el formulario.");
  e.merge(other);

  EXPECT_FALSE(e.empty());
  EXPECT_EQ(e.fields(), (std::vector<std::string>{"telefono", "email", "nombre", "__all__"}));
  EXPECT_EQ(e.messages("telefono"), (Messages{"Teléfono obligatorio.", "Formato incorrecto."}));
  EXPECT_EQ(e.messages("email"), (Messages{"Correo no válido.", "Correo repetido."}));
  EXPECT_TRUE(e.has("nombre"));
  EXPECT_FALSE(e.has("matricula"));
  // Messages come out field by field, not in the order they were added, and those under "__all__"
  // carry no prefix.
  EXPECT_STREQ(e.what(),
               "telefono: Teléfono obligatorio.; telefono: Formato incorrecto.; email: Correo no válido.; "
               "email: Correo repetido.; nombre: Nombre obligatorio.; Revise el formulario.");

  e.merge(e);  // merging with itself doubles every list without corrupting it
  EXPECT_EQ(e.messages("nombre"), (Messages{"Nombre obligatorio.", "Nombre obligatorio."}));
}

TEST(ValidationError, ConvertsToJsonAndCanBeCaught) {
  ValidationError e("nif", "NIF no válido.");
  e.add("", "Revise el formulario.");
  const nlohmann::json j = e;
  // A field with one message still maps to an array, so readers of the JSON deal with a single
  // shape.
  EXPECT_EQ(j, (nlohmann::json{{"nif", {"NIF no válido."}}, {"__all__", {"Revise el formulario."}}}));
  // No errors gives an empty object, not null.
  EXPECT_EQ(ValidationError().to_json(), nlohmann::json::object());

  try {
    // Throwing copies the exception, so the text must survive the copy and be reachable through
    // the base class.
    throw e;
  } catch (const std::exception& caught) {
    EXPECT_STREQ(caught.what(), "nif: NIF no válido.; Revise el formulario.");
  }
}

TEST(DomainErrors, KeepTheirMessagesExactly) {
  const DomainError d("Tipo de movimiento desconocido: 'traspaso'");
  EXPECT_EQ(d.message(), "Tipo de movimiento desconocido: 'traspaso'");
  EXPECT_STREQ(d.what(), "Tipo de movimiento desconocido: 'traspaso'");
  EXPECT_THROW(throw DomainError("x"), std::runtime_error);

  // Checked at compile time, which requires status to be a constant of the type and not a member
  // of each object.
  static_assert(NotFound::status == 404 && PermissionDenied::status == 403);
  EXPECT_STREQ(NotFound("No existe la orden.").what(), "No existe la orden.");
  EXPECT_STREQ(PermissionDenied().what(), "");
}

}  // namespace
