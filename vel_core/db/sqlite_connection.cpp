// SQLite engine: one sqlite3 handle per thread and alias, its statements
// prepared once per SQL text.
//
// Writers queue on the busy handler (30 s): write transactions start with
// BEGIN IMMEDIATE, so the lock is taken before anything is written and a
// transaction never fails halfway with SQLITE_BUSY. A read (deferred)
// transaction takes the lock at its first write; when another connection
// holds it or has committed since the transaction's snapshot, SQLite refuses
// at once (no busy wait, which could deadlock): that is a SerializationError,
// and the transaction stays doomed (every later statement and its end throw
// SerializationError too), so a caller that swallowed the first one cannot
// commit a transaction that silently lost its writes. Shared-cache memory
// databases lock per table and answer SQLITE_LOCKED_SHAREDCACHE without
// calling the busy handler; those statements wait with sqlite3_unlock_notify
// until the blocking transaction ends and then run again.
#include <sqlite3.h>
#include <utf8proc.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "vel_core/db/engines.h"
#include "vel_core/db/errors.h"
#include "vel_core/db/sin_acentos.h"

namespace vel::core::db::detail {

namespace {

constexpr std::string_view kEngine = "sqlite";
constexpr int kBusyTimeoutMs = 30'000;
constexpr std::size_t kMaxCachedStatements = 512;
constexpr const char* kLostWriteLock =
    "Otra conexión tiene o acaba de usar el bloqueo de escritura: la transacción de lectura no puede escribir y "
    "hay que repetirla";

// Upper case, code point by code point (simple case mapping), so it matches
// PostgreSQL's UPPER on a UTF-8 locale. Invalid UTF-8 bytes are kept as they are.
void unicode_upper(const unsigned char* s, std::size_t n, std::string& out) {
  out.clear();
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(s + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len <= 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    i += static_cast<std::size_t>(len);
  }
}

void vel_upper(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const unsigned char* text = sqlite3_value_text(argv[0]);
  const int bytes = sqlite3_value_bytes(argv[0]);
  thread_local std::string out;
  unicode_upper(text, static_cast<std::size_t>(bytes), out);
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// text::upper_sin_acentos of the argument (the accent-blind searches).
void vel_upper_sin_acentos(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int bytes = sqlite3_value_bytes(argv[0]);
  const std::string out = upper_sin_acentos(std::string_view(text, static_cast<std::size_t>(bytes)));
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The constraint name SQLite puts in its message, when it gives one:
// "CHECK constraint failed: name", "UNIQUE constraint failed: index 'name'".
std::string constraint_name(int code, const std::string& msg) {
  const auto colon = msg.find("failed: ");
  if (colon == std::string::npos) return {};
  std::string rest = msg.substr(colon + 8);
  if (code == SQLITE_CONSTRAINT_CHECK) return rest;
  if (rest.rfind("index '", 0) == 0 && rest.size() > 8 && rest.back() == '\'') return rest.substr(7, rest.size() - 8);
  return {};
}

[[noreturn]] void raise(int code, const std::string& msg, bool committing) {
  std::string c = std::to_string(code);
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT: {
      using K = IntegrityError::Kind;
      K kind = K::other;
      switch (code) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
        case SQLITE_CONSTRAINT_ROWID: kind = K::unique; break;
        case SQLITE_CONSTRAINT_FOREIGNKEY: kind = K::foreign_key; break;
        case SQLITE_CONSTRAINT_NOTNULL: kind = K::not_null; break;
        case SQLITE_CONSTRAINT_CHECK: kind = K::check; break;
        case SQLITE_CONSTRAINT_DATATYPE: throw DataError(kEngine, std::move(c), msg);
        default: break;
      }
      throw IntegrityError(kEngine, std::move(c), msg, kind, constraint_name(code, msg));
    }
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE: throw DataError(kEngine, std::move(c), msg);
    case SQLITE_BUSY:
      // A stale WAL snapshot, or a deferred transaction that cannot commit:
      // the transaction has to run again.
      if (code == SQLITE_BUSY_SNAPSHOT || committing) throw SerializationError(kEngine, std::move(c), msg);
      throw OperationalError(kEngine, std::move(c), msg);
    case SQLITE_LOCKED:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
    case SQLITE_NOTADB: throw OperationalError(kEngine, std::move(c), msg);
    default: throw DatabaseError(kEngine, std::move(c), msg);
  }
}

// Waits until the connection that holds the shared-cache lock blocking `db`
// ends its transaction. SerializationError when waiting would deadlock.
void wait_for_unlock(sqlite3* db) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
  } wait;
  auto notify = [](void** args, int n) {
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<Wait*>(args[i]);
      std::lock_guard lock(w->m);
      w->fired = true;
      w->cv.notify_all();
    }
  };
  const int rc = sqlite3_unlock_notify(db, notify, &wait);
  if (rc != SQLITE_OK)
    throw SerializationError(kEngine, std::to_string(SQLITE_LOCKED_SHAREDCACHE),
                             "Bloqueo mutuo entre conexiones de la base de datos en memoria");
  std::unique_lock lock(wait.m);
  wait.cv.wait(lock, [&] { return wait.fired; });
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(std::string alias, sqlite3* db) : Connection(std::move(alias), sqlite_dialect()), db_(db) {}

  ~SqliteConnection() override {
    clear_cache();
    sqlite3_close_v2(db_);
  }

  std::int64_t execute(std::string_view sql, Params params) override {
    const sqlite3_int64 before = sqlite3_total_changes64(db_);
    run(sql, params, false, [](sqlite3_stmt*) { return true; });
    // changes64() keeps the count of the last INSERT/UPDATE/DELETE: report
    // it only when this statement changed something.
    return sqlite3_total_changes64(db_) == before ? 0 : sqlite3_changes64(db_);
  }

  Result query(std::string_view sql, Params params) override {
    Result result;
    bool first = true;
    run(sql, params, false, [&](sqlite3_stmt* st) {
      const int n = sqlite3_column_count(st);
      if (first) {
        first = false;
        result = Result(column_names(st));
        result.reserve_rows(16);
      }
      for (int i = 0; i < n; ++i) read_cell(st, i, result);
      result.end_row();
      return true;
    });
    if (first) {
      // No rows: the column names still come from the statement.
      if (sqlite3_stmt* st = cached(sql)) result = Result(column_names(st));
    }
    return result;
  }

  std::optional<Row> query_one(std::string_view sql, Params params) override {
    std::optional<Row> row;
    run(sql, params, false, [&](sqlite3_stmt* st) {
      const int n = sqlite3_column_count(st);
      Result one(std::vector<std::string>(static_cast<std::size_t>(n)));
      one.reserve_rows(1);
      for (int i = 0; i < n; ++i) read_cell(st, i, one);
      one.end_row();
      row = one[0].to_vector();
      return false;
    });
    return row;
  }

  std::int64_t last_insert_id() override { return sqlite3_last_insert_rowid(db_); }

  bool holds_write_lock() const override { return sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE; }

  // Settings applied once on open.
  void setup(bool memory) {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    const int rc = sqlite3_create_function_v2(db_, "vel_upper", 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                              vel_upper, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise(rc, sqlite3_errmsg(db_), false);
    const int rc2 = sqlite3_create_function_v2(db_, "vel_upper_sin_acentos", 1,
                                               SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                               vel_upper_sin_acentos, nullptr, nullptr, nullptr);
    if (rc2 != SQLITE_OK) raise(rc2, sqlite3_errmsg(db_), false);
    if (!memory) run("PRAGMA journal_mode=WAL", {}, false, [](sqlite3_stmt*) { return true; });
    execute("PRAGMA foreign_keys=ON", {});
    execute("PRAGMA synchronous=NORMAL", {});
  }

 protected:
  void control(std::string_view sql) override {
    run(sql, {}, sql == "COMMIT", [](sqlite3_stmt*) { return true; }, true);
  }

  bool transaction_failed() const override {
    return aborted_ || lost_write_lock_ || (in_transaction() && sqlite3_get_autocommit(db_) != 0);
  }

  bool transaction_must_restart() const override { return lost_write_lock_; }

  void after_transaction() override {
    aborted_ = false;
    lost_write_lock_ = false;
  }

 private:
  static std::vector<std::string> column_names(sqlite3_stmt* st) {
    const int n = sqlite3_column_count(st);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st, i);
      names.emplace_back(name ? name : "");
    }
    return names;
  }

  static void read_cell(sqlite3_stmt* st, int i, Result& out) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER: out.emplace_cell(static_cast<std::int64_t>(sqlite3_column_int64(st, i))); break;
      case SQLITE_FLOAT: out.emplace_cell(sqlite3_column_double(st, i)); break;
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        const int bytes = sqlite3_column_bytes(st, i);
        out.emplace_cell(std::string(text ? text : "", static_cast<std::size_t>(bytes)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
        const int bytes = sqlite3_column_bytes(st, i);
        Blob b;
        if (data) b.bytes.assign(data, data + bytes);
        out.emplace_cell(std::move(b));
        break;
      }
      default: out.emplace_cell(); break;
    }
  }

  sqlite3_stmt* cached(std::string_view sql) {
    auto it = cache_.find(sql);
    return it == cache_.end() ? nullptr : it->second;
  }

  void clear_cache() noexcept {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
  }

  sqlite3_stmt* prepare(std::string_view sql) {
    if (sqlite3_stmt* st = cached(sql)) return st;
    // Statements are reset after every call, so none is running here.
    if (cache_.size() >= kMaxCachedStatements) clear_cache();
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    for (;;) {
      const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                        &st, &tail);
      if (rc == SQLITE_OK) break;
      if (rc == SQLITE_LOCKED_SHAREDCACHE) {
        wait_for_unlock(db_);
        continue;
      }
      raise(rc, sqlite3_errmsg(db_), false);
    }
    if (!st) throw std::invalid_argument("Sentencia SQL vacía");
    // Anything after the first statement would be silently skipped.
    const char* end = sql.data() + sql.size();
    while (tail && tail < end && (*tail == ';' || *tail == ' ' || *tail == '\n' || *tail == '\t' || *tail == '\r'))
      ++tail;
    if (tail && tail < end) {
      sqlite3_stmt* extra = nullptr;
      sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, nullptr);
      const bool more = extra != nullptr;
      sqlite3_finalize(extra);
      if (more) {
        sqlite3_finalize(st);
        throw std::invalid_argument("Solo se admite una sentencia SQL por llamada");
      }
    }
    cache_.emplace(std::string(sql), st);
    return st;
  }

  void bind(sqlite3_stmt* st, Params params) {
    const int expected = sqlite3_bind_parameter_count(st);
    if (expected != static_cast<int>(params.size()))
      throw std::invalid_argument("La sentencia espera " + std::to_string(expected) + " parámetros y recibe " +
                                  std::to_string(params.size()));
    for (int i = 0; i < expected; ++i) {
      const Value& v = params[static_cast<std::size_t>(i)];
      const int pos = i + 1;
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case Value::Kind::null: rc = sqlite3_bind_null(st, pos); break;
        case Value::Kind::int64: rc = sqlite3_bind_int64(st, pos, *v.int_if()); break;
        case Value::Kind::real: rc = sqlite3_bind_double(st, pos, v.as_double()); break;
        case Value::Kind::boolean: rc = sqlite3_bind_int(st, pos, v.as_bool() ? 1 : 0); break;
        case Value::Kind::text: {
          // The values outlive the statement's run; it is rebound before
          // the next one.
          const std::string& t = *v.text_if();
          rc = sqlite3_bind_text64(st, pos, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        }
        case Value::Kind::blob: {
          const auto& b = v.as_blob().bytes;
          rc = b.empty() ? sqlite3_bind_zeroblob(st, pos, 0)
                         : sqlite3_bind_blob64(st, pos, b.data(), b.size(), SQLITE_STATIC);
          break;
        }
      }
      if (rc != SQLITE_OK) raise(rc, sqlite3_errmsg(db_), false);
    }
  }

  // Prepares (or reuses), binds and steps the statement, handing each row to
  // on_row until it returns false. The statement is always reset on return.
  // Transaction control (`control`) still runs in a doomed transaction, so
  // that it can be rolled back.
  template <class OnRow>
  void run(std::string_view sql, Params params, bool committing, OnRow&& on_row, bool control = false) {
    if (aborted_ && in_transaction())
      throw OperationalError(kEngine, "",
                             "La transacción se anuló por un error anterior; no se puede seguir usando hasta "
                             "que termine el bloque");
    if (lost_write_lock_ && !control && in_transaction())
      throw SerializationError(kEngine, std::to_string(SQLITE_BUSY), kLostWriteLock);
    sqlite3_stmt* st = prepare(sql);
    struct Reset {
      sqlite3_stmt* st;
      ~Reset() { sqlite3_reset(st); }
    } reset{st};
    bind(st, params);
    bool produced = false;
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        produced = true;
        if (!on_row(st)) return;
        continue;
      }
      if (rc == SQLITE_DONE) return;
      if (rc == SQLITE_LOCKED_SHAREDCACHE && !produced) {
        sqlite3_reset(st);
        wait_for_unlock(db_);
        continue;
      }
      const std::string msg = sqlite3_errmsg(db_);
      sqlite3_reset(st);
      // Some errors (I/O, disk full, busy) make SQLite roll the whole
      // transaction back by itself; later statements would then run outside
      // any transaction, so the connection refuses them until the block ends.
      if (in_transaction() && sqlite3_get_autocommit(db_) != 0) aborted_ = true;
      // Busy inside a read transaction: its late take of the write lock
      // was refused.
      if ((rc & 0xff) == SQLITE_BUSY && !committing && in_transaction() &&
          sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_READ) {
        lost_write_lock_ = true;
        throw SerializationError(kEngine, std::to_string(rc), std::string(kLostWriteLock) + " (" + msg + ")");
      }
      raise(rc, msg, committing);
    }
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, StringHash, std::equal_to<>> cache_;
  bool aborted_ = false;
  bool lost_write_lock_ = false;
};

// SQLite counts the memory it allocates under one process-wide mutex, taken
// by every allocation of every connection; several workers scanning at once
// (a text search allocates per row) then wait on each other. Nothing reads
// those counts: they are switched off before the library initialises (once
// it has, the call is refused and changes nothing).
void configure_library() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

sqlite3* open_handle(const std::string& path) {
  configure_library();
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw OperationalError(kEngine, std::to_string(rc), "No se puede abrir la base de datos \"" + path + "\": " + msg);
  }
  return db;
}

// The idle connections that keep shared-cache memory databases alive.
struct Keepers {
  std::mutex mutex;
  std::map<std::string, sqlite3*> open;
  ~Keepers() {
    for (auto& [uri, db] : open) sqlite3_close_v2(db);
  }
};

Keepers& keepers() {
  static Keepers k;
  return k;
}

}  // namespace

bool is_sqlite_memory_uri(std::string_view path) {
  return path.rfind("file:", 0) == 0 && path.find("mode=memory") != std::string_view::npos;
}

void keep_sqlite_memory_database(const std::string& uri) {
  auto& k = keepers();
  std::lock_guard lock(k.mutex);
  if (k.open.count(uri)) return;
  k.open.emplace(uri, open_handle(uri));
}

std::unique_ptr<Connection> open_sqlite(const DatabaseConfig& config) {
  sqlite3* db = open_handle(config.path);
  auto conn = std::make_unique<SqliteConnection>(config.alias, db);
  conn->setup(is_sqlite_memory_uri(config.path));
  return conn;
}

}  // namespace vel::core::db::detail
