// The configuration-record list while its servers go away and come back, on a PostgreSQL, a Redis and a Redis
// cluster of the test's own: an error answer while one is down (never an empty or incomplete list), the same answer
// again once it is back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "frame/auth/auther.h"
#include "frame/config/config.h"
#include "frame/redis/redis.h"
#include "record/module.h"
#include "schema/fixture.h"
#include "sql/private_server.h"
#include "sql/sql_fixture.h"
#include "support/command.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"
#include "tabledata/fixture.h"
#include "tabledata/permission_fixture.h"
#include "tabledata/permission_service.h"
#include "tabledata/table_data_store.h"

namespace core::record {
namespace {

using system::testing::Reply;

// Definitions T1 (functions ["device"]) with assets a, b and their configuration rows, in `project` of `db`.
void Seed(const std::shared_ptr<sql::Client>& db, const std::string& project,
          std::shared_ptr<schema::TableSchemaStore>& tables) {
  // An ASSERT returns from this function alone, which is why it is void with `tables` as an output
  // and why callers wrap it in ASSERT_NO_FATAL_FAILURE. The steps build on each other: the
  // database, the definition's own table, the definition row, then the tables for T1 and its
  // configuration records.
  Ctx ctx;
  tables = std::make_shared<schema::TableSchemaStore>(
      db, nullptr, std::make_shared<schema::testing::FixedDependencies>(Json::object()),
      std::make_shared<schema::RowTypeCaches>(core::SystemClock()));
  auto def = schema::testing::Definition("T1", Json{{"name", {{"type", "string"}}}},
                                         std::vector<std::string>{"device"});
  ASSERT_TRUE(db->CreateDB(ctx, project));
  ASSERT_TRUE(tables->ChangeTableStructStruct(ctx, project, def));
  Json map = def.ToJson();
  auto row = tables->GetTableStruct(project, map, def);
  ASSERT_TRUE(row) << row.error().Text();
  auto item = row->Item();
  ASSERT_TRUE(tables->CreateWrap(ctx, project, &item, def, schema::DashboardIdsOf(map), {}));
  ASSERT_TRUE(tables->ChangeTableStruct(ctx, project, "T1", def));
  ASSERT_TRUE(tables->ChangeTableRecordStruct(ctx, project, "table_record", def));
  ASSERT_TRUE(db->Save(ctx, project, "T1", sql::Item(std::vector<Json>{Json{{"id", "a"}}, Json{{"id", "b"}}})));
  // A configuration row points to its asset by tableInfo (the definition) and tableData (the
  // asset's id): ra belongs to a, rb to b.
  ASSERT_TRUE(db->Save(ctx, project, "table_record",
                       sql::Item(std::vector<Json>{Json{{"id", "ra"}, {"tableInfo", "T1"}, {"tableData", "a"}},
                                                   Json{{"id", "rb"}, {"tableInfo", "T1"}, {"tableData", "b"}}})));
}

// The record module behind a request engine, bound to one project. A test can build several over
// the same database that differ in one dependency, such as the token checker. Members are
// destroyed in reverse order, so the engine goes before the module whose routes it serves.
struct Served {
  std::shared_ptr<auth::JWTAuth> auther;
  std::unique_ptr<Module> module;
  std::unique_ptr<http::Engine> engine;
  std::string project;

  Served(std::shared_ptr<auth::JWTAuth> a, std::shared_ptr<sql::Client> db,
         std::shared_ptr<schema::TableSchemaStore> tables, std::shared_ptr<redis::Client> redis, std::string p,
         std::shared_ptr<const tabledata::PermissionService> scopes = nullptr,
         std::shared_ptr<const tabledata::TableDataStore> links = nullptr)
      : auther(std::move(a)), project(std::move(p)) {
    TableRecordDeps r;
    r.clock = core::SystemClock();
    r.tables = std::move(tables);
    r.redis = std::move(redis);
    // Null unless a test passes them; just the relation test needs these two lookups.
    r.relation_scopes = std::move(scopes);
    r.relation_links = std::move(links);
    module = std::make_unique<Module>(auther, std::move(db), "root", std::move(r));
    engine = system::testing::ServeRoutes(*module, auther, {"/core/t/record"});
  }
  Reply List(const std::string& query = R"({"project":{"tableInfo":1,"tableData":1}})") {
    // The query is JSON, whose quotes and braces cannot stand in a URL unescaped.
    const std::string q = system::testing::Escape(query);
    return system::testing::Serve(*engine, "GET", "/core/t/record?query=" + q,
                                  system::testing::ProjectHeaders(*auther, project, "root"));
  }
};

Reply ListUntil(Served& s, int status) {
  Reply r;
  // The result of the wait is ignored: after five seconds the last reply is returned whatever its
  // status, so callers must check it themselves.
  core::testing::WaitUntil([&] { return (r = s.List()).status == status; }, std::chrono::seconds(5),
                           std::chrono::milliseconds(100));
  return r;
}

TEST(RecordQueryFaultTest, AStoppedDatabaseAnswersAnErrorAndTheListComesBack) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  const std::string project = "t_" + sql::testing::RandomSuffix();
  std::shared_ptr<schema::TableSchemaStore> tables;
  ASSERT_NO_FATAL_FAILURE(Seed(opened->client, project, tables));
  tabledata::testing::PrivateRedis rd;
  auto redis = rd.Open();
  ASSERT_TRUE(redis.has_value()) << redis.error().Text();
  Served s(system::testing::TestAuther(), opened->client, tables, redis->client, project);
  auto before = s.List();
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_EQ(before.Doc().size(), 2u);

  ASSERT_EQ(pg.Stop(), 0);
  // Asked repeatedly because the first request may meet a connection that has just broken and the
  // later ones a server that refuses new ones; both must end in an error document with a code.
  for (int i = 0; i < 3; ++i) {
    auto down = s.List();
    EXPECT_GE(down.status, 400) << down.body;
    EXPECT_TRUE(down.Doc().contains("code")) << down.body;
  }
  ASSERT_EQ(pg.Resume(), 0);
  // The server being up again does not mean that the client has reconnected, so the list is polled
  // before it is compared.
  auto after = ListUntil(s, 200);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.Doc(), before.Doc());
  opened->cleanup();
}

TEST(RecordQueryFaultTest, AStoppedRedisAnswersAnErrorNeverRecordsWithoutTheirOnlineState) {
  auto* shared = sql::testing::SharedClient("postgres");
  ASSERT_NE(shared, nullptr) << "the PostgreSQL of the services is not configured";
  // The fixture owns the shared client, so the deleter does nothing; a normal one would destroy it
  // when this test ends, under the tests that still use it.
  std::shared_ptr<sql::Client> db(shared, [](sql::Client*) {});
  const std::string project = "t_" + sql::testing::RandomSuffix();
  std::shared_ptr<schema::TableSchemaStore> tables;
  ASSERT_NO_FATAL_FAILURE(Seed(db, project, tables));
  tabledata::testing::PrivateRedis rd;
  auto redis = rd.Open();
  ASSERT_TRUE(redis.has_value()) << redis.error().Text();

  // The revocation store on the same Redis: the token step meets the failure first.
  auth::Options o;
  o.signing_key = "record-query-fault-key";
  o.expired = 3600;
  auto guarded =
      std::make_shared<auth::JWTAuth>(o, std::make_shared<auth::Store>(redis->client, "token:"), core::SystemClock());
  Served with_store(guarded, db, tables, redis->client, project);
  // The revocation store elsewhere: the online read meets it.
  Served online_only(system::testing::TestAuther(), db, tables, redis->client, project);
  // Both lists work while Redis runs, so the errors below come from stopping it and not from the
  // setup.
  ASSERT_EQ(with_store.List().status, 200);
  auto before = online_only.List();
  ASSERT_EQ(before.status, 200) << before.body;

  rd.Stop();
  auto token = with_store.List();
  // One stopped server, three answers: 401 from the token check, 400 with 120220008 from reading
  // the online state, and 400 with 120220007 from reading live values. The codes show which step
  // met the failure.
  EXPECT_EQ(token.status, 401) << token.body;
  EXPECT_EQ(token.Doc().value("code", 0), 100010003) << token.body;
  auto online = online_only.List();
  EXPECT_EQ(online.status, 400) << online.body;
  EXPECT_EQ(online.Doc().value("code", 0), 120220008) << online.body;
  // The live values cannot be read: an error, never the records of an empty filter.
  auto live = online_only.List(R"({"filter":{"param-t1":{"$gte":0}}})");
  EXPECT_EQ(live.status, 400) << live.body;
  EXPECT_EQ(live.Doc().value("code", 0), 120220007) << live.body;
  (void)db->DropDB(Ctx{}, project);
}

// The assets of an answer, by the attached asset's id.
std::vector<std::string> AssetsOf(const Reply& r) {
  // An answer that is no array, such as an error document, gives an empty list, so callers must
  // look at the status as well.
  std::vector<std::string> out;
  Json doc = r.Doc();
  if (!doc.is_array()) return out;
  for (const auto& rec : doc) {
    const Json data = rec.is_object() ? rec.value("tableData", Json()) : Json();
    // The asset may be attached as an object or stand as its bare id. Any other shape becomes "?",
    // which makes the comparison fail instead of dropping the record unnoticed.
    out.push_back(data.is_object() ? data.value("id", "?") : data.is_string() ? data.get<std::string>() : "?");
  }
  // Sorted because the relation queries ask for no order.
  std::sort(out.begin(), out.end());
  return out;
}

// The relation lookups on a PostgreSQL of their own, everything else of the list on the shared one: while the
// lookups' server is down each relation query answers an error (never an empty list, never the assets the relation
// should have narrowed), and once it is back the same answers as before.
TEST(RecordQueryFaultTest, RelationQueriesAnswerErrorsWhileTheirLookupsFailAndComeBack) {
  auto* shared = sql::testing::SharedClient("postgres");
  ASSERT_NE(shared, nullptr) << "the PostgreSQL of the services is not configured";
  std::shared_ptr<sql::Client> db(shared, [](sql::Client*) {});
  const std::string project = "t_" + sql::testing::RandomSuffix();
  std::shared_ptr<schema::TableSchemaStore> tables;
  ASSERT_NO_FATAL_FAILURE(Seed(db, project, tables));
  tabledata::testing::PrivateRedis rd;
  auto redis = rd.Open();
  ASSERT_TRUE(redis.has_value()) << redis.error().Text();

  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto lookups = opened->client;
  Ctx ctx;
  ASSERT_TRUE(lookups->CreateDB(ctx, project));
  // u1's own settings select a; record p1 of P has the child b.
  entity::User u1;
  u1.id = "u1";
  u1.name = "u1";
  u1.table_data_setting = R"([{"table":{"id":"T1","title":"T1"},"selectType":"记录选择","selectRecord":[{"id":"a"}]}])";
  // Static because sql::Item is given the models by address.
  static const sql::TableModel user_model = entity::User::Model();
  static const sql::TableModel link_model = entity::TableDataParent::Model();
  const std::vector<sql::Row> users{u1.ToRow()};
  // Reads as: record b of T1 is a child of record p1 of P.
  const std::vector<sql::Row> links{entity::TableDataParent{1, "T1", "b", "P", "p1"}.ToRow()};
  ASSERT_TRUE(lookups->Save(ctx, project, entity::User::TableName(), sql::Item(users, &user_model)));
  ASSERT_TRUE(lookups->Save(ctx, project, entity::TableDataParent::TableName(), sql::Item(links, &link_model)));
  tabledata::PermissionDeps pd;
  pd.clock = core::SystemClock();
  pd.db = lookups;
  pd.root_user = "root";
  auto scopes = std::make_shared<const tabledata::PermissionService>(std::move(pd));
  auto store = std::make_shared<const tabledata::TableDataStore>(
      lookups, tables, std::make_shared<schema::testing::FixedDependencies>(Json::object()), nullptr);
  // The list itself reads the shared database, while scopes and links read `lookups`. Stopping the
  // private server therefore breaks the relation step and nothing else.
  Served s(system::testing::TestAuther(), db, tables, redis->client, project, scopes, store);

  using Ids = std::vector<std::string>;
  // With a and b as the only assets: u1 selects a; everything not u1's is b; the child of p1 is b;
  // u1's a or the asset b gives both; the nested form needs u1's selection and asset a together.
  // Relations thus appear at the top level, negated and inside $or and $and.
  const std::vector<std::pair<std::string, Ids>> queries = {
      {R"({"filter":{"usersId":"u1"},"project":{"tableData":1}})", {"a"}},
      {R"({"filter":{"usersId":{"$nin":["u1"]}},"project":{"tableData":1}})", {"b"}},
      {R"({"filter":{"parentId":"p1","parentTableId":"P"},"project":{"tableData":1}})", {"b"}},
      {R"({"filter":{"$or":[{"usersId":"u1"},{"tableData":"b"}]},"project":{"tableData":1}})", {"a", "b"}},
      {R"({"filter":{"$and":[{"$or":[{"usersId":"u1","tableData":"a"}]}]},"project":{"tableData":1}})", {"a"}},
  };
  // Checks the expected answers before the outage, so that a later mismatch is due to the outage.
  for (const auto& [q, want] : queries) {
    auto r = s.List(q);
    ASSERT_EQ(r.status, 200) << q << r.body;
    ASSERT_EQ(AssetsOf(r), want) << q;
  }

  // Queries running while the server stops and comes back: each answer is right or an error.
  std::atomic<bool> done{false};
  std::vector<std::string> wrong;
  int errors = 0;
  std::thread runner([&] {
    while (!done) {
      for (const auto& [q, want] : queries) {
        auto r = s.List(q);
        const Json body = r.Doc();
        // An error counts as right when it carries a code. Anything else must be a 200 with the
        // expected assets; a 200 with an empty list during the outage is recorded as wrong.
        if (r.status >= 400 && body.is_object() && body.contains("code")) {
          ++errors;
        } else if (r.status != 200 || AssetsOf(r) != want) {
          wrong.push_back(q + " -> " + std::to_string(r.status) + " " + r.body);
        }
      }
    }
  });
  ASSERT_EQ(pg.Stop(), 0);
  for (const auto& [q, want] : queries) {
    auto r = s.List(q);
    const Json body = r.Doc();
    EXPECT_EQ(r.status, 400) << q << r.body;
    EXPECT_TRUE(body.is_object() && body.value("code", 0) == 120060004) << q << r.body;
  }
  ASSERT_EQ(pg.Resume(), 0);
  for (const auto& [q, want] : queries) {
    Reply r;
    core::testing::WaitUntil([&] { return (r = s.List(q)).status == 200; }, std::chrono::seconds(5),
                             std::chrono::milliseconds(100));
    EXPECT_EQ(r.status, 200) << q << r.body;
    EXPECT_EQ(AssetsOf(r), want) << q;
  }
  // Set after the queries have recovered, so the runner has covered the stop, the outage and the
  // return.
  done = true;
  runner.join();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  // Proves that the runner did query during the outage; without it an empty `wrong` could mean
  // that it saw nothing but a healthy server.
  EXPECT_GT(errors, 0);
  opened->cleanup();
  (void)db->DropDB(ctx, project);
}

// A three-master Redis cluster of the test's own, its nodes keeping their data over a restart (append-only file).
class PrivateCluster {
 public:
  PrivateCluster() : dir_(std::filesystem::temp_directory_path() / ("cluster-" + sql::testing::RandomSuffix())) {
    for (auto& n : nodes_) {
      // Both ports are chosen explicitly. By default Redis puts the cluster bus at the port plus
      // 10000, which may be taken or out of range.
      n.port = sql::testing::FreePort();
      n.bus = sql::testing::FreePort();
      n.dir = dir_ / std::to_string(n.port);
      std::filesystem::create_directories(n.dir);
    }
  }
  ~PrivateCluster() {
    // The nodes write into the directory, so they must be gone before it is removed. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    for (auto& n : nodes_) Kill(n);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would signal the same processes and remove the same directory a second time.
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // Starts the nodes, joins them and waits for cluster_state:ok; the client over all three.
  Result<redis::Opened> Start() {
    for (auto& n : nodes_) Launch(n);
    std::vector<std::string> addrs;
    for (auto& n : nodes_) addrs.push_back("127.0.0.1:" + std::to_string(n.port));
    std::string create = "redis-cli --cluster create";
    for (const auto& a : addrs) create += " " + a;
    // Without replicas nothing can take over a stopped node's slots, which is what makes its
    // values unreachable in the test. --cluster-yes answers the prompt that would otherwise wait
    // for input.
    create += " --cluster-replicas 0 --cluster-yes >/dev/null 2>&1";
    // Only this thread starts processes or changes signal dispositions; the clients' threads do neither.
    const bool joined =
        core::testing::WaitUntil([&] { return std::system(create.c_str()) == 0; },  // NOLINT(concurrency-mt-unsafe)
                                 std::chrono::seconds(5), std::chrono::milliseconds(100));
    if (!joined) return Fail(Errorf("redis-cli --cluster create failed"));
    if (!WaitOk()) return Fail(Errorf("the cluster never reported cluster_state:ok"));
    config::RedisConf c;
    c.Type = "cluster";
    c.Addrs = addrs;
    c.PoolSize = 2;
    return redis::NewRedisDB(c);
  }
  // The node serving the key's slot.
  size_t NodeOf(redis::Client& client, const std::string& key) {
    auto r = client.Do(Ctx{}, {"CLUSTER", "NODES"});
    if (!r) return 0;
    const uint16_t slot = redis::KeySlot(key);
    std::istringstream lines(r->Text().value_or(""));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::vector<std::string> w;
      for (std::string x; f >> x;) w.push_back(x);
      // In a CLUSTER NODES line eight fields precede the slot ranges, so a shorter line belongs to
      // a node without slots.
      if (w.size() < 9) continue;
      for (size_t i = 8; i < w.size(); ++i) {
        auto dash = w[i].find('-');
        int lo = std::atoi(w[i].c_str());
        // A range "0-5460" gives lo 0 and hi 5460; a single slot "42" has no dash, so both are 42.
        int hi = dash == std::string::npos ? lo : std::atoi(w[i].c_str() + dash + 1);
        if (slot >= lo && slot <= hi) {
          for (size_t k = 0; k < nodes_.size(); ++k) {
            // The address field goes on after the port (ip:port@bus), hence the comparison of its
            // beginning.
            if (w[1].rfind("127.0.0.1:" + std::to_string(nodes_[k].port), 0) == 0) return k;
          }
        }
      }
    }
    return 0;
  }
  void Stop(size_t i) { Kill(nodes_[i]); }
  // The node starts with its old port, directory and nodes.conf, so it comes back as the same
  // member with the same slots, and the append-only file restores its keys.
  bool Restart(size_t i) {
    Launch(nodes_[i]);
    return WaitOk();
  }

 private:
  struct Node {
    int port = 0;
    int bus = 0;
    std::filesystem::path dir;
    // -1 means not running: Kill() then does nothing and WaitOk() does not accept the cluster. A
    // failed fork leaves the same value.
    pid_t pid = -1;
  };
  void Launch(Node& n) {
    n.pid = fork();
    if (n.pid == 0) {
      freopen("/dev/null", "w", stdout);
      const std::string port = std::to_string(n.port), bus = std::to_string(n.bus), dir = n.dir.string();
      const std::string conf = (n.dir / "nodes.conf").string();
      core::testing::CloseInheritedDescriptors();  // an orphaned node keeps none of the test's descriptors
      // --appendfsync always puts a write on disk before it is acknowledged, so the values survive
      // the stop. On success this call does not return.
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--dir", dir.c_str(),
             "--cluster-enabled", "yes", "--cluster-config-file", conf.c_str(), "--cluster-port", bus.c_str(),
             "--cluster-node-timeout", "2000", "--save", "", "--appendonly", "yes", "--appendfsync", "always",
             static_cast<char*>(nullptr));
      // Reached when redis-server could not be started. _exit skips the exit handlers and buffered
      // output the child inherited from the test process.
      _exit(127);
    }
  }
  static void Kill(Node& n) {
    // Guards more than a repeated call: kill() with -1 would signal every process the user may
    // signal.
    if (n.pid <= 0) return;
    kill(n.pid, SIGTERM);
    // Waits until the process has ended, so its port and files are free for a restart and no
    // zombie stays.
    waitpid(n.pid, nullptr, 0);
    n.pid = -1;
  }
  bool WaitOk() {
    // 150 rounds with pauses of 100 ms, at least 15 seconds before giving up. The nodes learn the
    // cluster's state separately, so one round must find all three reporting ok.
    for (int i = 0; i < 150; ++i) {
      bool ok = true;
      for (const auto& n : nodes_) {
        const std::string cmd = "redis-cli -p " + std::to_string(n.port) +
                                " cluster info 2>/dev/null | grep -q '^cluster_state:ok'";
        if (n.pid <= 0 || std::system(cmd.c_str()) != 0) ok = false;
      }
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::filesystem::path dir_;
  std::array<Node, 3> nodes_;
};

// Latest values spread over the nodes of a cluster: with the node holding some of them gone the live-value query
// is an error, never the records the other nodes hold; once the node is back the filtered records come again.
TEST(RecordQueryFaultTest, AClusterNodeHoldingLatestValuesGoneIsAnErrorNeverAPartialAnswer) {
  auto* shared = sql::testing::SharedClient("postgres");
  ASSERT_NE(shared, nullptr) << "the PostgreSQL of the services is not configured";
  std::shared_ptr<sql::Client> db(shared, [](sql::Client*) {});
  const std::string project = "t_" + sql::testing::RandomSuffix();
  std::shared_ptr<schema::TableSchemaStore> tables;
  ASSERT_NO_FATAL_FAILURE(Seed(db, project, tables));
  std::vector<Json> assets, configs;
  // These 24 assets get a latest value below, while a and b from Seed() get none. The live filter
  // must therefore return 24 of the 26 records.
  for (int i = 0; i < 24; ++i) {
    const std::string id = "n" + std::to_string(i);
    assets.push_back(Json{{"id", id}});
    configs.push_back(Json{{"id", "c" + id}, {"tableInfo", "T1"}, {"tableData", id}});
  }
  ASSERT_TRUE(db->Save(Ctx{}, project, "T1", sql::Item(assets)));
  ASSERT_TRUE(db->Save(Ctx{}, project, "table_record", sql::Item(configs)));

  PrivateCluster cluster;
  auto redis = cluster.Start();
  ASSERT_TRUE(redis.has_value()) << redis.error().Text();
  std::map<size_t, int> per_node;
  for (int i = 0; i < 24; ++i) {
    // One hash per asset, with the data point as its field; the filter's "param-t1" is about the
    // field t1. The id is part of the key, which spreads the hashes over the slots.
    const std::string key = project + ":T1:n" + std::to_string(i) + ":data";
    ASSERT_TRUE(redis->client->HSet(Ctx{}, key, {{"t1", R"({"value":1})"}}));
    per_node[cluster.NodeOf(*redis->client, key)]++;
  }
  // Were the hashes on a single node, stopping it would take away all values, and a partial
  // answer, the case under test, could not arise.
  ASSERT_GE(per_node.size(), 2u) << "the hashes should spread over the nodes";
  // The map is ordered and has entries just for nodes that hold a hash, so this is the lowest such
  // index and its loss does hide values.
  const size_t victim = per_node.begin()->first;

  // Tokens are checked without Redis: the node's loss meets the live-value read alone.
  Served s(system::testing::TestAuther(), db, tables, redis->client, project);
  const std::string live = R"({"filter":{"param-t1":{"$gte":0}},"project":{"tableInfo":1,"tableData":1}})";
  auto before = s.List(live);
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_EQ(before.Doc().size(), 24u);

  cluster.Stop(victim);
  for (int i = 0; i < 2; ++i) {
    auto down = s.List(live);
    EXPECT_EQ(down.status, 400) << down.body.substr(0, 300);
    EXPECT_EQ(down.Doc().value("code", 0), 120220007) << down.body.substr(0, 300);
  }
  ASSERT_TRUE(cluster.Restart(victim));
  Reply after;
  // The nodes agree again by now, but the client may still hold broken connections, so the query
  // is repeated for up to ten seconds.
  core::testing::WaitUntil([&] { return (after = s.List(live)).status == 200; }, std::chrono::seconds(10),
                           std::chrono::milliseconds(200));
  ASSERT_EQ(after.status, 200) << after.body.substr(0, 300);
  // The full count again shows that the restarted node still has its hashes.
  EXPECT_EQ(after.Doc().size(), 24u);
  redis->cleanup();
  (void)db->DropDB(Ctx{}, project);
}

}  // namespace
}  // namespace core::record
