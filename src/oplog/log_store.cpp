#include "oplog/log_store.h"

#include "entity/dashboard.h"
#include "entity/dept.h"
#include "entity/flow.h"
#include "entity/report.h"
#include "entity/setting.h"
#include "entity/table.h"
#include "entity/user.h"
#include "entity/warning.h"
#include "platform/calls/flow.h"
#include "platform/calls/warning.h"
#include "platform/client.h"
#include "settings/dependencies.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "user/user_store.h"

namespace core::oplog {
namespace {

const sql::TableModel& LogModel() {
  static const sql::TableModel m = entity::Log::Model();
  return m;
}

// A related object that is not there is no failure of the read: the step goes on without it.
bool NotFound(const Error& e) { return Is(e, ErrorKind::kNotFound); }

// Reads one row of a row type by id; a missing row reads as an empty row.
template <class R>
Result<entity::Ptr<R>> FindRow(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& id) {
  static const sql::TableModel model = R::Model();
  sql::Row found = Json::object();
  if (auto st = db.FindByID(ctx, project, R::TableName(), id, sql::Dest(found, &model)); !st) {
    return Fail(st.error());
  }
  auto row = std::make_shared<R>();
  if (!found.empty()) {
    if (auto st = row->FromRow(found); !st) return Fail(st.error());
  }
  return row;
}

}  // namespace

LogStore::LogStore(LogStoreDeps deps) : deps_(std::move(deps)) {}

bool LogStore::Deployed(std::string_view service) const {
  return deps_.dependencies && settings::ServiceDeployed(*deps_.dependencies, service);
}

Status LogStore::Create(const Ctx& ctx, std::string_view project, entity::Log* entry) const {
  if (entry == nullptr) return Fail(New400Response(kCodeLogEmpty, ""));
  if (!deps_.settings) return Fail(KindError(ErrorKind::kUnavailable, "设置存储未配置"));
  auto settings = Settings(ctx, project);
  if (!settings) return Fail(settings.error());
  return Create(ctx, project, entry, settings->get());
}

Result<std::shared_ptr<const entity::Setting>> LogStore::Settings(const Ctx& ctx, std::string_view project) const {
  if (!deps_.settings) return Fail(KindError(ErrorKind::kUnavailable, "设置存储未配置"));
  return deps_.settings->First(ctx, project);
}

Status LogStore::Create(const Ctx& ctx, std::string_view project, entity::Log* entry, const entity::Setting* settings,
                        bool* stored) const {
  if (stored != nullptr) *stored = false;
  if (entry == nullptr) return Fail(New400Response(kCodeLogEmpty, ""));
  if (entry->id.empty()) entry->id = entity::NewObjectId();
  if (!deps_.settings) return Fail(KindError(ErrorKind::kUnavailable, "设置存储未配置"));
  entity::SettingSchemaNoStruct doc;
  // A settings row that does not convert whole still gives what it converted: the rule is read from that.
  (void)doc.FromEntity(settings == nullptr ? entity::Setting{} : *settings);
  if (doc.log_save_rule) {
    auto it = doc.log_save_rule->find(entry->type);
    if (it != doc.log_save_rule->end() && !it->second) return Ok();
  }
  auto saved = deps_.db->Save(ctx, project, entity::Log::TableName(), sql::Item(entry->ToRow(), &LogModel()));
  if (!saved) return Fail(saved.error());
  if (stored != nullptr) *stored = true;
  return Ok();
}

Status LogStore::Attach(const Ctx& ctx, std::string_view project, entity::Log& entry, bool full,
                        bool kept_users) const {
  sql::Client& db = *deps_.db;
  if (!entry.table_id.empty()) {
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
      if (auto st = def.FromEntity(*entry.table); !st) return Fail(st.error());
    }
    if (has_table && !entry.table_data_id.empty()) {
      sql::Row record = Json::object();
      auto st = db.FindByID(ctx, project, entry.table->id, entry.table_data_id, sql::Dest(record));
      if (!st) {
        if (!NotFound(st.error())) return Fail(st.error());
      } else {
        entry.table_data = record;
        if (full) {
          if (!deps_.departments) {
            return Fail(Wrap400Err(KindError(ErrorKind::kUnavailable, "表记录部门查询未配置"), kCodeRecordDept));
          }
          auto ids = deps_.departments->QueryTableDataDept(ctx, project, def, entry.table_data_id);
          if (!ids) return Fail(Wrap400Err(ids.error(), kCodeRecordDept));
          entry.department_ids = *ids;
          if (!entry.department_ids.empty()) {
            static const sql::TableModel dept_model = entity::Dept::Model();
            sql::QueryOption q;
            q.filter = Json{{"id", entry.department_ids}};
            std::vector<sql::Row> rows;
            auto n = db.FindFilter(ctx, project, entity::Dept::TableName(), q, sql::Dest(rows, &dept_model));
            if (!n) {
              if (!NotFound(n.error())) return Fail(n.error());
            } else {
              for (const auto& r : rows) {
                auto d = std::make_shared<entity::Dept>();
                if (auto dst = d->FromRow(r); !dst) return Fail(dst.error());
                entry.department.push_back(std::move(d));
              }
            }
          }
        }
      }
    }
  }

  auto read_user = [&](const std::string& id, entity::Ptr<entity::User>& out) -> Status {
    if (!deps_.users) return Fail(KindError(ErrorKind::kUnavailable, "用户存储未配置"));
    const std::string key = kept_users ? std::string(project) + '\x1f' + id : std::string();
    if (kept_users) {
      if (auto kept = users_.Get(key)) {
        out = std::make_shared<entity::User>(*kept);
        return Ok();
      }
    }
    auto u = deps_.users->Get(ctx, project, id);
    if (!u) {
      if (NotFound(u.error())) return Ok();
      return Fail(u.error());
    }
    out = std::make_shared<entity::User>(std::move(*u));
    if (kept_users) users_.Set(key, std::make_shared<const entity::User>(*out));
    return Ok();
  };
  if (!entry.confirm_user_id.empty()) {
    if (auto st = read_user(entry.confirm_user_id, entry.confirm_user); !st) return st;
  }

  if (!entry.warning_id.empty()) {
    entity::WarningSchema form;
    form.id = entry.warning_id;
    if (Deployed("warning")) {
      if (!deps_.api) return Fail(Wrap400Err(KindError(ErrorKind::kUnavailable, "平台客户端未配置"), kCodeWarningRead));
      Json doc;
      auto got = platform::GetWarn(*deps_.api, ctx, std::string(project), "", entry.warning_id, &doc);
      if (!got) {
        if (!NotFound(got.error())) return Fail(Wrap400Err(got.error(), kCodeWarningRead));
      } else if (doc.is_object()) {
        form = entity::WarningSchema{};
        if (auto st = form.FromJson(doc); !st) return Fail(Wrap400Err(st.error(), kCodeWarningRead));
      }
    }
    auto row = form.ToEntity();
    if (!row) return Fail(row.error());
    entry.warning = std::make_shared<entity::Warning>(std::move(*row));
  }

  if (!entry.flow_id.empty()) {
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
    entry.flow = std::make_shared<entity::Flow>(std::move(*row));
  }

  if (!entry.dashboard_id.empty()) {
    auto d = FindRow<entity::Dashboard>(ctx, db, project, entry.dashboard_id);
    if (!d) {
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

Result<entity::Log> LogStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  return Read(ctx, project, id, false);
}

Result<entity::Log> LogStore::GetStored(const Ctx& ctx, std::string_view project, const std::string& id) const {
  return Read(ctx, project, id, true);
}

Result<entity::Log> LogStore::AsStored(const Ctx& ctx, std::string_view project, const entity::Log& written) const {
  // The columns only, as a read finds them: nothing attached to the written row is carried over.
  entity::Log entry;
  if (auto st = entry.FromRow(written.ToRow()); !st) return Fail(st.error());
  if (entry.id.empty()) return Fail(New400Response(kCodeLogEmpty, "数据为空"));
  if (auto st = Attach(ctx, project, entry, true, true); !st) return Fail(st.error());
  return entry;
}

Result<entity::Log> LogStore::Read(const Ctx& ctx, std::string_view project, const std::string& id,
                                   bool kept_users) const {
  sql::Row found = Json::object();
  if (auto st = deps_.db->FindByID(ctx, project, entity::Log::TableName(), id, sql::Dest(found, &LogModel())); !st) {
    return Fail(st.error());
  }
  entity::Log entry;
  if (!found.empty()) {
    if (auto st = entry.FromRow(found); !st) return Fail(st.error());
  }
  if (entry.id.empty()) return Fail(New400Response(kCodeLogEmpty, "数据为空"));
  if (auto st = Attach(ctx, project, entry, true, kept_users); !st) return Fail(st.error());
  return entry;
}

Result<Json> LogStore::GetV2(const Ctx& ctx, std::string_view project, const std::string& id) const {
  sql::Row found = Json::object();
  if (auto st = deps_.db->FindByID(ctx, project, entity::Log::TableName(), id, sql::Dest(found, &LogModel())); !st) {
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
    auto user = deps_.users->GetV2(ctx, project, entry.user_id);
    if (!user) {
      if (!NotFound(user.error())) return Fail(user.error());
    } else {
      doc["user"] = std::move(*user);
    }
  }
  return doc;
}

}  // namespace core::oplog
