// SQL text under construction: fragments with value slots, condition groups and statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/conn.h"
#include "sql/value.h"

namespace core::sql {

// Quotes an identifier for the dialect (backquotes on MySQL, double quotes elsewhere), doubling the quote
// character inside. A name that is already such a quoted identifier comes back unchanged.
std::string QuoteName(Dialect d, std::string_view name);
bool IsQuotedName(Dialect d, std::string_view name);
// A text literal for DDL (comments): single quotes doubled; on MySQL backslashes doubled as well.
std::string QuoteLiteral(Dialect d, std::string_view text);
std::string_view DialectName(Dialect d);  // "mysql", "postgres", "sqlite"

// A fragment of SQL with slots for bound values. Slots are kept as positions, so a placeholder can never be
// confused with a character of a quoted identifier, and each dialect writes its own placeholder at render time.
class SqlText {
 public:
  SqlText() = default;
  explicit SqlText(std::string text) : text_(std::move(text)) {}
  explicit SqlText(const char* text) : text_(text) {}

  SqlText& Add(std::string_view s) {
    text_.append(s);
    return *this;
  }
  SqlText& Add(const std::string& s) {
    text_.append(s);
    return *this;
  }
  SqlText& Add(const char* s) {
    text_.append(s);
    return *this;
  }
  SqlText& Arg(Value v) {
    slots_.push_back(text_.size());
    args_.push_back(std::move(v));
    return *this;
  }
  // "(?,?,?)" with one slot per value; "(NULL)" for none.
  SqlText& ArgList(std::vector<Value> vs);
  SqlText& Add(const SqlText& o);
  SqlText& Add(SqlText&& o);

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  const std::vector<Value>& args() const { return args_; }
  std::vector<Value>& args() { return args_; }
  // The statement text with the dialect's placeholders.
  std::string Render(Dialect d) const;

 private:
  std::string text_;
  std::vector<size_t> slots_;
  std::vector<Value> args_;
};

// A condition group: conditions joined with AND, alternatives joined with OR. Standing inside another group it is
// one condition: in parentheses when it holds more than one, as that one when it holds one, nothing when empty.
class CondGroup {
 public:
  void And(SqlText cond) { Push(false, std::move(cond), 1); }
  void Or(SqlText cond) { Push(true, std::move(cond), 1); }
  void AndGroup(CondGroup g) { PushGroup(false, std::move(g)); }
  void OrGroup(CondGroup g) { PushGroup(true, std::move(g)); }

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  // The conditions joined, without outer parentheses.
  SqlText Joined() const&;
  SqlText Joined() &&;
  // As one condition of an enclosing group.
  SqlText AsCondition() const&;
  SqlText AsCondition() &&;

 private:
  struct Item {
    bool is_or;
    SqlText sql;
  };
  static SqlText JoinItems(std::vector<Item> items);
  void Push(bool is_or, SqlText cond, size_t) { items_.push_back({is_or, std::move(cond)}); }
  void PushGroup(bool is_or, CondGroup g) {
    if (g.empty()) return;
    items_.push_back({is_or, std::move(g).AsCondition()});
  }
  std::vector<Item> items_;
};

}  // namespace core::sql
