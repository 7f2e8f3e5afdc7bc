// The session store and the per-request Session on every engine.
#include <gtest/gtest.h>

#include <set>

#include "db_test_support.h"
#include "vel_core/sessions/session.h"
#include "vel_core/sessions/store.h"

namespace vel::core::sessions {
namespace {

using db::dbtest::DbTest;
using nlohmann::json;

constexpr Instant kT0 = Instant::from_unix_micros(1'767'225'600'000'000);  // 2026-01-01 00:00 UTC

class Sessions : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    const db::Dialect& d = dialect();
    conn().execute("CREATE TABLE vel_session (session_key " + d.column_type(db::ColumnKind::text, {40}) +
                   " PRIMARY KEY, session_data " + d.column_type(db::ColumnKind::long_text) +
                   " NOT NULL, expire_date " + d.column_type(db::ColumnKind::instant) + " NOT NULL)");
    store_ = std::make_unique<SessionStore>(alias());
  }
  void TearDown() override {
    store_.reset();
    DbTest::TearDown();
  }

  std::int64_t rows() { return (*conn().query_one("SELECT COUNT(*) FROM vel_session"))[0].as_int64(); }
  SessionStore& store() { return *store_; }

  std::unique_ptr<SessionStore> store_;
};

TEST_P(Sessions, KeysAreRandomLowerCaseAlphanumerics) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string key = SessionStore::new_key();
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_P(Sessions, CreateLoadSaveDelete) {
  const std::string key = store().create(json{{"_auth_user_id", "42"}});
  EXPECT_TRUE(SessionStore::valid_key(key));
  EXPECT_EQ(store().load(key), json({{"_auth_user_id", "42"}}));
  EXPECT_TRUE(store().exists(key));

  const json data = {{"_auth_user_id", "42"}, {"carrito", {1, 2, 3}}, {"nombre", "Íñigo"}};
  EXPECT_TRUE(store().save(key, data, store().default_expiry()));
  EXPECT_EQ(store().load(key), data);

  EXPECT_TRUE(store().delete_(key));
  EXPECT_FALSE(store().delete_(key));
  EXPECT_EQ(store().load(key), std::nullopt);
  // A deleted session is not brought back by a late save.
  EXPECT_FALSE(store().save(key, data, store().default_expiry()));
  EXPECT_FALSE(store().exists(key));
  EXPECT_EQ(rows(), 0);
  EXPECT_THROW(store().create(json::array()), std::invalid_argument);
}

TEST_P(Sessions, KeysTheServerNeverIssuedLoadNothing) {
  store().create(json{{"x", 1}});
  const std::string keys[] = {
      "",
      SessionStore::new_key(),
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",
      "corta",
      std::string(41, 'a'),
      "' OR '1'='1",
      "abc%def_ghi*jkl",
      "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8",
  };
  for (const auto& k : keys) {
    EXPECT_EQ(store().load(k), std::nullopt) << k;
    EXPECT_FALSE(store().exists(k)) << k;
    EXPECT_FALSE(store().save(k, json::object(), store().default_expiry())) << k;
    EXPECT_FALSE(store().delete_(k)) << k;
  }
  EXPECT_EQ(rows(), 1);
}

TEST_P(Sessions, ExpiredSessionsNeverLoadAndAreCleared) {
  ScopedClockOverride clock(kT0);
  const std::string two_weeks = store().create(json{{"a", 1}});
  const std::string short_lived = store().create(json{{"b", 2}}, kT0.plus_seconds(60));
  clock.set(kT0.plus_seconds(60));
  EXPECT_EQ(store().load(short_lived), std::nullopt);
  EXPECT_TRUE(store().exists(short_lived)) << "la fila sigue ahí hasta que se limpia";
  clock.set(kT0.plus_seconds(1'209'599));
  EXPECT_EQ(store().load(two_weeks), json({{"a", 1}}));
  EXPECT_EQ(store().clear_expired(), 1);
  clock.set(kT0.plus_seconds(1'209'600));
  EXPECT_EQ(store().load(two_weeks), std::nullopt);
  EXPECT_EQ(store().clear_expired(), 1);
  EXPECT_EQ(rows(), 0);
}

TEST_P(Sessions, StoreCycleKeyMovesTheData) {
  const std::string old_key = store().create(json{{"next", "/ordenes/"}});
  const std::string new_key = store().cycle_key(old_key);
  EXPECT_NE(new_key, old_key);
  EXPECT_EQ(store().load(new_key), json({{"next", "/ordenes/"}}));
  EXPECT_FALSE(store().exists(old_key));
  // A key the store does not know gives a fresh, empty session.
  const std::string planted = SessionStore::new_key();
  const std::string fresh = store().cycle_key(planted);
  EXPECT_NE(fresh, planted);
  EXPECT_EQ(store().load(fresh), json::object());
  EXPECT_EQ(rows(), 2);
}

TEST_P(Sessions, CorruptStoredDataLoadsNothing) {
  for (const char* stored : {"no es json", "[1,2]", "\"texto\"", ""}) {
    const std::string key = SessionStore::new_key();
    conn().execute("INSERT INTO vel_session VALUES (?, ?, ?)",
                   {key, stored, dialect().instant_to_db(store().default_expiry().unix_micros())});
    EXPECT_EQ(store().load(key), std::nullopt) << stored;
  }
}

TEST_P(Sessions, SessionLoadsLazilyAndTracksUse) {
  const std::string key = store().create(json{{"user", 7}});
  Session s(store(), key);
  EXPECT_FALSE(s.accessed());
  EXPECT_FALSE(s.modified());
  EXPECT_EQ(s.get("user"), 7);
  EXPECT_EQ(s.get("falta", "defecto"), "defecto");
  EXPECT_TRUE(s.accessed());
  EXPECT_FALSE(s.modified());
  s.set("tema", "oscuro");
  EXPECT_TRUE(s.modified());
  EXPECT_TRUE(s.erase("user"));
  EXPECT_FALSE(s.erase("user"));
  s.save();
  EXPECT_FALSE(s.modified());
  EXPECT_EQ(s.key(), key);
  EXPECT_EQ(store().load(key), json({{"tema", "oscuro"}}));
}

TEST_P(Sessions, AClientKeyTheStoreDoesNotKnowIsNeverAdopted) {
  ScopedClockOverride clock(kT0);
  const std::string expired = store().create(json{{"user", 1}}, kT0.plus_seconds(1));
  clock.set(kT0.plus_seconds(5));
  for (const std::string& client_key : {SessionStore::new_key(), expired, std::string("x' OR 1=1 --")}) {
    Session s(store(), client_key);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.key(), "");
    s.set("carrito", 1);
    s.save();
    EXPECT_NE(s.key(), client_key);
    EXPECT_TRUE(SessionStore::valid_key(s.key()));
    EXPECT_EQ(store().load(s.key()), json({{"carrito", 1}}));
  }
}

TEST_P(Sessions, SessionCycleKeyAndFlush) {
  Session s(store(), store().create(json{{"csrf", "t"}}));
  const std::string before = s.key();
  s.set("_auth_user_id", "42");
  s.cycle_key();
  EXPECT_NE(s.key(), before);
  EXPECT_FALSE(store().exists(before));
  s.save();
  EXPECT_EQ(store().load(s.key()), json({{"csrf", "t"}, {"_auth_user_id", "42"}}));

  const std::string signed_in = s.key();
  s.flush();
  EXPECT_EQ(s.key(), "");
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.modified());
  EXPECT_FALSE(store().exists(signed_in));

  // A session without a stored row yet gets one at its first cycle.
  Session anon(store());
  anon.set("a", 1);
  anon.cycle_key();
  EXPECT_TRUE(store().exists(anon.key()));
}

TEST_P(Sessions, SavingASessionDeletedMeanwhileIsRefused) {
  const std::string key = store().create(json{{"_auth_user_id", "42"}});
  Session request_a(store(), key);
  request_a.set("visto", true);
  Session request_b(store(), key);
  request_b.flush();  // sign-out in another request
  EXPECT_THROW(request_a.save(), SessionInterrupted);
  EXPECT_EQ(rows(), 0);
}

TEST_P(Sessions, RollbackOfTheCallersTransactionUndoesSessionWrites) {
  std::string key;
  EXPECT_THROW(
      {
        db::Atomic tx(alias());
        key = store().create(json{{"a", 1}});
        EXPECT_TRUE(store().exists(key));
        throw std::runtime_error("la petición falla");
      },
      std::runtime_error);
  EXPECT_FALSE(store().exists(key));
}

VEL_DB_INSTANTIATE(Sessions);

}  // namespace
}  // namespace vel::core::sessions
