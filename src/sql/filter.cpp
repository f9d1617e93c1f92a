// The filter language: a filter document becomes conditions of the statement under construction.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "sql/store.h"
#include "sql/time_words.h"
#include "util/json_text.h"
#include "util/number_text.h"
#include "util/time_util.h"

namespace core::sql {
namespace {

enum class Op { kEq, kNe, kGt, kGte, kLt, kLte, kIn, kNin, kNot, kRegex, kExists, kOr, kAnd, kNone };

Op OpOf(std::string_view k) {
  if (k.size() < 3 || k[0] != '$') return Op::kNone;
  if (k == "$eq") return Op::kEq;
  if (k == "$ne") return Op::kNe;
  if (k == "$gt") return Op::kGt;
  if (k == "$gte") return Op::kGte;
  if (k == "$lt") return Op::kLt;
  if (k == "$lte") return Op::kLte;
  if (k == "$in") return Op::kIn;
  if (k == "$nin") return Op::kNin;
  if (k == "$not") return Op::kNot;
  if (k == "$regex") return Op::kRegex;
  if (k == "$exists") return Op::kExists;
  if (k == "$or") return Op::kOr;
  if (k == "$and") return Op::kAnd;
  return Op::kNone;
}

// The default text form of a value written into a pattern or a compared text.
std::string DefaultText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return util::FormatFloatG(v.get<double>());
    case Json::value_t::null: return "<nil>";
    case Json::value_t::binary:
      if (auto t = GetTimeValue(v)) return LocalTimeText(*t);
      return "";
    default: return util::JsonEncode(v);
  }
}

// The identity of a list element for removing repeats: its kind and its value, numbers being one kind (1 and
// 1.0 repeat each other, 1 and "1" do not).
struct RepeatHash {
  size_t operator()(const Json* v) const {
    switch (v->type()) {
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float: return std::hash<double>()(v->get<double>()) ^ 0x9e37;
      case Json::value_t::string: return std::hash<std::string_view>()(v->get_ref<const std::string&>());
      case Json::value_t::boolean: return v->get<bool>() ? 1 : 2;
      case Json::value_t::binary: {
        const auto& b = v->get_binary();
        return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      }
      default: return 3;
    }
  }
};
struct RepeatEq {
  bool operator()(const Json* a, const Json* b) const {
    if (a->is_number() && b->is_number()) {
      if (a->is_number_float() || b->is_number_float()) return a->get<double>() == b->get<double>();
      if (a->is_number_unsigned() && b->is_number_unsigned()) return a->get<uint64_t>() == b->get<uint64_t>();
      if (a->is_number_integer() && b->is_number_integer()) return a->get<int64_t>() == b->get<int64_t>();
      const Json* s = a->is_number_integer() ? a : b;  // signed against unsigned
      const Json* u = a->is_number_integer() ? b : a;
      return s->get<int64_t>() >= 0 && static_cast<uint64_t>(s->get<int64_t>()) == u->get<uint64_t>();
    }
    return *a == *b;
  }
};

// The elements of a list seen so far, by RepeatHash and RepeatEq: an open-addressed table sized for the whole list
// once, so that a list of a thousand ids costs no allocation per element. Each slot keeps its element's hash, which
// settles most of the slots a probe passes without comparing the elements.
class SeenOnce {
 public:
  explicit SeenOnce(size_t n) {
    size_t slots = 16;
    while (slots < 2 * n) slots <<= 1;
    slots_.assign(slots, Slot{});
  }
  // False when an element repeating `v` was seen before.
  bool Insert(const Json* v) {
    const size_t mask = slots_.size() - 1;
    const size_t hash = RepeatHash()(v);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.element == nullptr) {
        s = Slot{v, hash};
        return true;
      }
      if (s.hash == hash && RepeatEq()(s.element, v)) return false;
    }
  }

 private:
  struct Slot {
    const Json* element = nullptr;
    size_t hash = 0;
  };
  std::vector<Slot> slots_;
};

Error ListElementError(const std::string& field) {
  return StoreError(fmt::format("sql: the list of \"{}\" holds a list or a document, which cannot be bound", field));
}

bool HasDot(const std::string& s) { return s.find('.') != std::string::npos; }

// Lists up to this size go as one placeholder per value on MySQL and SQLite; longer ones as one JSON text, since
// the servers take at most 65535 (SQLite 32766) placeholders in a statement.
constexpr size_t kInlineListMax = 1000;
// PostgreSQL hashes the list of an "= ANY" planned with its values from this many elements on; shorter lists are
// walked, as cheap as probing a hash.
constexpr size_t kPgHashedListMin = 9;
// A granted id list goes into the statement as constants up to this many ids (see TextList::PgLiterals).
constexpr size_t kPgLiteralListMax = 2000;

// A text that stands in single quotes as it is: printable ASCII, no quote, no backslash.
bool PlainLiteral(const std::string& t) {
  for (char ch : t) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u > 0x7e || ch == '\'' || ch == '\\') return false;
  }
  return true;
}

// One element of a PostgreSQL array literal: the text quoted, quotes and backslashes escaped. Written in runs
// between the characters that need escaping, without a copy (find_first_of would look each byte up in the set
// with a call of its own).
void AppendPgArrayText(std::string& out, const std::string& text) {
  out += '"';
  size_t from = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char ch = text[at];
    if (ch != '"' && ch != '\\') continue;
    out.append(text, from, at - from);
    out += '\\';
    out += ch;
    from = at + 1;
  }
  out.append(text, from, std::string::npos);
  out += '"';
}

// One element of a PostgreSQL array literal of values: quoted (quotes and backslashes escaped), NULL bare.
void AppendPgArrayValue(std::string& out, const Value& v) {
  static const char* kHex = "0123456789abcdef";
  if (v.kind == Value::Kind::kNull) {
    out += "NULL";
    return;
  }
  if (v.kind == Value::Kind::kBytes) {
    out += "\"\\\\x";  // the bytea hex form, its backslash escaped inside the quotes
    for (unsigned char c : v.s) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += '"';
  } else if (v.kind == Value::Kind::kText) {
    AppendPgArrayText(out, v.s);
  } else {
    AppendPgArrayText(out, v.AsText());
  }
}

// A PostgreSQL array literal of the values.
std::string PgArrayText(const std::vector<Value>& vs) {
  std::string out = "{";
  size_t size = 2;
  for (const Value& v : vs) size += v.s.size() + 3;
  out.reserve(size);
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i > 0) out += ',';
    AppendPgArrayValue(out, vs[i]);
  }
  out += '}';
  return out;
}

// The values as one JSON array text, with the MySQL column type of its elements; nullopt when a value has no JSON
// form (bytes).
std::optional<std::pair<std::string, const char*>> JsonListText(const std::vector<Value>& vs) {
  Json a = Json::array();
  bool ints = true, numbers = true;
  for (const Value& v : vs) {
    switch (v.kind) {
      case Value::Kind::kNull: a.push_back(nullptr); break;
      case Value::Kind::kBool: a.push_back(v.b ? 1 : 0); break;
      case Value::Kind::kInt: a.push_back(v.i); break;
      case Value::Kind::kUint:
        a.push_back(v.u);
        ints = ints && v.u <= static_cast<uint64_t>(INT64_MAX);
        break;
      case Value::Kind::kDouble:
        a.push_back(v.d);
        ints = false;
        break;
      case Value::Kind::kText:
        a.push_back(v.s);
        ints = numbers = false;
        break;
      case Value::Kind::kBytes: return std::nullopt;
    }
  }
  const char* type = ints ? "BIGINT" : numbers ? "DOUBLE" : "LONGTEXT";
  return std::pair{a.dump(-1, ' ', false, Json::error_handler_t::replace), type};
}

}  // namespace

std::string Store::GetFieldByValue(std::string_view field, const Json& value) const {
  std::string f = GetField(field);
  if (!IsTimeValue(value)) return f;
  switch (dialect()) {
    case Dialect::kMySQL: return "DATE_FORMAT(" + f + ",'%Y-%m-%d %H:%i:%s')";
    case Dialect::kPostgres: return "to_char(" + f + ",'YYYY-MM-DD HH24:MI:SS')";
    case Dialect::kSqlite: return "strftime('%Y-%m-%d %H:%M:%S'," + f + ")";
  }
  return f;
}

// The translation of one filter document into a condition group.
class FilterTranslator {
 public:
  FilterTranslator(const Store& s, const TableModel* model) : s_(s), d_(s.dialect()), model_(model) {}

  Status Doc(CondGroup& g, const Json& doc) {
    for (const auto& [k, v] : doc.items()) {
      if (auto st = Operator(g, k, k, v); !st) return st;
    }
    return Ok();
  }

 private:
  // A value bound to one placeholder; a list becomes a parenthesised list; documents are refused.
  Status Bind(SqlText& t, const std::string& field, const Json& v) {
    if (v.is_array()) {
      std::vector<Value> vs;
      for (const auto& e : v) {
        if (e.is_array() || e.is_object()) return Fail(ListElementError(field));
        auto x = ToValue(e);
        if (!x) return Fail(x.error());
        vs.push_back(std::move(*x));
      }
      t.ArgList(std::move(vs));
      return Ok();
    }
    auto x = ToValue(v);
    if (!x) {
      return Fail(StoreError(fmt::format("sql: the value of \"{}\" is a document, which cannot be bound", field)));
    }
    t.Arg(std::move(*x));
    return Ok();
  }

  // The list without repeats (first occurrence kept); lists and documents inside are refused.
  Result<std::vector<Value>> Distinct(const std::string& field, const Json& list) {
    std::vector<Value> out;
    out.reserve(list.size());
    SeenOnce seen(list.size());
    for (const auto& e : list) {
      if (e.is_array() || e.is_object()) return Fail(ListElementError(field));
      if (!seen.Insert(&e)) continue;
      auto x = ToValue(e);
      if (!x) return Fail(x.error());
      out.push_back(std::move(*x));
    }
    return out;
  }

  // PgArrayText of Distinct(field, list), written straight from the list (a text element is not first made a
  // bound value of its own), and the number of its elements.
  Result<std::pair<std::string, size_t>> PgDistinctArray(const std::string& field, const Json& list) {
    std::pair<std::string, size_t> out{"{", 0};
    std::string& text = out.first;
    // The elements walked as the vector they are (the document's iterators ask the kind at every step).
    const auto& elements = list.get_ref<const Json::array_t&>();
    size_t size = 2;
    for (const auto& e : elements) {
      const auto* s = e.get_ptr<const std::string*>();
      size += (s != nullptr ? s->size() : 8) + 3;
    }
    text.reserve(size);
    SeenOnce seen(elements.size());
    for (const auto& e : elements) {
      if (e.is_array() || e.is_object()) return Fail(ListElementError(field));
      if (!seen.Insert(&e)) continue;
      if (out.second++ > 0) text += ',';
      if (const auto* s = e.get_ptr<const std::string*>()) {
        AppendPgArrayText(text, *s);
        continue;
      }
      auto x = ToValue(e);
      if (!x) return Fail(x.error());
      AppendPgArrayValue(text, *x);
    }
    text += '}';
    return out;
  }

  Status Compare(CondGroup& g, const std::string& c, std::string_view op, const std::string& field, const Json& v) {
    SqlText t(c);
    t.Add(op);
    if (auto st = Bind(t, field, v); !st) return st;
    g.And(std::move(t));
    return Ok();
  }

  // name = value / IS NULL / IN (list), the name quoted.
  Status Equality(CondGroup& g, const std::string& field, const Json& v, bool negated) {
    SqlText t(s_.GetField(field));
    if (v.is_null()) {
      t.Add(negated ? " IS NOT NULL" : " IS NULL");
    } else if (v.is_array()) {
      std::vector<Value> vs;
      for (const auto& e : v) {
        if (e.is_array() || e.is_object()) return Fail(ListElementError(field));
        auto x = ToValue(e);
        if (!x) return Fail(x.error());
        vs.push_back(std::move(*x));
      }
      g.And(ListCondition(s_.GetField(field), field, std::move(vs), negated, " IN ", " NOT IN "));
      return Ok();
    } else {
      t.Add(negated ? " <> " : " = ");
      if (auto st = Bind(t, field, v); !st) return st;
    }
    g.And(std::move(t));
    return Ok();
  }

  // The document of names and values as equalities, keys in ascending order (a document keeps them so).
  Status Equalities(CondGroup& g, const Json& doc) {
    for (const auto& [k, v] : doc.items()) {
      if (auto st = Equality(g, k, v, false); !st) return st;
    }
    return Ok();
  }

  Status InList(CondGroup& g, const std::string& c, const std::string& field, const Json& list, bool negated) {
    if (d_ == Dialect::kPostgres) {
      auto array = PgDistinctArray(field, list);
      if (!array) return Fail(array.error());
      if (negated && array->second == 0) return Ok();
      if (array->second == 0) {
        g.And(ListCondition(c, field, {}, negated, " in ", " not in "));
        return Ok();
      }
      g.And(PgListCondition(c, field, array->second, std::move(array->first), negated));
      return Ok();
    }
    auto vs = Distinct(field, list);
    if (!vs) return Fail(vs.error());
    // Being outside of no values holds for every row; the list form would match none.
    if (negated && vs->empty()) return Ok();
    g.And(ListCondition(c, field, std::move(*vs), negated, " in ", " not in "));
    return Ok();
  }

  // A long list against a plain column of a known type is a semi-join of the unnested array (see ListCondition):
  // the element type of the array, or nullptr for the = ANY form.
  const char* PgListElementType(const std::string& c, const std::string& field, size_t n) const {
    if (model_ == nullptr || n < kPgHashedListMin || HasDot(field) || c != s_.GetField(field)) return nullptr;
    const Column* col = model_->Find(field);
    if (col == nullptr) return nullptr;
    switch (col->type) {
      case ColType::kString:
      case ColType::kText:
      case ColType::kLongText: return "text";
      case ColType::kInt: return "integer";
      case ColType::kBigInt:
      case ColType::kSerial: return "bigint";
      case ColType::kFloat: return "double precision";
      default: return nullptr;
    }
  }

  // c IN the values, in a form that takes any number of them: on PostgreSQL one array parameter; on MySQL and
  // SQLite a placeholder per value for short lists and one JSON text for long ones.
  // On PostgreSQL a long list against a column of the destination's model is "c IN (SELECT unnest($n::type[]))":
  // the server hashes the unnested list once and probes it per row, where "= ANY($n)" in a plan made without the
  // values compares every row with every element (a grant of 500 ids made such a page twenty times slower). The
  // connection plans such a statement with its values every time (see LongListParam in conn_postgres.cpp). Short lists,
  // exclusions and columns of no known type keep "= ANY" / "<> ALL", whose parameter takes the column's type.
  SqlText ListCondition(const std::string& c, const std::string& field, std::vector<Value> vs, bool negated,
                        const char* in_word, const char* not_in_word) {
    SqlText t(c);
    if (vs.empty()) {
      t.Add(negated ? not_in_word : in_word);
      t.ArgList({});
      return t;
    }
    if (d_ == Dialect::kPostgres) return PgListCondition(c, field, vs.size(), PgArrayText(vs), negated);
    std::optional<std::pair<std::string, const char*>> json;
    if (vs.size() > kInlineListMax) json = JsonListText(vs);
    t.Add(negated ? not_in_word : in_word);
    if (!json) {
      t.ArgList(std::move(vs));
      return t;
    }
    if (d_ == Dialect::kSqlite) {
      t.Add("(SELECT value FROM json_each(");
      t.Arg(Value::Text(std::move(json->first)));
      t.Add("))");
    } else {
      t.Add("(SELECT v FROM JSON_TABLE(");
      t.Arg(Value::Text(std::move(json->first)));
      t.Add(fmt::format(", '$[*]' COLUMNS (v {} PATH '$')) AS core_list)", json->second));
    }
    return t;
  }

  // The PostgreSQL forms of ListCondition over the array text of n values.
  SqlText PgListCondition(const std::string& c, const std::string& field, size_t n, std::string array_text,
                          bool negated) const {
    SqlText t(c);
    if (const char* elem = negated ? nullptr : PgListElementType(c, field, n)) {
      t.Add(" IN (SELECT unnest(");
      t.Arg(Value::Text(std::move(array_text)));
      t.Add(fmt::format("::{}[]))", elem));
      return t;
    }
    t.Add(negated ? " <> ALL(" : " = ANY(");
    t.Arg(Value::Text(std::move(array_text)));
    t.Add(")");
    return t;
  }

 public:
  // "id" (or the option's other column) among the texts of the list, as the filter's {"id": {"$in": texts}} would
  // bind it. An empty list matches nothing.
  // On PostgreSQL a list of plain ids is written into the statement as constants: a granted list is the same for
  // every page its user reads, so the statement is prepared once per connection and its plan holds the list
  // already hashed. As one array parameter the server parsed, sorted and hashed the whole list again on every
  // execution (a page of a user granted 500 ids cost the server a third more).
  void IdIn(CondGroup& g, const TextList& list, const std::string& column) {
    static const std::string kId = "id";
    const std::string& name = column.empty() ? kId : column;
    const std::string c = s_.GetField(name);
    if (d_ == Dialect::kPostgres && !list.PgLiterals().empty()) {
      SqlText t(c);
      t.Add(" IN ").Add(list.PgLiterals());
      g.And(std::move(t));
      return;
    }
    if (d_ == Dialect::kPostgres && !list.empty()) {
      g.And(PgListCondition(c, name, list.size(), list.PgArray(), false));
      return;
    }
    std::vector<Value> vs;
    vs.reserve(list.size());
    for (const auto& text : list.Texts()) vs.push_back(Value::Text(text));
    g.And(ListCondition(c, name, std::move(vs), false, " in ", " not in "));
  }

 private:
  // The JSON path condition of a dotted field: the column is the first part, the keys the rest.
  Status Path(CondGroup& g, const std::string& field, const Json& v) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
      size_t dot = field.find('.', pos);
      parts.push_back(field.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    std::string col = s_.GetField(parts[0]);
    if (v.is_array() || v.is_object()) {
      return Fail(StoreError(fmt::format("sql: the value of \"{}\" is a list or a document, which cannot be bound",
                                         field)));
    }
    // A dotted key reads into a column that holds JSON text; a row whose column holds other text (an empty text, a
    // time, a plain id) simply does not match, on every server: PostgreSQL reads through the session's lenient
    // parse (conn_postgres.cpp), SQLite and MariaDB test JSON_VALID first (SQLite would fail the whole query).
    SqlText t;
    if (d_ == Dialect::kPostgres) {
      t.Add("json_extract_path_text(").Add(kPgLenientJson).Add("(CAST(").Add(col).Add(" AS TEXT))");
      for (size_t i = 1; i < parts.size(); ++i) {
        t.Add(",");
        t.Arg(Value::Text(parts[i]));
      }
      t.Add(") = ");
      if (v.is_null()) {
        t.Arg(Value::Null());
      } else if (v.is_number_integer() || v.is_number_unsigned()) {
        // An integer compares in its decimal digits, as the JSON text holds it.
        t.Arg(Value::Text(v.dump()));
      } else {
        t.Arg(Value::Text(DefaultText(v)));
      }
      g.And(std::move(t));
      return Ok();
    }
    std::string path = "$";
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string& k = parts[i];
      bool plain = !k.empty();
      for (char ch : k) plain = plain && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_');
      path += '.';
      if (plain) {
        path += k;
      } else {
        path += '"';
        for (char ch : k) {
          if (ch == '"' || ch == '\\') path += '\\';
          path += ch;
        }
        path += '"';
      }
    }
    if (d_ == Dialect::kMySQL && (v.is_string() || v.is_boolean() || IsTimeValue(v))) {
      // MariaDB's JSON_EXTRACT answers JSON text ("p1" with its quotes, true as a word): compare unquoted text.
      t.Add("JSON_UNQUOTE(JSON_EXTRACT(CASE WHEN JSON_VALID(").Add(col).Add(") THEN ").Add(col).Add(" END,");
      t.Arg(Value::Text(path));
      t.Add(")) = ");
      t.Arg(v.is_boolean() ? Value::Text(v.get<bool>() ? "true" : "false") : *ToValue(v));
      g.And(std::move(t));
      return Ok();
    }
    t.Add("JSON_EXTRACT(CASE WHEN JSON_VALID(").Add(col).Add(") THEN ").Add(col).Add(" END,");
    t.Arg(Value::Text(path));
    t.Add(") = ");
    if (v.is_boolean()) {
      t.Add(v.get<bool>() ? "true" : "false");
    } else {
      t.Arg(*ToValue(v));
    }
    g.And(std::move(t));
    return Ok();
  }

  Status Regex(CondGroup& g, const std::string& c, const Json& v, bool negated) {
    // Built by appending (GCC 12 warns falsely about operator+ chains here).
    std::string pattern;
    auto wrap = [&](std::string_view lead, std::string_view body, std::string_view tail) {
      pattern.reserve(lead.size() + body.size() + tail.size());
      pattern.append(lead).append(body).append(tail);
    };
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      if (s.empty()) return Ok();
      std::string_view sv(s);
      if (s[0] == '^') {
        wrap("", s.size() == 1 ? sv : sv.substr(1), "%");
      } else if (s.back() == '$') {
        wrap("%", sv.substr(0, sv.size() - 1), "");
      } else {
        wrap("%", sv, "%");
      }
    } else {
      wrap("%", DefaultText(v), "%");
    }
    // PostgreSQL has no LIKE on JSON columns: the column is matched as its text there, as the other servers do.
    SqlText t(d_ == Dialect::kPostgres ? "CAST(" + c + " AS TEXT)" : c);
    t.Add(negated ? " not like " : " like ");
    t.Arg(Value::Text(std::move(pattern)));
    // A backslash escapes the next character on every store: PostgreSQL and MySQL take it as LIKE's escape by
    // default, SQLite only when told.
    if (d_ == Dialect::kSqlite) t.Add(" ESCAPE '\\'");
    g.And(std::move(t));
    return Ok();
  }

  Status Not(CondGroup& g, const std::string& field, const Json& v) {
    if (v.is_object()) {
      for (const auto& [k, x] : v.items()) {
        if (k == "$in") {
          if (x.is_array() && x.empty()) continue;  // not in no values: every row
          if (auto st = Equality(g, field, x, true); !st) return st;
        } else if (k == "$regex") {
          if (auto st = Regex(g, s_.GetFieldByValue(field, x), x, true); !st) return st;
        }
      }
      return Ok();
    }
    if (v.is_array() && v.empty()) return Ok();
    return Equality(g, field, v, true);
  }

  // "$or" fills its group with alternatives, "$and" with conditions that all hold.
  Status Group(CondGroup& g, const Json& v, bool is_or) {
    CondGroup group;
    if (v.is_array()) {
      bool first = true;
      for (const auto& e : v) {
        CondGroup elem;
        if (e.is_object()) {
          if (auto st = Doc(elem, e); !st) return st;
        }
        if (elem.empty()) continue;
        if (is_or && !first) group.OrGroup(std::move(elem));
        else group.AndGroup(std::move(elem));
        first = false;
      }
    } else if (v.is_object()) {
      // A document operand: plain equalities only, all of which must hold.
      CondGroup eqs;
      if (auto st = Equalities(eqs, v); !st) return st;
      if (is_or) group.OrGroup(std::move(eqs));
      else group.AndGroup(std::move(eqs));
    }
    g.AndGroup(std::move(group));
    return Ok();
  }

  Status Operator(CondGroup& g, const std::string& field, const std::string& key, const Json& value) {
    Op op = OpOf(key);
    if (op != Op::kNone) {
      std::string c = op == Op::kOr || op == Op::kAnd || op == Op::kNot ? std::string()
                                                                        : s_.GetFieldByValue(field, value);
      switch (op) {
        case Op::kEq:
          if (HasDot(field)) return Path(g, field, value);
          return Compare(g, c, " = ", field, value);
        case Op::kNe:
          if (value.is_null()) {
            g.And(SqlText(c + " is not NULL"));
            return Ok();
          }
          return Compare(g, c, " != ", field, value);
        case Op::kGt: return Compare(g, c, " > ", field, value);
        case Op::kGte: return Compare(g, c, " >= ", field, value);
        case Op::kLt: return Compare(g, c, " < ", field, value);
        case Op::kLte: return Compare(g, c, " <= ", field, value);
        case Op::kIn:
          if (!value.is_array()) return Ok();
          return InList(g, c, field, value, false);
        case Op::kNin:
          if (!value.is_array()) return Ok();
          return InList(g, c, field, value, true);
        case Op::kRegex: return Regex(g, c, value, false);
        case Op::kExists:
          if (!value.is_boolean()) return Ok();
          g.And(SqlText(c + (value.get<bool>() ? " is not null" : " is null")));
          return Ok();
        case Op::kNot: return Not(g, field, value);
        case Op::kOr: return Group(g, value, true);
        case Op::kAnd: return Group(g, value, false);
        case Op::kNone: break;
      }
      return Ok();
    }
    if (value.is_array()) {
      if (!HasDot(field)) return InList(g, s_.GetField(field), field, value, false);
      CondGroup alts;
      for (const auto& e : value) {
        CondGroup one;
        if (auto st = Path(one, field, e); !st) return st;
        if (alts.empty()) alts.AndGroup(std::move(one));
        else alts.OrGroup(std::move(one));
      }
      g.AndGroup(std::move(alts));
      return Ok();
    }
    if (value.is_object()) {
      for (const auto& [k, v] : value.items()) {
        if (auto st = Operator(g, field, k, v); !st) return st;
      }
      return Ok();
    }
    if (HasDot(field)) return Path(g, field, value);
    return Equality(g, field, value, false);
  }

  const Store& s_;
  Dialect d_;
  const TableModel* model_;  // the destination's columns, or null
};

TextList::TextList(std::vector<std::string> texts) {
  texts_.reserve(texts.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(texts.size());
  size_t size = 2;
  for (auto& t : texts) {
    if (seen.contains(t)) continue;
    size += t.size() + 3;
    texts_.push_back(std::move(t));
    seen.insert(texts_.back());  // reserved whole: the kept texts never move
  }
  pg_array_.reserve(size);
  pg_array_ += '{';
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (i > 0) pg_array_ += ',';
    AppendPgArrayText(pg_array_, texts_[i]);
  }
  pg_array_ += '}';
  if (texts_.size() < kPgHashedListMin || texts_.size() > kPgLiteralListMax ||
      !std::all_of(texts_.begin(), texts_.end(), PlainLiteral)) {
    return;
  }
  pg_literals_.reserve(size + 2);
  pg_literals_ += '(';
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (i > 0) pg_literals_ += ',';
    pg_literals_ += '\'';
    pg_literals_ += texts_[i];
    pg_literals_ += '\'';
  }
  pg_literals_ += ')';
}

Status Store::QueryFilter(SelectParts& s, const QueryOption& q, const Json* columns, const TableModel* model) const {
  FilterTranslator t(*this, model);
  if (q.filter.is_object() && !q.filter.empty()) {
    // The translation recurses per level of the document: bounded here, whoever calls it.
    if (!DepthWithin(q.filter, kMaxDocumentDepth)) return Fail(TooDeepError("filter"));
    // The time words are written out into a copy of the filter; one that holds none (a list of a thousand ids) is
    // translated where it lies.
    static const Json kNoColumns = Json::object();
    const Json* filter = &q.filter;
    Json expanded;
    if ((columns != nullptr && MayFormatDynamicTimeRange(q.filter, *columns)) ||
        MayFormatDynamicTimeRange(q.filter, kNoColumns)) {
      const util::Time now = util::Now(*core_->clock);
      expanded = q.filter;
      if (columns != nullptr) FormatDynamicTimeRangeMap(expanded, *columns, now);
      FormatDynamicTimeRangeMap(expanded, kNoColumns, now);
      filter = &expanded;
    }
    if (auto st = t.Doc(s.where, *filter); !st) return st;
  }
  if (q.id_in) t.IdIn(s.where, *q.id_in, q.id_in_column);
  return Ok();
}

}  // namespace core::sql
