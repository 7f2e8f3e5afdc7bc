#pragma once
// Lazy, composable queries over one record type.
//
//   auto q = Vehiculo::objects()
//                .filter({{"cliente__nombre__icontains", "pérez"}, {"fecha_itv__lt", hoy}})
//                .exclude(Q({{"matricula", ""}}))
//                .order_by({"-fecha_itv", "matricula"});
//   for (const Vehiculo& v : q.all()) ...
//
// A query is an immutable value: each call returns a new one and nothing
// reaches the database until rows, a count, an existence check, an aggregate,
// a bulk update or a bulk delete is asked for. Every one of those passes
// through a single private access step, which is where a query poisoned by
// strict tenant mode raises (and where the database alias is chosen).
//
// Lookups ("campo__op"), joined across forward references with "__":
//   exact (default; null means IS NULL), iexact, in (a list), isnull (bool),
//   lt, lte, gt, gte, contains, startswith (case-sensitive), icontains,
//   istartswith (case-insensitive, accents significant; % and _ literal).
// "pk" names the primary key; a reference compares by the target's id.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/db/registry.h"
#include "vel_core/orm/meta.h"
#include "vel_core/orm/record.h"
#include "vel_core/orm/value.h"

namespace vel::core::orm {

struct Lookup {
  std::string path;
  Value value;
  std::vector<Value> list;
  bool is_list = false;

  Lookup(std::string p, Value v) : path(std::move(p)), value(std::move(v)) {}
  Lookup(std::string p, std::vector<Value> vs) : path(std::move(p)), list(std::move(vs)), is_list(true) {}
  template <class T>
  requires(!std::is_same_v<T, Value>) Lookup(std::string p, const std::vector<T>& vs)
      : path(std::move(p)), is_list(true) {
    list.reserve(vs.size());
    for (const auto& v : vs) list.emplace_back(v);
  }
};

// A condition tree: lookups joined with & (and), | (or) and ~ (not). An
// empty Q is no condition: it leaves what it is combined with unchanged.
class Q {
 public:
  struct Node;

  Q() = default;
  Q(std::initializer_list<Lookup> lookups);  // all of them
  explicit Q(Lookup lookup);

  friend Q operator&(const Q& a, const Q& b);
  friend Q operator|(const Q& a, const Q& b);
  Q operator~() const;

  bool empty() const noexcept { return node_ == nullptr; }
  const std::shared_ptr<const Node>& node() const noexcept { return node_; }

 private:
  explicit Q(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Q::Node {
  enum class Type { leaf, all_of, any_of, negation };
  Type type = Type::leaf;
  std::optional<Lookup> leaf;
  std::vector<std::shared_ptr<const Node>> children;
};

// An assignment of a bulk update.
struct Assign {
  std::string field;
  Value value;
};

enum class Aggregate { count, sum, min, max };

struct GroupRow {
  std::vector<Value> keys;  // the grouped fields' values, in the order asked
  Value value;              // the aggregate
};

// Called instead of any database access of a poisoned query; must throw.
using PoisonFn = void (*)(const Meta& meta);

class QuerySet;

// values({...}) of a query: aggregates per group, ordered by the groups.
class GroupedQuery {
 public:
  GroupedQuery(const QuerySet& qs, std::vector<std::string> keys);
  std::vector<GroupRow> count() const;
  std::vector<GroupRow> sum(std::string_view field) const;
  std::vector<GroupRow> min(std::string_view field) const;
  std::vector<GroupRow> max(std::string_view field) const;

 private:
  std::vector<GroupRow> run(Aggregate agg, std::string_view field) const;
  std::shared_ptr<const QuerySet> qs_;
  std::vector<std::string> keys_;
};

// The untyped query, over a Meta (admin, sync, import). Records come back
// as std::unique_ptr<Record> of the right dynamic type.
class QuerySet {
 public:
  struct State;

  explicit QuerySet(const Meta& meta);
  // The record type's default accessor (its default scope), or every row.
  static QuerySet objects(const Meta& meta);
  static QuerySet todos(const Meta& meta);

  const Meta& meta() const noexcept;

  QuerySet filter(std::initializer_list<Lookup> lookups) const;
  QuerySet filter(const Q& q) const;
  QuerySet exclude(std::initializer_list<Lookup> lookups) const;
  QuerySet exclude(const Q& q) const;
  // Replaces the ordering; "-campo" descending, "cliente__nombre" joined.
  // Without one the record type's default ordering applies.
  QuerySet order_by(std::vector<std::string> fields) const;
  QuerySet limit(std::int64_t n) const;
  QuerySet offset(std::int64_t n) const;
  // Rows [begin, end) of the result.
  QuerySet slice(std::int64_t begin, std::int64_t end) const;
  // Rows read are locked until the transaction ends (PostgreSQL; on SQLite
  // the write transaction already holds the database lock).
  QuerySet select_for_update() const;
  QuerySet using_(std::string alias) const;
  // Marks the query (and everything derived from it) so that any database
  // access calls `fn` instead.
  QuerySet poisoned(PoisonFn fn) const;
  bool is_poisoned() const noexcept;

  std::vector<std::unique_ptr<Record>> all() const;
  // The first row (by the ordering, else by key), null when none.
  std::unique_ptr<Record> first() const;
  // Exactly one row: DoesNotExist / MultipleObjectsReturned otherwise.
  std::unique_ptr<Record> get() const;
  // The query first() runs: ordered (by key when unordered), one row.
  QuerySet first_query() const;
  std::int64_t count() const;
  bool exists() const;

  // Aggregates over the rows (null when there are none, except count).
  Value aggregate(Aggregate agg, std::string_view field) const;
  Value sum(std::string_view field) const { return aggregate(Aggregate::sum, field); }
  Value min(std::string_view field) const { return aggregate(Aggregate::min, field); }
  Value max(std::string_view field) const { return aggregate(Aggregate::max, field); }
  GroupedQuery values(std::vector<std::string> keys) const { return GroupedQuery(*this, std::move(keys)); }
  // The values of the named fields, one vector per row.
  std::vector<std::vector<Value>> values_list(const std::vector<std::string>& fields) const;

  // Bulk UPDATE of the matching rows (no save(), no signals, no stamps);
  // the record type's bulk guard may refuse it first. Returns the rows
  // changed. Values are converted and checked as in save_raw().
  // std::logic_error on a sliced query.
  std::int64_t update(const std::vector<Assign>& assignments) const;
  std::int64_t update(std::initializer_list<Assign> assignments) const {
    return update(std::vector<Assign>(assignments));
  }
  // Physical deletion of the matching rows, with the reference rules:
  // PROTECT refuses (ProtectedError), CASCADE deletes the referencing rows,
  // SET NULL empties them. post_delete fires for each row. The record type's
  // bulk guard may refuse first; one with refuse_delete set refuses with its
  // message. Returns the rows deleted
  // of this type.
  std::int64_t delete_() const;

  // The SELECT this query runs, with its parameters (for tests and logs).
  std::pair<std::string, std::vector<db::Value>> select_sql(const db::Dialect& dialect) const;

  // Reads the rows into records that `next` hands out one by one (typed
  // queries construct them in place). `reserve` receives the row count first.
  void fetch(const std::function<void(std::size_t)>& reserve, const std::function<Record&()>& next) const;

 private:
  friend class GroupedQuery;
  explicit QuerySet(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::vector<GroupRow> group(const std::vector<std::string>& keys, Aggregate agg, std::string_view field) const;
  QuerySet derive(const std::function<void(State&)>& change) const;
  // The one step through which every database access passes.
  db::Connection& access(db::Operation op) const;

  std::shared_ptr<const State> state_;
};

// The typed query of record type T.
template <class T>
class Query {
 public:
  explicit Query(QuerySet qs) : qs_(std::move(qs)) {}

  const QuerySet& untyped() const noexcept { return qs_; }
  operator const QuerySet&() const noexcept { return qs_; }

  Query filter(std::initializer_list<Lookup> lookups) const { return Query(qs_.filter(lookups)); }
  Query filter(const Q& q) const { return Query(qs_.filter(q)); }
  Query exclude(std::initializer_list<Lookup> lookups) const { return Query(qs_.exclude(lookups)); }
  Query exclude(const Q& q) const { return Query(qs_.exclude(q)); }
  Query order_by(std::vector<std::string> fields) const { return Query(qs_.order_by(std::move(fields))); }
  Query limit(std::int64_t n) const { return Query(qs_.limit(n)); }
  Query offset(std::int64_t n) const { return Query(qs_.offset(n)); }
  Query slice(std::int64_t begin, std::int64_t end) const { return Query(qs_.slice(begin, end)); }
  Query select_for_update() const { return Query(qs_.select_for_update()); }
  Query using_(std::string alias) const { return Query(qs_.using_(std::move(alias))); }

  std::vector<T> all() const {
    std::vector<T> out;
    qs_.fetch([&](std::size_t n) { out.reserve(n); }, [&]() -> Record& { return out.emplace_back(); });
    return out;
  }
  std::optional<T> first() const {
    std::vector<T> rows = Query(qs_.first_query()).all();
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  }
  T get() const {
    std::vector<T> rows = Query(qs_.limit(2)).all();
    if (rows.empty()) throw DoesNotExist(qs_.meta());
    if (rows.size() > 1) throw MultipleObjectsReturned(qs_.meta());
    return std::move(rows.front());
  }
  T get(std::initializer_list<Lookup> lookups) const { return filter(lookups).get(); }
  std::int64_t count() const { return qs_.count(); }
  bool exists() const { return qs_.exists(); }
  Value sum(std::string_view field) const { return qs_.sum(field); }
  Value min(std::string_view field) const { return qs_.min(field); }
  Value max(std::string_view field) const { return qs_.max(field); }
  Value aggregate(Aggregate agg, std::string_view field) const { return qs_.aggregate(agg, field); }
  GroupedQuery values(std::vector<std::string> keys) const { return qs_.values(std::move(keys)); }
  std::vector<std::vector<Value>> values_list(const std::vector<std::string>& fields) const {
    return qs_.values_list(fields);
  }
  std::int64_t update(std::initializer_list<Assign> assignments) const { return qs_.update(assignments); }
  std::int64_t update(const std::vector<Assign>& assignments) const { return qs_.update(assignments); }
  std::int64_t delete_() const { return qs_.delete_(); }

 private:
  QuerySet qs_;
};

}  // namespace vel::core::orm

// ---------------------------------------------------------------- templates of record.h and field.h

namespace vel::core::orm {

template <class Self, class Base>
Query<Self> Model<Self, Base>::objects() {
  return Query<Self>(QuerySet::objects(model_meta()));
}

template <class Self, class Base>
Query<Self> Model<Self, Base>::todos() {
  return Query<Self>(QuerySet::todos(model_meta()));
}

template <class Self, class Base>
template <class Child>
Query<Child> Model<Self, Base>::related(std::string_view related_name) const {
  QuerySet qs = this->related_set(related_name);
  if (&qs.meta() != &Child::model_meta())
    throw std::logic_error("La relación «" + std::string(related_name) + "» no es de " + Child::model_meta().label);
  return Query<Child>(std::move(qs));
}

template <class X>
template <class Y>
requires(!std::is_void_v<Y>) std::optional<Y> Ref<X>::fetch(std::string_view alias)
const {
  if (!this->get()) return std::nullopt;
  QuerySet qs = QuerySet::todos(Y::model_meta());
  if (!alias.empty()) qs = qs.using_(std::string(alias));
  return Query<Y>(qs.filter({{"pk", *this->get()}})).get();
}

}  // namespace vel::core::orm
