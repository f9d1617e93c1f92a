/*
 * Stores dashboards through the shared SQL client: the name checks, the reads that attach owner,
 * table, bound record, catalog and site, and the writes that must succeed or fail as a whole.
 * Reads fetch the dashboard rows first and then look up the related rows by the ids found in them.
 * Creation, update and deletion run in a transaction, and when it fails for a missing database,
 * table or column they prepare the schema and run the whole transaction once more. The focus mark
 * of a user lives in its own table and is written in the same transaction as its dashboard. The
 * object itself keeps nothing but the client.
 */
#include "dashboard/dashboard_store.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <map>

#include "dashboard/catalog_store.h"
#include "dashboard/projection_joins.h"
#include "dashboard/store_rows.h"
#include "entity/catalog.h"
#include "entity/role.h"
#include "entity/site.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "sql/client.h"
#include "sql/secret_keys.h"
#include "util/json_text.h"

namespace core::dashboard {
namespace {

// An empty text counts as blank. The bytes are taken as unsigned because std::isspace is undefined
// for negative values, which the bytes of a UTF-8 name would give where char is signed.
bool Blank(std::string_view s) {
  for (unsigned char ch : s) {
    if (!std::isspace(ch)) return false;
  }
  return true;
}

// The failures that creating the database and bringing the tables up to their models can cure; for
// any other error a second attempt is not made.
bool NeedsRepair(const Error& e) {
  return Is(e, ErrorKind::kMissingDatabase) || Is(e, ErrorKind::kMissingTable) || Is(e, ErrorKind::kMissingColumn);
}

// A read of a table the project does not have: nothing is there, which for the related rows is no failure.
bool Absent(const Error& e) {
  // Unlike NeedsRepair, a missing column is not in this list: a table that exists with the wrong
  // shape stays a failure.
  return Is(e, ErrorKind::kMissingDatabase) || Is(e, ErrorKind::kMissingTable) || e.code == errs::NotFound().code;
}

// Gives a failed transaction the one error code callers see and keeps the cause inside. Repaired
// still has to recognise the kind of that cause through the wrapping, while DeleteWrap looks at it
// before wrapping.
Error TxFailed(const Error& cause) { return Wrap400Err(cause, kCodeTxFailed); }

// A related row is never shown with the owner's password digest.
void DashboardScrub(entity::User& u) { u.password.clear(); }

// Nor a bound record with the secret columns of its table (a definition over a system table, made before such ids
// were refused, reads that table's rows).
void DashboardScrubRecord(std::string_view table, sql::Row& record) {
  // Erasing a key the record does not have does nothing, so this works on projected records as
  // well.
  for (std::string_view key : sql::SecretKeysOf(table)) record.erase(std::string(key));
}

// The boolean columns a row value leaves out when false; a change to false has to be written as a plain map.
Json FalseColumns(const entity::Dashboard& r) {
  // A row with isDelete false, autosave true and the other two unset gives {"isDelete": false}.
  // Unset stays out on purpose: it means "not sent", and writing it would overwrite the stored
  // value.
  Json out = Json::object();
  auto put = [&out](const char* col, const std::optional<bool>& v) {
    if (v && !*v) out[col] = false;
  };
  put("focus", r.focus);
  put("isDelete", r.is_delete);
  put("notShowCode", r.not_show_code);
  put("autosave", r.autosave);
  return out;
}

// The filter for other dashboards of the same name: `id` is excluded so that a dashboard never
// collides with itself when it is saved under its own name.
Json ScopeFilter(const std::string& id, const std::string& name, const NameScope& scope, bool deleted) {
  Json f = Json::object();
  f["id"] = Json{{"$ne", id}};
  f["name"] = name;
  // An empty catalog or site adds no condition and so widens the search; with both empty the name
  // is compared across the whole project.
  if (!scope.catalog.empty()) f["catalog"] = scope.catalog;
  if (!scope.site.empty()) f["site"] = scope.site;
  if (deleted) {
    f["isDelete"] = true;
  } else {
    // Asked as "not true" instead of "equal to false", because a row value leaves a false out when
    // the dashboard is written.
    f["isDelete"] = Json{{"$ne", true}};
  }
  return f;
}

// A LIKE pattern that every dashboard setting naming `id` matches, however its JSON text escapes the id: letters and
// digits stand for themselves, any run of other characters for "%". It only narrows what is read: the settings it
// finds are read as JSON and compared exactly, so "_" and "%" in an id never widen a deletion.
std::string SettingPattern(const std::string& id) {
  // Example: "a_b--1" becomes "a%b%1"; the two dashes share one "%". That pattern also finds
  // "axxb71", which PointsTo then rejects.
  std::string out;
  for (unsigned char ch : id) {
    if (std::isalnum(ch)) {
      out += static_cast<char>(ch);
    } else if (out.empty() || out.back() != '%') {
      out += '%';
    }
  }
  return out;
}

// Whether the dashboard setting (JSON text) points to the dashboard: its member "did" is exactly the id.
bool PointsTo(const Json& setting, const std::string& id) {
  // A null setting, broken JSON or a document that is no object points nowhere, so the deletion
  // leaves such a setting as it is. For the id "a1", {"did":"a1","x":2} matches, and {"did":"a12"}
  // does not.
  if (!setting.is_string()) return false;
  auto doc = util::ParseJson(setting.get_ref<const std::string&>());
  if (!doc || !doc->is_object()) return false;
  auto did = doc->find("did");
  return did != doc->end() && did->is_string() && did->get_ref<const std::string&>() == id;
}

// A missing key, a null and a value that is no string all read as the empty text.
std::string TextOf(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

DashboardStore::DashboardStore(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

// Both name checks count through here; `deleted` chooses between the dashboards in the recycle bin
// and those outside it.
Result<int64_t> DashboardStore::CountNamed(const Ctx& ctx, std::string_view project, const std::string& id,
                                           const std::string& name, const NameScope& scope, bool deleted) const {
  sql::QueryOption q;
  q.filter = ScopeFilter(id, name, scope, deleted);
  return db_->Count(ctx, project, entity::Dashboard::TableName(), q, &ModelOf<entity::Dashboard>());
}

// Only dashboards outside the recycle bin block a name. The blank check comes first, so such a
// name costs no query and is reported on the "name" field.
Status DashboardStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& name, const NameScope& scope) const {
  if (Blank(name)) return Fail(NewResponseWithField(400, "name", kCodeNameEmpty, Json(), ""));
  auto n = CountNamed(ctx, project, id, name, scope, false);
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(NameTaken(name));
  return Ok();
}

// Finds a name that no other recycled dashboard of the scope holds. If `free_name` is still empty
// on success, `name` itself is free; otherwise `free_name` holds the name to use. A caller that
// passes it already filled starts the search there. After an error it may hold the last candidate
// tried, so it must not be used then.
Status DashboardStore::CheckNameRecoveryDeleted(const Ctx& ctx, std::string_view project, const std::string& id,
                                                const std::string& name, const NameScope& scope,
                                                std::string& free_name) const {
  // Every round either ends or lengthens the counter; a scope holds finitely many names, so the search ends.
  for (;;) {
    const std::string candidate = free_name.empty() ? name : free_name;
    auto n = CountNamed(ctx, project, id, candidate, scope, true);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    // The first collision appends a counter even when the name already ends in one: "Plan_3" goes
    // on as "Plan_3_1", not "Plan_4".
    if (free_name.empty()) {
      free_name = name + "_1";
      continue;
    }
    // From here on the candidate is a counted name, and the number after its last "_" is raised:
    // "Plan_9" is cut after "Plan_" and becomes "Plan_10". Only a `free_name` handed in by the
    // caller can lack the "_"; then the whole text is read as the number.
    const size_t cut = candidate.rfind('_');
    const std::string_view last =
        cut == std::string::npos ? std::string_view(candidate) : std::string_view(candidate).substr(cut + 1);
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), number);
    // The number has to fill the whole tail. An empty tail, trailing letters as in "Plan_1a" or a
    // value beyond 64 bits ends the search with an error instead of producing an odd name.
    if (last.empty() || ec != std::errc() || end != last.data() + last.size()) {
      return Fail(New400Response(kCodeRecoveryName, ""));
    }
    free_name = candidate.substr(0, cut == std::string::npos ? 0 : cut + 1) + std::to_string(number + 1);
  }
}

// Answers a theme with an id even when none is stored, so callers need no case for a missing one.
// Only a read that fails for another reason, or a row that cannot be converted, is an error.
Result<entity::Theme> DashboardStore::ReadTheme(const Ctx& ctx, std::string_view project,
                                                const std::string& theme_id) const {
  entity::Theme theme;
  sql::Row row = sql::Row::object();
  auto st = db_->FindByID(ctx, project, entity::Theme::TableName(), theme_id, sql::Dest(row, &ModelOf<entity::Theme>()));
  // A project without a theme table has no such theme either: it reads like a missing row.
  if (!st && !Absent(st.error())) return Fail(st.error());
  if (st && !row.empty()) {
    if (auto conv = theme.FromRow(row); !conv) return Fail(conv.error());
  }
  // Reached with an empty id when the row or the table was missing, and also when a stored row
  // carried no id.
  if (theme.id.empty()) {
    // The front end still shows the site's theme by its id.
    theme.id = theme_id;
    theme.name = theme_id;
  }
  return theme;
}

// No rights are applied here: the bound record is attached as stored, and the service swaps it for
// what the caller may see.
Result<entity::Dashboard> DashboardStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  entity::Dashboard out;
  sql::Row row = sql::Row::object();
  if (auto st = db_->FindByID(ctx, project, entity::Dashboard::TableName(), id,
                              sql::Dest(row, &ModelOf<entity::Dashboard>()));
      !st) {
    return Fail(st.error());
  }
  // An empty row is answered as success with an empty dashboard; callers tell it apart by its
  // empty id.
  if (row.empty()) return out;
  if (auto st = out.FromRow(row); !st) return Fail(st.error());

  // The related rows: what cannot be read is attached empty.
  auto read_one = [&]<class R>(std::string_view table, const std::string& rid, R& into) {
    // Gives false for a failed read, a missing row and a failed conversion alike. The conversion
    // may have filled part of `into` by then, which is why each caller resets the object on false.
    sql::Row r = sql::Row::object();
    if (auto st = db_->FindByID(ctx, project, table, rid, sql::Dest(r, &ModelOf<R>())); !st || r.empty()) return false;
    return static_cast<bool>(into.FromRow(r));
  };
  if (!out.user_id.empty()) {
    auto u = std::make_shared<entity::User>();
    // The owner is attached even when his row is gone: a null `user` means that the dashboard
    // names no owner, an empty one that the named owner could not be read.
    if (!read_one(entity::User::TableName(), out.user_id, *u)) *u = entity::User{};
    DashboardScrub(*u);
    out.user = std::move(u);
  }
  if (!out.table_id.empty()) {
    auto t = std::make_shared<entity::Table>();
    // Set before any read, so a dashboard bound to a table shows {} instead of nothing when the
    // record is missing or unreadable.
    out.table_data = Json::object();
    sql::Row r = sql::Row::object();
    auto st = db_->FindByID(ctx, project, entity::Table::TableName(), out.table_id,
                            sql::Dest(r, &ModelOf<entity::Table>()));
    if (st && !r.empty() && !t->FromRow(r)) *t = entity::Table{};
    // The definition's id doubles as the name of the table that holds its records. Without a
    // readable definition there is no table to read from, so the record is skipped.
    if (st && !out.table_data_id.empty() && !t->id.empty()) {
      sql::Row record = sql::Row::object();
      // Read without a model, since the columns are those of whichever table the dashboard is
      // bound to. A failure is dropped here and leaves the {} set above.
      if (db_->FindByID(ctx, project, t->id, out.table_data_id, sql::Dest(record)) && record.is_object()) {
        DashboardScrubRecord(t->id, record);
        out.table_data = std::move(record);
      }
    }
    out.table = std::move(t);
  }
  if (!out.catalog_id.empty()) {
    auto cat = std::make_shared<entity::Catalog>();
    if (!read_one(entity::Catalog::TableName(), out.catalog_id, *cat)) *cat = entity::Catalog{};
    out.catalog = std::move(cat);
  }
  if (!out.site_id.empty()) {
    auto site = std::make_shared<entity::Site>();
    if (!read_one(entity::Site::TableName(), out.site_id, *site)) *site = entity::Site{};
    if (!site->theme_id.empty()) {
      auto theme = ReadTheme(ctx, project, site->theme_id);
      if (!theme) return Fail(theme.error());
      site->theme = std::make_shared<entity::Theme>(std::move(*theme));
    }
    out.site = std::move(site);
  }
  return out;
}

// Lists dashboards with the related rows the projection asked for. Each kind is fetched with one
// query for the whole page instead of one per dashboard, then matched by id in memory.
Result<DashboardStore::Page> DashboardStore::Query(const Ctx& ctx, std::string_view project,
                                                   const sql::QueryOption& option) const {
  Join user{"user", "name"}, table{"table", "title"}, node{"node", "name"}, catalog{"catalog", "name"},
      site{"site", "name"};
  sql::QueryOption q = option;
  // Divides the requested projection between the dashboard's own columns, which come back, and the
  // five joins, each of which keeps its part. A join nobody asked for later answers false from
  // Asked() and costs no query.
  Json rewritten = SplitJoinProjection(option.project, {&user, &table, &node, &catalog, &site});
  // Each row carries its id whatever the projection asked for.
  rewritten["id"] = 1;
  for (const char* k : {"uid", "viewType", "cardFlag"}) rewritten.erase(k);
  // A related user is shown to whoever lists dashboards: never with the password digest.
  user.project.erase("password");
  q.project = std::move(rewritten);

  std::vector<sql::Row> rows;
  auto total = db_->FindFilter(ctx, project, entity::Dashboard::TableName(), q,
                               sql::Dest(rows, &ModelOf<entity::Dashboard>()));
  if (!total) return Fail(total.error());
  auto list = RowsOf<entity::Dashboard>(rows);
  if (!list) return Fail(list.error());
  Page page;
  page.count = *total;
  page.rows = std::move(*list);

  // The ids may repeat: two dashboards of one owner list him twice. That is harmless, since the
  // rows found are kept in maps by id.
  std::vector<std::string> user_ids, table_ids, catalog_ids, site_ids;
  std::map<std::string, std::vector<std::string>> record_ids;  // table id -> record ids
  for (const auto& d : page.rows) {
    if (user.Asked() && !d.user_id.empty()) user_ids.push_back(d.user_id);
    if (catalog.Asked() && !d.catalog_id.empty()) catalog_ids.push_back(d.catalog_id);
    if (site.Asked() && !d.site_id.empty()) site_ids.push_back(d.site_id);
    if (table.Asked() && !d.table_id.empty()) {
      table_ids.push_back(d.table_id);
      // Grouped by table because each table's records lie in a table of their own: the pairs (t1,
      // r1), (t1, r2) and (t2, r9) lead to two queries, not three. Records are collected only when
      // the table was asked for along with them.
      if (!d.table_data_id.empty() && node.Asked()) record_ids[d.table_id].push_back(d.table_data_id);
    }
  }
  if (user_ids.empty() && table_ids.empty() && catalog_ids.empty() && site_ids.empty()) return page;

  auto read_kind = [&]<class R>(std::string_view name, const std::vector<std::string>& ids, const Json& proj,
                                int64_t code, std::map<std::string, R>& into) -> Status {
    // Skipping the query keeps an empty id list out of the filter. A kind nobody asked for, or
    // that no row names, ends here as well.
    if (ids.empty()) return Ok();
    sql::QueryOption jq;
    jq.filter = Json{{"id", ids}};
    jq.project = proj;
    std::vector<sql::Row> got;
    if (auto n = db_->FindFilter(ctx, project, name, jq, sql::Dest(got, &ModelOf<R>())); !n) {
      return Fail(Wrap400Err(n.error(), code));
    }
    auto typed = RowsOf<R>(got);
    if (!typed) return Fail(Wrap400Err(typed.error(), code));
    for (auto& r : *typed) {
      // The key is copied out before the row is moved, since the order in which the arguments of
      // emplace are evaluated is not fixed.
      std::string key = r.id;
      into.emplace(std::move(key), std::move(r));
    }
    return Ok();
  };

  std::map<std::string, entity::User> users;
  std::map<std::string, entity::Table> tables;
  std::map<std::string, Json> records;
  std::map<std::string, entity::Catalog> catalogs;
  std::map<std::string, entity::Site> sites;
  if (auto st = read_kind(entity::User::TableName(), user_ids, user.project, kCodeOwnerJoin, users); !st) {
    return Fail(st.error());
  }
  if (auto st = read_kind(entity::Table::TableName(), table_ids, table.project, kCodeTableRead, tables); !st) {
    return Fail(st.error());
  }
  if (node.Asked()) {
    // The records are matched to their dashboards by id, so it has to be read even if the caller
    // did not project it.
    node.project["id"] = 1;
    for (const auto& [tid, rids] : record_ids) {
      sql::QueryOption rq;
      rq.filter = Json{{"id", rids}};
      rq.project = node.project;
      std::vector<sql::Row> got;
      if (auto n = db_->FindFilter(ctx, project, tid, rq, sql::Dest(got)); !n) {
        // A bound table that cannot be read costs only its own records: the list is still
        // answered, unlike a failed read of owners, tables, catalogs or sites, which ends the
        // call.
        log::WithContext(ctx).Error("查询画面所属表记录失败:{}", n.error().Text());
        continue;
      }
      for (auto& r : got) {
        auto rid = r.find("id");
        if (rid == r.end() || !rid->is_string()) continue;
        // The key first: the iterator points into the row that the assignment moves.
        std::string key = rid->get<std::string>();
        DashboardScrubRecord(tid, r);
        records[std::move(key)] = std::move(r);
      }
    }
  }
  if (auto st = read_kind(entity::Catalog::TableName(), catalog_ids, catalog.project, kCodeCatalogJoin, catalogs);
      !st) {
    return Fail(st.error());
  }
  if (auto st = read_kind(entity::Site::TableName(), site_ids, site.project, kCodeSiteJoin, sites); !st) {
    return Fail(st.error());
  }
  // Done on the map and not on the page, so that a site shared by many dashboards has its theme
  // read once.
  for (auto& [sid, s] : sites) {
    if (s.theme_id.empty()) continue;
    auto theme = ReadTheme(ctx, project, s.theme_id);
    if (!theme) return Fail(theme.error());
    s.theme = std::make_shared<entity::Theme>(std::move(*theme));
  }

  // Each dashboard gets its own copy of the related rows, though copies of one site share its
  // theme object. A related row that was not found leaves the pointer as it was, where Get would
  // attach an empty object.
  for (auto& d : page.rows) {
    if (auto it = users.find(d.user_id); it != users.end()) {
      d.user = std::make_shared<entity::User>(it->second);
      // The projection already leaves the digest out; clearing it again makes the result
      // independent of how the projection is applied.
      DashboardScrub(*d.user);
    }
    if (auto it = tables.find(d.table_id); it != tables.end()) d.table = std::make_shared<entity::Table>(it->second);
    if (auto it = records.find(d.table_data_id); it != records.end() && !d.table_id.empty()) d.table_data = it->second;
    if (auto it = catalogs.find(d.catalog_id); it != catalogs.end()) {
      d.catalog = std::make_shared<entity::Catalog>(it->second);
    }
    if (auto it = sites.find(d.site_id); it != sites.end()) d.site = std::make_shared<entity::Site>(it->second);
  }
  return page;
}

// Answers the stored rows only: a dashboard and user without a focus row are absent from the
// result, and the caller has to read that as not marked.
Result<std::vector<entity::DashboardStatusFocus>> DashboardStore::QueryDashboardFocus(
    const Ctx& ctx, std::string_view project, const std::vector<std::string>& dashboard_ids,
    const std::vector<std::string>& user_ids) const {
  sql::QueryOption q;
  q.filter = Json{{"dashboardId", dashboard_ids}, {"userId", user_ids}};
  std::vector<sql::Row> rows;
  if (auto n = db_->FindFilter(ctx, project, entity::DashboardStatusFocus::TableName(), q,
                               sql::Dest(rows, &ModelOf<entity::DashboardStatusFocus>()));
      !n) {
    return Fail(n.error());
  }
  return RowsOf<entity::DashboardStatusFocus>(rows);
}

Result<std::vector<entity::DashboardStatusFocus>> DashboardStore::QueryDashboardFocusValue(
    const Ctx& ctx, std::string_view project, const std::string& user_id, const Json& focus) const {
  // `focus` goes into the filter as it came, so it may be a plain value such as true or an
  // operator object such as {"$ne": true}.
  sql::QueryOption q;
  q.filter = Json{{"userId", user_id}, {"focus", focus}};
  std::vector<sql::Row> rows;
  if (auto n = db_->FindFilter(ctx, project, entity::DashboardStatusFocus::TableName(), q,
                               sql::Dest(rows, &ModelOf<entity::DashboardStatusFocus>()));
      !n) {
    return Fail(Wrap400Err(n.error(), kCodeOwnerJoin));
  }
  auto out = RowsOf<entity::DashboardStatusFocus>(rows);
  if (!out) return Fail(Wrap400Err(out.error(), kCodeOwnerJoin));
  return out;
}

template <class TxFn>
Status DashboardStore::Repaired(const Ctx& ctx, std::string_view project, TxFn&& attempt) const {
  // `attempt` may run twice, so it must be a complete transaction that leaves nothing behind when
  // it fails and must not use up its captured input. A second failure is returned as it is,
  // without another repair.
  auto first = attempt();
  if (first || !NeedsRepair(first.error())) return first;
  // Some servers report a statement on a missing schema as a missing table: the database is made whenever the
  // repair runs (it is created only when absent).
  if (auto st = db_->CreateDB(ctx, project); !st) return st;
  // Both tables are brought up to date, whichever one the error was about, because the
  // transactions run through here can write to both.
  if (auto st = db_->UpdateTable(ctx, project, entity::Dashboard::TableName(), &ModelOf<entity::Dashboard>()); !st) {
    return st;
  }
  if (auto st = db_->UpdateTable(ctx, project, entity::DashboardStatusFocus::TableName(),
                                 &ModelOf<entity::DashboardStatusFocus>());
      !st) {
    return st;
  }
  return attempt();
}

Status DashboardStore::CreateWrapTx(const Ctx& ctx, std::string_view project, const entity::Dashboard& row,
                                    const entity::DashboardStatusFocus* focus) const {
  // The rows are built before the transaction and outlive the lambda that refers to them.
  const sql::Row dashboard = row.ToRow();
  sql::Row focus_row;
  if (focus != nullptr) focus_row = focus->ToRow();
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.Create(ctx, project, entity::Dashboard::TableName(),
                           sql::Item(dashboard, &ModelOf<entity::Dashboard>()));
        !n) {
      return Fail(n.error());
    }
    // Without a mark the dashboard is written alone. With one, a failure below also takes back the
    // dashboard created above.
    if (focus == nullptr) return Ok();
    if (auto n = tx.Create(ctx, project, entity::DashboardStatusFocus::TableName(),
                           sql::Item(focus_row, &ModelOf<entity::DashboardStatusFocus>()));
        !n) {
      return Fail(n.error());
    }
    return Ok();
  });
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

Status DashboardStore::CreateWrap(const Ctx& ctx, std::string_view project, const entity::Dashboard* row,
                                  const entity::DashboardStatusFocus* focus) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  return Repaired(ctx, project, [&] { return CreateWrapTx(ctx, project, *row, focus); });
}

Status DashboardStore::UpdateWrapTx(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                    const std::string& dashboard_id, const entity::Dashboard& row,
                                    const entity::DashboardStatusFocus& focus, const Json& columns) const {
  // Works on a copy so that `dashboard_id` decides which row is written, whatever id the posted
  // row carries.
  entity::Dashboard r = row;
  r.id = dashboard_id;
  const sql::Row values = r.ToRow();
  const Json falses = FalseColumns(r);
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.UpdateOne(ctx, project, entity::Dashboard::TableName(),
                              sql::Item(values, &ModelOf<entity::Dashboard>()));
        !n) {
      return Fail(n.error());
    }
    // The second write is needed for switching a flag off: UpdateOne gets a row value without the
    // false, so the stored true would survive. Restoring from the recycle bin, isDelete from true
    // to false, depends on it.
    if (!falses.empty()) {
      if (auto n = tx.Update(ctx, project, entity::Dashboard::TableName(), dashboard_id, sql::Item(falses)); !n) {
        return Fail(n.error());
      }
    }
    // `focus` has three forms. With a dashboard id it is a new mark and is inserted; with only a
    // value it changes the mark this user already has; with neither the marks stay untouched. The
    // second form creates nothing when the user has no row.
    if (!focus.dashboard_id.empty()) {
      const sql::Row f = focus.ToRow();
      if (auto n = tx.Create(ctx, project, entity::DashboardStatusFocus::TableName(),
                             sql::Item(f, &ModelOf<entity::DashboardStatusFocus>()));
          !n) {
        return Fail(n.error());
      }
    } else if (focus.focus) {
      // The mark goes as a plain map: a row value would leave a false out.
      sql::QueryOption which;
      which.filter = Json{{"dashboardId", dashboard_id}, {"userId", user_id}};
      if (auto n = tx.UpdateMany(ctx, project, entity::DashboardStatusFocus::TableName(), which,
                                 sql::Item(Json{{"focus", *focus.focus}}));
          !n) {
        return Fail(n.error());
      }
    }
    // These explicit columns go last, so where the row and `columns` name the same column, the
    // value in `columns` stays.
    if (columns.is_object() && !columns.empty()) {
      if (auto n = tx.Update(ctx, project, entity::Dashboard::TableName(), dashboard_id, sql::Item(columns)); !n) {
        return Fail(n.error());
      }
    }
    return Ok();
  });
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

Status DashboardStore::UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                  const std::string& dashboard_id, const entity::Dashboard* row,
                                  const entity::DashboardStatusFocus& focus, const Json& columns) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  return Repaired(ctx, project,
                  [&] { return UpdateWrapTx(ctx, project, user_id, dashboard_id, *row, focus, columns); });
}

// Here `row` has to carry its own id, as no separate one is passed and the focus filter uses it
// too. An unset `focus` leaves the user's mark alone.
Status DashboardStore::ReplaceWrapTx(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                     const entity::Dashboard& row, std::optional<bool> focus) const {
  const sql::Row values = row.ToRow();
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.ReplaceOne(ctx, project, entity::Dashboard::TableName(),
                               sql::Item(values, &ModelOf<entity::Dashboard>()));
        !n) {
      return Fail(n.error());
    }
    if (!focus) return Ok();
    sql::QueryOption which;
    which.filter = Json{{"dashboardId", row.id}, {"userId", user_id}};
    if (auto n = tx.UpdateMany(ctx, project, entity::DashboardStatusFocus::TableName(), which,
                               sql::Item(Json{{"focus", *focus}}));
        !n) {
      return Fail(n.error());
    }
    return Ok();
  });
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

// Runs on the caller's transaction and neither commits nor rolls back; after an error the caller
// has to abandon the transaction, as some steps may already be done. Errors come back unwrapped so
// that the caller can still judge their kind. The result names the roles and users whose setting
// was reset, so that their cached entries can be renewed.
Result<DashboardStore::Unlinked> DashboardStore::DeleteTx(const Ctx& ctx, sql::SimpleClient& tx,
                                                          std::string_view project, const std::string& id) const {
  Unlinked out;
  sql::QueryOption by_id;
  by_id.filter = Json{{"id", id}};
  // The number of deleted rows is not looked at: an id that names no dashboard still has its
  // leftover links removed.
  if (auto n = tx.DeleteFilter(ctx, project, entity::Dashboard::TableName(), by_id); !n) return Fail(n.error());
  const std::string reset = util::JsonEncode(Json{{"did", ""}});
  auto unlink = [&](std::string_view table, std::vector<std::string>& changed) -> Status {
    sql::QueryOption q;
    // Selection has two stages: the pattern fetches candidates, then PointsTo decides on the
    // parsed text. Dropping the second stage would reset the settings of dashboards with merely
    // similar ids.
    q.filter = Json{{"dashboard", Json{{"$regex", SettingPattern(id)}}}};
    q.project = Json{{"id", 1}, {"dashboard", 1}};
    std::vector<sql::Row> rows;
    if (auto n = tx.FindMany(ctx, project, table, q, sql::Dest(rows)); !n) return Fail(n.error());
    for (const auto& row : rows) {
      const std::string rid = TextOf(row, "id");
      auto setting = row.find("dashboard");
      if (rid.empty() || setting == row.end() || !PointsTo(*setting, id)) continue;
      // The setting is a JSON text column, so the reset writes an encoded document with an empty
      // "did" rather than a null.
      if (auto n = tx.Update(ctx, project, table, Json(rid), sql::Item(Json{{"dashboard", reset}})); !n) {
        return Fail(n.error());
      }
      changed.push_back(rid);
    }
    return Ok();
  };
  if (auto st = unlink(entity::Role::TableName(), out.roles); !st) return Fail(st.error());
  if (auto st = unlink(entity::User::TableName(), out.users); !st) return Fail(st.error());
  sql::QueryOption of_dashboard;
  of_dashboard.filter = Json{{"dashboardId", id}};
  if (auto n = tx.DeleteFilter(ctx, project, entity::TableDashboard::TableName(), of_dashboard); !n) {
    return Fail(n.error());
  }
  if (auto n = tx.DeleteFilter(ctx, project, entity::DashboardStatusFocus::TableName(), of_dashboard); !n) {
    return Fail(n.error());
  }
  return out;
}

// Covers all five tables a deletion touches, since one missing table is enough to fail its
// transaction. The database comes first because the tables are made inside it.
Status DashboardStore::PrepareDelete(const Ctx& ctx, std::string_view project) const {
  if (auto st = db_->CreateDB(ctx, project); !st) return st;
  const std::pair<std::string_view, const sql::TableModel*> tables[] = {
      {entity::Dashboard::TableName(), &ModelOf<entity::Dashboard>()},
      {entity::Role::TableName(), &ModelOf<entity::Role>()},
      {entity::User::TableName(), &ModelOf<entity::User>()},
      {entity::TableDashboard::TableName(), &ModelOf<entity::TableDashboard>()},
      {entity::DashboardStatusFocus::TableName(), &ModelOf<entity::DashboardStatusFocus>()}};
  for (const auto& [table, model] : tables) {
    if (auto st = db_->UpdateTable(ctx, project, table, model); !st) return st;
  }
  return Ok();
}

Result<DashboardStore::Unlinked> DashboardStore::DeleteWrap(const Ctx& ctx, std::string_view project,
                                                            const std::string& id) const {
  // Repeats the pattern of Repaired, but returns the changed ids and needs the larger preparation
  // of PrepareDelete. `out` is new in every attempt, so ids gathered by a rolled-back first try
  // never reach the result.
  auto attempt = [&]() -> Result<Unlinked> {
    Unlinked out;
    auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      auto done = DeleteTx(ctx, tx, project, id);
      if (!done) return Fail(done.error());
      out = std::move(*done);
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  };
  auto first = attempt();
  if (first) return first;
  // The kind is tested on the bare error; the wrapping happens only on the way out, once for each
  // path.
  if (!NeedsRepair(first.error())) return Fail(TxFailed(first.error()));
  if (auto st = PrepareDelete(ctx, project); !st) return Fail(TxFailed(st.error()));
  auto again = attempt();
  if (!again) return Fail(TxFailed(again.error()));
  return again;
}

// Stores the copy in full and then lays the posted changes over it, so a field that was not posted
// keeps the value of the source. It makes one attempt, without the schema repair.
Status DashboardStore::CopyWrapTx(const Ctx& ctx, std::string_view project, const entity::Dashboard& copy,
                                  const entity::Dashboard& changes, const entity::DashboardStatusFocus& focus) const {
  const sql::Row row = copy.ToRow();
  entity::Dashboard posted = changes;
  // The changes must land on the new row: whatever id was posted is replaced by the copy's.
  posted.id = copy.id;
  const sql::Row values = posted.ToRow();
  const Json falses = FalseColumns(posted);
  const sql::Row focus_row = focus.ToRow();
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.Create(ctx, project, entity::Dashboard::TableName(), sql::Item(row, &ModelOf<entity::Dashboard>()));
        !n) {
      return Fail(n.error());
    }
    if (auto n = tx.UpdateOne(ctx, project, entity::Dashboard::TableName(),
                              sql::Item(values, &ModelOf<entity::Dashboard>()));
        !n) {
      return Fail(n.error());
    }
    // If the source had autosave true and the caller posted false, the UpdateOne above leaves the
    // copy at true, and this map turns it off.
    if (!falses.empty()) {
      if (auto n = tx.Update(ctx, project, entity::Dashboard::TableName(), copy.id, sql::Item(falses)); !n) {
        return Fail(n.error());
      }
    }
    if (auto n = tx.Create(ctx, project, entity::DashboardStatusFocus::TableName(),
                           sql::Item(focus_row, &ModelOf<entity::DashboardStatusFocus>()));
        !n) {
      return Fail(n.error());
    }
    return Ok();
  });
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

// No filter is set, so dashboards in the recycle bin count too.
Result<int64_t> DashboardStore::CurrentCount(const Ctx& ctx, std::string_view project) const {
  sql::QueryOption q;
  return db_->Count(ctx, project, entity::Dashboard::TableName(), q, &ModelOf<entity::Dashboard>());
}

}  // namespace core::dashboard
