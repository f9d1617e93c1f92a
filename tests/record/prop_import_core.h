// The running binary for the spreadsheet import of configuration properties: a core on the PostgreSQL the test
// names (the shared one, or one of the test's own), with its upload folder in a folder of the test's own, projects
// seeded through the API (a device table through /core/configDb/upload, assets through POST /core/t/:table/d) and
// workbooks written by openpyxl.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"
#include "support/xlsx_tool.h"

namespace core::record::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kPassword = "Prop@Pass123";

inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0' ? fallback : v;
}

struct Answer {
  long status = 0;
  std::string text;
  Json body;
  int64_t Code() const { return body.is_object() ? body.value("code", int64_t{0}) : 0; }
};

using PgAt = core::testing::PgConn;

// The resident and peak resident memory of a process, in KiB (0 when it cannot be read).
inline long StatusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

class PropImportCore {
 public:
  // `pool`: the database pool's settings as lines under "Gorm"; by default idle connections are kept, as the shipped
  // configuration does (without them every statement opens one).
  bool Start(const PgAt& pg, std::string* why, const std::string& pool = "    MaxIdleConns: 4\n") {
    http_ = core::testing::FreePort();
    const int grpc = core::testing::FreePort();
    tmp_ = dir_.path() + "/tmp";
    std::filesystem::create_directories(tmp_);
    const std::string cfg = core::testing::CoreConfig("core-prop-" + std::to_string(http_), http_, grpc)
                                .Set("App.Log.Level", 2)
                                .Set("App.JWTAuth.SigningKey", "prop-test-key")
                                .Set("App.Server.HTTP.Timeout", 60)
                                .Set("App.MQ.MQTT.ClientIdPrefix", "coreprop" + std::to_string(http_))
                                .Postgres(pg, -1)
                                .Merge(pool, "App.Gorm")
                                .Write(dir_);
    process_.Start({"-c", cfg}, {"TMPDIR=" + tmp_}, dir_.path());
    if (!process_.WaitForPort(http_, 60s)) {
      *why = "no port: " + process_.Stdout() + process_.Stderr();
      return false;
    }
    return true;
  }
  core::testing::CoreProcess& Process() { return process_; }
  // Where the server streams uploads.
  std::string UploadFolder() const { return tmp_ + "/core-uploads"; }
  // Files below the upload folder.
  std::vector<std::string> UploadFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(UploadFolder())) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(UploadFolder(), ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      out.push_back(it->path().string());
    }
    return out;
  }
  // Every file below the test's folder, besides the configuration and the upload folder.
  std::vector<std::string> StrayFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string p = it->path().string();
      if (it->is_directory() || p.rfind(UploadFolder(), 0) == 0 || p.ends_with("config.yaml")) continue;
      out.push_back(p);
    }
    return out;
  }
  const std::string& Folder() const { return dir_.path(); }

  Answer Http(const std::string& method, const std::string& path, const std::string& project,
              const std::string& token, const std::string& body = "",
              std::vector<std::string> headers = {"Content-Type: application/json"}) {
    core::testing::Client client;
    headers.push_back("x-request-project: " + project);
    if (!token.empty()) headers.push_back("Authorization: " + token);
    auto r = client.Do(method, "http://127.0.0.1:" + std::to_string(http_) + path, headers, body);
    Answer a;
    a.status = r.status;
    a.text = r.body;
    a.body = Json::parse(r.body, nullptr, false);
    if (a.body.is_discarded()) a.body = Json();
    if (const std::string* t = r.headers.Find("Token")) last_token_ = *t;
    return a;
  }

  // The import of the workbook bytes with the form fields ("prop", "index", ...), the file under `file_name`.
  Answer Import(const std::string& project, const std::string& token, const std::string& table,
                const std::map<std::string, std::string>& fields, const std::string& workbook,
                const std::string& file_name = "props.xlsx") {
    const std::string b = "prop-import-boundary-7f3a";
    std::string body;
    for (const auto& [k, v] : fields) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
            "\"\r\nContent-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n\r\n" + workbook +
            "\r\n--" + b + "--\r\n";
    return Http("POST", "/core/t/record/update/excel/prop/" + table, project, token, body,
                {"Content-Type: multipart/form-data; boundary=" + b});
  }

  std::string Login(const std::string& project, const std::string& name) {
    last_token_.clear();
    auto in = Http("POST", "/core/auth/login", project, "", Json{{"username", name}, {"password", kPassword}}.dump());
    EXPECT_EQ(in.status, 200) << in.text;
    std::string t = in.body.is_object() && in.body.contains("token") && in.body["token"].is_string()
                        ? in.body["token"].get<std::string>()
                        : last_token_;
    if (!t.empty() && t.rfind("Bearer ", 0) != 0) t = "Bearer " + t;
    return t;
  }

 private:
  core::testing::TempDir dir_;
  core::testing::CoreProcess process_;
  std::string tmp_;
  int http_ = 0;
  std::string last_token_;
};

// Registers the project and seeds it: the root user, a user "viewer" who made the device table t1, the table
// through a configuration import (its users see the records they created) and the assets d1, d2 and d3 (each with
// the configuration record a device table's record gets). False with the failing step in `why`.
// A user the root user creates is a super administrator and every asset is the root user's: `demote` (given the
// viewer's id) takes the first from the viewer and makes d1 and d3 his before he logs in, so he sees those two only.
inline bool SeedProject(PropImportCore& core, const std::string& project, std::string* root, std::string* viewer,
                        std::string* why, const std::function<bool(const std::string&)>& demote = nullptr) {
  auto step = [&](const char* what, const Answer& a) {
    if (a.status == 200) return true;
    *why = fmt::format("{}: {} {}", what, a.status, a.text);
    return false;
  };
  if (!step("register", core.Http("POST", "/core/register/admin", project, "", Json{{"password", kPassword}}.dump()))) {
    return false;
  }
  *root = core.Login(project, "root");
  // A user of a table with view rules needs a role for them to be read.
  auto role = core.Http("POST", "/core/role", project, *root, Json{{"name", "viewers"}}.dump());
  if (!step("role", role)) return false;
  const Json roles = Json::array({{{"id", role.body.value("InsertedID", "")}}});
  auto user = core.Http("POST", "/core/user", project, *root,
                        Json{{"name", "viewer"}, {"password", kPassword}, {"roles", roles}}.dump());
  if (!step("viewer", user)) return false;
  const std::string viewer_id = user.body.value("InsertedID", "");
  Json table{{"id", "t1"},
             {"title", "设备"},
             {"function", R"(["device","warning"])"},
             {"schema", R"({"properties":{"name":{"type":"string"}}})"},
             {"permission", R"({"view":{"permissionLimit":["self"]}})"},
             {"creator", viewer_id}};
  Json file{{"collections", {{"table", Json::array({table})}}}, {"format", "core-configdb"}, {"version", 1}};
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"collections\"\r\n\r\n[\"table\"]\r\n--b\r\n"
                           "Content-Disposition: form-data; name=\"file\"; filename=\"c.json\"\r\n\r\n" +
                           file.dump() + "\r\n--b--\r\n";
  if (!step("table", core.Http("POST", "/core/configDb/upload", project, *root, body,
                               {"Content-Type: multipart/form-data; boundary=b"}))) {
    return false;
  }
  for (const char* id : {"d1", "d2", "d3"}) {
    if (!step(id, core.Http("POST", "/core/t/t1/d", project, *root,
                            Json{{"id", id}, {"name", std::string("设备") + id}}.dump()))) {
      return false;
    }
  }
  if (demote && !demote(viewer_id)) {
    *why = "the viewer stays an administrator";
    return false;
  }
  *viewer = core.Login(project, "viewer");
  return !root->empty() && !viewer->empty();
}

// The bytes of a workbook openpyxl writes from the layout ({"sheets": [{"name", "rows"}]}).
inline std::string Workbook(const Json& layout) {
  core::testing::TempDir d;
  const std::string path = d.path() + "/book.xlsx";
  EXPECT_TRUE(core::testing::WriteWorkbook(path, layout)) << layout.dump();
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Json Sheet(const std::string& name, Json rows) { return Json{{"name", name}, {"rows", std::move(rows)}}; }

using ::core::testing::WaitUntil;

}  // namespace core::record::testing
