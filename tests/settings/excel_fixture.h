// The system variable spreadsheets served in process on a database of the test's choice: uploads streamed into
// temporary files first as the transport does, downloads read from their streamed bodies, and the work folder and
// the upload folder in a scratch folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "frame/http/body.h"
#include "frame/http/multipart.h"
#include "support/xlsx_tool.h"
#include "variable_fixture.h"

namespace core::settings::testing {

namespace fs = std::filesystem;

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  Json Doc() const { return Json::parse(body, nullptr, false); }
};

class ExcelServer {
 public:
  // Builds the routes over the clients; "" on success.
  std::string Build(std::shared_ptr<sql::Client> db, std::shared_ptr<redis::Client> redis,
                    std::shared_ptr<mq::MQ> mq) {
    scratch = fs::temp_directory_path() / ("sysvar-xlsx-" + std::to_string(std::random_device{}()));
    fs::create_directories(scratch / "spool");
    server.excel_folder = (scratch / "fileServer" / "excel").string();
    server.user_name = [](const Ctx&, std::string_view, const std::string& id) {
      return id == "u1" ? std::string("张三") : std::string();
    };
    return server.Build(std::move(db), std::move(redis), std::move(mq));
  }
  ~ExcelServer() {
    std::error_code ec;
    if (!scratch.empty()) fs::remove_all(scratch, ec);
  }

  Answer Send(const std::string& project, const std::string& method, const std::string& target,
              std::vector<std::pair<std::string, std::string>> headers, const std::string& body = "",
              const std::string& boundary = "", bool token = true) {
    http::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.raw_path = req.path;
    req.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    req.query = http::ParseQuery(req.raw_query);
    req.headers.Add("x-request-project", project);
    if (token) {
      req.headers.Add("Authorization", "Bearer " + system::testing::TokenFor(*server.auther, project, "u1"));
    }
    for (auto& [k, v] : headers) req.headers.Add(k, v);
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
    server.engine->Serve(c);
    Answer a{c.Res().status, c.Res().headers, c.Res().body};
    if (c.Res().stream) a.body = http::ReadAll(*c.Res().stream).value_or("");
    return a;
  }

  // POSTs the file as the form file "file" under the name the client gives.
  Answer Upload(const std::string& project, const std::string& target, const std::string& path,
                const std::string& file_name = "vars.xlsx", bool token = true) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string b = "sysvar-xlsx-boundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                       "\"\r\nContent-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n\r\n" +
                       bytes + "\r\n--" + b + "--\r\n";
    return Send(project, "POST", target, {{"Content-Type", "multipart/form-data; boundary=" + b}}, body, b, token);
  }

  // Every file left below the work folder (the folder itself may stay).
  std::vector<std::string> WorkFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path work = server.excel_folder;
    if (!fs::exists(work)) return out;
    for (auto it = fs::recursive_directory_iterator(work, ec); it != fs::recursive_directory_iterator(); ++it) {
      out.push_back(it->path().string());
    }
    return out;
  }

  std::string Path(const std::string& name) const { return (scratch / name).string(); }

  fs::path scratch;
  VariableServer server;
};

}  // namespace core::settings::testing
