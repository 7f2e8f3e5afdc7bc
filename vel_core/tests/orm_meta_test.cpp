// Metadata, field conversions and validation: no database needed.
#include <gtest/gtest.h>

#include "vel_core/tests/orm_test_support.h"

namespace ormtest {
namespace {

// Checks what the record layer derives from field declarations: names and columns, defaults,
// relations, text and JSON forms, validation messages and DDL. A record registers its fields as it
// is declared, and its metadata drives generic access by name, conversion and the generated SQL.
// Setters by name convert or refuse a value at once, while typed assignment accepts it and leaves
// the check to clean_fields. Tests that look records up by label call test_metas first.
std::vector<std::string> names(const orm::Meta& m) {
  std::vector<std::string> out;
  for (const auto& f : m.fields) out.push_back(f.name + "/" + f.column);
  return out;
}

TEST(OrmMeta, FieldsInDeclarationOrderWithColumnsAndDefaults) {
  const orm::Meta& m = Libro::model_meta();
  EXPECT_EQ(m.label, "ormtest.Libro");
  EXPECT_EQ(m.table, "ormtest_libro");
  EXPECT_EQ(names(m), (std::vector<std::string>{"id/id", "titulo/titulo", "autor/autor_id", "precio/precio",
                                                "paginas/paginas", "publicado/publicado", "hora/hora", "isbn/isbn"}));
  // A reference answers to its name and to its column, and "pk" stands for the primary key; each
  // pair gives the same object, not a copy.
  EXPECT_EQ(&m.field("autor_id"), &m.field("autor"));
  EXPECT_EQ(&m.field("pk"), &m.pk());
  // find reports an unknown name with a null pointer, while field throws.
  EXPECT_EQ(m.find("nada"), nullptr);
  EXPECT_THROW(m.field("nada"), std::out_of_range);

  const orm::Meta& a = Autor::model_meta();
  EXPECT_FALSE(a.field("id").default_value.has_value());  // dynamic
  EXPECT_EQ(*a.field("activo").default_value, orm::Value(true));
  EXPECT_EQ(*a.field("saldo").default_value, orm::Value(Decimal(0)));
  EXPECT_EQ(*a.field("categoria").default_value, orm::Value("novela"));
  // With no label declared the field's name is used as it is, as "publicado" shows on the next
  // line.
  EXPECT_EQ(a.field("nombre").label(), "Nombre");
  EXPECT_EQ(Libro::model_meta().field("publicado").label(), "publicado");
  EXPECT_EQ(Nota::model_meta().field("texto").label(), "Texto de la nota");
}

TEST(OrmMeta, NewInstancesGetFreshIdsAndInitialValues) {
  Autor a, b;
  EXPECT_NE(a.id.get(), b.id.get());
  EXPECT_EQ(a.id->version(), 7);
  EXPECT_TRUE(a.activo.get());
  // Having an id does not make a record stored, because the id is given at construction.
  EXPECT_FALSE(a.is_stored());
}

// A base record whose field a derived record replaces.
class ConOrigen : public orm::Record {
 public:
  // The initial value is evaluated for each object built, which gives every record its own id. The
  // metadata marks the default as dynamic and holds no constant for it.
  orm::Field<Uuid> id{this, "id", orm::uuid().primary_key().dynamic_default(), Uuid::v7()};
  orm::Field<std::string> origen{this, "origen", orm::text(12), "escritorio"};
};

class CitaPrueba : public orm::Model<CitaPrueba, ConOrigen> {
 public:
  static orm::ModelSpec spec() { return {.app = "ormtest", .name = "CitaPrueba"}; }
  orm::Field<std::string> motivo{this, "motivo", orm::text(20)};
  // Hides the inherited member in C++ and replaces its entry in the metadata, with a shorter limit
  // and another default.
  orm::Field<std::string> origen{this, "origen", orm::text(10), "taller"};
};

TEST(OrmMeta, LaterFieldReplacesInheritedOneOfTheSameName) {
  const orm::Meta& m = CitaPrueba::model_meta();
  // The replaced field takes the position of the later declaration, after motivo, and appears
  // once.
  EXPECT_EQ(names(m), (std::vector<std::string>{"id/id", "motivo/motivo", "origen/origen"}));
  EXPECT_EQ(m.field("origen").spec.max_length, 10);
  EXPECT_EQ(*m.field("origen").default_value, orm::Value("taller"));
  CitaPrueba c;
  // Access by name must reach the derived member; writing to the hidden base one would leave
  // c.origen at "taller".
  c.set_value("origen", "portal");
  EXPECT_EQ(c.origen.get(), "portal");
}

TEST(OrmMeta, RegistryResolvesLabelsAndReverseRelations) {
  test_metas();
  EXPECT_EQ(orm::Registry::find("ormtest.Autor"), &Autor::model_meta());
  // The lookup accepts the record name in lower case.
  EXPECT_EQ(orm::Registry::find("ormtest.autor"), &Autor::model_meta());
  EXPECT_EQ(orm::Registry::find("ormtest.Nadie"), nullptr);
  EXPECT_THROW(orm::Registry::get("otra.Autor"), std::out_of_range);

  auto rel = Autor::model_meta().reverse("libros");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->child, &Libro::model_meta());
  EXPECT_EQ(rel->field->name, "autor");
  // A reference without related_name has no reverse accessor, but counts
  // for the deletion rules.
  EXPECT_EQ(Autor::model_meta().reverse_relations().size(), 1u);
  // One of the two incoming references has a related_name and is the one counted above.
  EXPECT_EQ(Autor::model_meta().incoming_refs().size(), 2u);
}

TEST(OrmMeta, SnapshotFormsByKind) {
  Libro l;
  l.id = *Uuid::parse("0190a6c4-1e2b-7c3d-8e4f-5a6b7c8d9e0f");
  l.titulo = "Niebla";
  l.precio = Decimal::from_string("12.50");
  l.paginas = 300;
  // The value is 2026-03-05 09:30:00 UTC plus 123 microseconds, and the text form below keeps all
  // six decimals.
  l.publicado = Instant::from_unix_micros(1'772'703'000'000'123);
  l.hora = *TimeOfDay::from_hms(9, 30);
  const nlohmann::json j = l.to_json();
  EXPECT_EQ(j["id"], "0190a6c4-1e2b-7c3d-8e4f-5a6b7c8d9e0f");
  EXPECT_EQ(j["precio"], "12.50");
  // Numbers are written as strings, and booleans as "True" or "False"; JSON fields keep their
  // structure.
  EXPECT_EQ(j["paginas"], "300");
  EXPECT_EQ(j["publicado"], "2026-03-05 09:30:00.000123+00:00");
  EXPECT_EQ(j["hora"], "09:30:00");
  // An unset reference appears as null under its column name, autor_id, not under the field name.
  EXPECT_TRUE(j["autor_id"].is_null());
  EXPECT_EQ(j.begin().key(), "autor_id");  // nlohmann orders keys; the order of fields is Meta::fields

  Autor a;
  a.nacido = *Date::from_ymd(1864, 9, 29);
  a.etiquetas = nlohmann::json::array({"clásico"});
  EXPECT_EQ(a.to_json()["activo"], "True");
  EXPECT_EQ(a.to_json()["nacido"], "1864-09-29");
  EXPECT_EQ(a.to_json()["etiquetas"], nlohmann::json::array({"clásico"}));

  Libro back;
  back.from_json(j);
  // Comparing the two JSON forms covers each field in the snapshot, including the null reference.
  EXPECT_EQ(back.to_json(), j);
}

TEST(OrmMeta, GenericSettersConvertOrRefuseWithFieldMessages) {
  struct Case {
    const char* field;
    orm::Value value;
    const char* expected;  // the text form after setting, or the message
    bool ok;
  };
  // Decimals keep the digits they were given, so "12.5" is not padded to two places. An instant
  // with an offset is converted to UTC, 10:30+01:00 becoming 09:30. One without an offset is read
  // as Madrid time, so 10:30 in July, at UTC+2, becomes 08:30.
  const Case cases[] = {
      {"precio", "12.5", "12.5", true},
      {"precio", 7, "7", true},
      {"precio", "12,5", "«12,5» no es un número decimal válido.", false},
      {"paginas", "250", "250", true},
      {"paginas", "2.5", "«2.5» no es un número entero válido.", false},
      {"publicado", "2026-03-05T10:30:00+01:00", "2026-03-05 09:30:00+00:00", true},
      {"publicado", "2026-07-01 10:30:00", "2026-07-01 08:30:00+00:00", true},  // Madrid wall time
      {"publicado", "ayer", "«ayer» no es una fecha y hora válida.", false},
      {"publicado", nullptr, "", true},
      {"titulo", nullptr, "Este campo no puede ser nulo.", false},
      {"autor", "no-uuid", "«no-uuid» no es un UUID válido.", false},
      {"hora", "25:00", "«25:00» no es una hora válida (HH:MM[:ss[.uuuuuu]]).", false},
      {"titulo", Decimal::from_string("1.0"), "1.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + std::string(" <- ") + orm::describe(c.value));
    Libro l;
    if (c.ok) {
      l.set_value(c.field, c.value);
      EXPECT_EQ(l.to_text(c.field), c.expected);
    } else {
      try {
        l.set_value(c.field, c.value);
        ADD_FAILURE() << "aceptado";
      } catch (const ValidationError& e) {
        // Messages are filed under the field's name in the metadata, which is looked up because a
        // case could also use the column name.
        EXPECT_EQ(e.messages(Libro::model_meta().field(c.field).name), std::vector<std::string>{c.expected});
      }
    }
  }
  Autor a;
  a.from_text("activo", "False");
  EXPECT_FALSE(a.activo.get());
  // Empty text reads back as null for a nullable date, matching the empty text that a null instant
  // gives above.
  a.from_text("nacido", "");
  EXPECT_FALSE(a.nacido->has_value());
  EXPECT_THROW(a.set_value("desconocido", 1), std::out_of_range);
}

TEST(OrmMeta, FieldValidationMessages) {
  struct Case {
    // A null field means that the record must pass. A null message with a field set means that the
    // expected text comes from the decimal's own column check.
    const char* what;
    void (*prepare)(Libro&);
    const char* field;
    const char* message;
  };
  const Case cases[] = {
      {"código de puntos, no bytes: 13 eñes valen", [](Libro& l) { l.isbn = "ñññññññññññññ"; }, nullptr, nullptr},
      {"demasiado largo", [](Libro& l) { l.isbn = "12345678901234"; }, "isbn",
       "Asegúrese de que este valor tenga como máximo 13 caracteres (tiene 14)."},
      {"vacío sin blank", [](Libro& l) { l.titulo = ""; }, "titulo", "Este campo no puede estar vacío."},
      {"decimales de más", [](Libro& l) { l.precio = Decimal::from_string("1.005"); }, "precio", nullptr},
      {"entero negativo", [](Libro& l) { l.paginas = -1; }, "paginas",
       "Asegúrese de que este valor es mayor o igual a 0."},
      {"entero grande", [](Libro& l) { l.paginas = 40000; }, "paginas",
       "Asegúrese de que este valor es menor o igual a 32767."},
      {"referencia obligatoria", [](Libro& l) { l.autor = std::nullopt; }, "autor", "Este campo no puede ser nulo."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from a record that is valid apart from the change made by prepare, so the error can
    // only come from that change.
    Libro l;
    l.titulo = "T";
    l.isbn = "1";
    l.autor = Uuid::v7();
    c.prepare(l);
    if (c.field == nullptr) {
      EXPECT_NO_THROW(l.clean_fields());
      continue;
    }
    try {
      l.clean_fields();
      ADD_FAILURE() << "sin error";
    } catch (const ValidationError& e) {
      // The list must hold the changed field and nothing else; stopping here avoids reading
      // messages of an absent field.
      ASSERT_EQ(e.fields(), std::vector<std::string>{c.field});
      // For 1.005 the text is taken from checking the value against 8 digits with 2 decimals, so
      // the wording is not repeated in the test.
      const std::string expected = c.message ? c.message : *l.precio->check_column(8, 2);
      EXPECT_EQ(e.messages(c.field), std::vector<std::string>{expected});
    }
  }
  Autor a;
  a.nombre = "X";
  // The value is a well-formed text within the type, so it is the list of options that refuses it.
  a.categoria = "poesia";
  try {
    a.clean_fields();
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.messages("categoria"), std::vector<std::string>{"El valor «poesia» no es una opción válida."});
  }
  EXPECT_EQ(kCategorias.label("ensayo"), "Ensayo");
}

TEST(OrmMeta, DdlFromMetadata) {
  test_metas();
  const auto& d = db::sqlite_dialect();
  // Only fragments of the statement are searched for, which leaves the order and layout of the
  // other columns free.
  const std::string table = orm::create_table_sql(Libro::model_meta(), d);
  EXPECT_NE(table.find("\"autor_id\" " + d.column_type(db::ColumnKind::uuid) +
                       " NOT NULL REFERENCES \"ormtest_autor\" (\"id\") DEFERRABLE INITIALLY DEFERRED"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("CHECK (\"paginas\" >= 0)"), std::string::npos);
  // The comma right after the type proves that a nullable column gets no NOT NULL.
  EXPECT_NE(table.find("\"publicado\" " + d.column_type(db::ColumnKind::instant) + ","), std::string::npos);
  const auto idx = orm::create_index_sql(Libro::model_meta(), d);
  // Only the reference and the unique field get an index of their own; the primary key is not
  // listed.
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0], "CREATE INDEX \"ormtest_libro_autor_id_idx\" ON \"ormtest_libro\" (\"autor_id\")");
  EXPECT_EQ(idx[1], "CREATE UNIQUE INDEX \"ormtest_libro_isbn_uniq\" ON \"ormtest_libro\" (\"isbn\")");
  // Sixty letters plus the columns exceed the 63 bytes that PostgreSQL allows for an identifier,
  // so the name has to be shortened.
  const std::string long_name = orm::index_name(std::string(60, 't'), {"taller_id", "version_fila"}, "idx");
  EXPECT_LE(long_name.size(), 63u);
  // The two full names agree in their first 63 characters, up to "_ta", so simple truncation would
  // make them collide.
  EXPECT_NE(long_name, orm::index_name(std::string(60, 't'), {"taller_id", "actualizado_en"}, "idx"));
}

}  // namespace
}  // namespace ormtest
