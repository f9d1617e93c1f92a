#include "sql/builder.h"

#include <span>

namespace core::sql {

std::string_view DialectName(Dialect d) {
  switch (d) {
    case Dialect::kMySQL: return "mysql";
    case Dialect::kPostgres: return "postgres";
    case Dialect::kSqlite: return "sqlite";
  }
  return "";
}

static char QuoteChar(Dialect d) { return d == Dialect::kMySQL ? '`' : '"'; }

bool IsQuotedName(Dialect d, std::string_view name) {
  char q = QuoteChar(d);
  if (name.size() < 2 || name.front() != q || name.back() != q) return false;
  std::string_view inner = name.substr(1, name.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != q) continue;
    if (i + 1 >= inner.size() || inner[i + 1] != q) return false;
    ++i;
  }
  return true;
}

std::string QuoteName(Dialect d, std::string_view name) {
  if (IsQuotedName(d, name)) return std::string(name);
  char q = QuoteChar(d);
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  for (char c : name) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string QuoteLiteral(Dialect d, std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    if (c == '\\' && d == Dialect::kMySQL) out += '\\';
    if (c == '\0') continue;
    out += c;
  }
  out += '\'';
  return out;
}

SqlText& SqlText::ArgList(std::vector<Value> vs) {
  if (vs.empty()) {
    text_ += "(NULL)";
    return *this;
  }
  text_ += '(';
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i > 0) text_ += ',';
    Arg(std::move(vs[i]));
  }
  text_ += ')';
  return *this;
}

SqlText& SqlText::Add(const SqlText& o) {
  size_t base = text_.size();
  text_ += o.text_;
  for (size_t s : o.slots_) slots_.push_back(base + s);
  args_.insert(args_.end(), o.args_.begin(), o.args_.end());
  return *this;
}

SqlText& SqlText::Add(SqlText&& o) {
  if (text_.empty() && args_.empty()) {
    *this = std::move(o);
    return *this;
  }
  size_t base = text_.size();
  text_ += o.text_;
  for (size_t s : o.slots_) slots_.push_back(base + s);
  for (auto& a : o.args_) args_.push_back(std::move(a));
  return *this;
}

std::string SqlText::Render(Dialect d) const {
  std::string out;
  out.reserve(text_.size() + slots_.size() * 3);
  size_t pos = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    out.append(text_, pos, slots_[i] - pos);
    AppendPlaceholder(out, d, i + 1);
    pos = slots_[i];
  }
  out.append(text_, pos, std::string::npos);
  return out;
}

// Long chains are joined as balanced groups: SQLite parses "a OR b OR c ..." into a tree as deep as the chain and
// refuses one deeper than 1000 ("Expression tree is too large"), where PostgreSQL and MariaDB take thousands of
// alternatives (a user granted records of a thousand tables, a thousand focus rows). Up to kFlatTerms terms stay a
// flat chain, so the text of ordinary conditions is what it always was; past it the terms split in halves, each in
// parentheses, which keeps the depth near kFlatTerms + log2(terms) and the order of the terms (and their bound
// values) as given.
namespace {

constexpr size_t kFlatTerms = 32;

void JoinBalanced(SqlText& out, std::span<SqlText> terms, std::string_view op) {
  if (terms.size() <= kFlatTerms) {
    for (size_t i = 0; i < terms.size(); ++i) {
      if (i > 0) out.Add(op);
      out.Add(std::move(terms[i]));
    }
    return;
  }
  size_t mid = terms.size() / 2;
  out.Add("(");
  JoinBalanced(out, terms.first(mid), op);
  out.Add(")");
  out.Add(op);
  out.Add("(");
  JoinBalanced(out, terms.subspan(mid), op);
  out.Add(")");
}

}  // namespace

// AND binds tighter than OR: the items form runs of AND-joined conditions, each run one alternative.
SqlText CondGroup::JoinItems(std::vector<Item> items) {
  std::vector<SqlText> alts;
  std::vector<SqlText> run;
  auto close_run = [&] {
    SqlText t;
    JoinBalanced(t, run, " AND ");
    alts.push_back(std::move(t));
    run.clear();
  };
  for (auto& it : items) {
    if (it.is_or && !run.empty()) close_run();
    run.push_back(std::move(it.sql));
  }
  if (!run.empty()) close_run();
  SqlText out;
  JoinBalanced(out, alts, " OR ");
  return out;
}

SqlText CondGroup::Joined() const& { return JoinItems(items_); }

SqlText CondGroup::Joined() && {
  if (items_.size() == 1) return std::move(items_.front().sql);
  return JoinItems(std::move(items_));
}

SqlText CondGroup::AsCondition() const& {
  if (items_.size() == 1) return items_.front().sql;
  SqlText out("(");
  out.Add(Joined());
  out.Add(")");
  return out;
}

SqlText CondGroup::AsCondition() && {
  if (items_.size() == 1) return std::move(items_.front().sql);
  SqlText out("(");
  out.Add(std::move(*this).Joined());
  out.Add(")");
  return out;
}

}  // namespace core::sql
