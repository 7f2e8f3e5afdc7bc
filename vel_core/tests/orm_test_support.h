/*
 * Gives ORM test suites four models to store and an empty database to store them in. A chapter
 * refers to a book and the book to its author, each link with its own delete rule, while Nota
 * stands apart with a key made by the database. A suite derives from OrmDb, whose SetUp must
 * finish before a record is saved and whose TearDown undoes it, and is passed to
 * VEL_ORM_INSTANTIATE to run once per engine.
 */
#pragma once
// Small records and a per-test database for the orm_* tests. The fixture
// creates the tables from metadata and routes every record to the test's
// own alias, on each engine (PostgreSQL when VEL_TEST_PG_DSN is set).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vel_core/db/db.h"
#include "vel_core/orm/orm.h"
#include "vel_core/tests/db_test_support.h"

namespace ormtest {

using namespace vel::core;

inline const orm::Choices kCategorias{{"novela", "Novela"}, {"ensayo", "Ensayo"}};

class Autor : public orm::Model<Autor> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "ormtest", .name = "Autor", .verbose = "autor", .ordering = {"nombre"}};
  }
  // A new record gets its id at construction, so others can refer to it before it is saved, and
  // having an id says nothing about being stored. While loading, the id starts empty and no new
  // one is generated.
  orm::Field<Uuid> id{this, "id", orm::uuid().primary_key().dynamic_default(), orm::loading() ? Uuid{} : Uuid::v7()};
  orm::Field<std::string> nombre{this, "nombre", orm::text(20).verbose("Nombre")};
  orm::Field<std::string> email{this, "email", orm::email().blank()};
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};
  orm::Field<std::optional<Date>> nacido{this, "nacido", orm::date().null().blank()};
  orm::Field<Decimal> saldo{this, "saldo", orm::decimal(10, 2), Decimal(0)};
  orm::Field<std::string> categoria{this, "categoria", orm::text(10).choices(kCategorias), "novela"};
  orm::Field<nlohmann::json> etiquetas{this, "etiquetas", orm::json_list().blank(), nlohmann::json::array()};

  std::string str() const override { return nombre; }
};

class Libro : public orm::Model<Libro> {
 public:
  static orm::ModelSpec spec() { return {.app = "ormtest", .name = "Libro", .ordering = {"titulo"}}; }
  orm::Field<Uuid> id{this, "id", orm::uuid().primary_key().dynamic_default(), orm::loading() ? Uuid{} : Uuid::v7()};
  orm::Field<std::string> titulo{this, "titulo", orm::text(60)};
  orm::Ref<Autor> autor{this, "autor", orm::ref(orm::OnDelete::protect).related_name("libros")};
  orm::Field<Decimal> precio{this, "precio", orm::decimal(8, 2), Decimal(0)};
  orm::Field<std::int64_t> paginas{this, "paginas", orm::uint16()};
  orm::Field<std::optional<Instant>> publicado{this, "publicado", orm::instant().null().blank()};
  orm::Field<std::optional<TimeOfDay>> hora{this, "hora", orm::time().null().blank()};
  orm::Field<std::string> isbn{this, "isbn", orm::text(13).unique()};
};

class Capitulo : public orm::Model<Capitulo> {
 public:
  static orm::ModelSpec spec() { return {.app = "ormtest", .name = "Capitulo"}; }
  orm::Field<Uuid> id{this, "id", orm::uuid().primary_key().dynamic_default(), orm::loading() ? Uuid{} : Uuid::v7()};
  orm::Ref<Libro> libro{this, "libro", orm::ref(orm::OnDelete::cascade).related_name("capitulos")};
  // set_null needs a field that accepts null: deleting the reviewer clears this reference and
  // keeps the chapter.
  orm::Ref<Autor> revisor{this, "revisor", orm::ref(orm::OnDelete::set_null).null().blank()};
  orm::Field<std::string> titulo{this, "titulo", orm::text(40)};
};

class Nota : public orm::Model<Nota> {
 public:
  // The constraint covers the pair, so two notes may share clave if texto differs. A delete raises
  // ProtectedError with the refuse_delete text as its message.
  static orm::ModelSpec spec() {
    return {.app = "ormtest",
            .name = "Nota",
            .constraints = {{.name = "ormtest_nota_clave_texto", .fields = {"clave", "texto"}, .live_only = false}},
            .refuse_delete = "Las notas no se borran."};
  }
  orm::Field<std::int64_t> id{this, "id", orm::auto_id()};
  orm::Field<std::string> clave{this, "clave", orm::text(10)};
  orm::Field<std::string> texto{this, "texto", orm::text(30).verbose("Texto de la nota")};
};

inline std::vector<const orm::Meta*> test_metas() {
  return {&orm::register_record<Autor>(), &orm::register_record<Libro>(), &orm::register_record<Capitulo>(),
          &orm::register_record<Nota>()};
}

using db::dbtest::TestEngine;

// A database per test with the given records' tables, every label routed
// to it.
class OrmDb : public ::testing::TestWithParam<TestEngine> {
 protected:
  virtual std::vector<const orm::Meta*> metas() { return test_metas(); }

  void SetUp() override {
    // The skip leaves db_ null. GoogleTest still calls TearDown afterwards, which copes with that,
    // but alias() and conn() must not be used, so a derived SetUp has to check IsSkipped() first.
    if (GetParam() == TestEngine::postgresql && !db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    // A copy of the alias, so that the router below owns its string.
    const std::string a = db_->alias();
    db::set_router([a](std::string_view, db::Operation) { return a; });
    orm::create_tables(metas(), a);
  }
  void TearDown() override {
    // The router goes first, so nothing is sent to an alias whose database is already gone.
    db::set_router(nullptr);
    db_.reset();
  }

  bool is_pg() const { return GetParam() == TestEngine::postgresql; }
  const std::string& alias() const { return db_->alias(); }
  db::Connection& conn() const { return db_->conn(); }

  std::unique_ptr<db::dbtest::TestDatabase> db_;
};

// The names are fully qualified so that the macro works from any namespace; param_name supplies
// the suffix of each instance.
#define VEL_ORM_INSTANTIATE(Suite)                                                                                   \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                                           \
                           ::testing::Values(::ormtest::TestEngine::sqlite_file, ::ormtest::TestEngine::postgresql), \
                           ::vel::core::db::dbtest::param_name)

// Returns an unsaved record; what is not passed keeps its default, such as activo true, saldo 0
// and a null nacido.
inline Autor autor(std::string nombre, std::string categoria = "novela") {
  Autor a;
  a.nombre = std::move(nombre);
  a.categoria = std::move(categoria);
  return a;
}

}  // namespace ormtest
