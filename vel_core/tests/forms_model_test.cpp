// Record forms: fields from metadata, references limited to the offered
// rows, the record's validation (uniqueness included) beside its fields, and
// saving the cleaned values. SQLite memory database per test.
#include <gtest/gtest.h>

#include "vel_core/forms/forms.h"
#include "vel_core/tests/orm_test_support.h"
#include "vel_core/text.h"

namespace formtest {
namespace {

using namespace vel::core;
using db::dbtest::TestDatabase;
using db::dbtest::TestEngine;

// Each pair is the stored value followed by the label shown to the user.
inline const orm::Choices kTipos{{"particular", "Particular"}, {"empresa", "Empresa"}};
inline const orm::Choices kColores{{"rojo", "Rojo"}, {"azul", "Azul"}};

class Garaje : public orm::Model<Garaje> {
 public:
  static orm::ModelSpec spec() { return {.app = "formtest", .name = "Garaje", .ordering = {"nombre"}}; }
  // A new object gets its key when it is constructed, not when it is saved, so the tests can use
  // the id straight away. While orm::loading() is true the key starts as an empty Uuid instead.
  orm::Field<Uuid> id{this, "id", orm::uuid().primary_key().dynamic_default(), orm::loading() ? Uuid{} : Uuid::v7()};
  orm::Field<std::string> nombre{this, "nombre", orm::text(40)};
  // Gives the option its label when a form offers garages: "Taller Pérez" in the selector comes
  // from here.
  std::string str() const override { return nombre; }
};

class Coche : public orm::Model<Coche> {
 public:
  static orm::ModelSpec spec() { return {.app = "formtest", .name = "Coche"}; }
  orm::Field<Uuid> id{this, "id", orm::uuid().primary_key().dynamic_default(), orm::loading() ? Uuid{} : Uuid::v7()};
  orm::Ref<Garaje> garaje{this, "garaje", orm::ref(orm::OnDelete::protect).verbose("garaje del coche")};
  orm::Field<std::string> matricula{this, "matricula", orm::text(10).unique().verbose("Matrícula")};
  orm::Field<std::string> marca{this, "marca", orm::text(20).blank()};
  orm::Field<std::string> email{this, "email", orm::email().blank()};
  // Not blank and with a default, so its selector has no empty option. color below is blank and
  // gets "---------" as its first choice.
  orm::Field<std::string> tipo{this, "tipo", orm::text(12).choices(kTipos), "particular"};
  orm::Field<std::string> color{this, "color", orm::text(10).choices(kColores).blank()};
  // Has a default but no form value in valid_data(), which lets the save test check that a field
  // not posted keeps "taller".
  orm::Field<std::string> origen{this, "origen", orm::text(12).blank(), "taller"};
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};
  orm::Field<Decimal> precio{this, "precio", orm::decimal(8, 2), Decimal(0)};
  // Blank but not null: the form accepts it empty, while the record can't hold an empty value.
  // EmptyValueTheRecordCannotHoldIsRequired depends on this difference.
  orm::Field<std::int64_t> km{this, "km", orm::uint32().blank()};
  orm::Field<std::optional<Date>> itv{this, "itv", orm::date().null().blank()};
  orm::Field<Date> fecha{this, "fecha", orm::date()};
  orm::Field<std::optional<TimeOfDay>> hora{this, "hora", orm::time().null().blank()};
  orm::Field<std::string> notas{this, "notas", orm::long_text().blank().help("Lo que se vio")};
  orm::Field<std::string> foto{this, "foto", orm::image("fotos/%Y").blank()};
  orm::Field<std::optional<Instant>> revisado{this, "revisado", orm::instant().null().blank()};
};

// Form fields must come out in this order, which differs from a plain copy of the record: id,
// origen and revisado are left out.
const std::vector<std::string> kCampos = {"garaje", "matricula", "marca", "email", "tipo", "color", "activo",
                                          "precio", "km",        "itv",   "fecha", "hora", "notas", "foto"};

TEST(FormsModel, FieldsFollowTheRecordMetadata) {
  auto form = forms::ModelForm::for_meta(Coche::model_meta(), kCampos);
  EXPECT_EQ(form.field_names(), kCampos);
  // Labels are the verbose text or the field's name with its first letter in upper case, so km
  // gives "Km". A field is required when it isn't blank, except activo: an unticked box sends
  // nothing, and requiring it would make false impossible to post.
  const struct {
    const char* name;
    const char* label;
    bool required;
    const char* widget;
  } cases[] = {
      {"garaje", "Garaje del coche", true, "select"},
      {"matricula", "Matrícula", true, "text"},
      {"marca", "Marca", false, "text"},
      {"email", "Email", false, "email"},
      {"tipo", "Tipo", true, "select"},
      {"color", "Color", false, "select"},
      {"activo", "Activo", false, "checkbox"},
      {"precio", "Precio", true, "number"},
      {"km", "Km", false, "number"},
      {"itv", "Itv", false, "date"},
      {"fecha", "Fecha", true, "date"},
      {"hora", "Hora", false, "time"},
      {"notas", "Notas", false, "textarea"},
      {"foto", "Foto", false, "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const forms::Field& f = form.field(c.name);
    EXPECT_EQ(f.label, c.label);
    EXPECT_EQ(f.required, c.required);
    EXPECT_EQ(f.widget.kind(), c.widget);
  }
  EXPECT_EQ(form.field("notas").help_text, "Lo que se vio");
  // A new record: its defaults show, a date without one stays empty.
  EXPECT_EQ(form["matricula"].widget_html(),
            "<input type=\"text\" name=\"matricula\" maxlength=\"10\" required id=\"id_matricula\">");
  // tipo is required, but the attribute is missing because the first option isn't empty. The
  // record's default, "particular", comes selected.
  EXPECT_EQ(form["tipo"].widget_html(),
            "<select name=\"tipo\" id=\"id_tipo\"><option value=\"particular\" selected>Particular</option>"
            "<option value=\"empresa\">Empresa</option></select>");
  EXPECT_EQ(form.field("color").choices().front(), (forms::Choice{"", "---------"}));
  EXPECT_EQ(form["activo"].widget_html(), "<input type=\"checkbox\" name=\"activo\" id=\"id_activo\" checked>");
  // The step comes from the two decimal places of the column: 0.01.
  EXPECT_EQ(form["precio"].widget_html(),
            "<input type=\"number\" name=\"precio\" value=\"0\" step=\"0.01\" required id=\"id_precio\">");
  EXPECT_EQ(form["km"].widget_html(),
            "<input type=\"number\" name=\"km\" value=\"0\" min=\"0\" max=\"2147483647\" id=\"id_km\">");
  EXPECT_EQ(form["fecha"].values(), std::vector<std::string>{});

  // Refused when the form is built: the primary key, an instant field, an unknown name and
  // garaje_id, since the reference goes by the name garaje.
  const struct { const char* name; } refused[] = {{"id"}, {"revisado"}, {"nada"}, {"garaje_id"}};
  for (const auto& r : refused) {
    EXPECT_THROW(forms::ModelForm(Coche::model_meta(), {r.name}), std::invalid_argument) << r.name;
  }
}

class FormsModelDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(TestEngine::sqlite_memory);
    const std::string a = db_->alias();
    // Sends every operation on any model to this test's database. The alias is captured by copy
    // because the router outlives this function.
    db::set_router([a](std::string_view, db::Operation) { return a; });
    // Needs the router in place, and comes before the two garages are saved. Garaje goes first
    // because Coche refers to it.
    orm::create_tables({&orm::register_record<Garaje>(), &orm::register_record<Coche>()}, a);
    mio_.nombre = "Taller Pérez";
    mio_.save();
    ajeno_.nombre = "Otro taller";
    ajeno_.save();
  }
  void TearDown() override {
    // The router goes before the database, so that it never returns the alias of one that is gone.
    db::set_router(nullptr);
    db_.reset();
  }

  // A form over the fields the tests post, offering only our workshop.
  forms::ModelForm form(const std::vector<std::string>& fields = {"garaje", "matricula", "marca", "tipo", "origen",
                                                                  "activo", "precio", "km", "fecha"}) {
    auto f = forms::ModelForm::for_meta(Coche::model_meta(), fields);
    // The check lets a test ask for a field list without the reference. The query must be set
    // before binding, as a reference with no query accepts no row.
    if (f.has_field("garaje")) f.reference("garaje").set_query(Garaje::objects().filter({{"pk", mio_.id.get()}}));
    return f;
  }
  http::MultiDict valid_data(std::string matricula = "1234BCD") {
    // "on" is what a browser sends for a ticked box. tipo is "empresa" and not the default
    // "particular", so a test can tell a saved value from a default one. origen is missing
    // although form() includes it.
    return {{"garaje", mio_.id->str()},
            {"matricula", std::move(matricula)},
            {"marca", "Seat"},
            {"tipo", "empresa"},
            {"activo", "on"},
            {"precio", "12.50"},
            {"km", "1500"},
            {"fecha", "2026-03-05"}};
  }
  // Saves a car in our workshop and sets just what has no usable default: garage, plate and date.
  Coche stored(std::string matricula) {
    Coche c;
    c.garaje = mio_.id.get();
    c.matricula = std::move(matricula);
    c.fecha = *Date::from_ymd(2026, 1, 1);
    c.save();
    return c;
  }

  std::unique_ptr<TestDatabase> db_;
  Garaje mio_;
  Garaje ajeno_;
};

TEST_F(FormsModelDb, ReferenceOutsideTheOfferedRowsIsRefused) {
  const std::string invalid(forms::msg::kInvalidReference);
  // untyped() gives both queries one type for the table below, and the optional leaves room for
  // the case where no query is set.
  const std::optional<orm::QuerySet> solo_mio = Garaje::objects().filter({{"pk", mio_.id.get()}}).untyped();
  // Ordered by name, the first row is the other workshop.
  const std::optional<orm::QuerySet> primero = Garaje::objects().order_by({"nombre"}).limit(1).untyped();
  // The upper case id must be accepted, so ids are compared as Uuid values and not as text.
  const struct {
    const char* name;
    std::optional<orm::QuerySet> query;
    std::string posted;
    bool valid;
  } cases[] = {
      {"el taller ofrecido", solo_mio, mio_.id->str(), true},
      {"en mayúsculas", solo_mio, text::upper(mio_.id->str()), true},
      {"el de otro taller", solo_mio, ajeno_.id->str(), false},
      {"un id que no existe", solo_mio, Uuid::v7().str(), false},
      {"fuera de una consulta con límite", primero, mio_.id->str(), false},
      {"dentro de una consulta con límite", primero, ajeno_.id->str(), true},
      {"sin consulta fijada", std::nullopt, mio_.id->str(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = forms::ModelForm::for_meta(Coche::model_meta(), {"garaje", "matricula", "fecha"});
    if (c.query) f.reference("garaje").set_query(*c.query);
    f.bind({{"garaje", c.posted}, {"matricula", "1234BCD"}, {"fecha", "2026-03-05"}});
    EXPECT_EQ(f.is_valid(), c.valid);
    if (!c.valid) {
      // The same message is expected whether the row belongs to another workshop, doesn't exist or
      // was never offered, so the answer doesn't reveal which ids exist.
      EXPECT_EQ(f.errors().messages("garaje"), std::vector<std::string>{invalid});
    }
  }
  auto f = form();
  EXPECT_EQ(f.field("garaje").choices(),
            (std::vector<forms::Choice>{{"", "---------"}, {mio_.id->str(), "Taller Pérez"}}));
  // A query over another model is refused when it is set, before any data is bound.
  EXPECT_THROW(f.reference("garaje").set_query(Coche::objects()), std::invalid_argument);
}

TEST_F(FormsModelDb, RecordUniquenessAppearsBesideTheField) {
  Coche existing = stored("1234BCD");

  auto nuevo = form();
  nuevo.bind(valid_data("1234BCD"));
  EXPECT_FALSE(nuevo.is_valid());
  // The other fields are valid, so the plate must be the single field with an error, although the
  // duplicate is found by the record's validation and not by the form field.
  EXPECT_EQ(nuevo.errors().fields(), std::vector<std::string>{"matricula"});
  EXPECT_EQ(nuevo.errors().messages("matricula"),
            std::vector<std::string>{"Ya existe un registro con este valor de «Matrícula»."});
  const nlohmann::json ctx = nuevo.as_context();
  EXPECT_EQ(ctx["field"]["matricula"]["errors"][0], "Ya existe un registro con este valor de «Matrícula».");

  // Editing the stored record while keeping its own plate is fine.
  auto edicion = form();
  // Tells the uniqueness check which row is being edited, so that row doesn't count as its own
  // duplicate. Without this call the same data fail, as in nuevo above.
  edicion.set_instance(existing);
  edicion.bind(valid_data("1234BCD"));
  EXPECT_TRUE(edicion.is_valid()) << edicion.errors().what();

  // A plate that failed the form's own check is not looked up again.
  auto largo = form();
  // The text has 13 characters against a limit of 10, and one message is expected.
  largo.bind(valid_data("1234BCD-EXTRA"));
  EXPECT_EQ(largo.errors().messages("matricula"),
            std::vector<std::string>{"Asegúrese de que este valor tenga como máximo 10 caracteres (tiene 13)."});
}

TEST_F(FormsModelDb, SaveToWritesTheCleanedValues) {
  auto f = form();
  http::MultiDict data = valid_data();
  data.remove("origen");  // not carried: the record keeps its default
  // Being absent means different things by field: origen keeps the record's "taller", while activo
  // becomes false although its default is true.
  data.remove("activo");  // an unticked box: false
  f.bind(data);
  ASSERT_TRUE(f.is_valid()) << f.errors().what();
  Coche c;
  // Copies the cleaned values into the object and nothing more; the row is written by save() on
  // the next line.
  f.save_to(c);
  c.save();
  // Reads the row again through a query, so the checks below see what the database holds and not
  // what is left in c.
  const Coche back = Coche::objects().get({{"pk", c.id.get()}});
  EXPECT_EQ(back.garaje.id(), mio_.id.get());
  EXPECT_EQ(back.matricula.get(), "1234BCD");
  EXPECT_EQ(back.tipo.get(), "empresa");
  EXPECT_EQ(back.origen.get(), "taller");
  EXPECT_FALSE(back.activo.get());
  EXPECT_EQ(back.precio.get(), Decimal::from_string("12.50"));
  EXPECT_EQ(back.km.get(), 1500);
  EXPECT_EQ(back.fecha.get(), *Date::from_ymd(2026, 3, 5));
}

TEST_F(FormsModelDb, EditShowsTheRecordAndLeavesItUntilSaved) {
  Coche c = stored("1111AAA");
  c.marca = "Seat";
  c.hora = *TimeOfDay::from_hms(9, 30);
  c.save();
  auto f = form({"garaje", "matricula", "marca", "hora", "fecha"});
  // Before binding, the form shows the record's values as the text its inputs use: the time 9:30
  // becomes "09:30" and the reference becomes the garage's id.
  f.set_instance(c);
  EXPECT_EQ(f["marca"].values(), std::vector<std::string>{"Seat"});
  EXPECT_EQ(f["hora"].values(), std::vector<std::string>{"09:30"});
  EXPECT_EQ(f["fecha"].values(), std::vector<std::string>{"2026-01-01"});
  EXPECT_EQ(f["garaje"].values(), std::vector<std::string>{mio_.id->str()});

  f.bind({{"garaje", mio_.id->str()}, {"matricula", "2222BBB"}, {"marca", ""}, {"hora", ""}, {"fecha", "2026-04-01"}});
  ASSERT_TRUE(f.is_valid()) << f.errors().what();
  // Validation must not touch the record: the posted marca is empty, but the instance still says
  // "Seat" until save_to() runs.
  EXPECT_EQ(f.instance().get_value("marca"), orm::Value("Seat"));
  f.save_to(c);
  // An empty post is stored according to the column: marca, a text, becomes "", and hora, which
  // allows null, becomes nullopt.
  EXPECT_EQ(c.marca.get(), "");
  EXPECT_FALSE(c.hora.get().has_value());
  EXPECT_EQ(c.matricula.get(), "2222BBB");
}

TEST_F(FormsModelDb, EmptyValueTheRecordCannotHoldIsRequired) {
  auto f = form();
  http::MultiDict data = valid_data();
  data.set("km", "");  // the form allows it empty, the column is not null
  f.bind(data);
  EXPECT_FALSE(f.is_valid());
  // The form's field lets the empty km through, and the record's validation then reports it with
  // the same text as a missing required field.
  EXPECT_EQ(f.errors().messages("km"), std::vector<std::string>{std::string(forms::msg::kRequired)});
  Coche c;
  // save_to() needs a valid form. It throws instead of copying part of the values.
  EXPECT_THROW(f.save_to(c), std::logic_error);
}

}  // namespace
}  // namespace formtest
