// PostgreSQL engine on libpq: the extended protocol only (PQprepare +
// PQexecPrepared), every parameter sent as text and every statement prepared
// once per connection under a generated name.
//
// The session runs with TimeZone UTC and DateStyle ISO so that timestamptz and
// date values come back in the text forms the dialect reads.
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "vel_core/db/engines.h"
#include "vel_core/db/errors.h"

namespace vel::core::db::detail {

namespace {

constexpr std::string_view kEngine = "postgresql";
constexpr std::size_t kMaxCachedStatements = 512;

// Type OIDs of the built-in types read as something other than text.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// An error copied out of its PGresult, so it stays valid once the result is cleared.
struct PgFailure {
  std::string sqlstate;
  std::string message;
  std::string constraint;
};

// Picks the exception type from the SQLSTATE, whose first two characters are its class: 23505 has
// class 23 and becomes an IntegrityError of kind unique, while 40P01, a deadlock, is matched by
// its full code and becomes a SerializationError.
[[noreturn]] void raise(const PgFailure& f) {
  const std::string& s = f.sqlstate;
  const std::string_view cls = std::string_view(s).substr(0, 2);
  if (cls == "23") {
    using K = IntegrityError::Kind;
    K kind = K::other;
    if (s == "23505") kind = K::unique;
    else if (s == "23503") kind = K::foreign_key;
    else if (s == "23502") kind = K::not_null;
    else if (s == "23514") kind = K::check;
    throw IntegrityError(kEngine, s, f.message, kind, f.constraint);
  }
  if (cls == "22") throw DataError(kEngine, s, f.message);
  if (s == "40001" || s == "40P01") throw SerializationError(kEngine, s, f.message);
  if (cls == "08" || cls == "57" || cls == "53" || cls == "58" || s == "55P03")
    throw OperationalError(kEngine, s, f.message);
  throw DatabaseError(kEngine, s, f.message);
}

std::string field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v ? v : "";
}

// Replaces libpq's default processor, which prints notices to stderr.
void no_notices(void*, const char*) {}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For \x4f6b, len is 6, two bytes are reserved, and the first pair gives 4 * 16 + 15 = 79.
Blob decode_bytea(const char* text, int len) {
  // bytea_output is hex (the default since 9.0): "\x" then two digits a byte.
  if (len < 2 || text[0] != '\\' || text[1] != 'x') throw DataError("Formato de bytea no reconocido");
  Blob b;
  b.bytes.reserve(static_cast<std::size_t>(len - 2) / 2);
  for (int i = 2; i + 1 < len; i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) throw DataError("Formato de bytea no reconocido");
    b.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return b;
}

void read_cell(const char* text, int len, Oid type, Result& out) {
  switch (type) {
    case kBoolOid: out.emplace_cell(len > 0 && text[0] == 't'); return;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(text, text + len, v);
      // The whole cell has to be consumed: from_chars stops quietly at the first character that
      // does not fit, so 12x would otherwise read as 12.
      if (ec != std::errc() || p != text + len) throw DataError("Entero no válido: \"" + std::string(text, len) + "\"");
      out.emplace_cell(v);
      return;
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      double v = 0;
      auto [p, ec] = std::from_chars(text, text + len, v);
      if (ec != std::errc() || p != text + len) throw DataError("Número no válido: \"" + std::string(text, len) + "\"");
      out.emplace_cell(v);
      return;
    }
    case kByteaOid: out.emplace_cell(decode_bytea(text, len)); return;
    // Types without a case, numeric and timestamps among them, keep the server's exact text.
    default: out.emplace_cell(std::string(text, static_cast<std::size_t>(len))); return;
  }
}

// The text form of a parameter; null pointers stand for SQL NULL.
void param_text(const Value& v, std::string& out) {
  // Long enough for both to_chars calls, so their error codes can be ignored: the longest int64
  // takes 20 characters and the longest shortest-form double 24.
  char buf[32];
  switch (v.kind()) {
    case Value::Kind::null: return;
    case Value::Kind::int64: {
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *v.int_if());
      (void)ec;
      out.assign(buf, p);
      return;
    }
    case Value::Kind::real: {
      const double d = v.as_double();
      if (std::isnan(d)) out = "NaN";
      else if (std::isinf(d)) out = d > 0 ? "Infinity" : "-Infinity";
      else {
        // Without a precision, to_chars writes the fewest digits that read back as the same
        // double.
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
        (void)ec;
        out.assign(buf, p);
      }
      return;
    }
    case Value::Kind::boolean: out = v.as_bool() ? "true" : "false"; return;
    case Value::Kind::text: return;  // passed without a copy
    case Value::Kind::blob: {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto& bytes = v.as_blob().bytes;
      out.clear();
      out.reserve(2 + bytes.size() * 2);
      out += "\\x";
      for (std::uint8_t byte : bytes) {
        // High half first: 0xab gives 10 and then 11, written as ab.
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
      return;
    }
  }
}

bool starts_with(const char* s, std::string_view prefix) {
  return std::string_view(s).substr(0, prefix.size()) == prefix;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Owns one server session and the names of the statements prepared on it. Queries go through
// exec(), which checks the connection, prepares or reuses the statement and runs it; transaction
// control goes through control() and skips the cache. Prepared names die with the session, so
// cache_ and conn_ have to be replaced together, as reconnect() does.
class PgConnection final : public Connection {
 public:
  PgConnection(std::string alias, std::string conninfo, int max_age)
      : Connection(std::move(alias), postgresql_dialect()), conninfo_(std::move(conninfo)), max_age_(max_age) {}

  ~PgConnection() override {
    if (conn_) PQfinish(conn_);
  }

  // Called once after construction and again by reconnect(), so a replacement session gets the
  // same encoding and settings.
  void open() {
    conn_ = PQconnectdb(conninfo_.c_str());
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      // PQconnectdb normally returns an object even when it fails; its message has to be copied
      // before PQfinish frees it.
      std::string msg = conn_ ? PQerrorMessage(conn_) : "sin memoria";
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      if (conn_) PQfinish(conn_);
      conn_ = nullptr;
      throw OperationalError(kEngine, "08001", "No se puede conectar con PostgreSQL: " + msg);
    }
    PQsetNoticeProcessor(conn_, no_notices, nullptr);
    if (PQsetClientEncoding(conn_, "UTF8") != 0) fail_connection("No se puede fijar la codificación UTF8");
    simple("SET TimeZone TO 'UTC'");
    simple("SET DateStyle TO 'ISO, YMD'");
    simple("SET standard_conforming_strings TO on");
    opened_ = std::chrono::steady_clock::now();
    transactions_ = 0;
  }

  std::int64_t execute(std::string_view sql, Params params) override {
    ResultPtr res = exec(sql, params);
    const char* status = PQcmdStatus(res.get());
    // PQcmdTuples also reports a count for SELECT, so the command tag is checked first: UPDATE 3
    // returns 3, SELECT 3 returns 0.
    if (!(starts_with(status, "INSERT") || starts_with(status, "UPDATE") || starts_with(status, "DELETE") ||
          starts_with(status, "MERGE")))
      return 0;
    const char* tuples = PQcmdTuples(res.get());
    std::int64_t n = 0;
    std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), n);
    return n;
  }

  Result query(std::string_view sql, Params params) override {
    ResultPtr res = exec(sql, params);
    return to_result(res.get(), PQntuples(res.get()));
  }

  std::optional<Row> query_one(std::string_view sql, Params params) override {
    ResultPtr res = exec(sql, params);
    if (PQntuples(res.get()) == 0) return std::nullopt;
    return to_result(res.get(), 1)[0].to_vector();
  }

  // lastval() is the latest value that a sequence gave in this session, and the server raises an
  // error when none has been used yet.
  std::int64_t last_insert_id() override {
    auto row = query_one("SELECT lastval()", {});
    return row ? (*row)[0].as_int64() : 0;
  }

 protected:
  void control(std::string_view sql) override {
    ensure_usable();
    const std::string text(sql);
    ResultPtr res(PQexec(conn_, text.c_str()));
    if (auto f = failure(res.get())) raise(*f);
    // The server answers COMMIT in a failed transaction with a ROLLBACK tag and no error, so
    // without this test the lost changes would pass for committed.
    if (sql == "COMMIT" && std::string_view(PQcmdStatus(res.get())) == "ROLLBACK")
      throw DatabaseError(kEngine, "25P02",
                          "La transacción se anuló por un error anterior; no se ha confirmado ningún cambio");
  }

  // Replaces a broken or aged session before BEGIN, when no transaction can be lost. A session
  // that has not begun one yet does not count as expired: with max_age_ 0 the elapsed time is
  // always enough, and a connection just opened would be replaced at once. With 60, one opened 75
  // seconds ago and already used is replaced.
  void before_outermost_begin() override {
    const bool expired =
        transactions_ > 0 && max_age_ >= 0 &&
        std::chrono::steady_clock::now() - opened_ >= std::chrono::seconds(max_age_);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK || expired) reconnect();
    // Counted after reconnect(), which sets it back to 0 through open().
    ++transactions_;
  }

  bool transaction_failed() const override {
    return conn_ && PQtransactionStatus(conn_) == PQTRANS_INERROR;
  }

 private:
  struct Prepared {
    std::string name;
    int params = 0;
  };

  [[noreturn]] void fail_connection(const std::string& what) {
    std::string msg = what + ": " + PQerrorMessage(conn_);
    PQfinish(conn_);
    conn_ = nullptr;
    throw OperationalError(kEngine, "08001", msg);
  }

  void reconnect() {
    // The names belong to the old session; kept, they would point at statements the new one does
    // not have.
    cache_.clear();
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    open();
  }

  // A lost connection is replaced outside a transaction; inside one the
  // transaction is gone with it.
  void ensure_usable() {
    // PQstatus reads libpq's local state without asking the server, so a connection dropped while
    // idle may still pass here and fail on its next statement.
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return;
    if (in_transaction())
      throw OperationalError(kEngine, "08003", "Se ha perdido la conexión con PostgreSQL durante la transacción");
    reconnect();
  }

  void simple(const char* sql) {
    ResultPtr res(PQexec(conn_, sql));
    if (auto f = failure(res.get())) raise(*f);
  }

  // Returns nullopt on success, otherwise the error with a SQLSTATE that is not empty, so raise()
  // can classify it. A null result, which libpq gives when it cannot send the command or lacks
  // memory, takes its message from the connection.
  std::optional<PgFailure> failure(const PGresult* res) const {
    if (res) {
      const ExecStatusType st = PQresultStatus(res);
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return std::nullopt;
      if (st == PGRES_EMPTY_QUERY) return PgFailure{"42601", "Sentencia SQL vacía", ""};
    }
    PgFailure f;
    if (res) {
      f.sqlstate = field(res, PG_DIAG_SQLSTATE);
      f.message = field(res, PG_DIAG_MESSAGE_PRIMARY);
      const std::string detail = field(res, PG_DIAG_MESSAGE_DETAIL);
      if (!detail.empty()) f.message += " (" + detail + ")";
      f.constraint = field(res, PG_DIAG_CONSTRAINT_NAME);
    }
    if (f.message.empty() && conn_) {
      f.message = PQerrorMessage(conn_);
      while (!f.message.empty() && (f.message.back() == '\n' || f.message.back() == ' ')) f.message.pop_back();
    }
    if (f.sqlstate.empty() || (conn_ && PQstatus(conn_) != CONNECTION_OK)) {
      // With the connection gone, a code outside class 57 becomes 08006: a 57P01 from a server
      // shutdown is kept, and a missing code is filled in. Both end up as OperationalError.
      if (f.sqlstate.empty() || f.sqlstate.substr(0, 2) != "57") f.sqlstate = "08006";
      if (f.message.empty()) f.message = "Se ha perdido la conexión con PostgreSQL";
    }
    return f;
  }

  // Looks up by the SQL as the caller wrote it, before its placeholders are rewritten. The
  // reference stays valid while other entries are added, but not after cache_ is cleared or its
  // entry erased.
  const Prepared& prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    // In a failed transaction the server would refuse DEALLOCATE, so the cache may grow past the
    // limit until a later call. It is emptied just when the server has dropped its statements, to
    // keep both sides equal.
    if (cache_.size() >= kMaxCachedStatements && PQtransactionStatus(conn_) != PQTRANS_INERROR) {
      ResultPtr res(PQexec(conn_, "DEALLOCATE ALL"));
      if (!failure(res.get())) cache_.clear();
    }
    const Dialect::Rewritten rw = dialect().rewrite_placeholders(sql);
    std::string name = "vel_" + std::to_string(++statement_counter_);
    ResultPtr res(PQprepare(conn_, name.c_str(), rw.sql.c_str(), 0, nullptr));
    if (auto f = failure(res.get())) raise(*f);
    // Stored after the server accepts it, so a statement that fails to prepare is tried afresh
    // next time.
    return cache_.emplace(std::string(sql), Prepared{std::move(name), rw.placeholders}).first->second;
  }

  ResultPtr exec(std::string_view sql, Params params) {
    ensure_usable();
    for (int attempt = 0;; ++attempt) {
      const Prepared& p = prepare(sql);
      if (static_cast<int>(params.size()) != p.params)
        throw std::invalid_argument("La sentencia espera " + std::to_string(p.params) + " parámetros y recibe " +
                                    std::to_string(params.size()));
      const std::size_t n = params.size();
      // scratch owns the converted values, and values points into it or into the caller's strings;
      // both must stay unchanged until PQexecPrepared returns.
      std::vector<std::string> scratch(n);
      std::vector<const char*> values(n, nullptr);
      for (std::size_t i = 0; i < n; ++i) {
        const Value& v = params[i];
        if (const std::string* t = v.text_if()) {
          // libpq sends text parameters up to the first NUL: a NUL inside
          // would cut the value short without any error.
          if (t->find('\0') != std::string::npos)
            throw DataError(kEngine, "22021", "El texto contiene un carácter nulo");
          values[i] = t->c_str();
        } else if (!v.is_null()) {
          param_text(v, scratch[i]);
          values[i] = scratch[i].c_str();
        }
      }
      // Null lengths and formats mean that all parameters are text, and the final 0 asks for text
      // results, which read_cell() expects.
      ResultPtr res(PQexecPrepared(conn_, p.name.c_str(), static_cast<int>(n), values.data(), nullptr, nullptr, 0));
      auto f = failure(res.get());
      if (!f) return res;
      // A table changed shape under a cached plan: outside a transaction the
      // statement can simply be prepared again.
      if (f->sqlstate == "0A000" && attempt == 0 && !in_transaction()) {
        // Built before the erase, which leaves p dangling; the next pass gets a new entry from
        // prepare(). attempt limits this to one retry.
        const std::string dealloc = "DEALLOCATE " + p.name;
        ResultPtr ignored(PQexec(conn_, dealloc.c_str()));
        cache_.erase(cache_.find(sql));
        continue;
      }
      raise(*f);
    }
  }

  static Result to_result(const PGresult* res, int rows) {
    const int cols = PQnfields(res);
    std::vector<std::string> names;
    std::vector<Oid> types;
    names.reserve(static_cast<std::size_t>(cols));
    types.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      names.emplace_back(PQfname(res, c));
      types.push_back(PQftype(res, c));
    }
    Result out(std::move(names));
    out.reserve_rows(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        // PQgetvalue gives an empty string for NULL, so NULL must be told apart first.
        if (PQgetisnull(res, r, c)) out.emplace_cell();
        else read_cell(PQgetvalue(res, r, c), PQgetlength(res, r, c), types[static_cast<std::size_t>(c)], out);
      }
      out.end_row();
    }
    return out;
  }

  std::string conninfo_;
  int max_age_;
  PGconn* conn_ = nullptr;
  std::chrono::steady_clock::time_point opened_;
  // Outermost transactions begun on the current server connection.
  std::int64_t transactions_ = 0;
  // Not reset on reconnect or when the cache is emptied, so this object does not use a name twice.
  std::uint64_t statement_counter_ = 0;
  std::unordered_map<std::string, Prepared, StringHash, std::equal_to<>> cache_;
};

}  // namespace

std::unique_ptr<Connection> open_postgresql(const DatabaseConfig& config) {
  auto conn = std::make_unique<PgConnection>(config.alias, config.conninfo, config.conn_max_age);
  conn->open();
  return conn;
}

}  // namespace vel::core::db::detail
