/*
 * Turns query descriptions into SQL and runs them. A QuerySet shares an immutable State, and the
 * builder calls copy it through derive(), so a query can be reused and refined freely. The methods
 * that run a query choose a connection with access() and feed a Compiler, which collects joins and
 * positional parameters as it resolves paths; parameters must therefore be compiled in the order
 * their "?" appear in the text. Deletion works differently: it loads the rows, applies the rules
 * of the references to them and then deletes by key.
 */
#include "vel_core/orm/query.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "vel_core/db/errors.h"
#include "vel_core/db/sin_acentos.h"
#include "vel_core/db/transaction.h"
#include "vel_core/orm/convert.h"
#include "vel_core/orm/internal.h"
#include "vel_core/orm/signals.h"

namespace vel::core::orm {

// ---------------------------------------------------------------- Q

Q::Q(std::initializer_list<Lookup> lookups) {
  // An empty list leaves node_ unset, which filter() and the operators treat as no condition. One
  // lookup becomes a bare leaf; several become an AND over leaves.
  if (lookups.size() == 0) return;
  auto node = std::make_shared<Node>();
  if (lookups.size() == 1) {
    node->leaf = *lookups.begin();
  } else {
    node->type = Node::Type::all_of;
    for (const auto& l : lookups) {
      auto leaf = std::make_shared<Node>();
      leaf->leaf = l;
      node->children.push_back(std::move(leaf));
    }
  }
  node_ = std::move(node);
}

Q::Q(Lookup lookup) {
  auto node = std::make_shared<Node>();
  node->leaf = std::move(lookup);
  node_ = std::move(node);
}

namespace {

// The children are shared, not copied. That is sound because nodes are const once they are inside
// a Q.
std::shared_ptr<const Q::Node> combine(Q::Node::Type type, const Q& a, const Q& b) {
  auto node = std::make_shared<Q::Node>();
  node->type = type;
  node->children = {a.node(), b.node()};
  return node;
}

}  // namespace

Q operator&(const Q& a, const Q& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return Q(combine(Q::Node::Type::all_of, a, b));
}

// An empty Q is no condition at all: combining with it, or negating it,
// leaves the other side as it is.
Q operator|(const Q& a, const Q& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return Q(combine(Q::Node::Type::any_of, a, b));
}

// Negates the tree as a whole: ~(a & b) becomes NOT (a AND b), which still accepts rows where just
// one of them holds.
Q Q::operator~() const {
  if (empty()) return *this;
  auto node = std::make_shared<Node>();
  node->type = Node::Type::negation;
  node->children = {node_};
  return Q(std::shared_ptr<const Node>(std::move(node)));
}

// ---------------------------------------------------------------- state

struct QuerySet::State {
  const Meta* meta = nullptr;
  std::vector<std::shared_ptr<const Q::Node>> where;  // all must hold
  std::vector<std::string> order;
  // Tells order_by({}) from no order_by() at all: the first drops the default ordering of the
  // record type, the second uses it.
  bool ordered = false;
  std::optional<std::int64_t> limit;
  std::int64_t offset = 0;
  bool for_update = false;
  std::string alias;
  // When set, access() calls it instead of returning a connection.
  PoisonFn poison = nullptr;
};

namespace {

// These names are recognised only as the last segment of a path. A name added here also needs a
// branch in Compiler::leaf(), whose final return handles whatever is left as startswith.
bool is_op(std::string_view s) {
  static constexpr std::string_view ops[] = {"exact", "iexact", "in",       "isnull",    "lt",         "lte",
                                             "gt",    "gte",    "contains", "icontains", "startswith", "istartswith",
                                             "aicontains"};
  return std::find(std::begin(ops), std::end(ops), s) != std::end(ops);
}

// "cliente__nombre__icontains" gives "cliente", "nombre", "icontains". A path without "__" gives
// one segment, so the result is never empty.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = path.find("__", start);
    if (pos == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, pos - start));
    start = pos + 2;
  }
  return out;
}

// Escapes the LIKE wildcards and the escape character, so they match literally: "50%_a" becomes
// "50\%\_a%". The statement must declare the backslash with ESCAPE.
std::string like_prefix(std::string_view needle) {
  std::string out;
  out.reserve(needle.size() + 2);
  for (char c : needle) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Builds the SQL of one query: joins found while compiling conditions,
// orderings and selected paths, then assembled.
class Compiler {
 public:
  Compiler(const Meta& meta, const db::Dialect& d) : meta_(meta), d_(d) {}

  struct Resolved {
    std::string sql;  // "T1"."nombre"
    const FieldInfo* field = nullptr;
    std::string op = "exact";
    bool maybe_null = false;  // nullable column, or the far side of a join
  };

  // Walks a path from the root table, joining at each reference before the last segment. For
  // "cliente__nombre__icontains" the operator is taken off first, "cliente" joins its table as T1,
  // and the result is the column of nombre in T1. An unknown segment, or a step through a field
  // that is no reference, throws std::invalid_argument.
  Resolved resolve(std::string_view path, bool allow_op) {
    auto segs = split_path(path);
    Resolved r;
    // A single segment is never read as an operator, so a field that happens to be called "in" can
    // still be queried by its own name.
    if (allow_op && segs.size() > 1 && is_op(segs.back())) {
      r.op = std::string(segs.back());
      segs.pop_back();
    }
    const Meta* m = &meta_;
    std::string alias = "T0";
    std::string prefix;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const FieldInfo* f = m->find(segs[i]);
      if (f == nullptr)
        throw std::invalid_argument("Campo desconocido «" + std::string(segs[i]) + "» en " + m->model_name +
                                    " (consulta «" + std::string(path) + "»)");
      const bool last = i + 1 == segs.size();
      if (!last) {
        if (!f->is_ref())
          throw std::invalid_argument("«" + std::string(segs[i]) + "» no es una referencia (consulta «" +
                                      std::string(path) + "»)");
        const Meta& target = f->target();
        // "cliente__id" needs no join: the reference holds the id.
        if (i + 2 == segs.size() && (segs[i + 1] == "pk" || segs[i + 1] == target.pk().name)) {
          r.sql = col(alias, *f);
          r.field = f;
          // Beyond T0 even a NOT NULL column can come out null, because the LEFT JOIN yields nulls
          // when the reference is empty.
          r.maybe_null = alias != "T0" || f->nullable();
          return r;
        }
        // The prefix grows with each step ("cliente__", then "cliente__zona__") and identifies the
        // join, so paths that start alike reuse it.
        prefix += std::string(segs[i]) + "__";
        alias = join(prefix, alias, *f, target);
        m = &target;
        continue;
      }
      r.sql = col(alias, *f);
      r.field = f;
      r.maybe_null = alias != "T0" || f->nullable();
    }
    return r;
  }

  // Appends to params as it recurses from left to right, which keeps them in step with the "?"
  // marks of the text it returns. The brackets keep AND, OR and NOT grouped as in the tree.
  std::string condition(const Q::Node& node) {
    switch (node.type) {
      case Q::Node::Type::leaf:
        return leaf(*node.leaf);
      case Q::Node::Type::negation:
        return "NOT (" + condition(*node.children.front()) + ")";
      case Q::Node::Type::all_of:
      case Q::Node::Type::any_of: {
        const char* glue = node.type == Q::Node::Type::all_of ? " AND " : " OR ";
        std::string out = "(";
        for (std::size_t i = 0; i < node.children.size(); ++i) {
          if (i) out += glue;
          out += condition(*node.children[i]);
        }
        return out + ")";
      }
    }
    return "1 = 1";
  }

  std::string where(const QuerySet::State& s) {
    std::string out;
    for (const auto& node : s.where) {
      if (!out.empty()) out += " AND ";
      out += condition(*node);
    }
    return out.empty() ? std::string() : " WHERE " + out;
  }

  // Paths are resolved with operators off, so a last segment such as "lt" is looked up as a field.
  // Orderings may cross references and thereby add joins, but they add no parameters.
  std::string order(const QuerySet::State& s, bool pk_when_unordered) {
    const auto& list = s.ordered ? s.order : s.meta->ordering;
    std::string out;
    for (const auto& item : list) {
      std::string_view path = item;
      const bool desc = !path.empty() && path.front() == '-';
      if (desc) path.remove_prefix(1);
      const Resolved r = resolve(path, false);
      if (!out.empty()) out += ", ";
      out += r.sql;
      out += desc ? " DESC" : " ASC";
      // The same place for nulls on both engines (SQLite's: first when ascending).
      if (r.maybe_null) out += desc ? " NULLS LAST" : " NULLS FIRST";
    }
    if (out.empty() && pk_when_unordered) out = col("T0", meta_.pk()) + " ASC";
    return out.empty() ? std::string() : " ORDER BY " + out;
  }

  // Lists the joins known at the moment of the call; a path resolved afterwards would refer to an
  // alias that is absent from this text.
  std::string from() const {
    std::string out = d_.quote_ident(meta_.table) + " AS \"T0\"";
    for (const auto& j : joins_) out += j.sql;
    return out;
  }

  std::string col(const std::string& alias, const FieldInfo& f) const {
    return "\"" + alias + "\"." + d_.quote_ident(f.column);
  }

  bool has_joins() const { return !joins_.empty(); }

  // Converts to the field's kind and then to the engine's form. A decimal with more places than
  // the column is first brought to the column's scale: 1.239 against a scale of 2 is compared with
  // two places.
  db::Value param(const FieldInfo& f, const Value& v) {
    Value c = convert::coerce(f, v);
    if (c.is<Decimal>() && f.spec.kind == Kind::decimal && c.as<Decimal>().scale() > f.spec.scale)
      c = Value(c.as<Decimal>().quantize(f.spec.scale));
    return convert::to_db(f, c, d_);
  }

  std::vector<db::Value> params;

 private:
  struct Join {
    std::string path;
    std::string alias;
    std::string sql;
  };

  std::string join(const std::string& path, const std::string& parent, const FieldInfo& f, const Meta& target) {
    // Joins are matched by path, not by table: "cliente__nombre" and "cliente__email" share one
    // alias, while two different references to the same table get one each.
    for (const auto& j : joins_) {
      if (j.path == path) return j.alias;
    }
    Join j;
    j.path = path;
    j.alias = "T" + std::to_string(joins_.size() + 1);
    // LEFT keeps rows whose reference is null. Joining on the target's primary key matches at most
    // one row, so joins do not multiply the results or inflate counts.
    j.sql = " LEFT JOIN " + d_.quote_ident(target.table) + " AS \"" + j.alias + "\" ON \"" + j.alias + "\"." +
            d_.quote_ident(target.pk().column) + " = " + col(parent, f);
    joins_.push_back(std::move(j));
    return joins_.back().alias;
  }

  // vel_upper is not built into SQLite, so the connection has to provide it. On the other engine
  // the cast lets non-text columns be compared as text.
  std::string upper(const std::string& expr) const {
    return d_.engine() == db::Engine::sqlite ? "vel_upper(" + expr + ")" : "UPPER(CAST(" + expr + " AS TEXT))";
  }
  std::string upper_param() const { return d_.engine() == db::Engine::sqlite ? "vel_upper(?)" : "UPPER(?)"; }

  static std::string text_of(const Value& v) { return v.is<std::string>() ? v.as<std::string>() : describe(v); }

  // A comparison that stays false when the column is null, also under NOT
  // (so exclude() keeps the rows whose column is null).
  static std::string guarded(const Resolved& r, std::string cmp) {
    if (!r.maybe_null) return cmp;
    // For a null column the comparison is NULL and the second half FALSE, so the whole is FALSE
    // and NOT makes it TRUE. The bare comparison would stay NULL under NOT and the row would be
    // dropped.
    return "(" + cmp + " AND " + r.sql + " IS NOT NULL)";
  }

  std::string leaf(const Lookup& l) {
    const Resolved r = resolve(l.path, true);
    const FieldInfo& f = *r.field;
    const std::string& op = r.op;
    // A list given to a plain path is also read as IN, so "estado" with a list equals
    // "estado__in".
    if (op == "in" || l.is_list) {
      if (!l.is_list) throw std::invalid_argument("La búsqueda «" + l.path + "» necesita una lista");
      std::string marks;
      for (const auto& v : l.list) {
        // Nulls are left out because IN never matches them, and a null inside the list would make
        // a negated IN reject the other rows as well.
        if (v.is_null()) continue;
        params.push_back(param(f, v));
        if (!marks.empty()) marks += ", ";
        marks += "?";
      }
      // SQL has no portable empty IN (), so an empty list, or one of nulls only, becomes a
      // condition that is false for every row; negated, it accepts them all.
      if (marks.empty()) return "1 = 0";
      return guarded(r, r.sql + " IN (" + marks + ")");
    }
    if (op == "isnull") {
      // A bool is taken as it stands; other values count as true unless they are null.
      const bool want = l.value.is<bool>() ? l.value.as<bool>() : !l.value.is_null();
      return r.sql + (want ? " IS NULL" : " IS NOT NULL");
    }
    // "= NULL" is never true in SQL, so an exact match with null has to become IS NULL. The
    // remaining operators have no meaning for null and throw.
    if (op == "exact" && l.value.is_null()) return r.sql + " IS NULL";
    if (l.value.is_null()) throw std::invalid_argument("La búsqueda «" + l.path + "» no admite un valor nulo");
    if (op == "exact" || op == "lt" || op == "lte" || op == "gt" || op == "gte") {
      static const std::pair<std::string_view, std::string_view> sym[] = {
          {"exact", " = "}, {"lt", " < "}, {"lte", " <= "}, {"gt", " > "}, {"gte", " >= "}};
      std::string_view s;
      for (const auto& [name, text] : sym)
        if (name == op) s = text;
      params.push_back(param(f, l.value));
      return guarded(r, r.sql + std::string(s) + "?");
    }
    // The text operators bind the needle as text instead of passing it through param(), so it is
    // not converted to the field's kind.
    const std::string needle = text_of(l.value);
    if (op == "icontains") {
      db::Predicate p = d_.contains(r.sql, needle);
      params.push_back(std::move(p.param));
      return guarded(r, p.sql);
    }
    // Case- and accent-insensitive ("jose" finds "JOSÉ").
    if (op == "aicontains") {
      db::Predicate p = db::contains_sin_acentos(d_, r.sql, needle);
      params.push_back(std::move(p.param));
      return guarded(r, p.sql);
    }
    if (op == "iexact") {
      // Both sides go through the same upper-casing function, so column and needle are folded
      // alike by the engine.
      params.emplace_back(needle);
      return guarded(r, upper(r.sql) + " = " + upper_param());
    }
    if (op == "istartswith") {
      params.emplace_back(like_prefix(needle));
      return guarded(r, upper(r.sql) + " LIKE " + upper_param() + " ESCAPE '\\'");
    }
    // Case-sensitive: position of the needle (1 = at the start).
    const std::string pos = d_.engine() == db::Engine::sqlite ? "instr(" + r.sql + ", ?)" : "strpos(" + r.sql + ", ?)";
    // LIKE is not used for these because SQLite ignores ASCII case in it by default. Position
    // functions also need no wildcard escaping.
    params.emplace_back(needle);
    if (op == "contains") return guarded(r, pos + " > 0");
    return guarded(r, pos + " = 1");  // startswith
  }

  const Meta& meta_;
  const db::Dialect& d_;
  std::vector<Join> joins_;
};

// An aggregate cell as a Value of the field's kind. PostgreSQL sums
// integers as NUMERIC, read as text.
Value aggregate_value(Aggregate agg, const FieldInfo* f, const db::Value& cell, const db::Dialect& d) {
  // SUM, MIN and MAX over no rows give null, returned as an empty Value, while a count is always a
  // number.
  if (cell.is_null()) return agg == Aggregate::count ? Value(std::int64_t{0}) : Value();
  // The count test comes first because f is null for COUNT(*); the kind is looked at only when a
  // field is there.
  if (agg == Aggregate::count || convert::canon_of(f->spec.kind) == convert::Canon::integer) {
    if (const std::string* t = cell.text_if()) {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
      // The whole text must be an integer: "42" is accepted, but "42.5" stops at the dot and
      // throws, as does a sum beyond 64 bits.
      if (ec != std::errc() || p != t->data() + t->size()) throw db::DataError("Agregado entero no válido: " + *t);
      return Value(v);
    }
    return Value(cell.as_int64());
  }
  return convert::from_db(*f, cell, d);
}

}  // namespace

// ---------------------------------------------------------------- QuerySet

QuerySet::QuerySet(const Meta& meta) {
  auto s = std::make_shared<State>();
  s->meta = &meta;
  state_ = std::move(s);
}

// The scope function receives an unrestricted query and must build on it; calling objects() for
// the same type inside it would recurse without end.
QuerySet QuerySet::objects(const Meta& meta) {
  return meta.default_scope ? meta.default_scope(QuerySet(meta)) : QuerySet(meta);
}

QuerySet QuerySet::todos(const Meta& meta) { return QuerySet(meta); }

const Meta& QuerySet::meta() const noexcept { return *state_->meta; }

// Copies the state, applies the change to the copy and freezes it, leaving queries that share the
// old state untouched. The callback runs before this returns, so callers may capture their
// arguments by reference.
QuerySet QuerySet::derive(const std::function<void(State&)>& change) const {
  auto s = std::make_shared<State>(*state_);
  change(*s);
  return QuerySet(std::shared_ptr<const State>(std::move(s)));
}

QuerySet QuerySet::filter(std::initializer_list<Lookup> lookups) const { return filter(Q(lookups)); }

QuerySet QuerySet::filter(const Q& q) const {
  if (q.empty()) return *this;
  return derive([&](State& s) { s.where.push_back(q.node()); });
}

QuerySet QuerySet::exclude(std::initializer_list<Lookup> lookups) const { return exclude(Q(lookups)); }

// Negates the lookups together: exclude({a, b}) drops the rows that match both, not those that
// match only one.
QuerySet QuerySet::exclude(const Q& q) const { return q.empty() ? *this : filter(~q); }

QuerySet QuerySet::order_by(std::vector<std::string> fields) const {
  return derive([&](State& s) {
    s.order = std::move(fields);
    s.ordered = true;
  });
}

// Can only tighten: limit(10).limit(20) stays at 10. Negative values count as 0, which yields no
// rows.
QuerySet QuerySet::limit(std::int64_t n) const {
  return derive([&](State& s) {
    n = std::max<std::int64_t>(n, 0);
    s.limit = s.limit ? std::min(*s.limit, n) : n;
  });
}

// Relative to the rows already selected, so an existing limit shrinks by the same amount:
// limit(10).offset(3) leaves 7 rows starting at the fourth.
QuerySet QuerySet::offset(std::int64_t n) const {
  return derive([&](State& s) {
    n = std::max<std::int64_t>(n, 0);
    s.offset += n;
    if (s.limit) s.limit = std::max<std::int64_t>(*s.limit - n, 0);
  });
}

// Half-open range within the current selection. slice(10, 20).slice(2, 5) goes from offset 10,
// limit 10 to offset 12, limit 8, and then to limit 3: rows 12 to 14. An end before the beginning
// gives no rows.
QuerySet QuerySet::slice(std::int64_t begin, std::int64_t end) const {
  return offset(begin).limit(std::max<std::int64_t>(end - std::max<std::int64_t>(begin, 0), 0));
}

QuerySet QuerySet::select_for_update() const {
  return derive([](State& s) { s.for_update = true; });
}

QuerySet QuerySet::using_(std::string alias) const {
  return derive([&](State& s) { s.alias = std::move(alias); });
}

QuerySet QuerySet::poisoned(PoisonFn fn) const {
  return derive([&](State& s) { s.poison = fn; });
}

bool QuerySet::is_poisoned() const noexcept { return state_->poison != nullptr; }

// Poisoned queries stop here, before a connection is chosen. The poison function is expected to
// throw; if it returns, the logic_error still prevents the query from running. An explicit alias
// applies to reads and writes alike, otherwise the choice depends on the record's label and the
// operation.
db::Connection& QuerySet::access(db::Operation op) const {
  const State& s = *state_;
  if (s.poison != nullptr) {
    s.poison(*s.meta);
    throw std::logic_error("Consulta marcada sin error: " + s.meta->model_name);
  }
  if (!s.alias.empty()) return db::connection(s.alias);
  return db::connection(db::alias_for(s.meta->label, op));
}

namespace {

bool sliced(const QuerySet::State& s) { return s.limit.has_value() || s.offset > 0; }

}  // namespace

std::pair<std::string, std::vector<db::Value>> QuerySet::select_sql(const db::Dialect& d) const {
  const State& s = *state_;
  Compiler c(*s.meta, d);
  // Conditions and ordering are compiled before from() is called below, since both can add joins
  // to it.
  const std::string where = c.where(s);
  const std::string order = c.order(s, false);
  std::string sql = "SELECT " + sql_for(*s.meta, d).columns + " FROM " + c.from() + where + order;
  if (sliced(s)) sql += d.limit_offset(s.limit, s.offset);
  if (s.for_update) {
    const std::string_view lock = d.for_update_clause();
    sql += lock;
    // PostgreSQL cannot lock the nullable side of an outer join.
    if (!lock.empty() && c.has_joins()) sql += " OF \"T0\"";
  }
  return {std::move(sql), std::move(c.params)};
}

// Shared loop of the loading methods: reserve() learns the row count once, before the first
// record, and next() supplies the record that each row fills.
void QuerySet::fetch(const std::function<void(std::size_t)>& reserve, const std::function<Record&()>& next) const {
  db::Connection& conn = access(db::Operation::read);
  const db::Dialect& d = conn.dialect();
  auto [sql, params] = select_sql(d);
  const db::Result res = conn.query(sql, params);
  reserve(res.size());
  const Meta& m = *state_->meta;
  for (std::size_t row = 0; row < res.size(); ++row) {
    Record* r = nullptr;
    {
      // Covers only the creation of the record; the flag is back to its previous value before
      // load_row() fills it.
      LoadingScope loading;
      r = &next();
    }
    load_row(*r, m, res, row, 0, d);
    RecordAccess::mark_loaded(*r, conn.alias());
  }
}

std::vector<std::unique_ptr<Record>> QuerySet::all() const {
  std::vector<std::unique_ptr<Record>> out;
  const Meta& m = *state_->meta;
  fetch([&](std::size_t n) { out.reserve(n); },
        [&]() -> Record& {
          out.push_back(m.make_for_load());
          return *out.back();
        });
  return out;
}

QuerySet QuerySet::first_query() const {
  const State& s = *state_;
  QuerySet q = *this;
  // Adds the key as ordering only when neither an explicit nor a default ordering applies, because
  // without one "first" would be whichever row the engine returns. order_by({}) counts as no
  // ordering.
  if (!(s.ordered && !s.order.empty()) && !(!s.ordered && !s.meta->ordering.empty())) q = q.order_by({"pk"});
  return q.limit(1);
}

std::unique_ptr<Record> QuerySet::first() const {
  auto rows = first_query().all();
  return rows.empty() ? nullptr : std::move(rows.front());
}

std::unique_ptr<Record> QuerySet::get() const {
  // Two rows are enough to tell a unique match from an ambiguous one without loading the rest.
  auto rows = limit(2).all();
  if (rows.empty()) throw DoesNotExist(meta());
  if (rows.size() > 1) throw MultipleObjectsReturned(meta());
  return std::move(rows.front());
}

std::int64_t QuerySet::count() const { return aggregate(Aggregate::count, "").as<std::int64_t>(); }

bool QuerySet::exists() const {
  db::Connection& conn = access(db::Operation::read);
  const db::Dialect& d = conn.dialect();
  const State& s = *state_;
  Compiler c(*s.meta, d);
  const std::string where = c.where(s);
  std::string sql;
  // A slice is cut in a subquery, so the question is about its own rows: with offset 10, ten
  // matching rows are not enough.
  if (sliced(s)) {
    sql = "SELECT 1 FROM (SELECT " + c.col("T0", s.meta->pk()) + " FROM " + c.from() + where + c.order(s, false) +
          d.limit_offset(s.limit, s.offset) + ") AS \"sub\"" + d.limit_offset(1);
  } else {
    sql = "SELECT 1 FROM " + c.from() + where + d.limit_offset(1);
  }
  return conn.query_one(sql, c.params).has_value();
}

Value QuerySet::aggregate(Aggregate agg, std::string_view field) const {
  db::Connection& conn = access(db::Operation::read);
  const db::Dialect& d = conn.dialect();
  const State& s = *state_;
  Compiler c(*s.meta, d);
  const std::string where = c.where(s);
  const FieldInfo* f = nullptr;
  std::string expr = "*";
  if (!field.empty()) {
    auto r = c.resolve(field, false);
    f = r.field;
    expr = r.sql;
  } else if (agg != Aggregate::count) {
    throw std::invalid_argument("Falta el campo del agregado");
  }
  // Indexed by the numeric value of Aggregate, so the order here must match the enum; group() has
  // the same table.
  static constexpr const char* fn[] = {"COUNT", "SUM", "MIN", "MAX"};
  const char* name = fn[static_cast<int>(agg)];
  std::string sql;
  // A LIMIT beside the aggregate would apply to its single result row, not to the rows it reads.
  // The inner query names its value "v"; when no field is given it selects the key, so that rows
  // can be counted.
  if (sliced(s)) {
    // Aggregate the rows of the slice: select the expression in a subquery.
    sql = std::string("SELECT ") + name + "(" + (expr == "*" ? "*" : "\"sub\".\"v\"") + ") FROM (SELECT " +
          (expr == "*" ? c.col("T0", s.meta->pk()) : expr) + " AS \"v\" FROM " + c.from() + where + c.order(s, false) +
          d.limit_offset(s.limit, s.offset) + ") AS \"sub\"";
  } else {
    sql = std::string("SELECT ") + name + "(" + expr + ") FROM " + c.from() + where;
  }
  auto row = conn.query_one(sql, c.params);
  return aggregate_value(agg, f, row ? (*row)[0] : db::Value(), d);
}

std::vector<std::vector<Value>> QuerySet::values_list(const std::vector<std::string>& fields) const {
  db::Connection& conn = access(db::Operation::read);
  const db::Dialect& d = conn.dialect();
  const State& s = *state_;
  Compiler c(*s.meta, d);
  std::vector<const FieldInfo*> infos;
  std::string cols;
  for (const auto& name : fields) {
    // Resolving the columns before the conditions is harmless for the bindings: it can add joins
    // but no parameters.
    auto r = c.resolve(name, false);
    infos.push_back(r.field);
    if (!cols.empty()) cols += ", ";
    cols += r.sql;
  }
  const std::string where = c.where(s);
  const std::string order = c.order(s, false);
  std::string sql = "SELECT " + cols + " FROM " + c.from() + where + order;
  if (sliced(s)) sql += d.limit_offset(s.limit, s.offset);
  const db::Result res = conn.query(sql, c.params);
  std::vector<std::vector<Value>> out;
  out.reserve(res.size());
  for (std::size_t row = 0; row < res.size(); ++row) {
    auto& vals = out.emplace_back();
    vals.reserve(infos.size());
    for (std::size_t i = 0; i < infos.size(); ++i) vals.push_back(convert::from_db(*infos[i], res.at(row, i), d));
  }
  return out;
}

// Keeps its own copy of the query, so it does not depend on the lifetime of the one passed in.
GroupedQuery::GroupedQuery(const QuerySet& qs, std::vector<std::string> keys)
    : qs_(std::make_shared<const QuerySet>(qs)), keys_(std::move(keys)) {}

std::vector<GroupRow> GroupedQuery::count() const { return run(Aggregate::count, ""); }
std::vector<GroupRow> GroupedQuery::sum(std::string_view field) const { return run(Aggregate::sum, field); }
std::vector<GroupRow> GroupedQuery::min(std::string_view field) const { return run(Aggregate::min, field); }
std::vector<GroupRow> GroupedQuery::max(std::string_view field) const { return run(Aggregate::max, field); }

std::vector<GroupRow> GroupedQuery::run(Aggregate agg, std::string_view field) const {
  return qs_->group(keys_, agg, field);
}

// One row per distinct combination of keys, or a single row with no keys when none are given.
// Limits are refused because they would cut groups instead of the rows being grouped.
std::vector<GroupRow> QuerySet::group(const std::vector<std::string>& keys, Aggregate agg,
                                      std::string_view field) const {
  const State& s = *state_;
  if (sliced(s)) throw std::logic_error("No se puede agrupar una consulta con límites");
  db::Connection& conn = access(db::Operation::read);
  const db::Dialect& d = conn.dialect();
  Compiler c(*s.meta, d);
  std::vector<const FieldInfo*> infos;
  std::string cols;
  for (const auto& name : keys) {
    auto r = c.resolve(name, false);
    infos.push_back(r.field);
    if (!cols.empty()) cols += ", ";
    cols += r.sql;
  }
  const FieldInfo* f = nullptr;
  std::string expr = "*";
  if (!field.empty()) {
    auto r = c.resolve(field, false);
    f = r.field;
    expr = r.sql;
  }
  const std::string where = c.where(s);
  static constexpr const char* fn[] = {"COUNT", "SUM", "MIN", "MAX"};
  std::string sql = "SELECT " + cols + (cols.empty() ? "" : ", ") + fn[static_cast<int>(agg)] + "(" + expr + ") FROM " +
                    c.from() + where;
  if (!cols.empty()) {
    std::string order;
    // Orders by column position, "1, 2" for two keys, so groups come sorted by the keys in the
    // order given. The query's own ordering is not used.
    for (std::size_t i = 0; i < infos.size(); ++i) {
      if (i) order += ", ";
      order += std::to_string(i + 1);
    }
    sql += " GROUP BY " + cols + " ORDER BY " + order;
  }
  const db::Result res = conn.query(sql, c.params);
  std::vector<GroupRow> out;
  out.reserve(res.size());
  for (std::size_t row = 0; row < res.size(); ++row) {
    GroupRow g;
    for (std::size_t i = 0; i < infos.size(); ++i) g.keys.push_back(convert::from_db(*infos[i], res.at(row, i), d));
    // The aggregate is selected after the keys, so its column index equals their number.
    g.value = aggregate_value(agg, f, res.at(row, infos.size()), d);
    out.push_back(std::move(g));
  }
  return out;
}

// Runs as a single statement without loading records or sending signals from here. The guard
// speaks first, and access() comes before the empty check, so a poisoned query fails even with
// nothing to assign.
std::int64_t QuerySet::update(const std::vector<Assign>& assignments) const {
  const State& s = *state_;
  if (s.meta->bulk_guard) s.meta->bulk_guard(*s.meta, BulkOp::update);
  if (sliced(s)) throw std::logic_error("No se puede actualizar una consulta con límites");
  db::Connection& conn = access(db::Operation::write);
  if (assignments.empty()) return 0;
  const db::Dialect& d = conn.dialect();
  const Meta& m = *s.meta;
  std::string set;
  std::vector<db::Value> params;
  ValidationError errors;
  for (const auto& a : assignments) {
    const FieldInfo& f = m.field(a.field);
    Value v = convert::coerce(f, a.value);
    // Errors are gathered over all assignments and thrown together, before any SQL is run.
    convert::validate(f, v, false, errors);
    if (!set.empty()) set += ", ";
    set += d.quote_ident(f.column) + " = ?";
    params.push_back(convert::to_db(f, v, d));
  }
  if (!errors.empty()) throw errors;
  std::string sql = "UPDATE " + d.quote_ident(m.table) + " SET " + set;
  // The conditions go into a subquery on the key because they may need joins, which a plain UPDATE
  // cannot take in the same form on both engines.
  if (!s.where.empty()) {
    Compiler c(m, d);
    const std::string where = c.where(s);
    sql += " WHERE " + d.quote_ident(m.pk().column) + " IN (SELECT " + c.col("T0", m.pk()) + " FROM " + c.from() +
           where + ")";
    // Appended after the values of SET, since their marks come later in the statement.
    for (auto& p : c.params) params.push_back(std::move(p));
  }
  return conn.execute(sql, params);
}

// Returns the number of rows of this record type only; rows removed by cascade are not added.
// Unlike update() it accepts a slice, because it deletes by the keys of the rows it has loaded.
std::int64_t QuerySet::delete_() const {
  const State& s = *state_;
  const Meta& m = *s.meta;
  if (m.bulk_guard) m.bulk_guard(m, BulkOp::delete_);
  db::Connection& conn = access(db::Operation::write);
  if (!m.refuse_delete.empty()) throw ProtectedError(m.refuse_delete);
  const std::string alias = conn.alias();
  // Lives until the method returns, so the work on children and the final DELETE share it. This
  // matters because a protect rule may be met after an earlier reference has already cascaded.
  db::Atomic tx(alias);
  // Pinned to the write connection's alias; a routed read could go to another connection, outside
  // this transaction. The records are kept because the signals below need them after their rows
  // are gone.
  auto rows = using_(alias).all();
  if (rows.empty()) return 0;
  std::vector<Value> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r->pk_value());
  // Bounds the parameters of one statement, which engines limit: 1200 keys are handled as 500, 500
  // and 200.
  constexpr std::size_t kChunk = 500;
  for (const auto& ref : m.incoming_refs()) {
    for (std::size_t i = 0; i < ids.size(); i += kChunk) {
      std::vector<Value> part(ids.begin() + i, ids.begin() + std::min(ids.size(), i + kChunk));
      QuerySet children = QuerySet::todos(*ref.child).using_(alias).filter({{ref.field->name + "__in", part}});
      switch (ref.field->spec.on_delete_rule) {
        case OnDelete::protect:
          if (children.exists())
            throw ProtectedError("No se puede borrar " + m.verbose + ": hay registros de " + ref.child->verbose +
                                 " que lo referencian.");
          break;
        case OnDelete::cascade:
          // Recursion applies the child type's own guard, refusal, reference rules and signals.
          // Children go before their parents, so no foreign key is left pointing at a deleted row.
          children.delete_();
          break;
        case OnDelete::set_null:
          // Goes through update(), so the child type's bulk guard and field validation apply here
          // too.
          children.update({{ref.field->name, Value()}});
          break;
      }
    }
  }
  const db::Dialect& d = conn.dialect();
  std::int64_t deleted = 0;
  for (std::size_t i = 0; i < ids.size(); i += kChunk) {
    const std::size_t end = std::min(ids.size(), i + kChunk);
    std::string marks;
    std::vector<db::Value> params;
    for (std::size_t k = i; k < end; ++k) {
      marks += marks.empty() ? "?" : ", ?";
      params.push_back(convert::to_db(m.pk(), ids[k], d));
    }
    deleted += conn.execute(
        "DELETE FROM " + d.quote_ident(m.table) + " WHERE " + d.quote_ident(m.pk().column) + " IN (" + marks + ")",
        params);
  }
  // Sent once all the rows have been deleted, but still before the Atomic above ends.
  if (signals::post_delete.has_receivers()) {
    for (const auto& r : rows) signals::post_delete.send({*r, alias});
  }
  return deleted;
}

}  // namespace vel::core::orm
