// Queries on both engines: lookups, joins, Q trees, ordering, slicing,
// aggregates, bulk update and delete, poisoning and reverse accessors.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "vel_core/tests/orm_test_support.h"

namespace ormtest {
namespace {

// Fills the per-test database with four authors, three books and two chapters, whose values the
// tests below count on. Ñoño has saldo -1, PÉREZ Galdós 0, ana 2.25 and Émilie 10.50; only Émilie
// has a nacido and only PÉREZ Galdós is inactive.
class OrmQuery : public OrmDb {
 protected:
  void SetUp() override {
    OrmDb::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function alone, so the skip has to be checked
    // here; going on would save records with no test database behind them.
    if (IsSkipped()) return;
    a[0] = autor("Émilie Pérez");
    a[0].saldo = Decimal::from_string("10.50");
    a[0].nacido = *Date::from_ymd(1900, 1, 1);
    a[1] = autor("PÉREZ Galdós", "ensayo");
    a[1].activo = false;
    a[2] = autor("ana 100%_x");
    a[2].saldo = Decimal::from_string("2.25");
    a[3] = autor("Ñoño", "ensayo");
    a[3].saldo = Decimal(-1);
    // Authors are saved before books and books before chapters, so each reference names a row that
    // already exists.
    for (auto& x : a) x.save();
    const char* titulos[] = {"Niebla", "Marianela", "Trafalgar"};
    const int autores[] = {0, 1, 1};
    for (int i = 0; i < 3; ++i) {
      l[i].titulo = titulos[i];
      l[i].autor = a[autores[i]].id;
      // Prices come out as 10, 20 and 30 and pages as 100, 200 and 300; isbn must differ per book
      // because the field is unique.
      l[i].precio = Decimal(10 * (i + 1));
      l[i].paginas = 100 * (i + 1);
      l[i].isbn = std::to_string(i);
      l[i].save();
    }
    c[0].titulo = "I";
    c[0].libro = l[0].id;
    c[1].titulo = "II";
    c[1].libro = l[0].id;
    c[1].revisor = a[2].id;
    for (auto& x : c) x.save();
  }

  // Collects str() of each row, which for Autor is nombre, into a set, so comparisons ignore the
  // order of the rows.
  template <class T>
  static std::set<std::string> names(const std::vector<T>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.str());
    return out;
  }

  Autor a[4];
  Libro l[3];
  Capitulo c[2];
};
VEL_ORM_INSTANTIATE(OrmQuery);

TEST_P(OrmQuery, LookupsMatchTheSameRowsOnBothEngines) {
  struct Case {
    orm::Q q;
    std::set<std::string> expected;
  };
  // The % and _ in a searched text stand for themselves: "_" finds only "ana 100%_x", where an
  // unescaped LIKE wildcard would match all four names. Operands may differ in type from the
  // field, like the text "2.25" or the integer 0 against the decimal saldo. In the OR case, ensayo
  // gives two authors and saldo above 5 adds Émilie.
  const Case cases[] = {
      {{{"nombre", "Ñoño"}}, {"Ñoño"}},
      {{{"nombre__iexact", "ñoño"}}, {"Ñoño"}},
      {{{"nombre__icontains", "pérez"}}, {"Émilie Pérez", "PÉREZ Galdós"}},
      {{{"nombre__icontains", "perez"}}, {}},  // accents count
      {{{"nombre__icontains", "0%_"}}, {"ana 100%_x"}},
      {{{"nombre__icontains", "_"}}, {"ana 100%_x"}},
      {{{"nombre__contains", "Pérez"}}, {"Émilie Pérez"}},
      {{{"nombre__startswith", "PÉ"}}, {"PÉREZ Galdós"}},
      {{{"nombre__istartswith", "pé"}}, {"PÉREZ Galdós"}},
      {{{"nacido__isnull", true}}, {"PÉREZ Galdós", "ana 100%_x", "Ñoño"}},
      {{{"nacido", nullptr}}, {"PÉREZ Galdós", "ana 100%_x", "Ñoño"}},
      {{{"saldo__gt", Decimal::from_string("2.25")}}, {"Émilie Pérez"}},
      {{{"saldo__gte", "2.25"}}, {"Émilie Pérez", "ana 100%_x"}},
      {{{"saldo__lt", 0}}, {"Ñoño"}},
      {{{"saldo__lte", 0}}, {"PÉREZ Galdós", "Ñoño"}},
      {{{"categoria__in", std::vector<orm::Value>{"ensayo"}}}, {"PÉREZ Galdós", "Ñoño"}},
      {{{"categoria__in", std::vector<orm::Value>{}}}, {}},
      {{{"activo", false}, {"categoria", "ensayo"}}, {"PÉREZ Galdós"}},
      {orm::Q({{"categoria", "ensayo"}}) | orm::Q({{"saldo__gt", 5}}), {"Émilie Pérez", "PÉREZ Galdós", "Ñoño"}},
      {~orm::Q({{"categoria", "ensayo"}}) & orm::Q({{"activo", true}}), {"Émilie Pérez", "ana 100%_x"}},
      // exclude() of a nullable field keeps the rows where it is null
      {~orm::Q({{"nacido", *Date::from_ymd(1900, 1, 1)}}), {"PÉREZ Galdós", "ana 100%_x", "Ñoño"}},
  };
  for (const auto& k : cases) {
    const auto rows = Autor::objects().filter(k.q).all();
    EXPECT_EQ(names(rows), k.expected) << Autor::objects().filter(k.q).untyped().select_sql(conn().dialect()).first;
  }
}

TEST_P(OrmQuery, JoinsFollowForwardReferences) {
  auto titles = [](const std::vector<Libro>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.titulo);
    return out;
  };
  EXPECT_EQ(titles(Libro::objects().filter({{"autor__nombre__icontains", "galdós"}}).all()),
            (std::vector<std::string>{"Marianela", "Trafalgar"}));
  EXPECT_EQ(titles(Libro::objects().filter({{"autor__activo", true}}).all()), std::vector<std::string>{"Niebla"});
  EXPECT_EQ(titles(Libro::objects().filter({{"autor", a[1].id.get()}}).order_by({"-paginas"}).all()),
            (std::vector<std::string>{"Trafalgar", "Marianela"}));
  EXPECT_EQ(Libro::objects().filter({{"autor__id", a[0].id.get()}}).count(), 1);
  // Across two references, and excluding through a null reference.
  EXPECT_EQ(Capitulo::objects().filter({{"libro__autor__nombre", "Émilie Pérez"}}).count(), 2);
  EXPECT_EQ(Capitulo::objects().exclude({{"revisor__nombre", "ana 100%_x"}}).get().titulo.get(), "I");
  // The author's saldo sorts first: PÉREZ Galdós has 0, which puts both of those books ahead of
  // Niebla, whose author has 10.50; -titulo then orders the two.
  EXPECT_EQ(titles(Libro::objects().order_by({"autor__saldo", "-titulo"}).all()),
            (std::vector<std::string>{"Trafalgar", "Marianela", "Niebla"}));
  EXPECT_THROW(Libro::objects().filter({{"autor__nada", 1}}).count(), std::invalid_argument);
}

TEST_P(OrmQuery, OrderingSlicingAndSingleRows) {
  // By saldo the authors run Ñoño (-1), PÉREZ Galdós (0), ana (2.25), Émilie (10.50). The end of
  // slice() is left out, so slice(1, 3) holds the middle two and slice(4, 10) starts past the last
  // row.
  auto saldo_order = Autor::objects().order_by({"saldo"});
  EXPECT_EQ(saldo_order.slice(1, 3).count(), 2);
  const auto middle = saldo_order.slice(1, 3).all();
  ASSERT_EQ(middle.size(), 2u);
  EXPECT_EQ(middle[0].nombre.get(), "PÉREZ Galdós");
  EXPECT_EQ(middle[1].nombre.get(), "ana 100%_x");
  EXPECT_FALSE(saldo_order.slice(4, 10).exists());
  EXPECT_TRUE(saldo_order.slice(3, 10).exists());
  // Nulls first when ascending, last when descending, on both engines.
  EXPECT_EQ(Autor::objects().order_by({"-nacido"}).first()->nombre.get(), "Émilie Pérez");
  // Three authors share a null nacido, so the check leaves open which of them comes first.
  EXPECT_NE(Autor::objects().order_by({"nacido"}).first()->nombre.get(), "Émilie Pérez");

  EXPECT_FALSE(Autor::objects().filter({{"nombre", "nadie"}}).first().has_value());
  // Two authors are in ensayo, while get() accepts exactly one row. The message takes the name
  // autor from the verbose entry of the model's spec.
  try {
    Autor::objects().filter({{"categoria", "ensayo"}}).get();
    FAIL();
  } catch (const orm::MultipleObjectsReturned& e) {
    EXPECT_STREQ(e.what(), "La consulta devolvió más de un registro de autor.");
  }
  try {
    Autor::objects().get({{"nombre", "nadie"}});
    FAIL();
  } catch (const orm::DoesNotExist& e) {
    EXPECT_STREQ(e.what(), "No existe ningún registro de autor que cumpla la consulta.");
  }
}

TEST_P(OrmQuery, AggregatesKeepTheFieldKind) {
  // 10.50 + 0 + 2.25 - 1 = 11.75, returned as a Decimal like the field itself.
  EXPECT_EQ(Autor::objects().sum("saldo"), orm::Value(Decimal::from_string("11.75")));
  EXPECT_EQ(Autor::objects().min("saldo"), orm::Value(Decimal::from_string("-1.00")));
  EXPECT_EQ(Libro::objects().sum("paginas"), orm::Value(600));
  EXPECT_EQ(Libro::objects().filter({{"autor__categoria", "ensayo"}}).sum("precio"), orm::Value(Decimal(50)));
  // A sum over no rows is null, not zero, so a caller has to handle both.
  EXPECT_TRUE(Autor::objects().filter({{"nombre", "nadie"}}).sum("saldo").is_null());
  // The limit applies before the sum: the two lowest are -1 and 0, giving -1, where summing first
  // would give 11.75.
  EXPECT_EQ(Autor::objects().order_by({"saldo"}).limit(2).sum("saldo"), orm::Value(Decimal(-1)));

  const auto groups = Autor::objects().values({"categoria"}).count();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].keys, std::vector<orm::Value>{"ensayo"});
  EXPECT_EQ(groups[0].value, orm::Value(2));
  // Index 2 relies on groups sorted by their keys: (ensayo, false), (ensayo, true), then (novela,
  // true) with 10.50 + 2.25 = 12.75.
  const auto sums = Autor::objects().values({"categoria", "activo"}).sum("saldo");
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums[2].keys, (std::vector<orm::Value>{"novela", true}));
  EXPECT_EQ(sums[2].value, orm::Value(Decimal::from_string("12.75")));

  const auto rows = Libro::objects().order_by({"paginas"}).values_list({"titulo", "autor__nombre", "precio"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<orm::Value>{"Niebla", "Émilie Pérez", Decimal(10)}));
}

TEST_P(OrmQuery, BulkUpdateChangesOnlyMatchingRows) {
  // The filter crosses to the author, yet the update writes the book rows; the text "15.5" is
  // converted to the field's decimal and equals 15.50 below.
  EXPECT_EQ(Libro::objects().filter({{"autor__nombre", "PÉREZ Galdós"}}).update({{"precio", "15.5"}}), 2);
  EXPECT_EQ(Libro::objects().filter({{"precio", Decimal::from_string("15.50")}}).count(), 2);
  EXPECT_EQ(Libro::objects().get({{"titulo", "Niebla"}}).precio.get(), Decimal(10));
  // update() refuses a query with a limit, and it checks values as save() does: 21 characters
  // exceed the 20 that nombre allows.
  EXPECT_THROW(Autor::objects().limit(1).update({{"activo", true}}), std::logic_error);
  EXPECT_THROW(Autor::objects().update({{"nombre", std::string(21, 'x')}}), ValidationError);
  // nacido is already null here, so the 1 counts rows that match, not rows whose value changes.
  EXPECT_EQ(Autor::objects().filter({{"nombre", "Ñoño"}}).update({{"nacido", nullptr}}), 1);
}

TEST_P(OrmQuery, PhysicalDeleteFollowsReferenceRules) {
  std::vector<std::string> deleted;
  // The handler writes to a local by reference and the signal outlives the test, so it is
  // disconnected under the same id before the test ends.
  orm::signals::post_delete.connect([&](const orm::SignalArgs& s) { deleted.push_back(s.record.meta().model_name); },
                                    "del-test");
  // PROTECT: an author with books stays, and so does everything else.
  EXPECT_THROW(Autor::objects().filter({{"nombre", "PÉREZ Galdós"}}).delete_(), orm::ProtectedError);
  EXPECT_EQ(Autor::objects().count(), 4);
  // SET NULL: the chapter the author reviewed loses its reviewer.
  EXPECT_EQ(Autor::objects().filter({{"nombre", "ana 100%_x"}}).delete_(), 1);
  EXPECT_FALSE(Capitulo::objects().get({{"titulo", "II"}}).revisor.has_value());
  // CASCADE: the chapters go with their book.
  EXPECT_EQ(Libro::objects().filter({{"titulo", "Niebla"}}).delete_(), 1);
  EXPECT_EQ(Capitulo::objects().count(), 0);
  orm::signals::post_delete.disconnect("del-test");
  // The delete of the book returned 1, without its chapters, but post_delete fires for each
  // cascaded record too.
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), "Capitulo"), 2);
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), "Libro"), 1);

  Nota n;
  n.clave = "k";
  n.texto = "t";
  n.save();
  try {
    Nota::objects().delete_();
    FAIL();
  } catch (const orm::ProtectedError& e) {
    EXPECT_STREQ(e.what(), "Las notas no se borran.");
  }
}

[[noreturn]] void poison(const orm::Meta& m) { throw std::runtime_error("envenenada: " + m.model_name); }

TEST_P(OrmQuery, PoisonedQueriesBuildFreelyAndRaiseOnEveryAccess) {
  const orm::QuerySet base = orm::QuerySet::todos(Autor::model_meta()).poisoned(&poison);
  // Building, deriving and rendering touch no database.
  const orm::QuerySet derived =
      base.filter({{"nombre__icontains", "a"}}).exclude({{"activo", false}}).order_by({"-saldo"}).slice(0, 2);
  EXPECT_TRUE(derived.is_poisoned());
  EXPECT_NO_THROW(derived.select_sql(conn().dialect()));
  const orm::Query<Autor> typed(base.filter({{"categoria", "ensayo"}}));

  // The writes go through base, which has no slice: on derived, the limit could raise
  // std::logic_error first, which the handler below does not catch.
  const std::function<void()> accesses[] = {
      [&] { derived.all(); },
      [&] { derived.first(); },
      [&] { derived.get(); },
      [&] { derived.count(); },
      [&] { derived.exists(); },
      [&] { derived.sum("saldo"); },
      [&] { base.values({"categoria"}).count(); },
      [&] { derived.values_list({"nombre"}); },
      [&] {
        base.update({{"activo", false}});
      },
      [&] { base.delete_(); },
      [&] { typed.all(); },
      [&] { typed.using_(alias()).exists(); },
  };
  for (const auto& access : accesses) {
    try {
      access();
      ADD_FAILURE() << "sin error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "envenenada: Autor");
    }
  }
  // Only PÉREZ Galdós was inactive from the start; had base.update run, the count would be 4.
  EXPECT_EQ(Autor::objects().filter({{"activo", false}}).count(), 1);  // nothing was written
}

TEST_P(OrmQuery, LockingReadsRunOnBothEngines) {
  db::Atomic tx(alias());
  const auto [sql, params] = Libro::objects()
                                 .filter({{"autor__nombre", "Émilie Pérez"}})
                                 .select_for_update()
                                 .untyped()
                                 .select_sql(conn().dialect());
  // Comparing two booleans checks both that PostgreSQL gets the clause and that SQLite, which has
  // no such syntax, does not.
  EXPECT_EQ(sql.find("FOR UPDATE") != std::string::npos, is_pg());
  EXPECT_EQ(Libro::objects().filter({{"autor__nombre", "Émilie Pérez"}}).select_for_update().all().size(), 1u);
}

TEST_P(OrmQuery, ReverseAndForwardAccessors) {
  // The names are the related_name values given on the references: libros on Libro::autor,
  // capitulos on Capitulo::libro.
  EXPECT_EQ(a[1].related<Libro>("libros").count(), 2);
  EXPECT_EQ(a[3].related<Libro>("libros").count(), 0);
  EXPECT_EQ(l[0].related_set("capitulos").count(), 2);
  EXPECT_THROW(a[0].related_set("nada"), std::out_of_range);
  EXPECT_EQ(c[1].revisor.fetch()->nombre.get(), "ana 100%_x");
  EXPECT_FALSE(c[0].revisor.fetch().has_value());
  EXPECT_EQ(c[0].libro.fetch()->autor.fetch()->nombre.get(), "Émilie Pérez");
}

}  // namespace
}  // namespace ormtest
