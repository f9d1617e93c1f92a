// The store against servers that stall or restart under it: servers of the test's own (private_server.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "lost_answer_relay.h"
#include "private_server.h"
#include "sql/outage_wait.h"
#include "sql/store.h"
#include "test_models.h"

namespace core::sql::testing {
namespace {

Row Device(const std::string& id) { return Row{{"id", id}, {"name", "n-" + id}, {"status", 1}}; }

// The backend process of the connection the store holds (a pool of one connection).
int BackendPid(Store& s) {
  Rows rows;
  auto r = s.Query(Ctx{}, "", SqlText("SELECT pg_backend_pid()"), rows);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return rows.values.empty() ? 0 : rows.values[0][0].get<int>();
}

// Stops a server process and waits until every one of its threads has stopped: the signal takes effect thread by
// thread, and a thread still running could answer the read that follows.
void StopProcess(int pid) {
  kill(pid, SIGSTOP);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    bool all_stopped = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') all_stopped = false;
    }
    if (all_stopped && !ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs a read of the device table under a 2 s deadline while `stall` holds the server; the read must give up at its
// deadline (with the deadline's kind) although the server never answers. A read that blocked would still be
// running when the wait below ends.
void ExpectReadGivesUpAtItsDeadline(Client& db, const std::function<void()>& stall,
                                    const std::function<void()>& resume) {
  stall();
  auto read = std::async(std::launch::async, [&] {
    Ctx ctx;
    ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto start = std::chrono::steady_clock::now();
    std::vector<Row> rows;
    auto r = db.FindFilter(ctx, "p1", "device", QueryOption{}, Dest(rows));
    return std::pair{std::move(r), std::chrono::steady_clock::now() - start};
  });
  bool returned = read.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  // The next read, still against the stalled server, opens a new connection: its connect is bounded by the
  // deadline too.
  auto next = std::async(std::launch::async, [&] {
    Ctx ctx;
    ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<Row> rows;
    return db.FindFilter(ctx, "p1", "device", QueryOption{}, Dest(rows)).has_value();
  });
  bool next_returned = !returned || next.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  resume();
  ASSERT_TRUE(returned) << "the read blocked on the stalled server past its deadline";
  ASSERT_TRUE(next_returned) << "opening a connection to the stalled server blocked past the deadline";
  auto [r, took] = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorKind::kDeadline)) << r.error().Text();
  ::testing::Test::RecordProperty("seconds", std::to_string(std::chrono::duration<double>(took).count()));
  // The connection that was cut under the read is not handed out again: the next read works.
  std::vector<Row> rows;
  auto again = db.FindFilter(Ctx{}, "p1", "device", QueryOption{}, Dest(rows));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(rows.size(), 1u);
}

TEST(StalledServerTest, PostgresReadReturnsAtItsDeadline) {
  PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 1;
  conf.MaxIdleConns = 1;
  auto opened = NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  TableModel m = DeviceModel();
  Row row = Device("a");
  ASSERT_TRUE(opened->client->Save(Ctx{}, "p1", "device", Item(row, &m)).has_value());
  int pid = BackendPid(dynamic_cast<Store&>(*opened->client));
  ASSERT_GT(pid, 0);
  ExpectReadGivesUpAtItsDeadline(
      *opened->client, [&] { StopProcess(pid); }, [&] { kill(pid, SIGCONT); });
  opened->cleanup();
}

TEST(StalledServerTest, MariaDBReadReturnsAtItsDeadline) {
  PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto conf = my.Conf();
  conf.MaxOpenConns = 1;
  conf.MaxIdleConns = 1;
  auto opened = NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  TableModel m = DeviceModel();
  Row row = Device("a");
  ASSERT_TRUE(opened->client->Save(Ctx{}, "p1", "device", Item(row, &m)).has_value());
  int pid = my.Pid();
  ASSERT_GT(pid, 0);
  // The whole server stops: the cancel cannot even connect.
  ExpectReadGivesUpAtItsDeadline(
      *opened->client, [&] { StopProcess(pid); }, [&] { kill(pid, SIGCONT); });
  opened->cleanup();
}

TEST(RestartedServerTest, PostgresSavesAcrossARestartAllSucceed) {
  PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto conf = pg.Conf();
  conf.MaxOpenConns = 4;
  conf.MaxIdleConns = 4;
  auto opened = NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Client& db = *opened->client;
  TableModel m = DeviceModel();
  Row first = Device("before");
  ASSERT_TRUE(db.Save(Ctx{}, "p1", "device", Item(first, &m)).has_value());
  // Fill the pool with idle connections: every one of them goes stale with the restart.
  {
    std::vector<std::future<bool>> reads;
    for (int i = 0; i < 4; ++i) {
      reads.push_back(std::async(std::launch::async, [&] {
        Rows rows;
        return dynamic_cast<Store&>(db).Query(Ctx{}, "", SqlText("SELECT pg_sleep(0.2)"), rows).has_value();
      }));
    }
    for (auto& r : reads) ASSERT_TRUE(r.get());
  }
  ASSERT_EQ(GetPoolStats(db).idle, 4);
  ASSERT_EQ(pg.Restart(), 0);
  for (int i = 0; i < 6; ++i) {
    Row row = Device("after-" + std::to_string(i));
    auto r = db.Save(Ctx{}, "p1", "device", Item(row, &m));
    EXPECT_TRUE(r.has_value()) << "save " << i << ": " << r.error().Text();
  }
  // A transaction begun right after another restart works as well.
  ASSERT_EQ(pg.Restart(), 0);
  auto tx = db.Transaction(Ctx{}, [&](SimpleClient& c) -> Status {
    Row row = Device("in-tx");
    auto r = c.Create(Ctx{}, "p1", "device", Item(row, &m));
    if (!r) return Fail(r.error());
    return Ok();
  });
  EXPECT_TRUE(tx.has_value()) << tx.error().Text();
  QueryOption q;
  EXPECT_EQ(db.Count(Ctx{}, "p1", "device", q, &m).value_or(-1), 8);
  opened->cleanup();
}

// A write whose answer is lost after the server made it (the connection closes before the answer comes) is not made
// a second time, which would meet its own row: the store answers the connection's failure, for the caller to find
// out what is stored, and the row is there once.
TEST(LostAnswerTest, AWriteWhoseAnswerIsLostAnswersTheFailureAndIsStoredOnce) {
  PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  LostAnswerRelay relay(pg.port());
  auto conf = pg.Conf();
  conf.Postgres.Port = relay.port();
  auto opened = NewDB(conf, core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Client& db = *opened->client;
  TableModel m = DeviceModel();
  ASSERT_TRUE(db.Save(Ctx{}, "p1", "device", Item(Device("before"), &m)).has_value());

  relay.LoseAnswer(R"(INSERT INTO "p1"."device")");
  auto lost = db.Create(Ctx{}, "p1", "device", Item(Device("lost"), &m));
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(StoreAway(lost.error())) << lost.error().Text();
  EXPECT_EQ(relay.Lost(), 1);
  ASSERT_TRUE(db.Create(Ctx{}, "p1", "device", Item(Device("after"), &m)).has_value());

  QueryOption q;
  q.sort = SortMap{{"id", 1}};
  std::vector<Row> rows;
  ASSERT_TRUE(db.FindFilter(Ctx{}, "p1", "device", q, Dest(rows, &m)).has_value());
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.value("id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"after", "before", "lost"}));
  opened->cleanup();
}

}  // namespace
}  // namespace core::sql::testing
