// The backup archives of the real process on PostgreSQL: a backup exported through the route is downloaded as a
// streamed reply and uploaded into another project as a streamed multipart form; an ordinary user gets no archive.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/seeded_core.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Percent-encodes a query value byte by byte: letters, digits, '-', '_' and '.' pass as they are,
// and other bytes become '%' and two hex digits, so '{' (0x7B) turns into "%7B". The JSON queries
// below hold quotes and braces that cannot stand raw in a URL.
std::string Escaped(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The byte is read as unsigned so that ch >> 4 stays within 0 to 15 for UTF-8 bytes; a negative
  // char would index before the start of kHex.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

TEST(ArchiveProcess, AnExportedBackupIsDownloadedAndUploadedIntoAnotherProject) {
  std::string why;
  // A null result leaves its reason in `why`, and the assertion below ends the test before the
  // pointer is used.
  SeededCore* core = SeededCore::Get(&why);
  ASSERT_NE(core, nullptr) << why;
  // The process id keeps the projects of test processes that run side by side apart.
  const std::string project = "bkarc" + std::to_string(::getpid());
  const std::string other = "bkarq" + std::to_string(::getpid());
  auto seeded = core->Seed(project, &why);
  ASSERT_TRUE(seeded.has_value()) << why;
  auto target = core->Seed(other, &why);
  ASSERT_TRUE(target.has_value()) << why;

  auto started = core->Http("GET", "/core/backup/export?query=" + Escaped(R"({"name":"b1","item":{"mongodb":true}})"),
                            project, seeded->root_token);
  ASSERT_EQ(started.status, 200) << started.text;
  const std::string id = started.body.value("id", "");
  Json row;
  // The export route may answer while its run is still going, so the row is polled for up to 60 s.
  // A reply without a status counts as not finished yet; after a timeout the last row read reaches
  // the assertion below and is printed there.
  core::testing::WaitUntil(
      [&] {
        row = core->Http("GET", "/core/backup/" + id, project, seeded->root_token).body;
        return row.is_object() && row.contains("status") && row.value("status", "") != "running";
      },
      60s, 100ms);
  ASSERT_EQ(row.value("status", ""), "succeed") << row.dump();

  const std::string base = "http://127.0.0.1:" + std::to_string(core->HttpPort());
  Client client;
  auto as = [&](const std::string& token) {
    return std::vector<std::string>{"x-request-project: " + project, "Authorization: " + token};
  };
  auto plain = client.Do("GET", base + "/core/backup/download/" + id, as(seeded->admin_token));
  ASSERT_EQ(plain.status, 200) << plain.body.substr(0, 300);
  EXPECT_EQ(plain.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(plain.headers.Get("Content-Disposition"), "attachment; filename=" + id + ".zip");
  EXPECT_EQ(plain.headers.Get("Content-Transfer-Encoding"), "binary");
  EXPECT_EQ(plain.headers.Get("Cache-Control"), "no-cache");
  ASSERT_TRUE(plain.body.starts_with("PK\x03\x04"));
  const fs::path zip = fs::temp_directory_path() / ("bkarc-" + std::to_string(::getpid()) + ".zip");
  // The temporary stream closes at the end of this statement, so the whole archive is on disk
  // before unzip tests it.
  std::ofstream(zip, std::ios::binary) << plain.body;
  EXPECT_EQ(std::system(("unzip -tq '" + zip.string() + "' >/dev/null 2>&1").c_str()), 0);  // NOLINT
  fs::remove(zip);

  // No archive byte for an ordinary user; the service token is the root user's.
  auto refused = client.Do("GET", base + "/core/backup/download/" + id, as(seeded->user_token));
  // The id is the one the administrator has just downloaded, so the refusal rests on the caller
  // alone.
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.body.starts_with("PK"));
  auto unknown = client.Do("GET", base + "/core/backup/download/nosuchid", as(seeded->admin_token));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Json::parse(unknown.body, nullptr, false).value("code", 0), 120240005) << unknown.body;

  const std::string boundary = "----bkarcBoundary";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b1.zip\"\r\n"
                           "Content-Type: application/zip\r\n\r\n" +
                           plain.body + "\r\n--" + boundary + "--\r\n";
  // The upload goes out under the other project's header with that project's own administrator
  // token, while the form carries the downloaded archive byte for byte.
  auto up = client.Do("POST", base + "/core/backup/upload",
                      {"x-request-project: " + other, "Authorization: " + target->admin_token,
                       "Content-Type: multipart/form-data; boundary=" + boundary},
                      form);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Json::parse(up.body, nullptr, false), Json::parse(R"({"status":"OK"})"));
  Json uploaded = core->Http("GET", "/core/backup/" + id, other, target->root_token).body;
  // The archive was made in the first project, so the project and the path have to be rewritten
  // for the second one; the id is kept and names the folder.
  EXPECT_EQ(uploaded.value("projectId", ""), other);
  EXPECT_TRUE(uploaded.value("path", "").ends_with("/" + other + "/" + id)) << uploaded.dump();
  EXPECT_EQ(uploaded.value("status", ""), "succeed");
  // The path reported by the process is looked up directly on disk, which works because both run
  // on the same machine.
  EXPECT_TRUE(fs::is_directory(uploaded.value("path", "")));
  // The same archive again: refused, nothing new.
  auto twice = client.Do("POST", base + "/core/backup/upload",
                         {"x-request-project: " + other, "Authorization: " + target->admin_token,
                          "Content-Type: multipart/form-data; boundary=" + boundary},
                         form);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(Json::parse(twice.body, nullptr, false).value("code", 0), 120240004) << twice.body;

  // The service keeps serving.
  EXPECT_EQ(core->Http("GET", "/core/backup", other, target->root_token).status, 200);
  fs::remove_all(uploaded.value("path", ""));
  SeededCore::DropProject(project);
  SeededCore::DropProject(other);
}

}  // namespace
}  // namespace core::testing
