// The media library served in process: the media module's routes with their token rules over a scratch file-server
// directory (library "mediaLibrary", users' folder "userFiles", a built-in folder holding 图标/a.png), with the log
// entries written through the real log writer into a project of a real database. Multipart bodies go through the
// streaming reader first, as the transport feeds them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entity/helpers/store_fixture.h"
#include "entity/log.h"
#include "frame/auth/http/caller.h"
#include "frame/http/multipart.h"
#include "frame/http/route_table.h"
#include "media/module.h"
#include "oplog/module.h"
#include "scratch.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"

namespace core::media::testing {

using system::testing::Reply;

struct LibraryServer {
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  fs::path scratch, root;
  std::shared_ptr<sql::Client> db;
  std::unique_ptr<oplog::Module> oplog;
  std::unique_ptr<Module> module;
  http::Engine engine{"test"};
  // The MediaLibraryPath and UserFilesPath keys Build configures.
  std::string library_key = "mediaLibrary";
  std::string users_key = "userFiles";
  // What the route guard answers for a user, by kind: "admin" (root is one), "member" (every user not named here),
  // "roleless", "share" or "deleted".
  std::map<std::string, std::string> kinds;

  std::string KindOf(const std::string& user) const {
    if (user == "root") return "admin";
    auto it = kinds.find(user);
    return it == kinds.end() ? "member" : it->second;
  }
  // The guard's answers as the wiring hands them to the module.
  LibraryRights Rights() const {
    LibraryRights r;
    r.allow = [this](const Ctx&, std::string_view, const auth::TokenUser& caller, Who who) -> Status {
      const std::string kind = KindOf(caller.user_id);
      if (kind == "deleted") return Fail(errs::InvalidToken());
      if (kind == "admin" || who == Who::kAnyCaller) return Ok();
      if (who == Who::kMembers && kind == "member") return Ok();
      return Fail(errs::NoPerm());
    };
    r.share_user = [this](const Ctx&, std::string_view, const std::string& user) -> Result<bool> {
      const std::string kind = KindOf(user);
      if (kind == "deleted") return Fail(KindError(ErrorKind::kNotFound, "用户不存在"));
      return kind == "share";
    };
    return r;
  }

  // Call under ASSERT_NO_FATAL_FAILURE. `db` null: no log writer.
  // `built_in`: the SystemDefaultMediaLibrary setting.
  // `rights`: the rules the library asks (empty: the stand-in answers of `kinds`).
  void Build(std::shared_ptr<sql::Client> database, bool built_in_mod = false, uint64_t max_unpack = uint64_t{4} << 30,
             const std::string& built_in = "builtin", LibraryRights rights = {}) {
    scratch = MakeScratch();
    root = scratch / "files";
    WriteText(root / "builtin/图标/a.png", "builtin-png");
    db = std::move(database);
    std::shared_ptr<const oplog::Log> writer;
    if (db) {
      settings::OperationOptions o;
      o.address = "http://127.0.0.1:1";  // nothing listens: no dependency list
      o.timeout = std::chrono::seconds(1);
      auto setting = settings::SettingStore::New(nullptr, db, nullptr, o);
      ASSERT_TRUE(setting.has_value());
      oplog::LogStoreDeps deps;
      deps.db = db;
      deps.settings = *setting;
      oplog = std::make_unique<oplog::Module>(auther, core::SystemClock(), deps, "root");
      writer = oplog->LogWriter();
    }
    MediaOptions opts{root.string(), "localhost"};
    opts.max_unpack = max_unpack;
    opts.library = MediaLibraryConf{root.string(), library_key, users_key, built_in, built_in_mod};
    module = std::make_unique<Module>(root.string(), core::SystemClock(), opts, auther, writer, db,
                                      rights.allow ? rights : Rights());
    http::RouteTable table({"/core/fileServer", "/core/media", "/core/svg", "/core/mediaLibrary"});
    module->Routes(table);
    ASSERT_TRUE(table.Check());
    ASSERT_TRUE(table.Register(engine, auth::TokenRuleGuard(auther)));
  }
  ~LibraryServer() {
    std::error_code ec;
    if (!scratch.empty()) fs::remove_all(scratch, ec);
  }

  fs::path ProjectDir(const std::string& p) const { return root / "mediaLibrary" / p; }
  fs::path OwnDir(const std::string& p, const std::string& u) const { return ProjectDir(p) / "userFiles" / u; }

  // One request into `project` as `user` ("" sends no token); `boundary` set: the body is a streamed form.
  Reply Call(const std::string& project, const std::string& user, const std::string& method, const std::string& target,
             std::string body = "", const std::string& boundary = "",
             const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
    http::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.raw_path = req.path;
    req.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    req.query = http::ParseQuery(req.raw_query);
    req.headers.Add("x-request-project", project);
    // The token is made for the project it is used in; a project id that is no plain name still gets one.
    if (!user.empty()) req.headers.Add("Authorization", "Bearer " + system::testing::TokenFor(*auther, project, user));
    for (const auto& [k, v] : extra_headers) req.headers.Add(k, v);
    if (boundary.empty()) {
      req.headers.Add("Content-Type", "application/json");
      req.body = std::move(body);
    } else {
      req.headers.Add("Content-Type", "multipart/form-data; boundary=" + boundary);
    }
    http::Context c(std::move(req));
    if (!boundary.empty()) {
      http::UploadLimits limits;
      limits.folder = (scratch / "spool").string();
      auto sink = http::NewMultipartSink(boundary, limits);
      EXPECT_TRUE(sink->Feed(body));
      auto form = sink->Finish();
      EXPECT_TRUE(form) << form.error().Text();
      if (form) c.SetForm(*form);
    }
    engine.Serve(c);
    std::string out = c.Res().body;
    if (c.Res().stream) out = http::ReadAll(*c.Res().stream).value_or("");
    return Reply{c.Res().status, c.Res().headers, std::move(out)};
  }

  // POST of one file part "file" to `target`.
  Reply Upload(const std::string& project, const std::string& user, const std::string& target,
               const std::string& file_name, const std::string& content) {
    const std::string b = "library-test-boundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
    return Call(project, user, "POST", target, std::move(body), b);
  }

  // A multipart form of plain fields and, when `file_field` is set, one file part.
  Reply Form(const std::string& project, const std::string& user, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& fields, const std::string& file_field = "",
             const std::string& file_name = "", const std::string& content = "") {
    const std::string b = "library-form-boundary";
    std::string body;
    for (const auto& [k, v] : fields) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    if (!file_field.empty()) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + file_field + "\"; filename=\"" + file_name +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    }
    body += "--" + b + "--\r\n";
    return Call(project, user, "POST", target, std::move(body), b);
  }

  // The project's log entries in the order they were written.
  std::vector<entity::Log> Logs(const std::string& project) const {
    static const sql::TableModel model = entity::Log::Model();
    std::vector<sql::Row> rows;
    sql::QueryOption opt;
    opt.sort = sql::SortMap{{"time", 1}};
    auto n = db->FindFilter(Ctx{}, project, "log", opt, sql::Dest(rows, &model));
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    std::vector<entity::Log> out;
    for (const auto& r : rows) {
      entity::Log l;
      EXPECT_TRUE(l.FromRow(r).has_value());
      out.push_back(std::move(l));
    }
    return out;
  }
  // The change texts of the project's entries of one type.
  std::vector<std::string> Diffs(const std::string& project, const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& l : Logs(project)) {
      if (l.type == type) out.push_back(l.diff.value_or(""));
    }
    return out;
  }
};

inline int64_t CodeOf(const Reply& r) { return r.Doc().is_object() ? r.Doc().value("code", int64_t{0}) : 0; }

// The names of a listing's entries, in order.
inline std::vector<std::string> Names(const Reply& r) {
  std::vector<std::string> out;
  Json doc = r.Doc();
  if (!doc.is_array()) return out;
  for (const auto& e : doc) out.push_back(e.value("name", ""));
  return out;
}

}  // namespace core::media::testing
