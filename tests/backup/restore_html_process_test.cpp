// The deployment's Html folder (every project's web pages) under a restore by the real process on the shipped SQLite
// store: on a fresh deployment anyone may register the root of "default" and so become its operator, so the folder
// is written only where the configuration turns that on.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the core process on a SQLite configuration in a temporary folder and checks which
// index.html is left in the Html folder after a restore. Two differing pages are planted first,
// one as the deployment's and one inside backup b1. The test then registers the admin over HTTP,
// starts the import with the returned token and polls the run's row until it ends. The page's text
// is handed back, so the caller can tell by content alone whether the folder was written.
std::string RestoreHtmlConfig(int http, int grpc, const std::string& dir, bool restore_html) {
  return CoreConfig("core-html-" + std::to_string(http), http, grpc)
      .Set("App.RestoreHtml", restore_html)
      .Set("App.JWTAuth.SigningKey", "html-test-key")
      .Set("App.FileServer", {{"FileServer", dir + "/files"}})
      .Set("App.MQ.MQTT.ClientIdPrefix", "corehtml" + std::to_string(http))
      .SqliteIn(dir)
      .Set("FileServer", dir + "/media")
      .Set("MaxFreeDiskSpaceForBackup", 1)
      .Set("Backup", dir + "/backup")
      .Set("Html", dir + "/html")
      .Yaml();
}

// A file that is missing or can't be opened yields an empty string, which matches neither text the
// test expects.
std::string RestoreHtmlRead(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Percent-encodes byte by byte, so the JSON query survives in a URL: '{' becomes %7B and a quote
// %22. Iterating as unsigned char keeps UTF-8 bytes non-negative, as std::isalnum requires.
std::string RestoreHtmlQuery(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.')
      out += static_cast<char>(ch);
    else
      out += fmt::format("%{:02X}", ch);
  }
  return out;
}

// The anonymous registrant of "default" restores a backup whose item is "html"; what the Html folder holds after.
std::string RestoreAsRegistrant(bool restore_html) {
  // Declared before the process object, so it is destroyed after it.
  TempDir dir;
  const int http = FreePort();
  const int grpc = FreePort();
  const fs::path root(dir.path());
  fs::create_directories(root / "html");
  std::ofstream(root / "html" / "index.html") << "deployment";
  fs::create_directories(root / "backup" / "default" / "b1" / "html");
  std::ofstream(root / "backup" / "default" / "b1" / "html" / "index.html") << "<script>backup</script>";
  const auto cfg = dir.Write("config.yaml", RestoreHtmlConfig(http, grpc, dir.path(), restore_html));
  CoreProcess p;
  p.Start({"-c", cfg});
  EXPECT_TRUE(p.WaitForPort(http)) << p.Stdout() << p.Stderr();
  Client c;
  auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = "") {
    std::vector<std::string> headers{"x-request-project: default", "Content-Type: application/json"};
    if (!token.empty())
      headers.push_back("Authorization: " + (token.starts_with("Bearer ") ? token : "Bearer " + token));
    return c.Do(method, fmt::format("http://127.0.0.1:{}{}", http, path), headers, body);
  };
  Reply reg = call("POST", "/core/register/admin", "", R"({"password":"Secret-1"})");
  EXPECT_EQ(reg.status, 200) << reg.body;
  // With exceptions off, a malformed body gives a discarded value that is no object; the token
  // stays empty and the check below reports the body.
  const Json reg_doc = Json::parse(reg.body, nullptr, false);
  const std::string token = reg_doc.is_object() ? reg_doc.value("token", "") : "";
  EXPECT_FALSE(token.empty()) << reg.body;
  const Json para{{"id", "b1"}, {"name", "r"}, {"moduleRules", Json::object()}, {"item", {{"html", true}}}};
  Reply started = call("GET", "/core/backup/import?query=" + RestoreHtmlQuery(para.dump()), token);
  EXPECT_EQ(started.status, 200) << started.body;
  const Json started_doc = Json::parse(started.body, nullptr, false);
  const std::string run = started_doc.is_object() ? started_doc.value("id", "") : "";
  Json row;
  // Without a run id there is nothing to poll: row stays null and the status check after the wait
  // fails.
  if (!run.empty()) {
    WaitUntil(
        [&] {
          // An object without a status counts as still running, so polling goes on.
          row = Json::parse(call("GET", "/core/backup/" + run, token).body, nullptr, false);
          return row.is_object() && row.value("status", "running") != "running";
        },
        30s, 100ms);
  }
  // Expected for both settings: with the Html restore turned off, the run still ends "succeed" and
  // just leaves the page alone.
  EXPECT_TRUE(row.is_object() && row.value("status", "") == "succeed") << row.dump();
  p.Signal(SIGTERM);
  (void)p.Wait(20s);
  return RestoreHtmlRead(root / "html" / "index.html");
}

TEST(RestoreHtmlProcess, TheRegistrantOfDefaultWritesTheHtmlFolderOnlyWhereTheConfigurationLetsHim) {
  EXPECT_EQ(RestoreAsRegistrant(false), "deployment");
  EXPECT_EQ(RestoreAsRegistrant(true), "<script>backup</script>");
}

}  // namespace
}  // namespace core::testing
