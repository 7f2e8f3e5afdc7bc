// Saving records on both engines: round trips, inserts and updates,
// partial and raw saves, validation before writing, signals, uniqueness,
// concurrency and transactions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vel_core/tests/orm_test_support.h"

namespace ormtest {
namespace {

// Starts each test with empty tables, so the counts and the get() calls without a filter see only
// what the test itself saved.
class OrmSave : public OrmDb {};
VEL_ORM_INSTANTIATE(OrmSave);

// Builds an unsaved book that takes just the author's id, so the author has to be saved before the
// book is.
Libro libro(const Autor& a, std::string titulo, std::string isbn) {
  Libro l;
  l.autor = a.id;
  l.titulo = std::move(titulo);
  l.isbn = std::move(isbn);
  return l;
}

TEST_P(OrmSave, EveryKindRoundTrips) {
  Autor a = autor("Émilie Pérez");
  a.email = "e@example.es";
  a.activo = false;
  a.nacido = *Date::from_ymd(1901, 2, 28);
  // The amounts sit at the edge of their fields: decimal(10, 2) leaves eight digits before the
  // point and decimal(8, 2) six, so -99999999.99 and the 999999.99 below are the widest that fit.
  a.saldo = Decimal::from_string("-99999999.99");
  a.etiquetas = nlohmann::json::array({"ñ", 1, nlohmann::json::object({{"k", true}})});
  a.save();
  Libro l = libro(a, "Niebla", "978-84");
  l.precio = Decimal::from_string("999999.99");
  l.paginas = 32767;
  l.publicado = Instant::from_unix_micros(-1'000'000'000'000'001);  // before 1970, odd micros
  l.hora = *TimeOfDay::from_hms(23, 59, 59, 999'999);
  l.save();

  const Autor a2 = Autor::objects().get({{"pk", a.id.get()}});
  EXPECT_EQ(a2.to_json(), a.to_json());
  EXPECT_TRUE(a2.is_stored());
  EXPECT_EQ(a2.db_alias(), alias());
  const Libro l2 = Libro::objects().get({{"isbn", "978-84"}});
  EXPECT_EQ(l2.to_json(), l.to_json());
  EXPECT_EQ(l2.autor.fetch()->nombre.get(), "Émilie Pérez");
}

TEST_P(OrmSave, NewRecordInsertsStoredOneUpdates) {
  Autor a = autor("Ana");
  EXPECT_FALSE(a.is_stored());
  a.save();
  EXPECT_TRUE(a.is_stored());
  a.nombre = "Ana María";
  a.save();
  EXPECT_EQ(Autor::objects().count(), 1);
  EXPECT_EQ(Autor::objects().get().nombre.get(), "Ana María");

  // A copy that was never saved inserts, so a second row with its id clashes.
  Autor twin = a;
  // Being stored is state of the object, and copying carries it over; fresh below gets the same id
  // but not that state, so it inserts.
  EXPECT_TRUE(twin.is_stored());
  Autor fresh;
  fresh.nombre = "B";
  fresh.id = a.id;
  EXPECT_THROW(fresh.save(), db::IntegrityError);
}

TEST_P(OrmSave, SaveLimitedToSomeFieldsWritesOnlyThose) {
  Autor a = autor("Ana");
  a.save();
  a.nombre = "Otra";
  a.saldo = Decimal(5);
  a.save({.update_fields = {"saldo"}});
  const Autor back = Autor::objects().get();
  EXPECT_EQ(back.nombre.get(), "Ana");
  EXPECT_EQ(back.saldo.get(), Decimal(5));

  // The copy counts as stored, so its save is an update; with an id that no row has, it matches
  // nothing and fails instead of inserting.
  Autor ghost = a;
  ghost.id = Uuid::v7();
  EXPECT_THROW(ghost.save({.update_fields = {"saldo"}}), db::DatabaseError);
}

TEST_P(OrmSave, InvalidValuesNeverReachTheDatabase) {
  Autor a = autor("Ana");
  a.save();
  Libro l = libro(a, "Demasiado", "12345678901234");
  // 12345678.5 has eight digits before the point where decimal(8, 2) allows six, and the isbn has
  // 14 characters for a limit of 13. Both errors arrive in one exception, in the order the fields
  // are declared.
  l.precio = Decimal::from_string("12345678.5");
  try {
    l.save();
    FAIL() << "guardado";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.fields(), (std::vector<std::string>{"precio", "isbn"}));
  }
  EXPECT_EQ(Libro::todos().count(), 0);
}

TEST_P(OrmSave, SaveWithoutFullValidationStoresABlankRequiredFieldButStillChecksLengths) {
  Autor a = autor("");
  EXPECT_THROW(a.save(), ValidationError);
  // This skips the check for a blank value; the length check stays, and the 21 characters below
  // exceed the limit of 20.
  a.save({.full_validation = false});
  EXPECT_EQ(Autor::objects().get().nombre.get(), "");
  a.nombre = std::string(21, 'x');
  EXPECT_THROW(a.save({.full_validation = false}), ValidationError);
}

TEST_P(OrmSave, RawSaveWritesValuesExactlyAsGiven) {
  std::vector<std::pair<bool, bool>> seen;  // created, raw
  orm::signals::post_save.connect([&](const orm::SignalArgs& s) { seen.emplace_back(s.created, s.raw); }, "raw-test",
                                  "ormtest.Autor");
  Autor a = autor("Raw");
  a.save_raw();  // not stored yet: inserted
  a.nombre = "Raw 2";
  a.save_raw();  // updated
  // Filled from JSON, not by a query or a save, peer still writes to the row with the same id: its
  // signal reports created as false.
  Autor peer;
  peer.from_json(a.to_json());
  peer.categoria = "ensayo";  // a raw save of only one field
  peer.save_raw({.update_fields = {"categoria"}});
  orm::signals::post_save.disconnect("raw-test");

  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {false, true}}));
  const Autor back = Autor::objects().get();
  EXPECT_EQ(back.nombre.get(), "Raw 2");
  EXPECT_EQ(back.categoria.get(), "ensayo");
  // Lengths are still checked, choices are not (a newer peer may send new ones).
  peer.categoria = "poesia";
  EXPECT_NO_THROW(peer.save_raw());
  peer.nombre = std::string(21, 'x');
  EXPECT_THROW(peer.save_raw(), ValidationError);
}

TEST_P(OrmSave, AutoIncrementKeyIsReadBack) {
  Nota n1, n2;
  n1.clave = "a";
  n1.texto = "uno";
  n2.clave = "b";
  n2.texto = "dos";
  n1.save();
  n2.save();
  EXPECT_GT(n1.id.get(), 0);
  // The ids follow each other because the table is new and this test is its only writer.
  EXPECT_EQ(n2.id.get(), n1.id.get() + 1);
  n1.texto = "uno bis";
  n1.save();
  EXPECT_EQ(Nota::objects().get({{"pk", n1.id.get()}}).texto.get(), "uno bis");
}

TEST_P(OrmSave, SignalsConnectOncePerIdAndFilterBySender) {
  int pre = 0, post = 0;
  const std::vector<std::string>* fields = nullptr;
  auto on_pre = [&](const orm::SignalArgs&) { ++pre; };
  orm::signals::pre_save.connect(on_pre, "t-pre");
  // A second connect under the same id adds no call: two saves give pre == 2, not 4.
  orm::signals::pre_save.connect(on_pre, "t-pre");
  orm::signals::post_save.connect(
      [&](const orm::SignalArgs& s) {
        ++post;
        fields = s.update_fields;
      },
      "t-post", "ormtest.Libro");
  Autor a = autor("Ana");
  a.save();
  a.save({.update_fields = {"nombre"}});
  EXPECT_EQ(pre, 2);
  EXPECT_EQ(post, 0);
  Libro l = libro(a, "T", "1");
  l.save();
  EXPECT_EQ(post, 1);
  EXPECT_EQ(fields, nullptr);
  orm::signals::pre_save.disconnect("t-pre");
  orm::signals::post_save.disconnect("t-post");
}

TEST_P(OrmSave, UniqueFieldsAndUnconditionalConstraints) {
  Autor a = autor("Ana");
  a.save();
  Libro l1 = libro(a, "Uno", "111");
  l1.save();
  EXPECT_NO_THROW(l1.validate_unique());  // the record itself does not count
  Libro l2 = libro(a, "Dos", "111");
  try {
    l2.full_clean();
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.messages("isbn"), std::vector<std::string>{"Ya existe un registro con este valor de «isbn»."});
  }
  // The names passed are left out of the check, so the same duplicate isbn goes unreported.
  EXPECT_NO_THROW(l2.validate_unique({"isbn"}));

  Nota n1;
  n1.clave = "k";
  n1.texto = "t";
  n1.save();
  Nota n2;
  n2.clave = "k";
  n2.texto = "t";
  // The pair is unique as a whole, so the error belongs to no single field. Its text uses the
  // verbose name where one is set, as for texto, and the field name otherwise, as for clave.
  try {
    n2.full_clean();
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(
        e.non_field_messages(),
        std::vector<std::string>{"Ya existe un registro con esta combinación de valores: clave + Texto de la nota."});
  }
  // save() does not check uniqueness; the database's unique index refuses.
  EXPECT_THROW(n2.save(), db::IntegrityError);
}

TEST_P(OrmSave, ConcurrentWritersAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kEach; ++i) {
          Nota n;
          n.clave = "t" + std::to_string(t);
          n.texto = std::to_string(i);
          // Every fourth note, 10 of each thread's 40, is inserted and then updated in one
          // transaction; it stays one row, so the total is still 8 * 40 = 320.
          if (i % 4 == 0) {
            db::Atomic tx(alias());
            n.save();
            n.texto = n.texto.get() + "!";
            n.save();
          } else {
            n.save();
          }
        }
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
      // Placed outside the try so it also runs after a failure, and it finishes before the join,
      // so before TearDown drops the database.
      db::close_connection(alias());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Nota::objects().count(), kThreads * kEach);
}

TEST_P(OrmSave, HooksOfARolledBackSavepointAreDropped) {
  std::vector<std::string> ran;
  orm::signals::post_save.connect(
      [&](const orm::SignalArgs& s) {
        const std::string name = s.record.str();
        // The name is copied because the saved record is a temporary that is gone by the time of
        // the commit, when the hook runs.
        db::on_commit([&ran, name] { ran.push_back(name); }, s.alias);
      },
      "hooks-test", "ormtest.Autor");
  {
    db::Atomic tx(alias());
    autor("fuera").save();
    try {
      db::Atomic inner(alias());
      autor("dentro").save();
      // Leaving the inner scope by exception rolls back its savepoint, and with it both the row
      // and the hook.
      throw std::runtime_error("deshacer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(ran.empty());
  }
  orm::signals::post_save.disconnect("hooks-test");
  EXPECT_EQ(ran, std::vector<std::string>{"fuera"});
  EXPECT_EQ(Autor::objects().count(), 1);
}

TEST_P(OrmSave, RefreshReadsTheStoredRowAgain) {
  Autor a = autor("Ana");
  a.save();
  Autor::objects().update({{"nombre", "Cambiada"}});
  a.refresh_from_db();
  EXPECT_EQ(a.nombre.get(), "Cambiada");
  // This record has an id from its constructor but no row behind it.
  Autor never;
  EXPECT_THROW(never.refresh_from_db(), orm::DoesNotExist);
}

}  // namespace
}  // namespace ormtest
