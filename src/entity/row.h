// The declarative description of a row type: its columns (generic type, size, keys, indexes, comment, the key of
// the row's own JSON form) and its attached fields. From it come the sql::TableModel (the DDL source), the row as
// the SQL store reads and writes it (a JSON object keyed by column name) and the row's own JSON form.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "entity/base.h"
#include "entity/codec.h"
#include "sql/model.h"

namespace core::entity {

enum class Order { kAsc, kDesc };

// The generic type and constraints of one column, as the resource descriptions write them.
struct ColSpec {
  enum class Kind { kText, kInt, kFloat, kBool, kTime, kJson, kSerial };
  Kind kind = Kind::kText;
  int size = 0;  // text: characters (0: unbounded); integer: bits (0: 64)
  bool primary = false;
  bool not_null = false;
  bool unique = false;  // a unique index on this column alone
  bool index = false;   // a plain index on this column alone
  bool create_time = false;
  bool update_time = false;
  struct Named {
    std::string name;
    Order order = Order::kAsc;
    bool unique = false;
  };
  std::vector<Named> named;  // composite indexes this column takes part in

  ColSpec Primary() const { auto c = *this; c.primary = true; return c; }
  ColSpec NotNull() const { auto c = *this; c.not_null = true; return c; }
  ColSpec Unique() const { auto c = *this; c.unique = true; return c; }
  ColSpec Index() const { auto c = *this; c.index = true; return c; }
  ColSpec Index(std::string name, Order o = Order::kAsc) const {
    auto c = *this;
    c.named.push_back({std::move(name), o, false});
    return c;
  }
  ColSpec UniqueIx(std::string name) const {
    auto c = *this;
    c.named.push_back({std::move(name), Order::kAsc, true});
    return c;
  }
  ColSpec CreateTime() const { auto c = *this; c.create_time = true; return c; }
  ColSpec UpdateTime() const { auto c = *this; c.update_time = true; return c; }
  bool Keyed() const { return primary || unique || index || !named.empty(); }
};

inline ColSpec Text(int size = 0) { return ColSpec{.kind = ColSpec::Kind::kText, .size = size}; }
inline ColSpec Integer(int bits = 0) { return ColSpec{.kind = ColSpec::Kind::kInt, .size = bits}; }
inline ColSpec Float() { return ColSpec{.kind = ColSpec::Kind::kFloat}; }
inline ColSpec Boolean() { return ColSpec{.kind = ColSpec::Kind::kBool}; }
inline ColSpec TimeCol() { return ColSpec{.kind = ColSpec::Kind::kTime}; }
inline ColSpec JsonCol() { return ColSpec{.kind = ColSpec::Kind::kJson}; }
inline ColSpec Serial() { return ColSpec{.kind = ColSpec::Kind::kSerial}.Primary(); }

// Unbounded texts that carry a key get a bounded width so that MySQL can index them; composite keys of four such
// columns still fit its 3072-byte key limit in utf8mb4.
inline constexpr int kKeyedTextSize = 191;

// How one member type travels in the store's row.
template <class M, class Enable = void>
struct StoreValue;

template <>
struct StoreValue<std::string> {
  // A required text is always written: an insert or a replacement stores the empty text (not NULL), and the
  // store's updates leave a column alone when the row holds the empty text for it.
  static void Put(const std::string& v, const std::string& col, sql::Row& row) { row[col] = v; }
  static Status Get(const Json& in, std::string& out) {
    if (in.is_string()) out = in.get<std::string>();
    else if (in.is_number()) out = ToString(in);
    else return Fail(Errorf(fmt::format("stored value {} is not a text", in.dump())));
    return Ok();
  }
};

template <>
struct StoreValue<bool> {
  static void Put(bool v, const std::string& col, sql::Row& row) { row[col] = v; }
  static Status Get(const Json& in, bool& out) {
    if (in.is_boolean()) out = in.get<bool>();
    else if (in.is_number()) out = in.get<double>() != 0;
    else if (in.is_string()) {
      auto s = in.get<std::string>();
      if (s == "1" || s == "t" || s == "true" || s == "TRUE") out = true;
      else if (s == "0" || s == "f" || s == "false" || s == "FALSE") out = false;
      else return Fail(Errorf(fmt::format("stored value {} is not a boolean", in.dump())));
    } else return Fail(Errorf(fmt::format("stored value {} is not a boolean", in.dump())));
    return Ok();
  }
};

template <class I>
struct StoreValue<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static void Put(I v, const std::string& col, sql::Row& row) { row[col] = v; }
  static Status Get(const Json& in, I& out) {
    Json v = in;
    if (in.is_string()) {
      auto s = in.get<std::string>();
      try {
        size_t used = 0;
        long long n = std::stoll(s, &used);
        if (used != s.size()) throw std::invalid_argument(s);
        v = static_cast<int64_t>(n);
      } catch (...) {
        return Fail(Errorf(fmt::format("stored value {} is not an integer", in.dump())));
      }
    }
    return Codec<I>::Decode(v, out, JsonPath{});
  }
};

template <>
struct StoreValue<uint64_t> {  // serial ids: 0 is "not assigned yet"
  static void Put(uint64_t v, const std::string& col, sql::Row& row) {
    if (v != 0) row[col] = v;
  }
  static Status Get(const Json& in, uint64_t& out) {
    if (in.is_number_unsigned()) out = in.get<uint64_t>();
    else if (in.is_number_integer() && in.get<int64_t>() >= 0) out = static_cast<uint64_t>(in.get<int64_t>());
    else if (in.is_number_float() && in.get<double>() >= 0) out = static_cast<uint64_t>(in.get<double>());
    else if (in.is_string()) {
      try {
        out = std::stoull(in.get<std::string>());
      } catch (...) {
        return Fail(Errorf(fmt::format("stored value {} is not a serial id", in.dump())));
      }
    } else return Fail(Errorf(fmt::format("stored value {} is not a serial id", in.dump())));
    return Ok();
  }
};

template <>
struct StoreValue<double> {
  static void Put(double v, const std::string& col, sql::Row& row) { row[col] = v; }
  static Status Get(const Json& in, double& out) {
    if (in.is_number()) out = in.get<double>();
    else if (in.is_string()) {
      try {
        out = std::stod(in.get<std::string>());
      } catch (...) {
        return Fail(Errorf(fmt::format("stored value {} is not a number", in.dump())));
      }
    } else return Fail(Errorf(fmt::format("stored value {} is not a number", in.dump())));
    return Ok();
  }
};

template <>
struct StoreValue<Time> {
  // A non-optional time: the zero time is "nothing set", so the store's automatic times apply.
  static void Put(const Time& v, const std::string& col, sql::Row& row) {
    if (!v.IsZero()) row[col] = FormatLocal(v);
  }
  static Status Get(const Json& in, Time& out) {
    if (!in.is_string()) return Fail(Errorf(fmt::format("stored value {} is not a time", in.dump())));
    auto t = ParseLocal(in.get<std::string>());
    if (!t) return Fail(t.error());
    out = *t;
    return Ok();
  }
};

template <class T>
struct StoreValue<std::optional<T>> {
  // An optional column: written whenever present, the empty text included.
  static void Put(const std::optional<T>& v, const std::string& col, sql::Row& row) {
    if (!v) return;
    if constexpr (std::is_same_v<T, std::string>) row[col] = *v;
    else if constexpr (std::is_same_v<T, Time>) row[col] = FormatLocal(*v);
    else StoreValue<T>::Put(*v, col, row);
  }
  static Status Get(const Json& in, std::optional<T>& out) {
    T x{};
    if (auto st = StoreValue<T>::Get(in, x); !st) return st;
    out = std::move(x);
    return Ok();
  }
};

// Row JSON codec for times: RFC 3339.
template <>
struct Codec<Time> {
  static constexpr const char* kName = "time";
  static Json Encode(const Time& v) { return FormatRfc3339(v); }
  static bool Empty(const Time& v) { return v.IsZero(); }
  static bool Null(const Time&) { return false; }
  static Status Decode(const Json& in, Time& out, const JsonPath& at) {
    if (in.is_null()) return Ok();
    if (!in.is_string()) return Fail(TypeMismatch(in, at, kName));
    auto t = ParseRfc3339(in.get<std::string>());
    if (!t) return Fail(t.error());
    out = *t;
    return Ok();
  }
};

template <class R>
class RowTable {
 public:
  explicit RowTable(std::string table) : table_(std::move(table)) {}

  // A column: member, column name, generic type with constraints, comment, and the key of the row's own JSON form
  // when it differs from the column name (reference columns: "creatorID").
  template <class C, class M>
    requires std::is_base_of_v<C, R>
  RowTable& Col(M C::*member, std::string name, ColSpec column, std::string comment, std::string row_key = "") {
    Column c;
    c.required_text = std::is_same_v<M, std::string>;
    c.name = std::move(name);
    c.column = std::move(column);
    c.comment = std::move(comment);
    c.row_key = row_key.empty() ? c.name : std::move(row_key);
    c.put = [member](const R& r, const std::string& col, sql::Row& row) { StoreValue<M>::Put(r.*member, col, row); };
    c.get = [member](const Json& in, R& r) { return StoreValue<M>::Get(in, r.*member); };
    c.json_put = [member](const R& r, const std::string& k, Json& out) {
      const M& v = r.*member;
      if (Codec<M>::Empty(v)) return;
      out[k] = Codec<M>::Encode(v);
    };
    c.json_get = [member](const Json& in, R& r, const JsonPath& at) { return Codec<M>::Decode(in, r.*member, at); };
    columns_.push_back(std::move(c));
    return *this;
  }

  // An attached field: not a column; filled by the stores from related rows. Only the row's own JSON form has it.
  template <class C, class M>
    requires std::is_base_of_v<C, R>
  RowTable& Attached(M C::*member, std::string row_key, unsigned opts = 0) {
    Attach a;
    a.row_key = std::move(row_key);
    a.put = [member, opts](const R& r, const std::string& k, Json& out) {
      const M& v = r.*member;
      if (!(opts & kAlways) && RowJsonEmpty(v)) return;
      out[k] = RowJsonEncode(v);
    };
    attached_.push_back(std::move(a));
    return *this;
  }

  const std::string& Name() const { return table_; }

  sql::TableModel Model() const {
    sql::TableModel m;
    m.name = table_;
    std::vector<sql::Index> named;
    auto find_named = [&](const std::string& n) -> sql::Index* {
      for (auto& i : named)
        if (i.name == n) return &i;
      return nullptr;
    };
    std::vector<sql::Index> single;
    for (const auto& c : columns_) {
      sql::Column col;
      col.name = c.name;
      col.comment = c.comment;
      col.primary = c.column.primary;
      col.not_null = c.column.not_null || c.column.primary;
      // A row written without a required text holds the empty text there, not NULL.
      if (c.required_text && !c.column.primary) col.default_value = "''";
      switch (c.column.kind) {
        case ColSpec::Kind::kText:
          if (c.column.size > 0) {
            col.type = sql::ColType::kString;
            col.size = c.column.size;
          } else if (c.column.Keyed()) {
            col.type = sql::ColType::kString;
            col.size = kKeyedTextSize;
          } else {
            col.type = sql::ColType::kLongText;
          }
          break;
        case ColSpec::Kind::kInt:
          if (c.column.size == 0 || c.column.size == 64) {
            col.type = sql::ColType::kBigInt;
          } else {
            col.type = sql::ColType::kInt;
            col.size = c.column.size;  // 8, 16 or 32 bits
          }
          break;
        case ColSpec::Kind::kFloat: col.type = sql::ColType::kFloat; break;
        case ColSpec::Kind::kBool: col.type = sql::ColType::kBool; break;
        case ColSpec::Kind::kTime: col.type = sql::ColType::kTime; break;
        case ColSpec::Kind::kJson: col.type = sql::ColType::kJson; break;
        case ColSpec::Kind::kSerial: col.type = sql::ColType::kSerial; break;
      }
      if (c.column.create_time) m.create_time_column = c.name;
      if (c.column.update_time) m.update_time_column = c.name;
      m.columns.push_back(std::move(col));
      if (c.column.unique) single.push_back(sql::Index{"", {{c.name, false}}, true});
      if (c.column.index) single.push_back(sql::Index{"", {{c.name, false}}, false});
      for (const auto& n : c.column.named) {
        sql::Index* ix = find_named(n.name);
        if (!ix) {
          named.push_back(sql::Index{n.name, {}, n.unique});
          ix = &named.back();
        }
        ix->unique = ix->unique || n.unique;
        ix->columns.push_back({c.name, n.order == Order::kDesc});
      }
    }
    m.indexes = std::move(named);
    for (auto& i : single) m.indexes.push_back(std::move(i));
    return m;
  }

  // The row as the store writes it: optional columns when present, required texts always.
  sql::Row ToRow(const R& r) const {
    sql::Row row = sql::Row::object();
    for (const auto& c : columns_) c.put(r, c.name, row);
    return row;
  }

  // Fills a row from what the store read; absent and null columns stay empty.
  Status FromRow(const sql::Row& row, R& r) const {
    if (!row.is_object()) return Fail(Errorf(fmt::format("{} row is not an object", table_)));
    for (const auto& c : columns_) {
      auto it = row.find(c.name);
      if (it == row.end() || it->is_null()) continue;
      if (auto st = c.get(*it, r); !st) return Fail(Errorf(fmt::format("{} column {}: {}", table_, c.name, st.error().Text())));
    }
    return Ok();
  }

  // The row's own JSON form: columns under their row keys, attached fields under theirs, empty values left out.
  Json ToRowJson(const R& r) const {
    Json out = Json::object();
    for (const auto& c : columns_) c.json_put(r, c.row_key, out);
    for (const auto& a : attached_) a.put(r, a.row_key, out);
    return out;
  }

  // Reads the columns of the row's own JSON form.
  Status FromRowJson(const Json& in, R& r) const {
    if (!in.is_object()) return Fail(Errorf(fmt::format("json: cannot unmarshal {} into {} row", JsonKindName(in), table_)));
    for (const auto& c : columns_) {
      auto it = in.find(c.row_key);
      if (it == in.end()) continue;
      if (auto st = c.json_get(*it, r, JsonPath{table_, c.row_key}); !st) return st;
    }
    return Ok();
  }

  std::vector<std::string> ColumnNames() const {
    std::vector<std::string> out;
    for (const auto& c : columns_) out.push_back(c.name);
    return out;
  }

 private:
  struct Column {
    std::string name;
    ColSpec column;
    std::string comment;
    std::string row_key;
    bool required_text = false;
    std::function<void(const R&, const std::string&, sql::Row&)> put;
    std::function<Status(const Json&, R&)> get;
    std::function<void(const R&, const std::string&, Json&)> json_put;
    std::function<Status(const Json&, R&, const JsonPath&)> json_get;
  };
  struct Attach {
    std::string row_key;
    std::function<void(const R&, const std::string&, Json&)> put;
  };

  // Attached fields hold ids, nested rows, JSON values or texts.
  template <class M>
  static bool RowJsonEmpty(const M& v) {
    if constexpr (requires { v->ToRowJson(); }) return !v;
    else if constexpr (requires { v.empty(); v.size(); typename M::value_type; } && !std::is_same_v<M, std::string>)
      return v.empty();
    else return Codec<M>::Empty(v);
  }
  template <class M>
  static Json RowJsonEncode(const M& v) {
    if constexpr (requires { v->ToRowJson(); }) {
      return v ? v->ToRowJson() : Json();
    } else if constexpr (requires { v.front()->ToRowJson(); }) {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(e ? e->ToRowJson() : Json());
      return out;
    } else {
      return Codec<M>::Encode(v);
    }
  }

  std::string table_;
  std::vector<Column> columns_;
  std::vector<Attach> attached_;
};

}  // namespace core::entity
