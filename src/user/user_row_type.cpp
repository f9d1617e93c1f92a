// The run-time user row type: the fixed user columns preceded by one text column per department-type table, used to
// migrate "user" and to read a user document as a row of that type.
#include <fmt/format.h>

#include "entity/base.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "user/user_store.h"
#include "util/time_util.h"

namespace core::user {
namespace {

using schema::RowColumn;
using schema::SqlType;
using schema::ValueKind;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

// A column as the fixed user row declares it, so that the migration never changes what the fixed form created.
RowColumn Fixed(const std::string& column, ValueKind kind, SqlType sql, std::string comment) {
  static const sql::TableModel model = entity::User::Model();
  RowColumn c;
  c.field = Upper(column);
  c.kind = kind;
  c.json_key = column;
  c.column = column;
  c.sql = sql;
  c.comment = std::move(comment);
  if (const sql::Column* col = model.Find(column)) {
    sql::Column fixed = *col;
    fixed.comment = c.comment;
    c.fixed = fixed;
    c.primary = fixed.primary;
    c.not_null = fixed.not_null;
    for (const auto& ix : model.indexes) {
      for (const auto& ic : ix.columns) {
        if (ic.name == column) c.fixed_indexes.push_back(ix);
      }
    }
  }
  return c;
}

// The kind of a field whose type follows the document's value (a JSON number gives a floating-point field).
ValueKind KindOfValue(const Json& v, ValueKind fallback) {
  if (v.is_string()) return ValueKind::kText;
  if (v.is_number()) return ValueKind::kReal;
  if (v.is_boolean()) return ValueKind::kBool;
  if (v.is_structured()) return ValueKind::kRawJson;
  return fallback;
}

const Json* Present(const Json* doc, const char* key) {
  if (doc == nullptr || !doc->is_object()) return nullptr;
  auto it = doc->find(key);
  if (it == doc->end() || it->is_null()) return nullptr;
  return &*it;
}

constexpr const char* kTimeColumns[] = {"timeoutTimeUse", "noOpTimeouttime",       "noOpTimeouttimeAdmin",
                                        "pwdTimeouttime", "errorLoginTimeouttime", "errorLoginTimeouttimeAdmin"};

std::vector<RowColumn> FixedColumns(const Json* doc) {
  std::vector<RowColumn> cols;
  auto text = [&](const char* name, const char* comment) {
    cols.push_back(Fixed(name, ValueKind::kText, SqlType::kString, comment));
  };
  auto plain = [&](const char* name, ValueKind kind, const char* comment) {
    cols.push_back(Fixed(name, kind, SqlType::kNone, comment));
  };
  RowColumn id = Fixed("id", ValueKind::kText, SqlType::kString, "唯一标识");
  if (const Json* v = Present(doc, "id")) id.kind = KindOfValue(*v, ValueKind::kText);
  cols.push_back(std::move(id));
  text("password", "用户密码");
  text("name", "用户名称");
  text("dataSetting", "表记录配置");
  text("email", "用户邮箱");
  text("type", "类型");
  text("openid", "用户openid");
  text("openName", "用户微信名称");
  text("nickName", "用户微信昵称");
  text("dduserid", "钉钉用户ID");
  text("phone", "电话信息");
  text("industry", "行业配置");
  text("permission", "用户权限");
  text("extra", "额外属性");
  text("remark", "备注");
  text("dashboard", "画面id");
  text("startTime", "有效期起始时间配置");
  text("pageSetting", "页配置");
  text("mainmenu", "主页菜单配置");
  text("shareUserType", "分享画面类型");
  text("warningFilter", "报警分组配置");
  text("pwdExpireConfig", "强制修改密码时长配置");
  plain("isSuper", ValueKind::kBool, "判断用户是否是超级管理员的标志位");
  plain("isShare", ValueKind::kBool, "判断用户是否是分享用户");
  plain("onlyNode", ValueKind::kBool, "仅管理个人资产");
  plain("noChildDept", ValueKind::kBool, "不查看子部门报警数据");
  plain("disabled", ValueKind::kBool, "禁用");
  plain("binddingtalk", ValueKind::kBool, "绑定钉钉");
  plain("adminAccess", ValueKind::kBool, "adminAccess");
  for (auto [name, comment] : {std::pair{"expireUse", "有效时长(秒)"}, std::pair{"expires", "旧有效时长(秒)"}}) {
    RowColumn c = Fixed(name, ValueKind::kInt, SqlType::kNone, comment);
    if (const Json* v = Present(doc, name)) c.kind = KindOfValue(*v, ValueKind::kInt);
    cols.push_back(std::move(c));
  }
  RowColumn created = Fixed("createTime", ValueKind::kTime, SqlType::kNone, "创建时间");
  created.auto_create = true;
  cols.push_back(std::move(created));
  const char* time_comments[] = {"分享画面超时时间",         "不操作预期超时时间", "不操作预期超时时间(中台)",
                                 "强制修改密码预期超时时间", "冻结预期超时时间",   "冻结预期超时时间(中台)"};
  for (size_t i = 0; i < std::size(kTimeColumns); ++i) {
    cols.push_back(Fixed(kTimeColumns[i], ValueKind::kOptTime, SqlType::kTime, time_comments[i]));
  }
  return cols;
}

RowColumn DeptColumn(const entity::TableSchema& t) {
  RowColumn c;
  // A table id that is no identifier in upper case (a hexadecimal id beginning with a digit, a sign, a repeat of a
  // fixed column) makes the build fail, so the operation answers 120200029 naming the field instead of migrating a
  // column under another name than the table's.
  c.field = Upper(t.id);
  c.kind = ValueKind::kText;
  c.json_key = t.id;
  c.column = t.id;
  c.sql = SqlType::kString;
  c.comment = t.title;
  return c;
}

}  // namespace

Result<schema::RowTypePtr> UserStore::BuildUserRowType(const std::vector<entity::TableSchema>& dept_tables,
                                                       const Json* doc) {
  std::vector<RowColumn> cols;
  for (const auto& t : dept_tables) {
    // The document variant: tables up to the first one the document lacks.
    if (doc != nullptr && (!doc->is_object() || !doc->contains(t.id))) break;
    cols.push_back(DeptColumn(t));
  }
  for (auto& c : FixedColumns(doc)) cols.push_back(std::move(c));
  auto type = schema::RowType::Build(std::move(cols), std::string(entity::User::TableName()));
  if (!type) return Fail(schema::RowTypeFault(type.error()));
  return type;
}

Status UserStore::ChangeUserStruct(const Ctx& ctx, std::string_view project) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  if (!tables_) return Fail(KindError(ErrorKind::kUnavailable, "表定义存储未配置"));
  auto depts = tables_->GetDeptTypeTable(ctx, project);
  if (!depts) return Fail(depts.error());
  return schema::RecoverRowType([&]() -> Status {
    auto type = BuildUserRowType(*depts, nullptr);
    if (!type) return Fail(type.error());
    // A migration runs to its end whatever the request's deadline.
    Ctx bg = NewTaskCtx(ctx);
    if (bg.project_id.empty()) bg.project_id = std::string(project);
    return (*db)->UpdateTable(bg, project, entity::User::TableName(), &(*type)->Model());
  });
}

Result<schema::Record> UserStore::GetUserStructData(const Ctx& ctx, std::string_view project,
                                                    const Json& user_doc) const {
  if (!tables_) return Fail(KindError(ErrorKind::kUnavailable, "表定义存储未配置"));
  if (!user_doc.is_object()) {
    return Fail(Errorf(fmt::format("json: cannot unmarshal {} into the user row", entity::JsonKindName(user_doc))));
  }
  auto depts = tables_->GetDeptTypeTable(ctx, project);
  if (!depts) return Fail(depts.error());
  return schema::RecoverRowType([&]() -> Result<schema::Record> {
    Json doc = user_doc;
    for (const auto& t : *depts) {
      auto it = doc.find(t.id);
      if (it == doc.end()) break;
      auto text = entity::EncodeJson(*it);
      if (!text) return Fail(text.error());
      *it = std::move(*text);
    }
    for (const char* k : kTimeColumns) {
      auto it = doc.find(k);
      if (it == doc.end() || !it->is_string()) continue;
      const std::string s = it->get<std::string>();
      auto t = util::ConvertStringToTime(util::FormatTimeFormat(s), s, util::Zone::Local());
      if (!t) return Fail(Wrap400Err(t.error(), kCodeTimeParse));
      // The row keeps the instant; its JSON form is RFC 3339.
      *it = entity::FormatRfc3339(*t);
    }
    auto type = BuildUserRowType(*depts, &user_doc);
    if (!type) return Fail(type.error());
    schema::Record rec = schema::EmptyRecord(*type);
    if (auto st = rec.FromJson(doc); !st) return Fail(st.error());
    return rec;
  });
}

}  // namespace core::user
