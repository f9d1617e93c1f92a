/*
 * Starts a core process on PostgreSQL for tests and drives it from outside. Get and StartOn both
 * retry Start, which picks the ports, writes the configuration, launches the process and opens the
 * gRPC channel; Http depends on the port chosen there. Seed then builds a project through HTTP
 * requests alone, the later ones resting on tokens got earlier. Sql and DropProject bypass the
 * process: they open a connection of their own from the CORE_TEST_PG_ variables, whatever store
 * StartOn was given. Config and ServiceToken hold the same signing key, which lets the tests mint
 * a token themselves.
 */
#include "app/seeded_core.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "frame/auth/auther.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

// Nothing in the walk revokes a token.
class NoRevocations : public auth::Storer {
 public:
  Result<bool> Check(const Ctx&, const std::string&) const override { return false; }
  Status Set(const Ctx&, const std::string&, std::chrono::milliseconds) const override { return Ok(); }
};

// The HTTP port ends both the service name and the MQTT client id prefix, so cores running side by
// side differ in both: port 41000 gives core-rights-41000 and corerights41000. An MQTT broker
// drops the older of two connections that share a client id.
std::string Config(int http, int grpc, const std::string& dir, const StoreAt& store) {
  return CoreConfig("core-rights-" + std::to_string(http), http, grpc)
      .Set("App.Swagger", true)
      .Locales()
      .Set("App.Log.Level", 3)
      .Set("App.JWTAuth.SigningKey", "rights-test-key")
      .Set("App.FileServer", {{"FileServer", dir + "/files"}})
      .Set("App.MQ.MQTT.ClientIdPrefix", "corerights" + std::to_string(http))
      .Postgres(store)
      // The media library's files.
      .Set("FileServer", dir + "/media")
      .Set("MediaLibraryPath", "mediaLibrary")
      // The run refuses below this much free disk; tests run on machines with little of it.
      .Set("MaxFreeDiskSpaceForBackup", 1)
      .Set("Backup", dir + "/backup")
      .Yaml();
}

std::string TokenIn(const Answer& a) {
  if (a.body.is_object()) {
    if (auto it = a.body.find("token"); it != a.body.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return a.token;
}

}  // namespace

// Each try after the first gets a new object, hence a new directory, process and pair of ports.
// The caller owns the result; why must not be null, because a failed Start writes through it.
std::unique_ptr<SeededCore> SeededCore::StartOn(const StoreAt& store, std::string* why) {
  std::unique_ptr<SeededCore> c(new SeededCore());
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) c.reset(new SeededCore());
    if (c->Start(store, why)) return c;
  }
  *why += ": " + c->process_.Stdout() + c->process_.Stderr();
  return nullptr;
}

// The static's initialiser runs once, even when several threads arrive together, so a failed start
// is remembered and later calls get nullptr instead of another three tries. The static keeps
// ownership of the core.
SeededCore* SeededCore::Get(std::string* why) {
  // Destroyed at the program's exit: the process is ended and its directory removed.
  static const std::unique_ptr<SeededCore> core = [] {
    std::unique_ptr<SeededCore> c(new SeededCore());
    std::string reason;
    // A free port may be taken by another test process between its choice and the core's bind: the start is
    // tried again on fresh ports.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      if (attempt > 0) c.reset(new SeededCore());
      started = c->Start(StoreAt::Shared(), &reason);
    }
    if (!started) {
      // Start may already have stored a chosen port in http_, so a negative value marks the
      // failure that the check below looks for.
      c->http_ = -1;
      c->start_failure_ = reason;
      c->dir_.Write("start-failure", reason);
    }
    return c;
  }();
  if (core->http_ < 0) {
    if (why) {
      *why = "the core did not start (" + core->start_failure_ + "): " + core->process_.Stdout() +
             core->process_.Stderr();
    }
    return nullptr;
  }
  return core.get();
}

bool SeededCore::Start(const StoreAt& store, std::string* why) {
  // Both hosts are needed: the store's for the core, the variable's for Sql and DropProject, which
  // never see the store.
  if (store.host.empty() || Env("CORE_TEST_PG_HOST").empty()) {
    *why = "CORE_TEST_PG_HOST is not set";
    return false;
  }
  http_ = FreePort();
  grpc_ = FreePort();
  const std::string cfg = dir_.Write("config.yaml", Config(http_, grpc_, dir_.path(), store));
  process_.Start({"-c", cfg}, {}, dir_.path());
  if (!process_.WaitForPort(http_, 60s) || !process_.WaitForPort(grpc_, 20s)) {
    *why = "no port";
    return false;
  }
  channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_), grpc::InsecureChannelCredentials());
  return true;
}

Answer SeededCore::Http(const std::string& method, const std::string& path, const std::string& project,
                        const std::string& token, const std::string& body, const std::vector<std::string>& extra) {
  Client client;
  std::vector<std::string> headers = {"x-request-project: " + project};
  // JSON unless the caller names a type of his own (a form).
  if (std::none_of(extra.begin(), extra.end(), [](const std::string& h) { return h.starts_with("Content-Type:"); })) {
    headers.push_back("Content-Type: application/json");
  }
  // The token goes out as given, so it must already carry its scheme; an empty one sends no
  // Authorization header at all.
  if (!token.empty()) headers.push_back("Authorization: " + token);
  for (const auto& h : extra) headers.push_back(h);
  Reply r = client.Do(method, "http://127.0.0.1:" + std::to_string(http_) + path, headers, body);
  Answer a;
  a.status = r.status;
  a.text = r.body;
  // With exceptions off, a body that is no JSON comes back as discarded; it becomes null, and the
  // raw body stays in text.
  a.body = Json::parse(r.body, nullptr, false);
  if (a.body.is_discarded()) a.body = Json();
  if (const std::string* t = r.headers.Find("Token")) a.token = *t;
  return a;
}

// The order matters: registration makes root's login possible, and root's token then creates the
// users and the share link. The first refused step ends the seeding with its name, status and body
// in why; what was made before it is left in place.
std::optional<SeededProject> SeededCore::Seed(const std::string& project, std::string* why) {
  SeededProject p;
  p.id = project;
  auto fail = [&](const std::string& step, const Answer& a) {
    *why = fmt::format("{}: {} {}", step, a.status, a.text);
    return std::nullopt;
  };
  Answer reg = Http("POST", "/core/register/admin", project, "", Json{{"password", kSeedPassword}}.dump());
  if (reg.status != 200) return fail("register", reg);
  Answer login = Http("POST", "/core/auth/login", project, "",
                      Json{{"username", "root"}, {"password", kSeedPassword}}.dump());
  if (login.status != 200) return fail("root login", login);
  p.root_token = TokenIn(login);
  struct Made {
    const char* name;
    Json roles;
    std::string* id;
    std::string* token;
  };
  // The rows point into p, so the loop fills its fields directly; the empty role array leaves
  // seed-user without a role.
  const Made made[] = {{"seed-admin", Json::array({Json{{"id", kAdminRoleId}}}), &p.admin_id, &p.admin_token},
                       {"seed-user", Json::array(), &p.user_id, &p.user_token}};
  for (const auto& m : made) {
    Json doc{{"name", m.name}, {"password", kSeedPassword}, {"roles", m.roles}};
    Answer created = Http("POST", "/core/user", project, p.root_token, doc.dump());
    if (created.status != 200) return fail(std::string("create ") + m.name, created);
    *m.id = created.body.value("InsertedID", "");
    Answer in = Http("POST", "/core/auth/login", project, "",
                     Json{{"username", m.name}, {"password", kSeedPassword}}.dump());
    if (in.status != 200) return fail(std::string("login ") + m.name, in);
    *m.token = TokenIn(in);
  }
  Answer share = Http("POST", "/core/auth/share/seed", project, p.root_token,
                      Json{{"shareUserType", "new"}, {"expireUse", 3600}}.dump());
  if (share.status != 200) return fail("share", share);
  p.share_token = TokenIn(share);
  p.share_id = share.body.value("userId", "");
  // A 200 without a token fails too: Http would send no Authorization header, and the share user's
  // cases would run as an anonymous caller.
  if (p.share_token.empty()) return fail("share token", share);
  return p;
}

void SeededCore::DropProject(const std::string& project) {
  const std::string conninfo =
      fmt::format("host={} port={} user={} password={} dbname={}", Env("CORE_TEST_PG_HOST", "127.0.0.1"),
                  Env("CORE_TEST_PG_PORT", "55432"), Env("CORE_TEST_PG_USER", "postgres"),
                  Env("CORE_TEST_PG_PASSWORD", ""), Env("CORE_TEST_PG_DB", "postgres"));
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) == CONNECTION_OK) {
    // The project id is one the test made: letters, digits and underscores.
    PQclear(PQexec(conn, fmt::format("DROP SCHEMA IF EXISTS \"{}\" CASCADE", project).c_str()));
  }
  PQfinish(conn);
}

// Returns the first column as text, a NULL as an empty string. An empty vector may mean no rows, a
// command that returns none or a failure; ADD_FAILURE marks the last but lets the test go on.
std::vector<std::string> SeededCore::Sql(const std::string& statement, const std::vector<std::string>& params) {
  const std::string conninfo =
      fmt::format("host={} port={} user={} password={} dbname={}", Env("CORE_TEST_PG_HOST", "127.0.0.1"),
                  Env("CORE_TEST_PG_PORT", "55432"), Env("CORE_TEST_PG_USER", "postgres"),
                  Env("CORE_TEST_PG_PASSWORD", ""), Env("CORE_TEST_PG_DB", "postgres"));
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::vector<std::string> out;
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(conn);
    PQfinish(conn);
    return out;
  }
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* r = PQexecParams(conn, statement.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  const auto status = PQresultStatus(r);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
    ADD_FAILURE() << statement << ": " << PQerrorMessage(conn);
  if (status == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
  }
  PQclear(r);
  PQfinish(conn);
  return out;
}

std::string SeededCore::ServiceToken() {
  // The root user's project token of project "default", made with this process's signing key: every core the
  // other tests start writes its own into the same Redis field, signed with its own key, so the copy there may be
  // anybody's.
  auth::Options o;
  // Must equal App.JWTAuth.SigningKey in Config, or the core would not accept the signature.
  o.signing_key = "rights-test-key";
  o.expired = 3600;
  auth::JWTAuth auther(o, std::make_shared<NoRevocations>(), core::SystemClock());
  auto t = auther.GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeProject), true}, "default", "root");
  return t ? t->GetTokenType() + " " + t->GetAccessToken() : std::string();
}

}  // namespace core::testing
