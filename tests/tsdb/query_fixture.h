// The history query service over a driver that records every statement text and answers from a script, with data
// points from fixed tables: the translation, the narrowing and the shaping without any server.
#pragma once

#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/influx_client.h"
#include "tsdb/tsdb_service.h"
#include "util/time_util.h"

namespace core::tsdb::testing {

class RecordingDriver final : public TSDB {
 public:
  // Answers of the calls in order; a call without one answers one empty statement result per statement.
  std::deque<Result<Json>> answers;
  std::vector<std::string> texts;
  // Answers as the server's own /query texts, taken before `answers`: read as the InfluxDB driver reads them, from
  // QueryText when `text_mode` is on (the driver then offers it), else through Query as their documents.
  std::deque<InfluxAnswer> raw_answers;
  bool text_mode = false;

  bool AnswersText() const override { return text_mode; }
  Result<InfluxAnswer> QueryText(const Ctx&, std::string_view, std::string_view statement) override {
    texts.emplace_back(statement);
    if (raw_answers.empty()) return Fail(Errorf("no answer text"));
    auto a = std::move(raw_answers.front());
    raw_answers.pop_front();
    return a;
  }

  Result<Json> Query(const Ctx& ctx, std::string_view project, std::string_view statement) override {
    if (!raw_answers.empty()) {
      auto a = QueryText(ctx, project, statement);
      if (!a) return Fail(a.error());
      return InfluxQueryResults(a->status, a->body);
    }
    texts.emplace_back(statement);
    if (!answers.empty()) {
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    }
    Json out = Json::array();
    for (char c : statement) {
      if (c == ';') out.push_back(Json{{"statement_id", out.size()}});
    }
    return out;
  }
  Result<FieldTypes> QueryField(const Ctx&, std::string_view, std::string_view) override { return FieldTypes{}; }
  Result<Json> QueryFilter(const Ctx&, std::string_view, const Json&) override { return Json::array(); }
  Status Write(const Ctx&, std::string_view, const std::vector<Row>&) override { return Ok(); }
};

// One series of an answer: {"statement_id", "series": [{"name", "columns", "values"}]}.
inline Json Series(const std::string& name, const Json& columns, const Json& values) {
  return Json{{"statement_id", 0}, {"series", Json::array({Json{{"name", name}, {"columns", columns}, {"values", values}}})}};
}

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answers are written for a process in UTC+8, as the platform runs.
    util::SetLocalZone("Asia/Shanghai");
    driver_ = std::make_shared<RecordingDriver>();
    points_ = {{"t1", Json::parse(R"([{"id":"temp","fixed":2},{"id":"speed"},
                                       {"id":"run","statsMethod":"runtime","fixed":1,
                                        "showSetting":{"unit":"h","policy":"round","fixed":1}}])")}};
  }

  TsdbDeps Deps() {
    TsdbDeps d;
    d.clock = core::SystemClock();
    d.driver = driver_;
    d.root_user = "root";
    d.influx.max_windows = max_windows_;
    d.is_admin = [this](const Ctx&, std::string_view, const std::string& user) -> Result<bool> {
      return user == "admin";
    };
    d.filters = [this](const Ctx&, std::string_view, const std::string& user)
        -> Result<std::vector<tabledata::FilterTableAndData>> { return filters_[user]; };
    d.table = [this](const Ctx&, std::string_view, const std::string& table) -> Result<entity::Table> {
      if (!all_records_.contains(table)) return Fail(KindError(ErrorKind::kNotFound, "资源不存在"));
      entity::Table t;
      t.id = table;
      return t;
    };
    d.records = [this](const Ctx&, std::string_view, const std::string& table,
                       const entity::TableSchema&) -> Result<std::vector<Json>> { return all_records_[table]; };
    d.points.record = [this](const Ctx&, std::string_view, const std::string& table,
                             const std::string&) -> Result<Json> {
      ++point_reads_;
      return points_.contains(table) ? points_[table] : Json::array();
    };
    d.points.table = [this](const Ctx&, std::string_view, const std::string& table) -> Result<Json> {
      ++point_reads_;
      if (!points_.contains(table)) return Fail(Errorf("no such table"));
      return points_[table];
    };
    return d;
  }

  // The answer's text (as the replies carry it), for the user (root by default).
  Result<std::string> FindText(const std::string& list, const std::string& user = "root") {
    Tsdb service(Deps());
    Json queries = Json::parse(list);
    return service.FindQueryText(Ctx{}, "p", user, queries);
  }

  // The answer of the service for the user (root by default).
  Result<Json> Find(const std::string& list, const std::string& user = "root") {
    Tsdb service(Deps());
    Json queries = Json::parse(list);
    return service.FindQuery(Ctx{}, "p", user, queries);
  }

  std::shared_ptr<RecordingDriver> driver_;
  std::map<std::string, Json> points_;
  std::map<std::string, std::vector<tabledata::FilterTableAndData>> filters_;
  std::map<std::string, std::vector<Json>> all_records_;
  int64_t max_windows_ = kDefaultMaxWindows;
  int point_reads_ = 0;
};

}  // namespace core::tsdb::testing
