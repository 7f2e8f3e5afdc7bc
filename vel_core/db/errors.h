#pragma once
// Database errors that callers can tell apart, whatever the engine.
//
//   DatabaseError          anything the engine refused (syntax, unknown table...)
//   ├─ IntegrityError      a constraint: unique, foreign key, not null, check
//   ├─ DataError           the value does not fit: too long, out of range, bad type
//   ├─ OperationalError    connection lost, cannot open, locked, busy, disk full
//   └─ SerializationError  retry the transaction: serialization failure or
//                          deadlock (PostgreSQL), a stale snapshot or a busy
//                          commit (SQLite)
//
// Every error carries the engine's own code: the SQLSTATE on PostgreSQL
// ("23505") and the extended result code in decimal on SQLite ("2067").
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vel::core::db {

class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(std::string_view engine, std::string code, const std::string& message)
      : std::runtime_error(message), engine_(engine), code_(std::move(code)) {}

  // "sqlite" or "postgresql" ("" when raised before reaching an engine).
  const std::string& engine() const noexcept { return engine_; }
  const std::string& code() const noexcept { return code_; }
  std::string message() const { return what(); }

 private:
  std::string engine_;
  std::string code_;
};

class IntegrityError : public DatabaseError {
 public:
  enum class Kind { unique, foreign_key, not_null, check, other };

  IntegrityError(std::string_view engine, std::string code, const std::string& message, Kind kind,
                 std::string constraint)
      : DatabaseError(engine, std::move(code), message), kind_(kind), constraint_(std::move(constraint)) {}

  Kind kind() const noexcept { return kind_; }
  // The constraint or index name when the engine reports it, else empty.
  // PostgreSQL names unique, foreign-key and check constraints; SQLite names
  // check constraints and unique indexes on expressions only.
  const std::string& constraint() const noexcept { return constraint_; }

 private:
  Kind kind_;
  std::string constraint_;
};

class DataError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  // An error found on our side while converting a value.
  explicit DataError(const std::string& message) : DatabaseError("", "", message) {}
};

class OperationalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

class SerializationError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

}  // namespace vel::core::db
