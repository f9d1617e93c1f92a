// A running core over PostgreSQL, the shared Redis, etcd and broker, with the TSDB section of a driver whose server is
// a loopback stand-in of the test's own (TDengine, Cassandra), and one project: table t1 whose data point temp keeps
// 2 decimals, records r1, r2 and r3, the root user and the ordinary user u1 who may see r1 and r2. `Sent` names the
// server's record of the statements a caller's requests sent.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "driver_rows.h"
#include "history_fixture.h"
#include "support/process.h"

namespace core::tsdb::testing {

template <typename Server, std::vector<std::string> (Server::*Sent)() const>
class DriverE2E : public History {
 public:
  // Starts `server` (the suite's from here on) and core with the TSDB section `section` makes for it, and seeds a
  // project named after `stem`.
  template <typename Section>
  static void StartSuite(const std::string& stem, Server* server, Section section) {
    if (Env("CORE_TEST_PG_HOST").empty()) {
      why_ = "CORE_TEST_PG_HOST is not set";
      delete server;
      return;
    }
    server_ = server;
    stem_ = stem;
    if (why_ = StartCore(stem, section(*server_)); !why_.empty()) return;
    project_ = Unique(stem + "_");
    why_ = Seed();
  }
  static void TearDownTestSuite() {
    History::TearDownTestSuite();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    History::SetUp();
    if (server_) server_->SetRule(nullptr);
  }

  static std::string Seed() {
    if (auto e = RegisterRoot(); !e.empty()) return e;
    auto table = Http(
        "POST", "/core/t/schema", root_,
        R"J({"id":"t1","title":"T1","function":["device"],"schema":{"properties":{"name":{"title":"Name","type":"string"}}},
                          "device":{"tags":[{"id":"temp","name":"温度","fixed":2}]}})J");
    if (table.status != 200) return Failed("table", table);
    for (const char* id : {"r1", "r2", "r3"}) {
      auto rec = Http("POST", "/core/t/t1/d", root_, Json{{"id", id}, {"name", id}}.dump());
      if (rec.status != 200) return Failed(std::string("record ") + id, rec);
    }
    auto made = Http("POST", "/core/user", root_,
                     Json{{"name", stem_ + "-u1"}, {"password", kPassword}, {"roles", Json::array()}}.dump());
    if (made.status != 200) return Failed("user", made);
    u1_.id = made.body.value("InsertedID", "");
    if (auto e = Login(stem_ + "-u1", u1_.token); !e.empty()) return e;
    // u1 may see r1 and r2 of t1.
    return SetContext(u1_.id, Json::array({Json{{"tableId", "t1"}, {"data", {"r1", "r2"}}, {"all", false}}}));
  }

  // A manual write of r1's data points at one day after the epoch (the old values given unless empty), sent with
  // the server's record cleared first.
  static Answer ModifyR1(const std::string& fields, const std::string& old_fields = "") {
    server_->Clear();
    return Http("PATCH", "/core/data/modify", root_,
                R"J({"tableId":"t1","tableDataId":"r1","time":86400000,"fields":)J" + fields +
                    (old_fields.empty() ? "" : R"J(,"oldFields":)J" + old_fields) + R"J(,"tagName":"温度"})J");
  }

  // The statements of one query list as they reached the server, and the answer.
  struct Sending {
    Answer answer;
    std::vector<std::string> sent;
  };
  static Sending Run(const std::string& token, const std::string& list) {
    server_->Clear();
    Sending s;
    s.answer = Query(token, list);
    s.sent = (server_->*Sent)();
    return s;
  }

  // The query list was refused (400 with `code`, naming `cause`) after `sent` statements.
  static void ExpectRefused(const Sending& s, int64_t code, const std::string& cause, size_t sent) {
    EXPECT_EQ(s.answer.status, 400) << s.answer.text;
    EXPECT_EQ(s.answer.Code(), code) << s.answer.text;
    EXPECT_NE(s.answer.Detail().find(cause), std::string::npos) << s.answer.text;
    EXPECT_EQ(s.sent.size(), sent) << All(s.sent);
  }

  // A list nested `depth` deep.
  static std::string Deep(int depth = 100) {
    std::string deep = "{}";
    for (int i = 0; i < depth; ++i) deep = "[" + deep + "]";
    return deep;
  }
  // Each query list is refused with 400 and sends nothing.
  static void ExpectRefusedUnsent(const std::vector<std::string>& lists) {
    for (const auto& list : lists) {
      auto s = Run(root_, list);
      EXPECT_EQ(s.answer.status, 400) << list << " -> " << s.answer.text;
      EXPECT_TRUE(s.sent.empty()) << list << " -> " << All(s.sent);
    }
  }

  // The server stopped, then stalled: queries are refused with `query_code`; the manual write `modify` is refused
  // with 120170011 by a stopped server and answered as of unknown outcome (202) by a stalled one, which got it;
  // each stalled call ends within `stall_limit`, the table routes keep answering, and both routes work again once
  // the server is back.
  static void ExpectStoppedAndStalledAnswered(const std::string& modify, int64_t query_code,
                                              std::chrono::seconds stall_limit) {
    const std::string list = R"J([{"tableId":"t1","id":"r1","fields":["temp"]}])J";
    ASSERT_EQ(Query(root_, list).status, 200);
    ASSERT_EQ(Http("PATCH", "/core/data/modify", root_, modify).status, 200);

    server_->Stop();
    auto stopped_query = Query(root_, list);
    EXPECT_EQ(stopped_query.status, 400) << stopped_query.text;
    EXPECT_EQ(stopped_query.Code(), query_code) << stopped_query.text;
    auto stopped_modify = Http("PATCH", "/core/data/modify", root_, modify);
    EXPECT_EQ(stopped_modify.status, 400) << stopped_modify.text;
    EXPECT_EQ(stopped_modify.Code(), 120170011) << stopped_modify.text;
    EXPECT_EQ(Http("GET", "/core/t/t1/d", root_).status, 200);
    server_->Start();
    auto back = Query(root_, list);
    EXPECT_EQ(back.status, 200) << back.text;
    EXPECT_EQ(Http("PATCH", "/core/data/modify", root_, modify).status, 200);

    server_->Stall(true);
    for (int i = 0; i < 2; ++i) {
      const auto started = std::chrono::steady_clock::now();
      auto stalled = i == 0 ? Query(root_, list) : Http("PATCH", "/core/data/modify", root_, modify);
      EXPECT_LT(std::chrono::steady_clock::now() - started, stall_limit);
      if (i == 0) {
        EXPECT_EQ(stalled.status, 400) << stalled.text;
        EXPECT_EQ(stalled.Code(), query_code) << stalled.text;
      } else {
        EXPECT_EQ(stalled.status, 202) << stalled.text;
        EXPECT_NE(stalled.text.find("修改数据点结果未知"), std::string::npos) << stalled.text;
      }
    }
    EXPECT_EQ(Http("GET", "/core/t/t1/d", root_).status, 200);
    server_->Stall(false);
    auto after = Query(root_, list);
    EXPECT_EQ(after.status, 200) << after.text;
    auto written = Http("PATCH", "/core/data/modify", root_, modify);
    EXPECT_EQ(written.status, 200) << written.text;
  }

  static inline Server* server_ = nullptr;
  static inline std::string stem_;
};

}  // namespace core::tsdb::testing
