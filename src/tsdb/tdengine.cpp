/*
 * Turns rows into multi-table INSERT statements for TDengine and answers queries through a
 * TaosConn. Write cuts the rows into batches, takes a slot for each and hands it to the pool; the
 * task's InsertBatch asks Fragment for the text of each row, and Fragment first has CheckColumns
 * bring the database, super table and columns into being. The schema cache sits behind lock_ and
 * the slot count behind slots_mu_, both shared by concurrent writes, while each Write keeps its
 * own group state. NewTDengine has to come first, since it opens the connector and makes the
 * configured database.
 */
#include "tsdb/tdengine.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "tsdb/query_text.h"
#include "util/number_text.h"

namespace core::tsdb {
namespace {

using namespace std::chrono_literals;

// A name in back quotes; a name holding a back quote (or nothing) cannot be written.
Result<std::string> Name(std::string_view name) {
  if (name.empty()) return Fail(WithKind(Errorf("名称为空"), ErrorKind::kInvalidInput));
  if (name.find('`') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Fail(WithKind(Errorf(fmt::format("名称 {} 含有反引号或空字符", name)), ErrorKind::kInvalidInput));
  }
  return fmt::format("`{}`", name);
}

// The driver's own text for a failure, keeping the cause's kind (a stalled server stays a deadline).
Error Said(const Error& cause, std::string text) { return WithKind(Errorf(std::move(text)), KindOf(cause)); }

// NewTDengine writes the database name into its statement without back quotes, so only names that
// need none may pass: core_db does, core-db and the empty name do not.
bool IsPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The word of an existing column from the type name the server reports.
std::string WordOfType(std::string_view type) {
  // The lengths are fixed to those ColumnType gives, because CheckColumns compares the two words
  // as plain text. A FLOAT or TIMESTAMP column equals no word of ColumnType, so a row carrying a
  // field of that name is refused.
  if (type == "INT") return "INT";
  if (type == "BOOL") return "BOOL";
  if (type == "FLOAT") return "FLOAT";
  if (type == "NCHAR") return "NCHAR(100)";
  if (type == "DOUBLE") return "DOUBLE";
  if (type == "VARCHAR") return "VARCHAR(10000)";
  if (type == "TIMESTAMP") return "TIMESTAMP";
  return {};
}

// The fields of a row that are written (a null field is left out).
std::vector<std::pair<const std::string*, const Json*>> Written(const Row& row) {
  // The pairs point into the row, which has to outlive them. The order is that of row.Fields, so
  // CheckColumns and Fragment see the same fields in the same order.
  std::vector<std::pair<const std::string*, const Json*>> out;
  for (const auto& [k, v] : row.Fields) {
    if (!v.is_null()) out.emplace_back(&k, &v);
  }
  return out;
}


}  // namespace

// Limits below one are replaced here: max_conn 0 becomes 1, as Write could otherwise never get a
// slot, and a batch size of 0 or less becomes 10, as Write's loop over the rows steps by it and
// would not advance.
TDengine::TDengine(config::TDengineConf cfg, std::string database, int64_t max_conn, std::shared_ptr<TaosConn> cli,
                   std::shared_ptr<task::Pool> pool)
    : cfg_(std::move(cfg)),
      database_(std::move(database)),
      max_conn_(max_conn < 1 ? 1 : static_cast<size_t>(max_conn)),
      write_batch_size_(cfg_.WriteBatchSize <= 0 ? 10 : static_cast<size_t>(cfg_.WriteBatchSize)),
      cli_(std::move(cli)),
      pool_(std::move(pool)) {}

std::string TDengine::ColumnType(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      // The prefix is the one ValueText puts before binary values, so bytes that arrive as text
      // and bytes that arrive as binary land in the same column type.
      return value.get_ref<const std::string&>().starts_with("bytes__") ? "VARCHAR(10000)" : "NCHAR(100)";
    case Json::value_t::binary:
      return "VARCHAR(10000)";
    case Json::value_t::number_float:
      return "DOUBLE";
    case Json::value_t::boolean:
      return "BOOL";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "INT";
    default:
      return {};
  }
}

Result<std::string> TDengine::ValueText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return StringLiteral(value.get_ref<const std::string&>());
    case Json::value_t::binary: {
      const auto& b = value.get_binary();
      // The prefix marks the value as bytes and keeps it in line with the string case of
      // ColumnType.
      return StringLiteral("bytes__" + std::string(b.begin(), b.end()));
    }
    case Json::value_t::number_float:
      return util::FormatFloatG(value.get<double>());
    case Json::value_t::boolean:
      return std::string(value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    default:
      return Fail(WithKind(Errorf("未知数据类型"), ErrorKind::kInvalidInput));
  }
}

Status TDengine::CheckColumns(const Ctx& ctx, const std::string& project, const Row& row) {
  auto p = Name(project);
  if (!p) return Fail(p.error());
  auto t = Name(row.TableName);
  if (!t) return Fail(t.error());
  // field_names[i] is the quoted form of the name in fields[i]; the code below relies on the
  // shared index. Quoting every name before the lock means a bad name fails without a statement
  // being sent.
  const auto fields = Written(row);
  std::vector<std::string> field_names;
  for (const auto& [name, v] : fields) {
    auto n = Name(*name);
    if (!n) return Fail(n.error());
    field_names.push_back(std::move(*n));
  }
  // Held across the server calls too, so two batches of this driver that meet the same new table
  // or column do not both try to make it. The price is that column checks of all projects wait for
  // one another.
  std::lock_guard lock(lock_);
  auto pit = table_columns_.find(project);
  if (pit == table_columns_.end()) {
    const std::string count = fmt::format("SELECT count(*) as c FROM INFORMATION_SCHEMA.INS_DATABASES WHERE NAME={};",
                                          StringLiteral(project));
    auto r = cli_->Query(ctx, count);
    if (!r) return Fail(Said(r.error(), fmt::format("查询数据库 {} 错误, {}", count, r.error().Text())));
    Count c;
    // An answer without a readable integer counts as zero, which leads to a create that does
    // nothing when the database is already there.
    if (!r->rows.empty() && r->rows[0].is_array() && !r->rows[0].empty() && r->rows[0][0].is_number_integer()) {
      c.C = r->rows[0][0].get<int64_t>();
    }
    if (c.C == 0) {
      auto made = cli_->Query(ctx, "create database if not exists " + *p);
      if (!made) return Fail(Said(made.error(), fmt::format("创建数据库 {} 错误,{}", project, made.error().Text())));
    }
    // Entered only once the database is known to exist, so later rows of the project skip both
    // statements above.
    pit = table_columns_.emplace(project, std::map<std::string, Columns>()).first;
  }
  auto& tables = pit->second;
  // Adds one column and records it in the cache. On failure the table's cache entry is erased, and
  // the map passed as cols dies with it, so callers must return at once without touching it again.
  auto alter = [&](Columns& cols, size_t i, const std::string& word, const char* format) -> Status {
    const std::string stmt = fmt::format("ALTER TABLE {}.{} ADD COLUMN {} {};", *p, *t, field_names[i], word);
    auto r = cli_->Query(ctx, stmt);
    if (!r) {
      // Whether the column came about is unknown (a time-out) or it may exist already (another writer): the next
      // row reads the table anew rather than repeating an ALTER the server would refuse.
      tables.erase(row.TableName);
      return Fail(Said(r.error(), fmt::format(fmt::runtime(format), stmt, r.error().Text())));
    }
    // The cache is keyed by the bare name, whereas the statement used the quoted one.
    cols[*fields[i].first] = word;
    return Ok();
  };
  // A table already in the cache is settled without a probe. Say column a is cached as INT: a
  // value 7 passes, 1.5 gives DOUBLE and the row is refused, and an unknown column b leads to an
  // ALTER.
  if (auto tit = tables.find(row.TableName); tit != tables.end()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string word = ColumnType(*fields[i].second);
      if (word.empty()) return Fail(WithKind(Errorf("检查列1,未知数据类型"), ErrorKind::kInvalidInput));
      if (auto c = tit->second.find(*fields[i].first); c != tit->second.end()) {
        if (c->second == word) continue;
        return Fail(WithKind(Errorf(fmt::format("当前数据类型 {} 与缓存中数据库中类型 {} 不匹配", word, c->second)),
                             ErrorKind::kInvalidInput));
      }
      if (auto st = alter(tit->second, i, word, "缓存中不存在列修改表 {} 错误,{}"); !st) return st;
    }
    return Ok();
  }
  Columns cols;
  const std::string probe = fmt::format("select * from {}.{} limit 1;", *p, *t);
  if (auto r = cli_->Query(ctx, probe); !r) {
    // A missing table is the one failure that is let through: cols stays empty, and the table is
    // created further down.
    if (r.error().Text().find("Table does not exist") == std::string::npos) {
      return Fail(Said(r.error(), fmt::format("查询列类型 {} 错误, {}", probe, r.error().Text())));
    }
  } else {
    for (size_t i = 0; i < r->names.size(); ++i) {
      const std::string word = WordOfType(r->types[i]);
      if (word.empty()) return Fail(Errorf("检查列2,未知数据类型"));
      cols[r->names[i]] = word;
    }
  }
  // Has to be read before cols is moved into the cache on the next line. It decides whether
  // unknown fields become ALTER statements or are gathered for one CREATE.
  const bool exists = !cols.empty();
  auto& cached = tables[row.TableName] = std::move(cols);
  std::vector<std::pair<std::string, std::string>> collected;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string word = ColumnType(*fields[i].second);
    if (word.empty()) return Fail(WithKind(Errorf("检查列3,未知数据类型"), ErrorKind::kInvalidInput));
    if (auto c = cached.find(*fields[i].first); c != cached.end()) {
      if (c->second == word) continue;
      return Fail(WithKind(Errorf(fmt::format("当前数据类型 {} 与数据库中类型 {} 不匹配", word, c->second)),
                           ErrorKind::kInvalidInput));
    }
    if (exists) {
      if (auto st = alter(cached, i, word, "修改表 {} 错误,{}"); !st) return st;
      continue;
    }
    // Nothing is cached yet for these columns, as the table does not exist until the CREATE below
    // succeeds.
    collected.emplace_back(field_names[i], word);
  }
  if (collected.empty()) return Ok();
  // Every insert names time first, so the table gets that column whatever fields the row has.
  std::string defs = "time TIMESTAMP";
  for (const auto& [name, word] : collected) defs += fmt::format(",{} {}", name, word);
  // The tags stand in the order id, department, the order in which Fragment lists their values.
  const std::string create =
      fmt::format("create table if not exists {}.{} ({}) TAGS(id BINARY(24), department BINARY(96))", *p, *t, defs);
  if (auto r = cli_->Query(ctx, create); !r) {
    // Forgotten again, so the next row of the table looks at the server anew instead of altering a table that
    // was never made.
    tables.erase(row.TableName);
    return Fail(Said(r.error(), fmt::format("创建表 {} 错误,{}", create, r.error().Text())));
  }
  // Recorded only after the server accepted the table, so the next row with the same fields needs
  // no statement at all.
  for (size_t i = 0; i < fields.size(); ++i) cached[*fields[i].first] = ColumnType(*fields[i].second);
  return Ok();
}

// Builds the part of the INSERT for one row. A row whose fields are all null gives an empty
// string, which InsertBatch passes over without counting it. For sub table s, super table t,
// project p and a field a of 5 the result reads `p`.`s`(time,`a`) USING `p`.`t`
// TAGS(id,department) VALUES(time,5), with literals in place of the tag names and the time.
Result<std::string> TDengine::Fragment(const Ctx& ctx, const std::string& project, const Row& row) {
  const auto fields = Written(row);
  if (fields.empty()) return std::string();
  if (auto st = CheckColumns(ctx, project, row); !st) return Fail(st.error());
  std::string columns = "time";
  // The time is written to the millisecond; finer parts of Ts do not reach the table.
  std::string values = StringLiteral(row.Ts.Format("YYYY-MM-DD hh:mm:ss.fff"));
  for (const auto& [name, v] : fields) {
    auto text = ValueText(*v);
    if (!text) return Fail(text.error());
    columns += ",`" + *name + "`";
    values += "," + *text;
  }
  // Only the sub table name still needs testing: CheckColumns has already failed the row if the
  // project or table name could not be quoted.
  auto p = Name(project), t = Name(row.TableName), r = Name(row.SubTableName);
  if (!r) return Fail(r.error());
  // A tag the row lacks is written as an empty literal, which keeps the number of values equal to
  // the two tags of the super table.
  auto tag = [&](const char* key) {
    auto it = row.Tags.find(key);
    return StringLiteral(it == row.Tags.end() ? std::string() : it->second);
  };
  return fmt::format("{}.{}({}) USING {}.{} TAGS({},{}) VALUES({})", *p, *r, columns, *p, *t, tag("id"),
                     tag("department"), values);
}

// A row that cannot be turned into text is logged and added to skipped, and the rest of the batch
// goes on. A failure of the statement itself fails the whole batch.
Status TDengine::InsertBatch(const Ctx& ctx, const std::string& project, const std::vector<const Row*>& batch,
                             std::vector<std::string>& skipped) {
  std::string stmt = "INSERT INTO";
  int64_t n = 0;
  for (const Row* row : batch) {
    auto f = Fragment(ctx, project, *row);
    if (!f) {
      log::WithContext(ctx).Error("表操作错误,{}", f.error().Text());
      skipped.push_back(fmt::format("{}: {}", DescribeRow(*row), f.error().Text()));
      continue;
    }
    if (f->empty()) continue;
    stmt = fmt::format("{} {}\n", stmt, *f);
    ++n;
  }
  // Not an error for the caller by itself: rows left out are already in skipped, and Write reports
  // them at the end.
  if (n == 0) {
    log::WithContext(ctx).Error("无插入的数据");
    return Ok();
  }
  log::WithContext(ctx).Debug("TDengine 插入语句 {}", stmt);
  auto r = cli_->Query(ctx, stmt);
  if (!r) return Fail(Said(r.error(), fmt::format("插入 {} 数据错误,{}", stmt, r.error().Text())));
  auto affected = AffectedRows(*r);
  if (!affected) return Fail(Errorf(fmt::format("获取插入行数错误,{}", affected.error().Text())));
  // Each fragment carries one row of values, so the server should report n. With ten rows, one
  // skipped and one all null, n is 8.
  if (*affected != n) return Fail(Errorf(fmt::format("插入行数 {} 与插入结果行数 {} 不符", n, *affected)));
  return Ok();
}

// Runs the batches in pool tasks and waits for all that were started. Starting stops at the first
// failure, and the answer is that first failure, else the rows left out, else success.
Status TDengine::Write(const Ctx& ctx, std::string_view project_view, const std::vector<Row>& rows) {
  if (rows.empty()) return Ok();
  const std::string project(project_view);
  // The group: its context ends with the caller's or at the first failed batch.
  struct Group {
    Ctx ctx;
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
    std::optional<Error> first;
    std::vector<std::string> skipped;
  };
  auto g = std::make_shared<Group>();
  g->ctx = ctx;
  // The group gets a flag of its own, so a failed batch can cancel its siblings without cancelling
  // the caller. The caller's cancellation then has to be carried over by hand, which follow and
  // the final wait do.
  g->ctx.cancelled = std::make_shared<std::atomic<bool>>(ctx.Cancelled());
  auto follow = [&] {
    if (ctx.Cancelled()) g->ctx.Cancel();
  };
  auto fail = [&](Error e) {
    std::lock_guard lock(g->mu);
    if (!g->first) g->first = std::move(e);
    g->ctx.Cancel();
  };
  std::vector<std::vector<const Row*>> batches;
  // With 25 rows and a batch size of 10 the batches hold 10, 10 and 5. They keep pointers into the
  // caller's rows, which is why Write must not return while a task runs.
  for (size_t at = 0; at < rows.size(); at += write_batch_size_) {
    std::vector<const Row*> b;
    for (size_t i = at; i < std::min(rows.size(), at + write_batch_size_); ++i) b.push_back(&rows[i]);
    batches.push_back(std::move(b));
  }
  for (auto& batch : batches) {
    // A slot of the process-wide limit, or the end of the group.
    bool got = false;
    {
      std::unique_lock lock(slots_mu_);
      while (true) {
        follow();
        if (g->ctx.Done()) break;
        if (in_flight_ < max_conn_) {
          ++in_flight_;
          got = true;
          break;
        }
        // Release wakes this wait, but a cancelled caller or a failed batch does not, so it looks
        // again every 20 ms.
        slots_cv_.wait_for(lock, 20ms);
      }
    }
    if (!got) {
      // If a batch failed earlier and that ended the group, its error stays; fail keeps only the
      // first.
      fail(KindError(ErrorKind::kDeadline, "执行插入超时"));
      break;
    }
    {
      // Counted before Submit, because the task may finish, and lower the count, before Submit
      // returns.
      std::lock_guard lock(g->mu);
      ++g->running;
    }
    auto task = [this, g, project, batch = std::move(batch)](const Ctx&) {
      std::vector<std::string> skipped;
      Status st = InsertBatch(g->ctx, project, batch, skipped);
      // The group's end came first (or the statement's own time ran out): what the insert answered afterwards
      // no longer counts.
      if (!st && (g->ctx.Done() || Is(st.error(), ErrorKind::kDeadline))) {
        st = Fail(KindError(ErrorKind::kDeadline, "执行插入超时"));
      }
      // Must come before running is lowered: at zero Write may return and the driver may go away,
      // while the group lives on through the task's shared pointer.
      Release();
      std::lock_guard lock(g->mu);
      for (auto& s : skipped) g->skipped.push_back(std::move(s));
      if (!st && !g->first) {
        g->first = st.error();
        g->ctx.Cancel();
      }
      --g->running;
      g->cv.notify_all();
    };
    // When Submit fails, the slot and the count taken for this batch are given back here in place
    // of the task.
    if (auto st = pool_->Submit(g->ctx, std::move(task)); !st) {
      Release();
      {
        std::lock_guard lock(g->mu);
        --g->running;
      }
      fail(st.error());
      break;
    }
  }
  std::unique_lock lock(g->mu);
  // Waits even after a failure, since started tasks still read the caller's rows. The timed wait
  // also lets a cancellation by the caller reach them.
  while (g->running > 0) {
    g->cv.wait_for(lock, 20ms);
    if (ctx.Cancelled()) g->ctx.Cancel();
  }
  if (g->first) return Fail(*g->first);
  if (!g->skipped.empty()) {
    return Fail(RowsLeftOut(g->skipped));
  }
  return Ok();
}

void TDengine::Release() {
  {
    std::lock_guard lock(slots_mu_);
    --in_flight_;
  }
  slots_cv_.notify_all();
}

// Only the missing database is turned into an empty series; a missing table is still an error
// here.
Result<Json> TDengine::Query(const Ctx& ctx, std::string_view, std::string_view statement) {
  Json series = {{"columns", Json::array()}, {"values", Json::array()}};
  auto r = cli_->Query(ctx, statement);
  if (!r) {
    if (r.error().Text().find("Database not exist") == std::string::npos) {
      return Fail(Said(r.error(), "查询错误: " + r.error().Text()));
    }
  } else {
    for (auto& row : r->rows) {
      for (auto& v : row) NormaliseText(v);
    }
    series["columns"] = r->names;
    series["values"] = std::move(r->rows);
  }
  return Json::array({Json{{"statement_id", 0}, {"series", Json::array({std::move(series)})}}});
}

// Asks the server each time and neither reads nor fills the schema cache. Looking up a project
// without a database creates that database, and a missing table gives an empty map.
Result<FieldTypes> TDengine::QueryField(const Ctx& ctx, std::string_view project, std::string_view table) {
  auto p = Name(project);
  if (!p) return Fail(p.error());
  auto t = Name(table);
  if (!t) return Fail(t.error());
  const std::string count =
      fmt::format("SELECT count(*) as c FROM INFORMATION_SCHEMA.INS_DATABASES WHERE NAME={};", StringLiteral(project));
  auto c = cli_->Query(ctx, count);
  if (!c) return Fail(Said(c.error(), fmt::format("查询数据库 {} 错误, {}", count, c.error().Text())));
  int64_t n = 0;
  if (!c->rows.empty() && !c->rows[0].empty() && c->rows[0][0].is_number_integer()) n = c->rows[0][0].get<int64_t>();
  if (n == 0) {
    auto made = cli_->Query(ctx, "create database if not exists " + *p);
    if (!made) return Fail(Said(made.error(), fmt::format("创建数据库 {} 错误,{}", project, made.error().Text())));
  }
  const std::string probe = fmt::format("select * from {}.{} limit 1;", *p, *t);
  auto r = cli_->Query(ctx, probe);
  if (!r) {
    if (r.error().Text().find("Table does not exist") != std::string::npos) return FieldTypes{};
    return Fail(Said(r.error(), fmt::format("查询列类型 {} 错误, {}", probe, r.error().Text())));
  }
  FieldTypes out;
  for (size_t i = 0; i < r->names.size(); ++i) {
    const std::string& type = r->types[i];
    std::string kind;
    // The words of several column types fall together here, and a type outside the list fails the
    // whole lookup. The time column comes back from select * as well and is listed as a string.
    if (type == "INT")
      kind = "integer";
    else if (type == "BOOL")
      kind = "boolean";
    else if (type == "FLOAT" || type == "DOUBLE")
      kind = "float";
    else if (type == "NCHAR" || type == "VARCHAR" || type == "TIMESTAMP")
      kind = "string";
    else
      return Fail(Errorf("未知数据类型"));
    out[r->names[i]] = {kind};
  }
  return out;
}

// Filters are not evaluated by this driver; the answer is an empty array for any input.
Result<Json> TDengine::QueryFilter(const Ctx&, std::string_view, const Json&) { return Json::array(); }

Status TDengine::Close() { return cli_->Close(); }

Result<Opened> NewTDengine(const config::TDengineConf& cfg, const std::string& db_name, int64_t max_conn,
                           int64_t timeout_seconds, std::shared_ptr<task::Pool> pool) {
  // Write uses the pool without testing it, so a missing one is refused before anything is opened.
  if (!pool) return Fail(KindError(ErrorKind::kUnavailable, "创建tdengine客户端错误,任务池未提供"));
  const auto limit = std::chrono::milliseconds(timeout_seconds > 0 ? timeout_seconds * 1000 : 0);
  auto cli = OpenTaos(cfg.DriverName, cfg.Addr, limit);
  if (!cli) return Fail(Said(cli.error(), "创建tdengine客户端错误," + cli.error().Text()));
  if (!db_name.empty()) {
    if (!IsPlainName(db_name)) {
      return Fail(Errorf(fmt::format("创建tdengine数据库 {} 错误,数据库名只能含有字母、数字和下划线", db_name)));
    }
    Ctx ctx;
    // The context bounds this one statement; the limit given to OpenTaos bounds every later
    // request as well.
    if (timeout_seconds > 0) ctx = ctx.WithTimeout(std::chrono::seconds(timeout_seconds));
    auto r = (*cli)->Query(ctx, "create database if not exists " + db_name);
    if (!r) return Fail(Said(r.error(), fmt::format("创建tdengine数据库 {} 错误,{}", db_name, r.error().Text())));
  }
  auto driver = std::make_shared<TDengine>(cfg, db_name, max_conn, std::move(*cli), std::move(pool));
  // The clean-up holds the driver by shared pointer, so it stays alive until the clean-up itself
  // is gone.
  return Opened{driver, [driver] {
                  if (auto st = driver->Close(); !st) log::Error("关闭tdengine客户端错误,{}", st.error().Text());
                }};
}

}  // namespace core::tsdb
