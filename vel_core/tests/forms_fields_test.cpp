// Form fields on their own: what each kind accepts, what it makes of the
// input and the exact message of each refusal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "vel_core/forms/forms.h"

namespace {

using namespace vel::core;
using forms::Choice;
using Posted = std::optional<std::vector<std::string>>;

// What came of cleaning one input: a value with no errors, or errors with an empty value.
struct Outcome {
  orm::Value value;
  std::vector<std::string> errors;
};

// Plays the part of a form holding a single field called "x". A nullopt in posted leaves the key
// out of the data, as a browser does for an unticked box, while {""} sends it empty; several
// fields treat the two differently.
Outcome run(const forms::Field& f, const Posted& posted, const http::Files& files = {},
            const orm::Value& initial = {}) {
  http::MultiDict data;
  if (posted) {
    // Repeated values are added under the same key in order, which is what the multiple choice and
    // the "last value counts" rows depend on.
    for (const auto& v : *posted) data.add("x", v);
  }
  try {
    // read takes the raw input from the data or the files, and clean turns it into a value or
    // throws. initial stands for what is already stored.
    return {f.clean(f.read(data, files, "x"), initial), {}};
  } catch (const ValidationError& e) {
    // A field does not know its name in the form, so its messages are expected without one. Any
    // filed under a name would not show up here.
    return {{}, e.non_field_messages()};
  }
}

// Gives back a factory instead of a field, so that the table stays copyable and each row builds a
// field of its own. Without a setup the std::function is empty and must not be called, hence the
// check.
template <class F>
std::function<std::unique_ptr<forms::Field>()> make(std::function<void(F&)> setup = {}) {
  return [setup] {
    auto f = std::make_unique<F>();
    if (setup) setup(*f);
    return std::unique_ptr<forms::Field>(std::move(f));
  };
}

// For fields with constructor arguments. These are captured by value because the factory runs long
// after this call has returned.
template <class F, class... A>
std::function<std::unique_ptr<forms::Field>()> with(A... args) {
  return [=] { return std::unique_ptr<forms::Field>(std::make_unique<F>(args...)); };
}

// Wraps another factory and clears required on the field it builds, so it combines with both make
// and with.
std::function<std::unique_ptr<forms::Field>()> optional(std::function<std::unique_ptr<forms::Field>()> m) {
  return [m] {
    auto f = m();
    f->required = false;
    return f;
  };
}

// One row of the table. value counts only when errors is empty; in rows that expect a refusal it
// is left blank.
struct Case {
  const char* name;
  std::function<std::unique_ptr<forms::Field>()> make;
  Posted posted;
  orm::Value value;
  std::vector<std::string> errors;
};

// Taken from the library's constant, so the rows that use it pin when the message appears and not
// how it is worded.
const std::string kRequired(forms::msg::kRequired);

Decimal dec(const char* s) { return Decimal::from_string(s); }

// Covers what a field does between the posted text and the typed value. The expected messages are
// compared as whole lists, so an extra message, a missing one or a different order fails the row.
TEST(FormsFields, EachKindParsesAndRefusesWithTheStandardMessages) {
  const std::vector<std::string> none;
  const auto choices = [](forms::ChoiceField& f) { f.options = {{"a", "A"}, {"b", "B"}}; };
  // Lengths count characters and not bytes: "ñandú" is 5, though it takes 7 bytes in UTF-8. The
  // e-mail row expects two messages, so cleaning does not stop at the first failed check. An
  // integer made of blanks is reported as invalid and not as missing, and one beyond 64 bits gets
  // the same message. 1234567.5 in an (8,2) column has 8 digits in total, which is allowed, but 7
  // before the point where 6 fit. For the three-state box, an unrecognised "3" means false while
  // "unknown" means undecided.
  const std::vector<Case> cases = {
      // Text: blanks stripped, empty is "" or required, length in code points, no NUL.
      {"texto ausente", with<forms::CharField>(std::size_t{10}), std::nullopt, {}, {kRequired}},
      {"texto con blancos", with<forms::CharField>(std::size_t{10}), {{"  Ana\u00a0"}}, "Ana", none},
      {"texto solo blancos", with<forms::CharField>(std::size_t{10}), {{"   "}}, {}, {kRequired}},
      {"texto opcional vacío", optional(with<forms::CharField>(std::size_t{10})), {{""}}, "", none},
      {"texto largo",
       with<forms::CharField>(std::size_t{3}),
       {{"ñandú"}},
       {},
       {"Asegúrese de que este valor tenga como máximo 3 caracteres (tiene 5)."}},
      {"texto de un carácter",
       with<forms::CharField>(std::size_t{1}),
       {{"ab"}},
       {},
       {"Asegúrese de que este valor tenga como máximo 1 carácter (tiene 2)."}},
      {"texto con NUL",
       with<forms::CharField>(std::size_t{10}),
       {{std::string("a\0b", 3)}},
       {},
       {"Los caracteres nulos no están permitidos."}},
      {"el último valor cuenta", with<forms::CharField>(std::size_t{10}), {{"uno", "dos"}}, "dos", none},
      {"slug", make<forms::SlugField>(), {{"mano-de_obra"}}, "mano-de_obra", none},
      {"slug con blanco",
       make<forms::SlugField>(),
       {{"mano de obra"}},
       {},
       {"Introduzca un 'slug' válido, consistente en letras, números, guiones bajos o medios."}},
      {"correo largo e inválido",
       with<forms::EmailField>(std::size_t{5}),
       {{"abcdef"}},
       {},
       {"Introduzca una dirección de correo electrónico válida.",
        "Asegúrese de que este valor tenga como máximo 5 caracteres (tiene 6)."}},
      // Integers.
      {"entero", make<forms::IntegerField>(), {{" 42 "}}, 42, none},
      {"entero negativo", make<forms::IntegerField>(), {{"-3"}}, -3, none},
      {"entero con .0", make<forms::IntegerField>(), {{"12.00"}}, 12, none},
      {"entero con decimales", make<forms::IntegerField>(), {{"4.5"}}, {}, {"Introduzca un número entero."}},
      {"entero con letras", make<forms::IntegerField>(), {{"12a"}}, {}, {"Introduzca un número entero."}},
      {"entero de blancos", make<forms::IntegerField>(), {{"  "}}, {}, {"Introduzca un número entero."}},
      {"entero desbordado",
       make<forms::IntegerField>(),
       {{"99999999999999999999"}},
       {},
       {"Introduzca un número entero."}},
      {"entero opcional vacío", optional(make<forms::IntegerField>()), {{""}}, {}, none},
      {"entero bajo el mínimo",
       with<forms::IntegerField>(std::optional<std::int64_t>(0), std::optional<std::int64_t>(32767)),
       {{"-1"}},
       {},
       {"Asegúrese de que este valor es mayor o igual a 0."}},
      {"entero sobre el máximo",
       with<forms::IntegerField>(std::optional<std::int64_t>(0), std::optional<std::int64_t>(32767)),
       {{"32768"}},
       {},
       {"Asegúrese de que este valor es menor o igual a 32767."}},
      // Decimals: a point only, checked against the column.
      {"decimal", with<forms::DecimalField>(8, 2), {{"12.50"}}, dec("12.50"), none},
      {"decimal entero con blancos", with<forms::DecimalField>(8, 2), {{" 3 "}}, dec("3"), none},
      {"decimal con coma", with<forms::DecimalField>(8, 2), {{"12,50"}}, {}, {"Introduzca un número."}},
      {"decimal NaN", with<forms::DecimalField>(8, 2), {{"NaN"}}, {}, {"Introduzca un número."}},
      {"decimal con tres decimales",
       with<forms::DecimalField>(8, 2),
       {{"1.234"}},
       {},
       {"Asegúrese de que no hay más de 2 decimales."}},
      {"decimal con ceros de más", with<forms::DecimalField>(8, 2), {{"1.500"}}, dec("1.500"), none},
      {"decimal demasiado grande",
       with<forms::DecimalField>(8, 2),
       {{"1234567.5"}},
       {},
       {"Asegúrese de que no hay más de 6 dígitos antes del punto decimal."}},
      {"decimal obligatorio vacío", with<forms::DecimalField>(8, 2), {{""}}, {}, {kRequired}},
      // Dates "%Y-%m-%d" and times "%H:%M" only.
      {"fecha", make<forms::DateField>(), {{"2026-03-05"}}, *Date::from_ymd(2026, 3, 5), none},
      {"fecha española", make<forms::DateField>(), {{"05/03/2026"}}, {}, {"Introduzca una fecha válida."}},
      {"fecha imposible", make<forms::DateField>(), {{"2026-02-30"}}, {}, {"Introduzca una fecha válida."}},
      {"hora", make<forms::TimeField>(), {{"09:30"}}, *TimeOfDay::from_hms(9, 30), none},
      {"hora sin cero", make<forms::TimeField>(), {{"9:30"}}, {}, {"Introduzca una hora válida."}},
      {"hora con segundos", make<forms::TimeField>(), {{"09:30:00"}}, {}, {"Introduzca una hora válida."}},
      {"hora 24", make<forms::TimeField>(), {{"24:00"}}, {}, {"Introduzca una hora válida."}},
      // Check boxes: absent is false; required means ticked.
      {"casilla ausente", make<forms::BooleanField>(), std::nullopt, false, none},
      {"casilla marcada", make<forms::BooleanField>(), {{"on"}}, true, none},
      {"casilla false", make<forms::BooleanField>(), {{"False"}}, false, none},
      {"casilla obligatoria",
       make<forms::BooleanField>([](auto& f) { f.required = true; }),
       std::nullopt,
       {},
       {kRequired}},
      {"tres estados sí", make<forms::NullBooleanField>(), {{"true"}}, true, none},
      {"tres estados no", make<forms::NullBooleanField>(), {{"3"}}, false, none},
      {"tres estados sin decidir", make<forms::NullBooleanField>(), {{"unknown"}}, {}, none},
      // Choices.
      {"opción", make<forms::ChoiceField>(choices), {{"a"}}, "a", none},
      {"opción ajena",
       make<forms::ChoiceField>(choices),
       {{"<z>"}},
       {},
       {"Escoja una opción válida. <z> no es una de las opciones disponibles."}},
      {"opción obligatoria vacía", make<forms::ChoiceField>(choices), {{""}}, {}, {kRequired}},
      {"opción tipada",
       make<forms::ChoiceField>(
           [](auto& f) {
             f.options = {{"1", "Uno"}};
             // Runs on the chosen text, so the result is the number 1 and not the string "1". The
             // options themselves stay as strings.
             f.coerce = [](const std::string& s) { return orm::Value(std::stoll(s)); };
           }),
       {{"1"}},
       1,
       none},
      {"varias opciones",
       make<forms::MultipleChoiceField>(
           [](auto& f) {
             // The row posts b before a and expects that order back, so the result follows the
             // input and not the list of options.
             f.options = {{"a", "A"}, {"b", "B"}};
           }),
       {{"b", "a"}},
       nlohmann::json::array({"b", "a"}),
       none},
      {"varias con una ajena",
       make<forms::MultipleChoiceField>(
           [](auto& f) {
             // With only "a" on offer, posting a and z refuses the whole field; the valid half is
             // not kept.
             f.options = {{"a", "A"}};
           }),
       {{"a", "z"}},
       {},
       {"Escoja una opción válida. z no es una de las opciones disponibles."}},
      {"varias obligatoria sin ninguna", make<forms::MultipleChoiceField>(), std::nullopt, {}, {kRequired}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for the row, so no setup or state carries over from the one before.
    const auto field = c.make();
    const Outcome out = run(*field, c.posted);
    EXPECT_EQ(out.errors, c.errors);
    // After a refusal there is no cleaned value to compare, just the empty one that run fills in.
    if (c.errors.empty()) {
      EXPECT_EQ(out.value, c.value);
    }
  }
}

// The same table drives the free function and the field, so the two cannot drift apart.
TEST(FormsFields, EmailFollowsTheAddressRules) {
  // The part before the @ must be ASCII, and a space in it needs both the quotes and a backslash.
  // The domain is looser about alphabets, so "correo.españa" passes, but stricter in shape: labels
  // may not start or end with a hyphen, the last one may not be a single letter or all digits, and
  // a final dot is refused. "localhost" is accepted without a dot where "example" is not, and an
  // address in brackets must be a real IPv4 or IPv6 one.
  const struct {
    const char* address;
    bool valid;
  } cases[] = {
      {"ana@example.es", true},
      {"a.b+c-d@sub.example.com", true},
      {"usuario@localhost", true},
      {"\"ana\\ maria\"@example.es", true},
      {"\"ana maria\"@example.es", false},
      {"\"ana\\ maría\"@example.es", false},
      {"ana@[192.168.0.1]", true},
      {"ana@[2001:db8::1]", true},
      {"ana@correo.españa", true},
      {"ana@xn--espaa-rta.es", true},
      {"ANA@EXAMPLE.ES", true},
      {"ana", false},
      {"ana@", false},
      {"@example.es", false},
      {"ana@example", false},
      {"ana@-example.es", false},
      {"ana@example-.es", false},
      {"ana@example.c", false},
      {"ana@example.123", false},
      {"ana..b@example.es", false},
      {".ana@example.es", false},
      {"ana b@example.es", false},
      {"josé@example.es", false},
      {"ana@exa mple.es", false},
      {"ana@[999.1.1.1]", false},
      {"ana@example.es.", false},
  };
  // One field serves all the rows, since cleaning is not expected to leave anything behind in it.
  forms::EmailField field;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(forms::is_valid_email(c.address), c.valid);
    const Outcome out = run(field, {{c.address}});
    EXPECT_EQ(out.errors.empty(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(out.errors, (std::vector<std::string>{"Introduzca una dirección de correo electrónico válida."}));
    }
  }
  // Sits at 64 characters before the @ and 63 in the domain label, the longest a DNS label may be.
  // The refused address below differs by one more letter in that label.
  std::string longest = std::string(64, 'a') + "@" + std::string(63, 'b') + ".es";
  EXPECT_TRUE(forms::is_valid_email(longest));
  EXPECT_FALSE(forms::is_valid_email(std::string(64, 'a') + "@" + std::string(64, 'b') + ".es"));
}

TEST(FormsFields, ReferenceAcceptsOnlyTheOfferedIds) {
  // Two well-formed ids, of which just the first is offered later, so a refusal of the second
  // comes from the list and not from its format.
  const Uuid mine = Uuid::v7();
  const Uuid other = Uuid::v7();
  const std::vector<std::string> invalid{std::string(forms::msg::kInvalidReference)};
  // Pins the wording once, so the comparisons below against the constant also stand for the exact
  // text.
  EXPECT_EQ(invalid.front(), "Escoja una opción válida. Esa opción no está entre las disponibles.");

  // A field whose options were not set refuses everything. Forgetting to set them therefore shows
  // up as an error and does not let any id through.
  forms::ReferenceField unset;
  EXPECT_EQ(run(unset, {{mine.str()}}).errors, invalid) << "sin consulta fijada no se acepta ningún id";

  forms::ReferenceField offered;
  offered.set_options({{mine.str(), "El mío"}});
  // The options are given as text, but the cleaned value is a Uuid.
  EXPECT_EQ(run(offered, {{mine.str()}}).value, orm::Value(mine));
  EXPECT_EQ(run(offered, {{other.str()}}).errors, invalid);
  // Malformed text gets the same message as an unknown id, and no parsing error escapes from the
  // field.
  EXPECT_EQ(run(offered, {{"no-es-un-id"}}).errors, invalid);
  EXPECT_EQ(run(offered, {{""}}).errors, (std::vector<std::string>{kRequired}));
  offered.required = false;
  // An empty optional reference is null, unlike the optional text field, which gives "".
  EXPECT_TRUE(run(offered, {{""}}).value.is_null());
}

TEST(FormsFields, FilesAndImagesWithTheScreensLimits) {
  // Eight signature bytes plus "resto" make 13, comfortably under the limit of 20 set below, so
  // this content passes unless a row changes something else.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "resto";
  // The declared type is a generic one, so a file accepted as an image owes it to its bytes and
  // extension. The key "x" is the one run reads.
  auto upload = [](std::string name, std::string bytes) {
    http::Files files;
    files.add("x", http::UploadedFile{std::move(name), "application/octet-stream", std::move(bytes)});
    return files;
  };
  // 100 is the longest file name allowed, extension included: 101 letters plus ".png" gives the
  // 105 of the message.
  forms::ImageField image(100);
  image.limit_size(20, "La imagen pesa demasiado.");
  // Written in lower case, yet "foto.PNG" is accepted, so the comparison ignores case.
  image.allowed_extensions = {"png", "jpg"};

  // Each refused upload breaks a single rule and expects a single message. The oversized one is 13
  // + 20 = 33 bytes but keeps a valid signature, and the .gif one holds valid PNG bytes. With no
  // upload, a stored file satisfies the required check and its path comes back as the value.
  const struct {
    const char* name;
    http::Files files;
    orm::Value initial;
    orm::Value value;
    std::vector<std::string> errors;
  } cases[] = {
      {"imagen", upload("foto.PNG", png), {}, "foto.PNG", {}},
      {"no es imagen", upload("foto.png", "hola, soy texto"), {}, {}, {std::string(forms::msg::kInvalidImage)}},
      {"vacía", upload("foto.png", ""), {}, {}, {"El fichero enviado está vacío."}},
      {"pesa demasiado", upload("foto.png", png + std::string(20, 'x')), {}, {}, {"La imagen pesa demasiado."}},
      {"extensión",
       upload("foto.gif", png),
       {},
       {},
       {"La extensión de fichero “gif” no está permitida. Las extensiones permitidas son: png, jpg."}},
      {"nombre largo",
       upload(std::string(101, 'a') + ".png", png),
       {},
       {},
       {"Asegúrese de que este nombre de archivo tenga como máximo 100 caracteres (tiene 105)."}},
      {"sin fichero", {}, {}, {}, {kRequired}},
      {"sin fichero con uno guardado", {}, "fotos/2026/a.png", "fotos/2026/a.png", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is posted as text: an upload travels in the files, and the text data stays empty.
    const Outcome out = run(image, std::nullopt, c.files, c.initial);
    EXPECT_EQ(out.errors, c.errors);
    if (c.errors.empty()) {
      EXPECT_EQ(out.value, c.value);
    }
  }

  // The screen's own image check replaces the signature test.
  image.is_image = [](const http::UploadedFile& f) { return f.bytes.starts_with("ok"); };
  image.set_message("invalid_image", "No se pudo procesar la imagen. Prueba con otro archivo.");
  // "ok" has no image signature, and the real PNG bytes are refused below. Together they show that
  // the custom check takes the place of the built-in one instead of adding to it.
  EXPECT_TRUE(run(image, std::nullopt, upload("a.png", "ok")).errors.empty());
  EXPECT_EQ(run(image, std::nullopt, upload("a.png", png)).errors,
            (std::vector<std::string>{"No se pudo procesar la imagen. Prueba con otro archivo."}));
}

TEST(FormsFields, ImageSignatures) {
  // Rows with NUL bytes pass an explicit length of 16, since a plain literal would end at the
  // first NUL. The literals are split after \x18 because a hex escape takes in every hex digit
  // that follows, and the f of "ftyp" is one. Those two rows differ just in the brand after
  // "ftyp": heic counts as an image and isom does not. Empty content must give false without
  // reading past its end.
  const struct {
    std::string bytes;
    bool image;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0", true},
      {"GIF89a...", true},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {std::string("\0\0\0\x18"
                   "ftypheic\0\0\0\0",
                   16),
       true},
      {std::string("\0\0\0\x18"
                   "ftypisom\0\0\0\0",
                   16),
       false},
      {"%PDF-1.7", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(forms::has_image_signature(c.bytes), c.image) << c.bytes;
}

TEST(FormsFields, ScreensReplaceMessagesAndAddValidators) {
  forms::CharField nombre(80);
  nombre.set_message("required", "El nombre es obligatorio.");
  // A validator gets the cleaned value and returns a message, or nullopt to accept. This one reads
  // the value as a string, which suits a text field.
  nombre.validators.push_back([](const orm::Value& v) -> std::optional<std::string> {
    if (v.as<std::string>().starts_with("X")) return "No empieza por X.";
    return std::nullopt;
  });
  // A blank becomes empty after stripping, so the required check refuses it and its message is the
  // only one.
  EXPECT_EQ(run(nombre, {{" "}}).errors, (std::vector<std::string>{"El nombre es obligatorio."}));
  EXPECT_EQ(run(nombre, {{"Xavi"}}).errors, (std::vector<std::string>{"No empieza por X."}));
  EXPECT_EQ(run(nombre, {{"Ana"}}).value, orm::Value("Ana"));

  forms::ChoiceField estado(std::vector<forms::Choice>{{"pendiente", "Pendiente"}});
  // {value} is a placeholder filled with the posted text when the message is produced, so a
  // replacement text may keep it.
  estado.set_message("invalid_choice", "Estado {value} no admitido.");
  EXPECT_EQ(run(estado, {{"facturada"}}).errors, (std::vector<std::string>{"Estado facturada no admitido."}));
}

}  // namespace
