// The running binary for the spreadsheet import of records (the core of the configuration-property import's tests),
// with a project seeded through the API: the table t1 through /core/configDb/upload with the properties code
// (unique), name (required), n (number), ok (boolean), day (a date text), loc (a map object) and owner (a user),
// and workbooks written by openpyxl.
#pragma once

#include "record/prop_import_core.h"

namespace core::archive::testing {

using record::testing::Answer;
using record::testing::PgAt;
using record::testing::PropImportCore;
using record::testing::Sheet;
using record::testing::WaitUntil;
using record::testing::Workbook;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The pool of configs/config.yaml: an import runs a few statements per row, each on a connection of its own without
// idle ones.
inline constexpr const char* kImportPool = "    MaxOpenConns: 16\n    MaxIdleConns: 4\n";

inline const Json kTitles = Json::array({"ID", "编码", "名称", "数量", "启用", "日期", "位置"});

inline std::string T1Schema() {
  return Json{{"properties",
               {{"code", {{"type", "string"}, {"title", "编码"}, {"unique", true}}},
                {"name", {{"type", "string"}, {"title", "名称"}, {"need", true}}},
                {"n", {{"type", "number"}, {"title", "数量"}, {"dbType", "Double"}}},
                {"ok", {{"type", "boolean"}, {"title", "启用"}}},
                {"day", {{"type", "string"}, {"title", "日期"}, {"format", "date"}}},
                {"loc", {{"type", "object"}, {"title", "位置"}, {"fieldType", "map"}}},
                {"owner", {{"type", "object"}, {"title", "负责人"}, {"relateTo", "User"}}}}}}
      .dump();
}

// Registers the project and makes t1; the root user's token in `root`. False with the failing step in `why`.
inline bool SeedImportProject(PropImportCore& core, const std::string& project, std::string* root, std::string* why) {
  auto step = [&](const char* what, const Answer& a) {
    if (a.status == 200) return true;
    *why = fmt::format("{}: {} {}", what, a.status, a.text);
    return false;
  };
  if (!step("register", core.Http("POST", "/core/register/admin", project, "",
                                  Json{{"password", record::testing::kPassword}}.dump()))) {
    return false;
  }
  *root = core.Login(project, "root");
  Json table{{"id", "t1"}, {"title", "导入表"}, {"schema", T1Schema()}};
  Json file{{"collections", {{"table", Json::array({table})}}}, {"format", "core-configdb"}, {"version", 1}};
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"collections\"\r\n\r\n[\"table\"]\r\n--b\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"c.json\"\r\n\r\n" +
      file.dump() + "\r\n--b--\r\n";
  return step("table", core.Http("POST", "/core/configDb/upload", project, *root, body,
                                 {"Content-Type: multipart/form-data; boundary=b"}));
}

// The record import of the workbook bytes, the file under `file_name`; `tail` follows the switches in the path
// (a query, for example).
inline Answer ImportRecords(PropImportCore& core, const std::string& project, const std::string& token,
                            const std::string& table, const std::string& workbook, const std::string& switches,
                            const std::string& file_name = "records.xlsx",
                            const std::map<std::string, std::string>& fields = {}) {
  const std::string b = "record-import-boundary-51c9";
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
          "\"\r\nContent-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n\r\n" + workbook +
          "\r\n--" + b + "--\r\n";
  return core.Http("POST", "/core/t/" + table + "/d/import/excel/" + switches, project, token, body,
                   {"Content-Type: multipart/form-data; boundary=" + b});
}

// A record sheet: a first row the import skips, the titles, then the rows.
inline std::string RecordBook(const Json& titles, const Json& rows) {
  Json all = Json::array({Json::array({"导入说明"}), titles});
  for (const auto& r : rows) all.push_back(r);
  return Workbook(Json{{"sheets", Json::array({Sheet("Sheet1", all)})}});
}

}  // namespace core::archive::testing

namespace core::archive::testing {

// The function sheet "设备配置" of the department and device tables' imports, as the request's "columns" names it.
inline const std::string kDeviceColumns =
    R"([{"title":"设备配置","name":"device","data":[{"title":"设备配置-设备驱动","name":"device.driver","type":"string"},)"
    R"({"title":"端口","name":"device.port","type":"number"},{"title":"参数","name":"device.args","type":"object"}]}])";
inline const Json kDeviceTitles = Json::array({"设备配置-设备驱动", "端口", "参数"});

// The department table of these imports: a user table whose functions hold "dataAuth" ("dept" itself names the
// built-in departments, which a table-data read of "dept" reads instead).
inline constexpr const char* kDeptTable = "branch";

// Registers the project and makes, through /core/configDb/upload, the department table kDeptTable (function
// "dataAuth"; name, tableSetting, tableDataSetting) and the device table dev (name, and depts: a list relating to the
// department table), then the departments `depts` as its records (their settings are for the test to write). The
// root user's token in `root`.
inline bool SeedGrantProject(PropImportCore& core, const std::string& project, const std::vector<std::string>& depts,
                             std::string* root, std::string* why) {
  auto step = [&](const std::string& what, const Answer& a) {
    if (a.status == 200) return true;
    *why = fmt::format("{}: {} {}", what, a.status, a.text);
    return false;
  };
  if (!step("register", core.Http("POST", "/core/register/admin", project, "",
                                  Json{{"password", record::testing::kPassword}}.dump()))) {
    return false;
  }
  *root = core.Login(project, "root");
  const Json dept{{"id", kDeptTable},
                  {"title", "部门"},
                  {"function", R"(["dataAuth"])"},
                  {"schema", Json{{"properties",
                                   {{"name", {{"type", "string"}, {"title", "名称"}}},
                                    {"tableSetting", {{"type", "array"}, {"title", "表权限"}}},
                                    {"tableDataSetting", {{"type", "array"}, {"title", "记录权限"}}}}}}
                                 .dump()}};
  const Json dev{
      {"id", "dev"},
      {"title", "设备"},
      {"function", R"(["device"])"},
      {"schema", Json{{"properties",
                       {{"name", {{"type", "string"}, {"title", "名称"}}},
                        {"depts", {{"type", "array"}, {"title", "部门"}, {"relate", {{"id", kDeptTable}}}}}}}}
                     .dump()}};
  Json file{{"collections", {{"table", Json::array({dept, dev})}}}, {"format", "core-configdb"}, {"version", 1}};
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"collections\"\r\n\r\n[\"table\"]\r\n--b\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"c.json\"\r\n\r\n" +
      file.dump() + "\r\n--b--\r\n";
  if (!step("tables", core.Http("POST", "/core/configDb/upload", project, *root, body,
                                {"Content-Type: multipart/form-data; boundary=b"}))) {
    return false;
  }
  // The upload writes the definitions past the process's definition cache (the login read the department tables
  // into it); a definition written through the schema routes drops the project's cached ones.
  if (!step("touch", core.Http("POST", "/core/t/schema", project, *root,
                               Json{{"id", "touch"}, {"title", "缓存"}, {"schema", Json::object()}}.dump()))) {
    return false;
  }
  for (const auto& id : depts) {
    if (!step(id, core.Http("POST", fmt::format("/core/t/{}/d", kDeptTable), project, *root,
                            Json{{"id", id}, {"name", "部门" + id}}.dump()))) {
      return false;
    }
  }
  return true;
}

// A workbook of the device table: the record sheet (ID, 名称, 部门) and the further sheets given.
inline std::string DeviceBook(const Json& rows, const Json& more_sheets = Json::array()) {
  Json all = Json::array({Json::array({"导入说明"}), Json::array({"ID", "名称", "部门"})});
  for (const auto& r : rows) all.push_back(r);
  Json sheets = Json::array({Sheet("Sheet1", all)});
  for (const auto& s : more_sheets) sheets.push_back(s);
  return Workbook(Json{{"sheets", sheets}});
}

// A function sheet: a first row the import skips, the titles, then the rows.
inline Json FunctionSheet(const std::string& name, const Json& titles, const Json& rows) {
  Json all = Json::array({Json::array({"配置说明"}), titles});
  for (const auto& r : rows) all.push_back(r);
  return Sheet(name, all);
}

}  // namespace core::archive::testing
