// The running core while its database is stopped (a PostgreSQL server of the test's own): the rights guard reads
// the caller through the caches, so a member's media-library upload, which needs no database, still answers and
// stores its file; and no reply of a route that does need the database names the server's address or port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "api/api.pb.h"
#include "app/seeded_core.h"
#include "core/core.grpc.pb.h"
#include "sql/private_server.h"

namespace core::testing {
namespace {

namespace fs = std::filesystem;

// Sends one file as a hand-built multipart form with a single part named "file". The name goes
// unescaped into the quoted filename, so it must hold no quote or line break.
Answer Upload(SeededCore& core, const std::string& project, const std::string& token, const std::string& name,
              const std::string& content) {
  // The same boundary has to stand in the body and in the Content-Type header, and the content
  // must not contain it, or the part would end early.
  const std::string b = "outage-boundary";
  const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
  return core.Http("POST", "/core/mediaLibrary/upload", project, token, body,
                   {"Content-Type: multipart/form-data; boundary=" + b});
}

// A file that cannot be opened reads as an empty string, so a missing upload shows up as a failed
// comparison with its expected text.
std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The order matters: users are made, logged in and seen by the guard while the database runs, then
// the server stops and the same tokens are used again.
TEST(RightsOutage, AMembersUploadNeedsNoDatabaseAndNoReplyNamesTheServer) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  // A copy of the shared settings, pointed at the private server, so that stopping it takes the
  // database from this core alone.
  StoreAt store = StoreAt::Shared();
  store.host = "127.0.0.1";
  store.port = std::to_string(pg.port());
  store.user = "core";
  store.password = "";
  store.db = "postgres";
  std::string why;
  auto core = SeededCore::StartOn(store, &why);
  ASSERT_TRUE(core) << why;
  auto seeded = core->Seed("outage_p", &why);
  ASSERT_TRUE(seeded) << why;
  const SeededProject& p = *seeded;
  // A null body is sent as no body at all; dump() would turn it into the text "null".
  auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                  const Json& body = Json()) { return core->Http(method, path, p.id, token, body.is_null() ? "" : body.dump()); };

  Answer role = call("POST", "/core/role", p.root_token, Json{{"name", "uploaders"}});
  ASSERT_EQ(role.status, 200) << role.text;
  Answer made = call("POST", "/core/user", p.root_token,
                     Json{{"name", "uploader"}, {"password", kSeedPassword},
                          {"roles", Json::array({{{"id", role.body.value("InsertedID", "")}}})}});
  ASSERT_EQ(made.status, 200) << made.text;
  Answer in = call("POST", "/core/auth/login", "", Json{{"username", "uploader"}, {"password", kSeedPassword}});
  ASSERT_EQ(in.status, 200) << in.text;
  // The token is taken from the reply's JSON when it is there, otherwise from the one the Answer
  // carries.
  const std::string member = in.body.is_object() && in.body.contains("token") ? in.body.value("token", "") : in.token;
  ASSERT_FALSE(member.empty()) << in.text;
  // This upload also brings the member into the caches the guard reads; the upload during the
  // outage relies on that.
  Answer first = Upload(*core, p.id, member, "before.txt", "before");
  ASSERT_EQ(first.status, 200) << first.text;
  ASSERT_EQ(Upload(*core, p.id, p.share_token, "share.txt", "x").status, 401);

  ASSERT_EQ(pg.Stop(), 0);
  Answer during = Upload(*core, p.id, member, "during.txt", "written while the database is away");
  EXPECT_EQ(during.status, 200) << during.text;
  // The stored bytes are compared too, since a 200 alone would not prove that the file was
  // written.
  EXPECT_EQ(FileText(fs::path(core->Dir()) / "media" / "mediaLibrary" / p.id / "during.txt"),
            "written while the database is away");
  // A share-link user the caches know is still refused the shared library.
  Answer share = Upload(*core, p.id, p.share_token, "share.txt", "x");
  EXPECT_EQ(share.status, 401) << share.text;
  EXPECT_FALSE(fs::exists(fs::path(core->Dir()) / "media" / "mediaLibrary" / p.id / "share.txt"));

  // Routes that need the database fail, saying nothing of where it is.
  const std::string port = std::to_string(pg.port());
  struct Probe {
    const char* method;
    const char* path;
    Json body;
  };
  const Probe probes[] = {
      {"GET", "/core/user", Json()},
      {"GET", "/core/t/schema", Json()},
      {"POST", "/core/user", Json{{"name", "late"}, {"password", kSeedPassword}}},
      {"POST", "/core/t/schema", Json{{"id", "late"}, {"title", "late"}}},
      {"GET", "/core/role/admin/check", Json()},
      {"GET", "/core/log", Json()},
  };
  for (const auto& pr : probes) {
    for (const std::string* token : {&p.root_token, &p.user_token}) {
      SCOPED_TRACE(fmt::format("{} {}", pr.method, pr.path));
      Answer a = call(pr.method, pr.path, *token, pr.body);
      EXPECT_EQ(a.text.find("127.0.0.1"), std::string::npos) << a.text;
      EXPECT_EQ(a.text.find(port), std::string::npos) << a.text;
      // libpq opens its connection errors with these words, followed by the host and port.
      EXPECT_EQ(a.text.find("connection to server"), std::string::npos) << a.text;
    }
  }
  {
    grpc::ClientContext ctx;
    // The deadline turns a call stuck on the stopped database into an error status instead of a
    // hanging test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
    ctx.AddMetadata("x-request-project", p.id);
    // Skips the seven characters of "Bearer ", as the metadata carries the bare token.
    ctx.AddMetadata("authorization", p.root_token.substr(7));
    api::QueryRequest req;
    api::Response reply;
    auto st = ::core::UserService::NewStub(core->Channel())->Query(&ctx, req, &reply);
    // A failure may arrive as a gRPC status or inside the reply, so the texts of both are searched
    // together.
    const std::string text = st.error_message() + " " + reply.info() + " " + reply.detail() + " " + reply.result();
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find(port), std::string::npos) << text;
  }
  // The server comes back before the locals are destroyed: core goes before pg, so it shuts down
  // with its database running.
  ASSERT_EQ(pg.Resume(), 0);
}

}  // namespace
}  // namespace core::testing
