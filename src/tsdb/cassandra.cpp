/*
 * Writes time-series rows to Cassandra and runs CQL queries, with one table per project and table
 * name. A write turns each row into an INSERT, after CheckColumns has made sure that the table and
 * its columns exist with matching types; the statements then go out in batches. What is known of
 * each table's columns is cached in table_columns_, which shares lock_ with the session that is
 * created on first use. Names become part of the statement text and are checked or quoted first,
 * while values travel as bound parameters.
 */
#include "tsdb/cassandra.h"

#include <fmt/format.h>

#include <limits>

#include "frame/log/log.h"

namespace core::tsdb {
namespace {

bool IsPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters for UTF-8 names: a negative char is outside the range std::isalnum accepts.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Ignores case because the words of ColumnType mix it (BOOLEAN beside int) and are compared with
// type names reported by the driver.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A column name in double quotes, inner double quotes doubled; a name with a control character is refused.
Result<std::string> ColumnName(std::string_view name) {
  if (name.empty()) return Fail(WithKind(Errorf("列名为空"), ErrorKind::kInvalidInput));
  std::string out = "\"";
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(WithKind(Errorf(fmt::format("列名 {} 含有控制字符", name)), ErrorKind::kInvalidInput));
    }
    // Doubling keeps a quote inside the identifier: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

// The driver's own text for a failure, keeping the cause's kind (a stalled server stays a deadline).
Error Said(const Error& cause, std::string text) { return WithKind(Errorf(std::move(text)), KindOf(cause)); }

// The fields of a row that are written (a null field is left out).
std::vector<std::pair<const std::string*, const Json*>> Written(const Row& row) {
  std::vector<std::pair<const std::string*, const Json*>> out;
  for (const auto& [k, v] : row.Fields) {
    if (!v.is_null()) out.emplace_back(&k, &v);
  }
  return out;
}

Error Unknown() { return WithKind(Errorf("未知数据类型"), ErrorKind::kInvalidInput); }

}  // namespace

Cassandra::Cassandra(cql::ClusterConfig cluster) : cluster_(std::move(cluster)) {}

// The type follows the single value, not the field's history: 20 gives int and 20.5 gives double,
// so a column first made from 20 later refuses 20.5 as a type clash. Null, arrays and objects give
// an empty string, which CheckColumns turns into an error.
std::string Cassandra::ColumnType(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "varchar";
    case Json::value_t::number_float: return "double";
    case Json::value_t::boolean: return "BOOLEAN";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    default: return {};
  }
}

Result<std::string> Cassandra::TableName(std::string_view project, std::string_view table) {
  if (!IsPlainName(project)) {
    return Fail(WithKind(Errorf(fmt::format("项目 {} 的名称只能含有字母、数字和下划线", project)),
                         ErrorKind::kInvalidInput));
  }
  if (!IsPlainName(table)) {
    return Fail(
        WithKind(Errorf(fmt::format("表 {} 的名称只能含有字母、数字和下划线", table)), ErrorKind::kInvalidInput));
  }
  // The server refuses table names longer than 48 characters, after the statement was sent and in its own words:
  // checked here, before any statement.
  constexpr size_t kMaxTableName = 48;
  // The 3 counts the "s_" and the second underscore; the quotes are not part of the name. A
  // project of 20 characters with a table of 25 gives 48 and passes, with 26 it gives 49 and is
  // refused.
  if (size_t n = 3 + project.size() + table.size(); n > kMaxTableName) {
    return Fail(WithKind(Errorf(fmt::format("项目 {} 与表 {} 组成的表名 s_{}_{} 共 {} 个字符, 超过 {} 个字符的上限",
                                            project, table, project, table, n, kMaxTableName)),
                         ErrorKind::kInvalidInput));
  }
  // The quotes keep upper-case letters, which CQL folds to lower case in unquoted names.
  return fmt::format("\"s_{}_{}\"", project, table);
}

std::shared_ptr<cql::Session> Cassandra::Session() {
  // The lock makes concurrent first callers share one session. It is released on return, before
  // CheckColumns takes the same lock.
  std::lock_guard lock(lock_);
  if (!session_) session_ = std::make_shared<cql::Session>(cluster_);
  return session_;
}

// Names, types and ranges of the whole row are checked before any statement is sent, so a row
// refused there changes no table. A type clash found later can still leave columns added for
// earlier fields of the row. names[i] is the quoted form of fields[i] throughout, while the cache
// is keyed by the unquoted name.
Status Cassandra::CheckColumns(const Ctx& ctx, cql::Session& session, const std::string& table, const Row& row) {
  const auto fields = Written(row);
  std::vector<std::string> names;
  for (const auto& [name, v] : fields) {
    auto n = ColumnName(*name);
    if (!n) return Fail(n.error());
    names.push_back(std::move(*n));
    if (ColumnType(*v).empty()) return Fail(Unknown());
    // The column type int holds 32 bits.
    if ((v->is_number_integer() &&
         (v->get<int64_t>() < std::numeric_limits<int32_t>::min() ||
          v->get<int64_t>() > std::numeric_limits<int32_t>::max())) ||
        (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))) {
      return Fail(WithKind(Errorf(fmt::format("数值 {} 超出 int 列的范围", v->dump())), ErrorKind::kInvalidInput));
    }
  }
  // Held across the server calls below, so two threads cannot both create a table or add the same
  // column. The price is that rows of other tables wait too.
  std::lock_guard lock(lock_);
  auto alter = [&](Columns& cols, size_t i, const std::string& word, const char* format) -> Status {
    const std::string stmt = fmt::format("alter table {} add {} {};", table, names[i], word);
    auto r = session.Query(ctx, stmt);
    if (!r) {
      // Whether the column came about is unknown (a time-out) or it may exist already (another writer): the next
      // row reads the table anew rather than repeating an ALTER the server would refuse.
      table_columns_.erase(table);
      // The erase above destroyed the map that cols refers to, so callers must return at once on
      // failure and not touch it again.
      return Fail(Said(r.error(), fmt::format(fmt::runtime(format), stmt, r.error().Text())));
    }
    cols[*fields[i].first] = word;
    return Ok();
  };
  auto clash = [](const std::string& word, const std::string& cached) {
    return Fail(WithKind(Errorf(fmt::format("当前数据类型 {} 与数据库中类型 {} 不匹配", word, cached)),
                         ErrorKind::kInvalidInput));
  };
  if (auto tit = table_columns_.find(table); tit != table_columns_.end()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string word = ColumnType(*fields[i].second);
      if (auto c = tit->second.find(*fields[i].first); c != tit->second.end()) {
        if (SameWord(c->second, word)) continue;
        return clash(word, c->second);
      }
      if (auto st = alter(tit->second, i, word, "缓存中不存在列修改表 {} 错误,{}"); !st) return st;
    }
    return Ok();
  }
  Columns cols;
  const std::string probe = fmt::format("select * from {} limit 1;", table);
  if (auto r = session.Query(ctx, probe); !r) {
    // A missing table is the normal case for a first row: cols stays empty, which selects the
    // create path below. Other failures end here with nothing cached.
    if (!cql::IsMissingTable(r.error())) {
      return Fail(Said(r.error(), fmt::format("查询列类型 {} 错误, {}", probe, r.error().Text())));
    }
  } else {
    for (const auto& c : r->columns) cols[c.name] = c.type.Name();
  }
  const bool exists = !cols.empty();
  // A reference into the cache, not a copy, so columns added by alter are remembered for the next
  // row.
  auto& cached = table_columns_[table] = std::move(cols);
  std::vector<std::pair<size_t, std::string>> collected;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string word = ColumnType(*fields[i].second);
    if (auto c = cached.find(*fields[i].first); c != cached.end()) {
      if (SameWord(c->second, word)) continue;
      return clash(word, c->second);
    }
    if (exists) {
      if (auto st = alter(cached, i, word, "修改表 {} 错误,{}"); !st) return st;
      continue;
    }
    // Without a table the columns are gathered for one CREATE instead of an ALTER for each.
    collected.emplace_back(i, word);
  }
  if (collected.empty()) return Ok();
  std::string defs;
  for (const auto& [i, word] : collected) defs += fmt::format(",{} {}", names[i], word);
  // With (id, time) as primary key, a second row with the same id and time overwrites the columns
  // it names instead of adding a row. Within one id the newest row comes first.
  const std::string create = fmt::format(
      "create table {} (id text,time timestamp{}, primary key (id, time)) WITH CLUSTERING ORDER BY (time DESC);", table,
      defs);
  if (auto r = session.Query(ctx, create); !r) {
    // Forgotten again, so the next row of the table looks at the server anew instead of altering a table that
    // was never made.
    table_columns_.erase(table);
    return Fail(Said(r.error(), fmt::format("创建表 {} 错误,{}", create, r.error().Text())));
  }
  // CQL's text is another name for varchar, the word ColumnType gives for strings, so the cache
  // holds that one.
  cached["id"] = "varchar";
  cached["time"] = "timestamp";
  for (const auto& [i, word] : collected) cached[*fields[i].first] = word;
  return Ok();
}

// A row that fails its checks is logged and left out while the others are still written, and the
// error comes at the end. A failed result therefore does not mean that nothing was stored.
Status Cassandra::Write(const Ctx& ctx, std::string_view project, const std::vector<Row>& rows) {
  if (rows.empty()) return Ok();
  if (!IsPlainName(project)) {
    return Fail(WithKind(Errorf(fmt::format("项目 {} 的名称只能含有字母、数字和下划线", project)),
                         ErrorKind::kInvalidInput));
  }
  auto session = Session();
  std::vector<cql::Statement> batch;
  std::vector<std::string> skipped;
  for (const Row& row : rows) {
    const auto fields = Written(row);
    // A row with only null fields is passed over without an error, and no table is made for it.
    if (fields.empty()) continue;
    auto table = TableName(project, row.TableName);
    Status st = table ? CheckColumns(ctx, *session, *table, row) : Status(Fail(table.error()));
    if (!st) {
      log::WithContext(ctx).Error("表操作错误,{}", st.error().Text());
      skipped.push_back(fmt::format("{}: {}", DescribeRow(row), st.error().Text()));
      continue;
    }
    cql::Statement s;
    std::string columns = "time,id", markers = "?,?";
    // Values are bound by position: time in milliseconds, then id, then the fields in the order
    // their columns are appended.
    s.values.push_back(row.Ts.UnixMilli());
    auto id = row.Tags.find("id");
    s.values.push_back(id == row.Tags.end() ? std::string() : id->second);
    for (const auto& [name, v] : fields) {
      // Dereferenced without a test because CheckColumns has already accepted the same names.
      columns += "," + *ColumnName(*name);
      markers += ",?";
      s.values.push_back(*v);
    }
    s.text = fmt::format("INSERT INTO {} ({}) VALUES ({})", *table, columns, markers);
    log::WithContext(ctx).Debug("Cassandra 插入语句 {}", s.text);
    batch.push_back(std::move(s));
  }
  // At most 65535 statements go in one batch.
  for (size_t at = 0; at < batch.size(); at += 65535) {
    const size_t end = std::min(batch.size(), at + 65535);
    std::vector<cql::Statement> part(std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(at)),
                                     std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(end)));
    if (auto st = session->Batch(ctx, part); !st) {
      return Fail(Said(st.error(), fmt::format("写入 Cassandra 错误,{}", st.error().Text())));
    }
  }
  if (!skipped.empty()) return Fail(RowsLeftOut(skipped));
  return Ok();
}

Result<Json> Cassandra::Query(const Ctx& ctx, std::string_view, std::string_view statement) {
  auto session = Session();
  auto r = session->Query(ctx, statement);
  if (!r) return Fail(r.error());
  Json columns = Json::array(), values = Json::array();
  for (const auto& c : r->columns) columns.push_back(c.name);
  for (auto& row : r->rows) {
    Json out = Json::array();
    for (auto& v : row) {
      NormaliseText(v);
      out.push_back(std::move(v));
    }
    values.push_back(std::move(out));
  }
  // The answer has one result with one series; each entry of values lists its cells in the order
  // of columns.
  Json series = {{"columns", std::move(columns)}, {"values", std::move(values)}};
  return Json::array({Json{{"statement_id", 0}, {"series", Json::array({std::move(series)})}}});
}

Result<FieldTypes> Cassandra::QueryField(const Ctx&, std::string_view, std::string_view) { return FieldTypes{}; }

Result<Json> Cassandra::QueryFilter(const Ctx&, std::string_view, const Json&) {
  return Fail(Errorf("implement me"));
}

// Only the settings are checked here; the session is made by the first Write or Query, so an
// unreachable server does not show up in this call.
Result<Opened> NewCassandra(const config::CassandraConf& cfg, const std::string& db_name, int64_t max_conn,
                            int64_t timeout_seconds) {
  auto consistency = cql::ParseConsistency(cfg.Consistency);
  if (!consistency) return Fail(consistency.error());
  if (!db_name.empty() && !IsPlainName(db_name)) {
    return Fail(Errorf(fmt::format("Cassandra 键空间 {} 的名称只能含有字母、数字和下划线", db_name)));
  }
  cql::ClusterConfig cluster;
  cluster.hosts = cfg.Addrs;
  cluster.keyspace = db_name;
  cluster.consistency = *consistency;
  // Zero or a negative number becomes one connection; cast directly, -1 would turn into a huge
  // size_t.
  cluster.conns_per_host = max_conn < 1 ? 1 : static_cast<size_t>(max_conn);
  // The configured timeout governs connecting only, and zero or less keeps the default of
  // ClusterConfig. The request timeout is fixed below.
  if (timeout_seconds > 0) cluster.connect_timeout = std::chrono::seconds(timeout_seconds);
  cluster.request_timeout = std::chrono::seconds(11);
  cluster.page_size = 5000;
  // A user name without a password, or the reverse, is ignored and the session gets no
  // credentials.
  if (!cfg.Username.empty() && !cfg.Password.empty()) {
    cluster.username = cfg.Username;
    cluster.password = cfg.Password;
  }
  auto driver = std::make_shared<Cassandra>(std::move(cluster));
  return Opened{driver, [] {}};
}

}  // namespace core::tsdb
