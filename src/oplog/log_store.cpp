/*
 * Reads and writes the rows of the operation log and fills in the objects an entry names by id:
 * users, warnings, flows, dashboards, reports, table definitions, records and departments. A
 * single read loads one row and passes it through Attach, which asks for each related object in
 * turn. A list read runs a ListRun instead: it splits the projection per relation, reads the
 * entries, gathers distinct ids, reads each relation in bulk and hangs the results on the entries,
 * so its steps have to keep their order. The two paths treat related objects that are missing or
 * fail to read by their own rules, so a change to one does not carry over to the other. Writes
 * consult the project's log-save rule first and can end in success without a row being stored.
 */
#include "oplog/log_store.h"

#include <set>

#include <fmt/format.h>

#include "entity/dashboard.h"
#include "entity/dept.h"
#include "entity/flow.h"
#include "entity/report.h"
#include "entity/setting.h"
#include "entity/table.h"
#include "entity/user.h"
#include "entity/warning.h"
#include "frame/log/log.h"
#include "oplog/row_read.h"
#include "platform/calls/flow.h"
#include "platform/calls/warning.h"
#include "platform/client.h"
#include "schema/table_schema_store.h"
#include "settings/dependencies.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "sql/query_option.h"
#include "user/user_store.h"
#include "util/value_util.h"

namespace core::oplog {
namespace {

// Built once on first use and kept for the life of the process, because the writes and reads below
// hand its address to the SQL layer; a model local to a method would have to outlive each such
// call.
const sql::TableModel& LogStoreLogModel() {
  static const sql::TableModel m = entity::Log::Model();
  return m;
}

// A related object that is not there is no failure of the read: the step goes on without it.
bool NotFound(const Error& e) { return Is(e, ErrorKind::kNotFound); }

using detail::FindRow;

}  // namespace

// `users_` is built from the member `clock_`, since the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so `clock_` must stay declared before
// `users_` in the class.
LogStore::LogStore(LogStoreDeps deps, std::shared_ptr<Clock> clock)
    : deps_(std::move(deps)), clock_(RequireClock(std::move(clock), "oplog::LogStore")), users_(clock_) {}

// Without a dependency list each service counts as not deployed, so single reads answer warnings
// and flows by their id alone instead of calling the platform.
bool LogStore::Deployed(std::string_view service) const {
  return deps_.dependencies && settings::ServiceDeployed(*deps_.dependencies, service);
}

// Reads the settings row itself and hands it to the longer overload; the local `settings` keeps
// that row alive during the call. Success does not tell the caller whether the row was written: an
// entry whose type is switched off also ends in Ok.
Status LogStore::Create(const Ctx& ctx, std::string_view project, entity::Log* entry) const {
  if (entry == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  if (!deps_.settings) return Fail(KindError(ErrorKind::kUnavailable, "设置存储未配置"));
  auto settings = Settings(ctx, project);
  if (!settings) return Fail(settings.error());
  return Create(ctx, project, entry, settings->get());
}

// Counts instead of reading the row, so no match is a plain false and an error means that the
// archive could not be asked.
Result<bool> LogStore::Archived(const Ctx& ctx, std::string_view project, const std::string& id) const {
  static const sql::TableModel archive_model = entity::Log::ArchiveModel();
  sql::QueryOption q;
  q.filter = Json{{"id", id}};
  auto n = deps_.db->Count(ctx, project, entity::Log::ArchiveTableName(), q, &archive_model);
  if (!n) return Fail(n.error());
  return *n > 0;
}

// An empty id passes unasked, because Create gives such an entry a new one. A failed count is
// returned as an error too, so an id is let through only after the archive has answered that it
// does not hold it. The Create methods here do not run this check themselves.
Status LogStore::RefuseArchivedId(const Ctx& ctx, std::string_view project, const std::string& id) const {
  if (id.empty()) return Ok();
  auto archived = Archived(ctx, project, id);
  if (!archived) return Fail(archived.error());
  if (*archived) return Fail(New400Response(400, fmt::format("日志 {} 已归档, 不能再次写入", id)));
  return Ok();
}

Result<std::shared_ptr<const entity::Setting>> LogStore::Settings(const Ctx& ctx, std::string_view project) const {
  if (!deps_.settings) return Fail(KindError(ErrorKind::kUnavailable, "设置存储未配置"));
  return deps_.settings->First(ctx, project);
}

// Storing is the default: only a rule that lists the type with false stops it. With the rule {"a":
// false, "b": true}, type "a" is not stored, while "b" and an unlisted "c" are. A null settings
// row is read as an empty one, which has no rule to stop anything.
bool LogStore::SaveRuleStores(const entity::Setting* settings, const std::string& type) {
  entity::SettingSchemaNoStruct doc;
  // A settings row that does not convert whole still gives what it converted: the rule is read from that.
  (void)doc.FromEntity(settings == nullptr ? entity::Setting{} : *settings);
  if (doc.log_save_rule) {
    auto it = doc.log_save_rule->find(type);
    if (it != doc.log_save_rule->end() && !it->second) return false;
  }
  return true;
}

// Writes under a settings row the caller already holds, which may be null. `stored` is the way to
// tell a written entry from one the rule switched off, since both return Ok.
Status LogStore::Create(const Ctx& ctx, std::string_view project, entity::Log* entry, const entity::Setting* settings,
                        bool* stored) const {
  // Cleared before the first return, so a caller that reuses its flag does not see an earlier
  // call's true after a failure or a skip.
  if (stored != nullptr) *stored = false;
  if (entry == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  // The id is set before the rule is asked, so the caller's entry carries an id even when nothing
  // is stored.
  if (entry->id.empty()) entry->id = entity::NewObjectId();
  if (!deps_.settings) return Fail(KindError(ErrorKind::kUnavailable, "设置存储未配置"));
  if (!SaveRuleStores(settings, entry->type)) return Ok();
  auto saved = deps_.db->Save(ctx, project, entity::Log::TableName(), sql::Item(entry->ToRow(), &LogStoreLogModel()));
  if (!saved) return Fail(saved.error());
  if (stored != nullptr) *stored = true;
  return Ok();
}

namespace {

// The departments of the entry's record, read through the definition `def`.
Status AttachRecordDepts(const Ctx& ctx, const LogStoreDeps& deps, std::string_view project,
                         const entity::TableSchema& def, entity::Log& entry) {
  // A full read of an entry with a record cannot do without this dependency: it fails here instead
  // of answering with an empty department list that would look like a record without departments.
  if (!deps.departments) {
    return Fail(Wrap400Err(KindError(ErrorKind::kUnavailable, "表记录部门查询未配置"), kCodeRecordDept));
  }
  auto ids = deps.departments->QueryTableDataDept(ctx, project, def, entry.table_data_id);
  if (!ids) return Fail(Wrap400Err(ids.error(), kCodeRecordDept));
  entry.department_ids = *ids;
  // Leaves before the query, so the department table is not asked with an empty id list.
  if (entry.department_ids.empty()) return Ok();
  static const sql::TableModel dept_model = entity::Dept::Model();
  sql::QueryOption q;
  q.filter = Json{{"id", entry.department_ids}};
  std::vector<sql::Row> rows;
  auto n = deps.db->FindFilter(ctx, project, entity::Dept::TableName(), q, sql::Dest(rows, &dept_model));
  if (!n) {
    // The ids stay in `department_ids` even when no department rows can be found; only the
    // `department` objects are left out.
    if (!NotFound(n.error())) return Fail(n.error());
    return Ok();
  }
  for (const auto& r : rows) {
    auto d = std::make_shared<entity::Dept>();
    if (auto dst = d->FromRow(r); !dst) return Fail(dst.error());
    entry.department.push_back(std::move(d));
  }
  return Ok();
}

// The entry's table definition and record (`full`: with the record's departments).
Status AttachTable(const Ctx& ctx, const LogStoreDeps& deps, std::string_view project, entity::Log& entry, bool full) {
  sql::Client& db = *deps.db;
  // A definition that is not found leaves `entry.table` unset and the read goes on; any other
  // error ends it.
  auto table = FindRow<entity::Table>(ctx, db, project, entry.table_id);
  if (!table) {
    if (!NotFound(table.error())) return Fail(table.error());
  } else {
    entry.table = *table;
  }
  // A definition that was deleted since leaves nothing to read the record from: the entry is answered without
  // it, as the archived entries are, instead of failing on a table without name.
  const bool has_table = entry.table && !entry.table->id.empty();
  entity::TableSchema def;
  if (full && has_table) {
    // The definition is converted before the record id is looked at, so one that does not convert
    // fails a full read even for an entry without a record. Reads that are not full skip the
    // conversion, as only the department step uses `def`.
    if (auto st = def.FromEntity(*entry.table); !st) return Fail(st.error());
  }
  if (!has_table || entry.table_data_id.empty()) return Ok();
  sql::Row record = Json::object();
  // A record lives in a table named by its definition's id, which is why a definition without an
  // id has to be turned away above. The row is read without a model, since its columns are the
  // project's own.
  auto st = db.FindByID(ctx, project, entry.table->id, entry.table_data_id, sql::Dest(record));
  if (!st) {
    if (!NotFound(st.error())) return Fail(st.error());
    return Ok();
  }
  entry.table_data = record;
  if (full) return AttachRecordDepts(ctx, deps, project, def, entry);
  return Ok();
}

}  // namespace

// Starts from a form that holds just the id and replaces it only when the service is deployed and
// answers with an object. A service that is absent, a warning that is not found and an answer that
// is no object therefore all leave a warning with its id alone, so `entry.warning` is set whenever
// this succeeds. Other errors fail the read under kCodeWarningRead.
Status LogStore::AttachWarning(const Ctx& ctx, std::string_view project, entity::Log& entry) const {
  entity::WarningSchema form;
  form.id = entry.warning_id;
  if (Deployed("warning")) {
    // Asked only once the service counts as deployed: a project without the warning service needs
    // no platform client.
    if (!deps_.api) return Fail(Wrap400Err(KindError(ErrorKind::kUnavailable, "平台客户端未配置"), kCodeWarningRead));
    Json doc;
    auto got = platform::GetWarn(*deps_.api, ctx, std::string(project), "", entry.warning_id, &doc);
    if (!got) {
      if (!NotFound(got.error())) return Fail(Wrap400Err(got.error(), kCodeWarningRead));
    } else if (doc.is_object()) {
      // Starts again from an empty form, so that the id set above does not mix with the fields of
      // the document.
      form = entity::WarningSchema{};
      if (auto st = form.FromJson(doc); !st) return Fail(Wrap400Err(st.error(), kCodeWarningRead));
    }
  }
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  entry.warning = std::make_shared<entity::Warning>(std::move(*row));
  return Ok();
}

// Follows the same fallback as AttachWarning: the flow's id alone when the service is absent, does
// not find it or answers with no object.
Status LogStore::AttachFlow(const Ctx& ctx, std::string_view project, entity::Log& entry) const {
  entity::FlowSchema form;
  form.id = entry.flow_id;
  if (Deployed("flow")) {
    if (!deps_.api) return Fail(Wrap400Err(KindError(ErrorKind::kUnavailable, "平台客户端未配置"), kCodeFlowRead));
    Json doc;
    auto got = platform::GetFlow(*deps_.api, ctx, std::string(project), entry.flow_id, &doc);
    if (!got) {
      if (!NotFound(got.error())) return Fail(Wrap400Err(got.error(), kCodeFlowRead));
    } else if (doc.is_object()) {
      form = entity::FlowSchema{};
      if (auto st = form.FromJson(doc); !st) return Fail(Wrap400Err(st.error(), kCodeFlowRead));
    }
  }
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  // Runs on the row just before it is attached, with the store's own clock, so a test clock
  // governs this read as well. ReadFlows does the same for lists; the two should change together.
  entity::MarkEndedFlow(*row, clock_->Seconds());
  entry.flow = std::make_shared<entity::Flow>(std::move(*row));
  return Ok();
}

// Fills in the relations of one entry, skipping those whose id is empty. It stops at the first
// hard error and leaves the entry partly filled, so the callers drop the entry on failure. `full`
// adds the departments of the record; `kept_users` allows users from the store's memory instead of
// a fresh read.
Status LogStore::Attach(const Ctx& ctx, std::string_view project, entity::Log& entry, bool full,
                        bool kept_users) const {
  sql::Client& db = *deps_.db;
  if (!entry.table_id.empty()) {
    if (auto st = AttachTable(ctx, deps_, project, entry, full); !st) return st;
  }

  // Shared by the confirming and the acting user. A user that is not found leaves `out` as it was
  // and counts as success, so an entry outlives the user it names.
  auto read_user = [&](const std::string& id, entity::Ptr<entity::User>& out) -> Status {
    if (!deps_.users) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
    // The separator keeps project and id apart: without it, project "p1" with id "23" and project
    // "p12" with id "3" would both give "p123", and one project would be answered with the other's
    // user.
    const std::string key = kept_users ? std::string(project) + '\x1f' + id : std::string();
    if (kept_users) {
      if (auto kept = users_.Get(key)) {
        // The entry gets a copy, because the kept object is shared between reads: a caller that
        // changes its entry's user must not change what later reads receive.
        out = std::make_shared<entity::User>(*kept);
        return Ok();
      }
    }
    auto u = deps_.users->Get(ctx, project, id);
    if (!u) {
      // Nothing is kept for a missing user, so the next read asks the user store again and finds a
      // user created in the meantime.
      if (NotFound(u.error())) return Ok();
      return Fail(u.error());
    }
    out = std::make_shared<entity::User>(std::move(*u));
    // Keeps a second copy, not the object just given to the entry, for the same reason as above.
    if (kept_users) users_.Set(key, std::make_shared<const entity::User>(*out));
    return Ok();
  };
  if (!entry.confirm_user_id.empty()) {
    if (auto st = read_user(entry.confirm_user_id, entry.confirm_user); !st) return st;
  }

  if (!entry.warning_id.empty()) {
    if (auto st = AttachWarning(ctx, project, entry); !st) return st;
  }

  if (!entry.flow_id.empty()) {
    if (auto st = AttachFlow(ctx, project, entry); !st) return st;
  }

  if (!entry.dashboard_id.empty()) {
    auto d = FindRow<entity::Dashboard>(ctx, db, project, entry.dashboard_id);
    if (!d) {
      // Only an absent dashboard is passed over; a failed read ends the whole call, unlike the
      // report below, where any error falls back to the id.
      if (!NotFound(d.error())) return Fail(d.error());
    } else {
      entry.dashboard = *d;
    }
  }

  if (!entry.report_id.empty()) {
    auto r = FindRow<entity::Report>(ctx, db, project, entry.report_id);
    if (r) {
      entry.report = *r;
    } else {
      // A report that cannot be read (no report table in the project, for one) is shown by its id alone.
      entry.report = std::make_shared<entity::Report>();
      entry.report->id = entry.report_id;
    }
  }

  if (!entry.user_id.empty()) {
    if (auto st = read_user(entry.user_id, entry.user); !st) return st;
  }
  return Ok();
}

// Reads the users anew from the user store, so the entry shows them as they are now.
Result<entity::Log> LogStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  return Read(ctx, project, id, false);
}

// The same read as Get, except that users may come from `users_` and can therefore be older than
// the user store's rows.
Result<entity::Log> LogStore::GetStored(const Ctx& ctx, std::string_view project, const std::string& id) const {
  return Read(ctx, project, id, true);
}

Result<entity::Log> LogStore::AsStored(const Ctx& ctx, std::string_view project, const entity::Log& written) const {
  // The columns only, as a read finds them: nothing attached to the written row is carried over.
  entity::Log entry;
  // Going through the row form drops whatever Attach or the caller had hung on `written`, and the
  // entry is then filled like one read from the database, without a second query for the row
  // itself.
  if (auto st = entry.FromRow(written.ToRow()); !st) return Fail(st.error());
  if (entry.id.empty()) return Fail(New400Response(kCodeNoRow, "数据为空"));
  if (auto st = Attach(ctx, project, entry, true, true); !st) return Fail(st.error());
  return entry;
}

// Common body of Get and GetStored. An error of the lookup is returned as it is; a lookup that
// succeeds but leaves the row empty, or a row without an id, becomes a 400 error with kCodeNoRow.
Result<entity::Log> LogStore::Read(const Ctx& ctx, std::string_view project, const std::string& id,
                                   bool kept_users) const {
  sql::Row found = Json::object();
  if (auto st = deps_.db->FindByID(ctx, project, entity::Log::TableName(), id, sql::Dest(found, &LogStoreLogModel()));
      !st) {
    return Fail(st.error());
  }
  entity::Log entry;
  if (!found.empty()) {
    if (auto st = entry.FromRow(found); !st) return Fail(st.error());
  }
  if (entry.id.empty()) return Fail(New400Response(kCodeNoRow, "数据为空"));
  if (auto st = Attach(ctx, project, entry, true, kept_users); !st) return Fail(st.error());
  return entry;
}

// Answers the document form. Unlike Read, a lookup that succeeds without a row gives an empty
// object, not an error, so callers have to test for emptiness. The record's departments are not
// read, as Attach is called without `full`.
Result<Json> LogStore::GetV2(const Ctx& ctx, std::string_view project, const std::string& id) const {
  sql::Row found = Json::object();
  if (auto st = deps_.db->FindByID(ctx, project, entity::Log::TableName(), id, sql::Dest(found, &LogStoreLogModel()));
      !st) {
    return Fail(st.error());
  }
  entity::Log entry;
  if (!found.empty()) {
    if (auto st = entry.FromRow(found); !st) return Fail(st.error());
  }
  if (entry.id.empty()) return Json::object();
  if (auto st = Attach(ctx, project, entry, false); !st) return Fail(st.error());
  entity::LogSchema form;
  if (auto st = form.FromEntity(entry); !st) return Fail(st.error());
  Json doc = form.ToJson();
  if (!entry.user_id.empty()) {
    if (!deps_.users) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
    // Attach has already set the entry's user, but the document form wants the user store's own
    // document, so that one takes the place of "user". If it is not found, the document keeps what
    // the form wrote.
    auto user = deps_.users->GetV2(ctx, project, entry.user_id);
    if (!user) {
      if (!NotFound(user.error())) return Fail(user.error());
    } else {
      doc["user"] = std::move(*user);
    }
  }
  return doc;
}

// ---- lists ----

namespace {

// The relations a projection key may name, the log column that holds each one's id (empty: none is put) and the
// fields its objects are always read with.
struct Relation {
  std::string_view name;
  std::string_view column;
  std::vector<std::string_view> seeds;
};

// A key matches a relation by its whole name or by the name and a dot, so the order of this list
// does not matter although "table" begins "tableData" and "event" begins "eventHandler". "nodes"
// has neither column nor seeds: the bare key disappears from the log's projection and asks for
// nothing.
const std::vector<Relation>& Relations() {
  static const std::vector<Relation> r = {
      {"user", "user", {"id", "name"}},
      {"confirmUser", "confirmUser", {"id", "name"}},
      {"warning", "warning", {"id"}},
      {"flow", "flow", {"id"}},
      {"dashboard", "dashboard", {"id", "name"}},
      {"report", "report", {"id", "name"}},
      {"table", "table", {"id", "title"}},
      {"tableData", "tableData", {"id", "name"}},
      {"department", "", {"id", "name"}},
      {"event", "event", {"id", "name"}},
      {"eventHandler", "eventHandler", {"id", "name"}},
      {"nodes", "", {}},
  };
  return r;
}

// Columns of joined users that no projection may reach: the list answers whoever may read the log.
bool SecretUserColumn(std::string_view field) {
  // Matches the column itself and paths below it: "password" and "password.x" are refused, while a
  // column such as "passwordNote" is not. A new column of this kind has to be added here and to
  // the erasures in ReadUserRows.
  return field == "password" || field == "oldPwdList" || field.starts_with("password.") ||
         field.starts_with("oldPwdList.");
}

// The callers check that there are ids before they come here; an empty list would be sent on as an
// empty filter value.
sql::QueryOption ById(const std::vector<std::string>& ids, const Json& project) {
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  q.project = project;
  return q;
}

Json Projection(const Json& sub) { return sub.is_object() ? sub : Json::object(); }

// The department relation property of a definition: an array or object property related to "Department".
std::string DeptProperty(const entity::TableSchema& def) {
  // Returns the first property that fits, or an empty name when none does, which the callers take
  // as "this table has no departments". A definition that was not found arrives here empty and
  // ends the same way.
  if (!def.schema.is_object()) return "";
  auto props = def.schema.find("properties");
  if (props == def.schema.end() || !props->is_object()) return "";
  for (const auto& [name, prop] : props->items()) {
    if (!prop.is_object()) continue;
    auto type = prop.find("type");
    auto rel = prop.find("relateTo");
    if (type == prop.end() || !type->is_string() || rel == prop.end() || !rel->is_string()) continue;
    const auto& t = type->get_ref<const std::string&>();
    if ((t == "array" || t == "object") && rel->get_ref<const std::string&>() == "Department") return name;
  }
  return "";
}

// The department ids a record holds in its department field: a list of ids, or of objects with a text "id". The
// stored form (JSON text of the list) is read as the list.
std::vector<std::string> RecordDeptIds(const Json& value) {
  Json list = value;
  if (value.is_string()) {
    // Parsing without exceptions turns broken text into a discarded value, which is no array, so
    // the next check answers with no ids. The text ["d1","d2"] gives d1 and d2.
    list = Json::parse(value.get_ref<const std::string&>(), nullptr, false);
  }
  if (!list.is_array()) return {};
  auto ids = util::InterfaceListToStringList(list);
  if (!ids.empty()) return ids;
  // Reached when the list gave no plain ids: [{"id":"d1"},{"name":"x"}] yields just d1, as
  // elements without a text id are passed over.
  for (const auto& el : list) {
    if (!el.is_object()) continue;
    auto id = el.find("id");
    if (id != el.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

template <class Map>
auto Found(const Map& m, const std::string& id) -> typename Map::mapped_type {
  // A missing id gives a default value, a null pointer for the row maps, so AttachFound can test
  // and assign in one step without inserting into the map.
  auto it = m.find(id);
  return it == m.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

const ListPolicy& ListPolicy::Live() {
  // The live log's policy is the default-constructed one, so changing a default of ListPolicy
  // changes the live lists. It is static because ListRun holds a reference to it.
  static const ListPolicy p;
  return p;
}

// Rewrites `option.project` in place, as List and QueryV2 do: a caller that needs its original
// projection afterwards must keep a copy.
Result<LogPage> LogStore::Query(const Ctx& ctx, std::string_view project, sql::QueryOption& option) const {
  return ListImpl(ctx, project, option, ListPolicy::Live(), false, nullptr);
}

Result<LogPage> LogStore::List(const Ctx& ctx, std::string_view project, sql::QueryOption& option,
                               const ListPolicy& policy) const {
  return ListImpl(ctx, project, option, policy, false, nullptr);
}

// One list read and what its steps share: the relations the projection names with their own fields, the distinct
// ids of each relation on the page, and the rows read for them.
class LogStore::ListRun {
  // Distinct texts in the order first met.
  class IdList {
   public:
    // Adding "a", "b", "a" and "" leaves "a", "b". Dropping the empty id here spares CollectIds a
    // test per column and lets Empty() mean that there is nothing to read.
    void Add(const std::string& id) {
      if (!id.empty() && seen_.insert(id).second) ids_.push_back(id);
    }
    [[nodiscard]] const std::vector<std::string>& Ids() const { return ids_; }
    [[nodiscard]] bool Empty() const { return ids_.empty(); }

   private:
    std::vector<std::string> ids_;
    std::set<std::string> seen_;
  };

 public:
  // Keeps references to the store, context and policy and a view of the project, so a run must not
  // outlive the call that made it. `user_docs` is filled only in the document form and may be
  // null.
  ListRun(const LogStore& store, const Ctx& ctx, std::string_view project, const ListPolicy& policy, bool v2,
          std::map<std::string, Json>* user_docs)
      : store_(store),
        deps_(store.deps_),
        db_(*store.deps_.db),
        ctx_(ctx),
        project_(project),
        policy_(policy),
        v2_(v2),
        user_docs_(user_docs) {}

  // 1-2. The projection: relation keys become the relation's id column, their rest goes to the relation's own.
  void RewriteProjection(sql::QueryOption& option) {
    if (!option.project.is_object()) option.project = Json::object();
    // For example {"type":1,"user.phone":1} becomes {"type":1,"user":1,"id":1} for the log, while
    // the user relation gets {"id":1,"name":1,"phone":1}. Keys that name no relation pass through
    // unchanged.
    Json rewritten = Json::object();
    for (const auto& [key, value] : option.project.items()) {
      const Relation* named = nullptr;
      for (const auto& r : Relations()) {
        // In the document form these three are no relations: their keys stay in the log's own
        // projection as they came.
        if (v2_ && (r.name == "department" || r.name == "event" || r.name == "eventHandler")) continue;
        // The character after the name must be a dot, otherwise "tableData.name" would be taken
        // for the relation "table".
        if (key == r.name || (key.size() > r.name.size() && key.starts_with(r.name) && key[r.name.size()] == '.')) {
          named = &r;
          break;
        }
      }
      if (named == nullptr) {
        rewritten[key] = value;
        continue;
      }
      // The id column has to be selected even if only a field of the relation was asked for, since
      // CollectIds reads the ids from the entries. "department" has no column, because departments
      // are reached through the record.
      if (!named->column.empty()) rewritten[std::string(named->column)] = 1;
      Json& own = SubOf(named->name);
      for (auto seed : named->seeds) own[std::string(seed)] = 1;
      if (key.size() > named->name.size()) {
        std::string rest = key.substr(named->name.size() + 1);
        const bool user_rel = named->name == "user" || named->name == "confirmUser";
        // A refused user field is dropped silently, yet the relation is still joined:
        // "user.password" alone reads the user's id and name.
        if (!rest.empty() && !(user_rel && SecretUserColumn(rest))) own[rest] = value;
      }
    }
    option.project = std::move(rewritten);
    // Entries carry their id whatever the caller selected. A grouping option is left without it,
    // since its rows stand for groups and not for single entries.
    if (!option.Groups()) option.project["id"] = 1;
    option.project.erase("uid");
    option.project.erase("logObj");
  }

  // The entries.
  Status ReadEntries(const sql::QueryOption& option) {
    static const sql::TableModel live_model = entity::Log::Model();
    static const sql::TableModel archive_model = entity::Log::ArchiveModel();
    // Each policy table other than the live one is read under the archive model, so a third table
    // with different columns would need a branch of its own here.
    const sql::TableModel* model = policy_.table == entity::Log::TableName() ? &live_model : &archive_model;
    std::vector<sql::Row> rows;
    auto count = db_.FindFilter(ctx_, project_, policy_.table, option, sql::Dest(rows, model));
    if (!count) return Fail(count.error());
    page_.count = *count;
    // Tells the caller which relations were asked for and with which fields. Entries without
    // fields, such as a bare "nodes", are left out.
    for (const auto& [r, fields] : sub_) {
      if (!fields.empty()) page_.joined[r] = fields;
    }
    page_.entries.reserve(rows.size());
    for (const auto& r : rows) {
      entity::Log e;
      if (auto st = e.FromRow(r); !st) return Fail(st.error());
      page_.entries.push_back(std::move(e));
    }
    return Ok();
  }

  // The ids, distinct, per relation.
  void CollectIds() {
    // A record is found only through its table, and the table column is selected only by a "table"
    // key, so "tableData" without "table" reads no records.
    const bool want_records = Wants("table") && Wants("tableData");
    for (const auto& e : page_.entries) {
      if (Wants("user")) users_.Add(e.user_id);
      if (Wants("table") && !e.table_id.empty()) {
        tables_.Add(e.table_id);
        if (want_records && !e.table_data_id.empty()) records_[e.table_id].Add(e.table_data_id);
      }
      if (Wants("confirmUser")) confirms_.Add(e.confirm_user_id);
      if (Wants("warning")) warnings_.Add(e.warning_id);
      if (Wants("flow")) flows_.Add(e.flow_id);
      if (Wants("dashboard")) dashboards_.Add(e.dashboard_id);
      if (Wants("report")) reports_.Add(e.report_id);
    }
  }
  // Event and event-handler ids are read but attach nothing: the kinds above decide alone.
  [[nodiscard]] bool NothingToJoin() const {
    // Records need no test of their own, because CollectIds adds a record id only after adding its
    // table id.
    return users_.Empty() && confirms_.Empty() && warnings_.Empty() && flows_.Empty() && dashboards_.Empty() &&
           reports_.Empty() && tables_.Empty();
  }

  // Users, with their departments (the document form: with the records of every department-type table).
  Status ReadUsers() {
    // The definitions are fetched before the users, because ReadUserRows puts their ids into the
    // projection as columns; a page without any user spares the query.
    if (v2_ && (!users_.Empty() || !confirms_.Empty())) {
      if (!deps_.tables) return Fail(KindError(ErrorKind::kUnavailable, "表定义存储未配置"));
      auto got = deps_.tables->GetDeptTypeTable(ctx_, project_);
      if (!got) return Fail(got.error());
      dept_tables_ = std::move(*got);
    }
    if (auto st = ReadUserRows(users_, "user", policy_.user_code, user_rows_); !st) return Fail(st.error());
    if (auto st = ReadUserRows(confirms_, "confirmUser", policy_.confirm_user_code, confirm_rows_); !st) {
      return Fail(st.error());
    }
    return Ok();
  }

  // Warnings and flows through their services, dashboards, reports and definitions from the project.
  Status ReadRelated() {
    // Definitions come last in this step, but they must be in `table_rows_` before ReadRecords
    // runs, which takes each table's department field from them.
    if (auto st = ReadWarnings(); !st) return Fail(st.error());
    if (auto st = ReadFlows(); !st) return Fail(st.error());
    if (!dashboards_.Empty()) {
      if (auto st = ReadRows(dashboards_, "dashboard", dashboard_rows_, entity::Dashboard::TableName()); !st) {
        return Fail(Wrap400Err(st.error(), policy_.dashboard_code));
      }
    }
    if (!reports_.Empty()) {
      if (auto st = ReadRows(reports_, "report", report_rows_, entity::Report::TableName()); !st) {
        if (policy_.report_fails) return Fail(Wrap400Err(st.error(), policy_.report_code));
        // ReadRows may have stored some reports before one failed to convert. Clearing them means
        // the page shows either all reports that were found or none.
        report_rows_.clear();
      }
    }
    return ReadTables();
  }

  // 8-10. Per table: its records in one read, then their departments in at most one more.
  Status ReadRecords() {
    // Departments are joined only in the plain form; RewriteProjection does not treat them as a
    // relation in the document form.
    const bool want_depts = !v2_ && Wants("department");
    for (const auto& table_id : tables_.Ids()) {
      auto rec = records_.find(table_id);
      if (rec == records_.end() || rec->second.Empty()) continue;
      entity::TableSchema def;
      if (auto t = table_rows_.find(table_id); t != table_rows_.end()) {
        if (auto st = def.FromEntity(*t->second); !st) return Fail(st.error());
      }
      const std::string dept_field = DeptProperty(def);
      Json proj = Projection(SubOf("tableData"));
      // The department field is added even if the caller did not select it, since the ids are read
      // from the record itself; it then stays in the attached record.
      if (want_depts && !dept_field.empty()) proj[dept_field] = 1;
      proj["id"] = 1;
      std::vector<sql::Row> found;
      auto n = db_.FindFilter(ctx_, project_, table_id, ById(rec->second.Ids(), proj), sql::Dest(found));
      if (!n) {
        // Records that cannot be read do not fail the list: the error is logged and this table's
        // entries go out without their records and departments. A table that is not found is
        // passed over without a log line.
        if (!NotFound(n.error())) log::WithContext(ctx_).Error("查询日志所属的表记录失败:{}", n.error().Text());
        continue;
      }
      std::vector<std::string> table_depts;
      for (auto& r : found) {
        auto id = r.find("id");
        if (id == r.end() || !id->is_string()) continue;
        // Copied, because the iterator points into `r`, which is moved into `record_rows_` at the
        // end of this pass. The department field is read before that move for the same reason.
        const std::string rid = id->get<std::string>();
        if (want_depts && !dept_field.empty()) {
          auto v = r.find(dept_field);
          if (v != r.end() && !v->is_null()) {
            auto ids = RecordDeptIds(*v);
            table_depts.insert(table_depts.end(), ids.begin(), ids.end());
            record_depts_[RecordKey(table_id, rid)] = std::move(ids);
          }
        }
        record_rows_[RecordKey(table_id, rid)] = std::move(r);
      }
      if (!table_depts.empty()) {
        // Many records often share departments, so the ids are made distinct for one query, while
        // `record_depts_` keeps each record's own list. Unlike the records, a failed department
        // read ends the list.
        IdList ids;
        for (const auto& d : table_depts) ids.Add(d);
        if (auto st = ReadRows(ids, "department", dept_rows_, entity::Dept::TableName()); !st) {
          return Fail(Wrap400Err(st.error(), policy_.dept_code));
        }
      }
    }
    return Ok();
  }

  // Attach what was found.
  void AttachFound() {
    // Entries naming the same id share one object: two entries of user "u1" point to the same
    // User, so changing it through one entry shows in the other. The record is copied into each
    // entry instead.
    for (auto& e : page_.entries) {
      if (auto u = Found(user_rows_, e.user_id)) e.user = u;
      if (auto u = Found(confirm_rows_, e.confirm_user_id)) e.confirm_user = u;
      const std::string rk = RecordKey(e.table_id, e.table_data_id);
      if (auto r = record_rows_.find(rk); r != record_rows_.end()) e.table_data = r->second;
      if (auto w = Found(warning_rows_, e.warning_id)) e.warning = w;
      if (auto f = Found(flow_rows_, e.flow_id)) e.flow = f;
      if (auto d = Found(dashboard_rows_, e.dashboard_id)) e.dashboard = d;
      if (auto t = Found(table_rows_, e.table_id)) e.table = t;
      if (auto r = Found(report_rows_, e.report_id)) e.report = r;
      if (auto d = record_depts_.find(rk); d != record_depts_.end()) {
        // Follows the order of the record's own list and skips ids for which no department was
        // found.
        for (const auto& id : d->second) {
          if (auto dept = Found(dept_rows_, id)) e.department.push_back(dept);
        }
      }
    }
  }

  // Moves the page out, so it can be taken once and the run is finished afterwards.
  LogPage TakePage() { return std::move(page_); }

 private:
  // Creates an empty projection when the relation is not there yet. References into the map stay
  // valid through later insertions, which lets RewriteProjection hold one while it adds fields.
  Json& SubOf(std::string_view r) {
    auto it = sub_.find(r);
    if (it == sub_.end()) it = sub_.emplace(std::string(r), Json::object()).first;
    return it->second;
  }
  // An empty projection counts as not wanted, so a relation that SubOf merely created on the way
  // does not start a join.
  [[nodiscard]] bool Wants(std::string_view r) const {
    auto it = sub_.find(r);
    return it != sub_.end() && !it->second.empty();
  }
  // Keyed by table id and record id: two tables may hold records of the same id.
  static std::string RecordKey(const std::string& table, const std::string& id) { return table + '\x1f' + id; }

  // Fills one of two targets: in the document form the documents of `user_docs_`, with `into` left
  // empty, otherwise the rows in `into`. AttachFound therefore attaches no users in the document
  // form, and QueryV2 puts the documents in later.
  Status ReadUserRows(const IdList& ids, std::string_view rel, int64_t code,
                      std::map<std::string, entity::Ptr<entity::User>>& into) {
    if (ids.Empty()) return Ok();
    if (!deps_.users) return Fail(Wrap400Err(KindError(ErrorKind::kUnavailable, "用户存储未配置"), code));
    Json proj = Projection(SubOf(rel));
    if (v2_) {
      for (const auto& t : dept_tables_) proj[t.id] = 1;
      auto q = ById(ids.Ids(), proj);
      auto got = deps_.users->QueryV2(ctx_, project_, q);
      if (!got) return Fail(Wrap400Err(got.error(), code));
      for (auto& d : got->docs) {
        if (d.is_object() && d.contains("id") && d["id"].is_string() && user_docs_ != nullptr) {
          // Erased here as well as refused in the projection, so these columns do not leave with
          // the document even if the user store returns them unasked.
          d.erase("password");
          d.erase("oldPwdList");
          (*user_docs_)[d["id"].get<std::string>()] = d;
        }
      }
      return Ok();
    }
    proj["department"] = 1;
    auto q = ById(ids.Ids(), proj);
    auto got = deps_.users->Query(ctx_, project_, q);
    if (!got) return Fail(Wrap400Err(got.error(), code));
    for (auto& u : got->rows) {
      u.password.clear();
      // The id is copied first, because the user is moved into the shared object and its own `id`
      // cannot be relied on as the key afterwards.
      auto id = u.id;
      into[id] = std::make_shared<entity::User>(std::move(u));
    }
    return Ok();
  }

  // Under a policy that reads only deployed services, an absent one leaves the entries with their
  // warning ids and nothing attached, where the single read would attach a warning holding the id.
  // An error from the service, not found included, fails the list.
  Status ReadWarnings() {
    if (warnings_.Empty() || (policy_.only_deployed && !store_.Deployed("warning"))) return Ok();
    if (!deps_.api) {
      return Fail(Wrap400Err(KindError(ErrorKind::kUnavailable, "平台客户端未配置"), policy_.warning_code));
    }
    Json out;
    // For the ids "w1" and "w2" with no extra fields, this sends
    // {"filter":{"id":["w1","w2"]},"project":{"id":1}}. The id must be among the fields, as the
    // answers are matched to the entries by it.
    Json q = Json{{"filter", {{"id", warnings_.Ids()}}}, {"project", Projection(SubOf("warning"))}};
    auto r = platform::QueryWarn(*deps_.api, ctx_, std::string(project_), "", "", platform::Doc(q), &out);
    if (!r) return Fail(Wrap400Err(r.error(), policy_.warning_code));
    if (out.is_array()) {
      for (const auto& doc : out) {
        entity::WarningSchema form;
        if (auto st = form.FromJson(doc); !st) return Fail(st.error());
        auto row = form.ToEntity();
        if (!row) return Fail(row.error());
        warning_rows_[row->id] = std::make_shared<entity::Warning>(std::move(*row));
      }
    }
    return Ok();
  }

  // The same rules as ReadWarnings, with the flow's own code, and each row passes MarkEndedFlow
  // before it is kept.
  Status ReadFlows() {
    if (flows_.Empty() || (policy_.only_deployed && !store_.Deployed("flow"))) return Ok();
    if (!deps_.api) return Fail(Wrap400Err(KindError(ErrorKind::kUnavailable, "平台客户端未配置"), policy_.flow_code));
    Json out;
    Json q = Json{{"filter", {{"id", flows_.Ids()}}}, {"project", Projection(SubOf("flow"))}};
    auto r = platform::QueryFlow(*deps_.api, ctx_, std::string(project_), platform::Doc(q), &out);
    if (!r) return Fail(Wrap400Err(r.error(), policy_.flow_code));
    if (out.is_array()) {
      for (const auto& doc : out) {
        entity::FlowSchema form;
        if (auto st = form.FromJson(doc); !st) return Fail(st.error());
        auto row = form.ToEntity();
        if (!row) return Fail(row.error());
        entity::MarkEndedFlow(*row, store_.clock_->Seconds());
        flow_rows_[row->id] = std::make_shared<entity::Flow>(std::move(*row));
      }
    }
    return Ok();
  }

  // Rows of a project table by id, under the row type's model.
  template <class R>
  Status ReadRows(const IdList& ids, std::string_view rel, std::map<std::string, entity::Ptr<R>>& out,
                  std::string_view table) {
    // One model per row type, as each instantiation has its own static.
    static const sql::TableModel m = R::Model();
    std::vector<sql::Row> found;
    auto n = db_.FindFilter(ctx_, project_, table, ById(ids.Ids(), Projection(SubOf(rel))), sql::Dest(found, &m));
    if (!n) {
      // A missing table leaves `out` unchanged and counts as success. Rows are added to what `out`
      // already holds, which lets the departments of several tables gather in one map.
      if (NotFound(n.error())) return Ok();
      return Fail(n.error());
    }
    for (const auto& r : found) {
      auto row = std::make_shared<R>();
      if (auto st = row->FromRow(r); !st) return Fail(st.error());
      out[row->id] = std::move(row);
    }
    return Ok();
  }

  // A failed read of the definitions ends the list under the policy's code, although entries whose
  // definition is simply not among the results go on without one.
  Status ReadTables() {
    if (tables_.Empty()) return Ok();
    if (!deps_.tables) {
      return Fail(Wrap400Err(KindError(ErrorKind::kUnavailable, "表定义存储未配置"), policy_.table_code));
    }
    std::vector<entity::Table> got;
    auto n = deps_.tables->Query(ctx_, project_, ById(tables_.Ids(), Projection(SubOf("table"))), got);
    if (!n) return Fail(Wrap400Err(n.error(), policy_.table_code));
    for (auto& t : got) {
      auto id = t.id;
      table_rows_[id] = std::make_shared<entity::Table>(std::move(t));
    }
    return Ok();
  }

  const LogStore& store_;
  const LogStoreDeps& deps_;
  sql::Client& db_;
  const Ctx& ctx_;
  std::string_view project_;
  const ListPolicy& policy_;
  const bool v2_;
  std::map<std::string, Json>* user_docs_;
  // Relation name to its projection. The transparent comparison lets it be searched by string_view
  // without building a string.
  std::map<std::string, Json, std::less<>> sub_;
  LogPage page_;
  IdList users_, confirms_, warnings_, flows_, dashboards_, reports_, tables_;
  std::map<std::string, IdList> records_;  // table id -> record ids
  std::vector<entity::TableSchema> dept_tables_;
  std::map<std::string, entity::Ptr<entity::User>> user_rows_, confirm_rows_;
  std::map<std::string, entity::Ptr<entity::Warning>> warning_rows_;
  std::map<std::string, entity::Ptr<entity::Flow>> flow_rows_;
  std::map<std::string, entity::Ptr<entity::Dashboard>> dashboard_rows_;
  std::map<std::string, entity::Ptr<entity::Report>> report_rows_;
  std::map<std::string, entity::Ptr<entity::Table>> table_rows_;
  std::map<std::string, Json> record_rows_;
  std::map<std::string, std::vector<std::string>> record_depts_;
  std::map<std::string, entity::Ptr<entity::Dept>> dept_rows_;
};

Result<LogPage> LogStore::ListImpl(const Ctx& ctx, std::string_view project, sql::QueryOption& option,
                                   const ListPolicy& policy, bool v2, std::map<std::string, Json>* user_docs) const {
  // The projection is rewritten before the entries are read, the ids are gathered from those
  // entries, and the definitions of ReadRelated come before the records that need them. Attaching
  // comes last, when all the maps are filled.
  ListRun run(*this, ctx, project, policy, v2, user_docs);
  run.RewriteProjection(option);
  if (auto st = run.ReadEntries(option); !st) return Fail(st.error());
  run.CollectIds();
  // Saves the remaining steps, and with them the checks for dependencies: a list that joins
  // nothing works on a store without a user or table store.
  if (run.NothingToJoin()) return run.TakePage();
  if (auto st = run.ReadUsers(); !st) return Fail(st.error());
  if (auto st = run.ReadRelated(); !st) return Fail(st.error());
  if (auto st = run.ReadRecords(); !st) return Fail(st.error());
  run.AttachFound();
  return run.TakePage();
}

// Hands the option on unchanged and the rows back raw, without a model or joins, because grouped
// rows need not have the columns of an entry. The caller names the table, live or archive.
Result<LogRowPage> LogStore::QueryGroup(const Ctx& ctx, std::string_view project, const sql::QueryOption& option,
                                        std::string_view table) const {
  LogRowPage page;
  auto n = deps_.db->FindFilter(ctx, project, table, option, sql::Dest(page.rows));
  if (!n) return Fail(n.error());
  page.count = *n;
  return page;
}

// Runs the live list in its document form and turns each entry into a document. A user that was
// not found leaves "user" as the form wrote it.
Result<LogRowPage> LogStore::QueryV2(const Ctx& ctx, std::string_view project, sql::QueryOption& option) const {
  std::map<std::string, Json> user_docs;
  auto page = ListImpl(ctx, project, option, ListPolicy::Live(), true, &user_docs);
  if (!page) return Fail(page.error());
  LogRowPage out;
  out.count = page->count;
  for (const auto& e : page->entries) {
    entity::LogSchema form;
    if (auto st = form.FromEntity(&e); !st) return Fail(st.error());
    Json doc = form.ToJson();
    // The user as the document form reads it in place of the entry's user, which this form names by its id alone.
    if (auto d = user_docs.find(e.user_id); d != user_docs.end()) doc["user"] = d->second;
    out.rows.push_back(std::move(doc));
  }
  return out;
}

Result<std::vector<entity::NodeLog>> LogStore::QueryNodeLog(const Ctx& ctx, std::string_view project,
                                                            const std::vector<std::string>& node_ids) const {
  return ReadNodeLogs(ctx, project, "nodeId", node_ids);
}

Result<std::vector<entity::NodeLog>> LogStore::QueryNodeLogByLog(const Ctx& ctx, std::string_view project,
                                                                 const std::vector<std::string>& log_ids) const {
  return ReadNodeLogs(ctx, project, "logId", log_ids);
}

// Shared by both lookups; `column` is the filter key and comes from the two callers as a fixed
// name. One row that does not convert fails the whole read, so the result is not silently short.
Result<std::vector<entity::NodeLog>> LogStore::ReadNodeLogs(const Ctx& ctx, std::string_view project,
                                                            std::string_view column,
                                                            const std::vector<std::string>& ids) const {
  static const sql::TableModel m = entity::NodeLog::Model();
  sql::QueryOption q;
  q.filter = Json{{std::string(column), ids}};
  std::vector<sql::Row> rows;
  auto n = deps_.db->FindFilter(ctx, project, entity::NodeLog::TableName(), q, sql::Dest(rows, &m));
  if (!n) return Fail(n.error());
  std::vector<entity::NodeLog> out;
  for (const auto& r : rows) {
    entity::NodeLog l;
    if (auto st = l.FromRow(r); !st) return Fail(st.error());
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace core::oplog
