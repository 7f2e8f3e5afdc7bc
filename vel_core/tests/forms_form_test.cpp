// Bound forms: validation order and hooks, errors per field and for the
// form, initial values, disabled fields, and the HTML and template context
// they render (always escaped).
#include <gtest/gtest.h>

#include "vel_core/forms/forms.h"

namespace {

using namespace vel::core;

// Two years with the rule that the second may not come before the first.
class AniosForm : public forms::Form {
 public:
  // add() returns the new field by reference, so its options can be changed in the same statement.
  // The order of these calls is the field order that as_context() gives, where codigo is read back
  // at index 3. nombre stays required because nothing turns that off.
  AniosForm() {
    add("nombre", forms::CharField(20)).set_message("required", "El nombre es obligatorio.");
    add("desde", forms::IntegerField(1900, 2100)).required = false;
    add("hasta", forms::IntegerField(1900, 2100)).required = false;
    add("codigo", forms::CharField(10)).required = false;
  }

 protected:
  // Takes one field's value and returns what cleaned() will hold for it, so a posted "ana" is kept
  // as "ANA". A ValidationError thrown here is filed under the field being cleaned: "tomado" ends
  // up in the errors of codigo.
  orm::Value clean_field(std::string_view name, orm::Value v) override {
    if (name == "codigo" && v.as<std::string>() == "tomado") throw ValidationError("Ese código ya existe.");
    if (name == "nombre") return text_upper(v.as<std::string>());
    return v;
  }
  void clean() override {
    // A year that failed its own check has no cleaned value, and an optional year left out is
    // cleaned to null. Both states are ruled out before the values are read as integers. With 2010
    // and 2005 the error goes to hasta; equal years pass.
    if (has_cleaned("desde") && has_cleaned("hasta") && !cleaned("desde").is_null() && !cleaned("hasta").is_null() &&
        cleaned("desde").as<std::int64_t>() > cleaned("hasta").as<std::int64_t>())
      add_error("hasta", "El año 'hasta' no puede ser anterior al 'desde'.");
    if (data().get("nombre", "") == "todo mal") throw ValidationError("Revise el formulario.");
  }

 private:
  static std::string text_upper(std::string s) {
    // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
    // the cast. The loop works on bytes, not on UTF-8 characters.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

TEST(FormsForm, UnboundFormIsNeverValidAndShowsInitialValues) {
  AniosForm f;
  f.set_initial("desde", 2010);
  // Not valid and yet without errors: an unbound form has nothing to check, so callers can't take
  // an empty error list as a sign of success.
  EXPECT_FALSE(f.is_valid());
  EXPECT_TRUE(f.errors().empty());
  EXPECT_EQ(f["desde"].values(), std::vector<std::string>{"2010"});
  EXPECT_EQ(f["hasta"].values(), std::vector<std::string>{});
}

TEST(FormsForm, ValidationRunsFieldsHooksAndCrossFieldChecks) {
  struct Case {
    const char* name;
    http::MultiDict data;
    bool valid;
    std::map<std::string, std::vector<std::string>> errors;
  };
  // The name " " counts as missing, so the custom required text is expected. In the case with "x"
  // as desde, clean() skips the year rule and the integer message stands alone.
  const std::vector<Case> cases = {
      {"válido", {{"nombre", "ana"}, {"desde", "2005"}, {"hasta", "2010"}}, true, {}},
      {"obligatorio con texto propio", {{"nombre", " "}}, false, {{"nombre", {"El nombre es obligatorio."}}}},
      {"cruzado en el segundo campo",
       {{"nombre", "a"}, {"desde", "2010"}, {"hasta", "2005"}},
       false,
       {{"hasta", {"El año 'hasta' no puede ser anterior al 'desde'."}}}},
      {"un campo inválido no entra en la regla cruzada",
       {{"nombre", "a"}, {"desde", "x"}, {"hasta", "2005"}},
       false,
       {{"desde", {"Introduzca un número entero."}}}},
      {"gancho del campo", {{"nombre", "a"}, {"codigo", "tomado"}}, false, {{"codigo", {"Ese código ya existe."}}}},
      {"error del formulario", {{"nombre", "todo mal"}}, false, {{"__all__", {"Revise el formulario."}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AniosForm f;
    f.bind(c.data);
    EXPECT_EQ(f.is_valid(), c.valid);
    std::map<std::string, std::vector<std::string>> got;
    // Copying the errors into a plain map lets one comparison cover keys, texts and order of
    // messages, so an unexpected extra error fails the case too.
    for (const auto& key : f.errors().fields()) got[key] = f.errors().messages(key);
    EXPECT_EQ(got, c.errors);
    // An error also takes away the cleaned value. In the crossed years case hasta was cleaned to
    // 2005 before clean() ran, and add_error must drop it again.
    for (const auto& [field, _] : c.errors) EXPECT_FALSE(f.has_cleaned(field)) << field;
  }
  AniosForm ok;
  // hasta is left out on purpose: it must come back as a null value that can still be read with
  // cleaned(), while 2005 arrives as an integer.
  ok.bind({{"nombre", "ana"}, {"desde", "2005"}});
  ASSERT_TRUE(ok.is_valid());
  EXPECT_EQ(ok.cleaned("nombre"), orm::Value("ANA"));
  EXPECT_EQ(ok.cleaned("desde"), orm::Value(2005));
  EXPECT_TRUE(ok.cleaned("hasta").is_null());
  EXPECT_THROW(ok.add_error("nada", "x"), std::invalid_argument);
}

TEST(FormsForm, DisabledFieldKeepsItsInitialValue) {
  forms::Form f;
  auto& codigo = f.add("codigo", forms::CharField(10));
  // A disabled field ignores what was posted, so "otro" is dropped and the initial "mano_obra" is
  // both the cleaned value and the one drawn.
  codigo.disabled = true;
  f.set_initial("codigo", "mano_obra");
  f.bind({{"codigo", "otro"}});
  ASSERT_TRUE(f.is_valid());
  EXPECT_EQ(f.cleaned("codigo"), orm::Value("mano_obra"));
  EXPECT_EQ(
      f["codigo"].widget_html(),
      "<input type=\"text\" name=\"codigo\" value=\"mano_obra\" maxlength=\"10\" required disabled id=\"id_codigo\">");
}

// One field drawn from posted data or from its initial value.
struct RenderCase {
  const char* name;
  // Must add a field named "x", the one the loop draws.
  std::function<void(forms::Form&)> setup;
  // With nullopt the form stays unbound and draws its initial value; with a dictionary it is bound
  // and the posted data win, even when "x" is missing from them.
  std::optional<http::MultiDict> posted;
  std::string html;
};

TEST(FormsForm, WidgetsRenderEscapedMarkupWithTheirAttributes) {
  // Some expected texts follow from how browsers work. HTML parsers drop a newline right after the
  // opening textarea tag, so one posted newline is drawn as two. An unticked check box sends
  // nothing, so a post without "x" means false although the initial value is true. A rejected
  // "12,5" is drawn as it was typed, for the user to correct.
  const std::vector<RenderCase> cases = {
      {"posted script is escaped", [](forms::Form& f) { f.add("x", forms::CharField(80)); },
       http::MultiDict{{"x", "<script>alert('x')</script>\""}},
       "<input type=\"text\" name=\"x\" value=\"&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;&quot;\" "
       "maxlength=\"80\" required id=\"id_x\">"},
      {"screen attributes come first and keep their value",
       [](forms::Form& f) {
         auto& c = f.add("x", forms::CharField(20));
         c.required = false;
         // The maxlength of 9 set here replaces the 20 that CharField would give, and is drawn
         // once, in the place where it was set. The quotes inside the placeholder must come out as
         // &quot;.
         c.widget.attrs.set("class", "input-mayus").set("placeholder", "1234 \"BCD\"").set("maxlength", "9");
         c.widget.attrs.set("data-dir-campo", "cp").set("inputmode", "numeric");
       },
       std::nullopt,
       "<input type=\"text\" name=\"x\" class=\"input-mayus\" placeholder=\"1234 &quot;BCD&quot;\" maxlength=\"9\" "
       "data-dir-campo=\"cp\" inputmode=\"numeric\" id=\"id_x\">"},
      {"text area keeps a leading newline", [](forms::Form& f) { f.add("x", forms::TextField(2)).required = false; },
       http::MultiDict{{"x", "\n<b>negrita</b>"}},
       "<textarea name=\"x\" cols=\"40\" rows=\"2\" id=\"id_x\">\n\n&lt;b&gt;negrita&lt;/b&gt;</textarea>"},
      {"ticked check box from its initial value",
       [](forms::Form& f) { f.add("x", forms::BooleanField()).initial = true; }, std::nullopt,
       "<input type=\"checkbox\" name=\"x\" id=\"id_x\" checked>"},
      {"unticked check box when posted without it",
       [](forms::Form& f) { f.add("x", forms::BooleanField()).initial = true; }, http::MultiDict{{"otro", "1"}},
       "<input type=\"checkbox\" name=\"x\" id=\"id_x\">"},
      {"selector with the initial option and escaped labels",
       [](forms::Form& f) {
         auto& c = f.add("x", forms::ChoiceField({{"", "---------"}, {"a", "A & B"}, {"b", "<B>"}}));
         c.initial = "b";
       },
       std::nullopt,
       "<select name=\"x\" required id=\"id_x\"><option value=\"\">---------</option>"
       "<option value=\"a\">A &amp; B</option><option value=\"b\" selected>&lt;B&gt;</option></select>"},
      {"selector without an empty first option has no required",
       [](forms::Form& f) {
         // HTML wants a required single selector to start with an empty option. This list starts
         // with "a", so the required attribute is left out although the field itself is required.
         f.add("x", forms::ChoiceField(std::vector<forms::Choice>{{"a", "A"}}));
       },
       http::MultiDict{{"x", "a"}}, "<select name=\"x\" id=\"id_x\"><option value=\"a\" selected>A</option></select>"},
      {"date input in ISO form",
       [](forms::Form& f) { f.add("x", forms::DateField()).initial = *Date::from_ymd(2026, 3, 5); }, std::nullopt,
       "<input type=\"date\" name=\"x\" value=\"2026-03-05\" required id=\"id_x\">"},
      {"time input as HH:MM",
       [](forms::Form& f) { f.add("x", forms::TimeField()).initial = *TimeOfDay::from_hms(9, 5, 30); }, std::nullopt,
       "<input type=\"time\" name=\"x\" value=\"09:05\" required id=\"id_x\">"},
      {"decimal with its step and an invalid value flagged",
       [](forms::Form& f) { f.add("x", forms::DecimalField(8, 2)); }, http::MultiDict{{"x", "12,5"}},
       "<input type=\"number\" name=\"x\" value=\"12,5\" step=\"0.01\" required aria-invalid=\"true\" id=\"id_x\">"},
      {"integer with its range", [](forms::Form& f) { f.add("x", forms::IntegerField(1900, 2100)).required = false; },
       std::nullopt, "<input type=\"number\" name=\"x\" min=\"1900\" max=\"2100\" id=\"id_x\">"},
      {"radio buttons",
       [](forms::Form& f) {
         // The wrapping div takes id_x, and each button adds its position, id_x_0 and id_x_1, so
         // that its label can point to it.
         auto& c = f.add("x", forms::ChoiceField({{"pc", "PC"}, {"web", "Web"}}, forms::Widget::radio_select()));
         c.initial = "web";
       },
       std::nullopt,
       "<div id=\"id_x\"><div><label for=\"id_x_0\"><input type=\"radio\" name=\"x\" value=\"pc\" required "
       "id=\"id_x_0\"> PC</label></div><div><label for=\"id_x_1\"><input type=\"radio\" name=\"x\" value=\"web\" "
       "required id=\"id_x_1\" checked> Web</label></div></div>"},
      {"multiple selector",
       [](forms::Form& f) {
         // The key is posted twice and both values must survive in the dictionary: a and c are
         // selected, b is not.
         f.add("x", forms::MultipleChoiceField({{"a", "A"}, {"b", "B"}, {"c", "C"}})).required = false;
       },
       http::MultiDict{{"x", "a"}, {"x", "c"}},
       "<select name=\"x\" id=\"id_x\" multiple><option value=\"a\" selected>A</option>"
       "<option value=\"b\">B</option><option value=\"c\" selected>C</option></select>"},
      {"three states", [](forms::Form& f) { f.add("x", forms::NullBooleanField()).initial = false; }, std::nullopt,
       "<select name=\"x\" id=\"id_x\"><option value=\"unknown\">Desconocido</option>"
       "<option value=\"true\">Sí</option><option value=\"false\" selected>No</option></select>"},
      {"image input never shows a value",
       [](forms::Form& f) { f.add("x", forms::ImageField()).initial = "fotos/a.png"; }, std::nullopt,
       "<input type=\"file\" name=\"x\" accept=\"image/*\" id=\"id_x\">"},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    forms::Form f;
    c.setup(f);
    if (c.posted) f.bind(*c.posted);
    // is_valid() isn't called before drawing, yet the decimal case expects aria-invalid, so a
    // bound form must find its errors without that call.
    EXPECT_EQ(f["x"].widget_html(), c.html);
  }
}

TEST(FormsForm, AttributeNamesComeFromCodeOnly) {
  forms::Attrs a;
  // Values are escaped when drawn, but a name is refused at once: this one holds an equals sign
  // and quotes, which would turn into markup of their own.
  EXPECT_THROW(a.set("onclick=\"x\"", "y"), std::invalid_argument);
  EXPECT_THROW(a.set("", "y"), std::invalid_argument);
  EXPECT_NO_THROW(a.set("data-direccion-autocomplete", "/api/direcciones/"));
}

TEST(FormsForm, TemplateContextCarriesEveryFieldInOrder) {
  AniosForm f;
  f.field("nombre").label = "Nombre";
  f.field("nombre").help_text = "Como en el DNI";
  f.bind({{"nombre", "<i>ana</i>"}, {"desde", "2010"}, {"hasta", "2005"}});
  const nlohmann::json ctx = f.as_context();
  // Stops the test if the count is wrong, because indexing a const json array past its end is
  // undefined behaviour. "fields" is a list in the order of add(), and "field" holds the fields by
  // name.
  ASSERT_EQ(ctx["fields"].size(), 4U);
  EXPECT_EQ(ctx["fields"][0]["name"], "nombre");
  EXPECT_EQ(ctx["fields"][3]["name"], "codigo");
  const nlohmann::json& nombre = ctx["field"]["nombre"];
  EXPECT_EQ(nombre["label"], "Nombre");
  EXPECT_EQ(nombre["value"], "<i>ana</i>");  // plain text: the template escapes it
  EXPECT_EQ(nombre["required"], true);
  EXPECT_EQ(nombre["widget_type"], "text");
  // Unlike "value", this string is finished HTML with the name already escaped, so a template must
  // print it as it is or it would be escaped twice. aria-describedby comes from the help text set
  // above.
  EXPECT_EQ(nombre["widget"],
            "<input type=\"text\" name=\"nombre\" value=\"&lt;i&gt;ana&lt;/i&gt;\" maxlength=\"20\" required "
            "aria-describedby=\"id_nombre_helptext\" id=\"id_nombre\">");
  EXPECT_EQ(ctx["field"]["hasta"]["errors"],
            nlohmann::json::array({"El año 'hasta' no puede ser anterior al 'desde'."}));
  EXPECT_EQ(ctx["field"]["hasta"]["has_errors"], true);
  EXPECT_EQ(ctx["has_errors"], true);
  // The crossed years error belongs to hasta, so this list stays empty while has_errors is true.
  // It is an empty array, not null.
  EXPECT_EQ(ctx["non_field_errors"], nlohmann::json::array());
  EXPECT_EQ(ctx["is_bound"], true);
}

}  // namespace
