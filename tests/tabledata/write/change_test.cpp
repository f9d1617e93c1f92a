// Updates, replacements and deletions of one record over HTTP and gRPC on every dialect: the row with its empty
// values, the device-setting queue, the change notice, the change log, the links and configuration rows a deletion
// takes along, the archive twin, attached media files, department grants on both sides, the caller's rights, the
// flows and hostile requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "cache/caches.h"
#include "entity/log.h"
#include "entity/user.h"
#include "frame/mq/mq.h"
#include "frame/redis/redis.h"
#include "frame/task/pool.h"
#include "oplog/log_service.h"
#include "support/process.h"
#include "tabledata/change_log_lane.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/write/write_fixture.h"
#include "user/user_store.h"

namespace core::tabledata::testing {
namespace {

namespace fs = std::filesystem;

// Sends changes through the HTTP routes and the gRPC stub, or straight to the writer for the batch
// comparison, and checks what each one left: rows, links, log entries, broker messages, flow calls
// and files. The fixture builds the write module from a set of dependencies that includes this
// in-memory queue, and a test can build it again with others. Messages and log entries pile up
// during a test, so the tests take counts before a step or look at a topic that names one record.
// Flows run in a pool and have to be waited for.
struct MemoryQueue final : RecordConfigQueue {
  Status Push(const Ctx&, Json element) const override {
    std::lock_guard lock(mu);
    items.push_back(std::move(element));
    return Ok();
  }
  // Push is const in the interface, so the lock and the list must be mutable. The lock covers
  // pushes from server threads; the tests read the list after the reply has arrived.
  mutable std::mutex mu;
  mutable std::vector<Json> items;
};

class TabledataChange : public WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    // A fatal failure in the base setup does not stop this function, and building the module needs
    // the database.
    if (HasFatalFailure() || db_ == nullptr) return;
    // The folder name carries the project id, so TearDown removes this project's files and nothing
    // else in the temporary directory.
    media_ = fs::temp_directory_path() / ("core-media-" + project_);
    fs::create_directories(media_);
    BuildWriteModule();
  }

  // Kept apart from SetUp so that a test can fill caches_ and redis_ and then build the module
  // again. During SetUp both are still null, so most tests run without a record cache.
  void BuildWriteModule() {
    ModuleDeps deps = WriteDeps();
    deps.config_queue = queue_;
    deps.media_root = media_.string();
    deps.write_timeout_seconds = 0;  // as with no Flow section in the configuration
    deps.caches = caches_;
    deps.redis = redis_;
    ServeWrites(std::move(deps));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing, also when SetUp ended before
    // media_ was set, so the base TearDown still runs.
    fs::remove_all(media_, ec);
    WriteTest::TearDown();
  }

  Reply Post(const std::string& table, const std::string& body) {
    return Send("POST", "root", "/core/t/" + table + "/d", body);
  }
  Reply Patch(const std::string& table, const std::string& id, const std::string& body, const std::string& user = "root") {
    return Send("PATCH", user, "/core/t/" + table + "/d/" + id, body);
  }
  Reply Replace(const std::string& table, const std::string& id, const std::string& body) {
    return Send("PUT", "root", "/core/t/" + table + "/d/" + id, body);
  }
  // The query is appended to the path as it is and must bring its own question mark, as in
  // "?archive=true".
  Reply Del(const std::string& table, const std::string& id, const std::string& query = "",
            const std::string& user = "root") {
    return Send("DELETE", user, "/core/t/" + table + "/d/" + id + query, "");
  }
  // Returns a JSON null when no record has this id, so a test can tell a missing row from a row
  // with null columns.
  Json Row(const std::string& table, const std::string& id) {
    auto rows = Rows(table, Json{{"id", id}});
    return rows.empty() ? Json() : rows[0];
  }
  // A stored boolean may come back as true or as a number, depending on the dialect: 1 counts as
  // true, 0 and null as false.
  static bool Truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return false;
  }

  fs::path media_;
  std::shared_ptr<cache::Caches> caches_;
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<MemoryQueue> queue_ = std::make_shared<MemoryQueue>();
};

TEST_P(TabledataChange, UpdateWritesZeroFalseAndNullAndLogsTheEdit) {
  Define("t1", Json{{"name", {{"type", "string"}}}, {"a", {{"type", "number"}, {"dbType", "Int"}}},
                    {"b", {{"type", "boolean"}}}, {"c", {{"type", "string"}}}});
  ASSERT_EQ(Post("t1", R"({"id":"r1","name":"x","a":5,"b":true,"c":"s"})").status, 200);
  // All three values are easily mistaken for "not given": 0, false and null must each reach the
  // row, while name is left out and must stay "x".
  auto r = Patch("t1", "r1", R"({"a":0,"b":false,"c":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), (Json{{"status", "OK"}}));
  Json row = Row("t1", "r1");
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["a"].get<double>(), 0.0) << row.dump();
  EXPECT_FALSE(Truthy(row["b"])) << row.dump();
  EXPECT_TRUE(row["c"].is_null()) << row.dump();
  EXPECT_EQ(row["name"], "x");  // absent keys keep their values
  // The list is compared whole: one entry for the create, one for the edit and nothing else.
  EXPECT_EQ(log_->Types(), (std::vector<std::string>{"表记录增加", "表记录修改"}));
  // A record that does not exist is not written.
  EXPECT_EQ(Patch("t1", "nope", R"({"a":1})").status, 400);
  EXPECT_TRUE(Rows("t1", Json{{"id", "nope"}}).empty());
}

TEST_P(TabledataChange, DeviceSettingsAreQueuedAndNothingElseHappens) {
  Define("t1", Json{{"name", {{"type", "string"}}}});
  ASSERT_EQ(Post("t1", R"({"id":"r1","name":"x"})").status, 200);
  // The row and both counters are taken before the request, because the create above has already
  // left its own traces.
  const Json before = Row("t1", "r1");
  const size_t logs = log_->entries.size();
  const size_t sent = mq_->Sent("").size();
  // One key beginning with device.settings. diverts the whole request to the queue. The ordinary
  // name in the same body is not written either, so the row keeps "x".
  auto r = Patch("t1", "r1", R"({"device.settings.port":502,"name":"y"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Row("t1", "r1"), before);
  EXPECT_EQ(log_->entries.size(), logs);
  EXPECT_EQ(mq_->Sent("").size(), sent);
  ASSERT_EQ(queue_->items.size(), 1u);
  const Json& item = queue_->items[0];
  EXPECT_EQ(item["tableDataID"], "r1");
  EXPECT_EQ(item["tableId"], "t1");
  EXPECT_EQ(item["projectID"], project_);
  EXPECT_EQ(item["data"]["device.settings.port"], 502);
  // The queued data is the request body with the table and the record id added under these two
  // keys.
  EXPECT_EQ(item["data"]["tableInfo"], "t1");
  EXPECT_EQ(item["data"]["tableData"], "r1");
}

TEST_P(TabledataChange, ReplaceClearsAbsentPropertiesAndIgnoresTheModifyTime) {
  Define("t1", Json{{"name", {{"type", "string"}}}, {"p", {{"type", "string"}}}});
  ASSERT_EQ(Post("t1", R"({"id":"r1","name":"x","p":"keep?"})").status, 200);
  auto r = Replace("t1", "r1", R"({"name":"y","modifyTime":"2001-02-03 04:05:06"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), (Json{{"status", "OK"}}));
  Json row = Row("t1", "r1");
  EXPECT_EQ(row["name"], "y");
  // Unlike an update, a replacement clears what the body leaves out: p was "keep?" and is now
  // null.
  EXPECT_TRUE(row["p"].is_null()) << row.dump();
  // The time sent by the caller must not be stored. The value is searched as text because its JSON
  // form may differ between dialects.
  EXPECT_EQ(row["modifyTime"].dump().find("2001"), std::string::npos) << row.dump();
  // The creator is missing from the body as well but is not cleared the way p is.
  EXPECT_EQ(row["creator"], "root");
}

// A batch replace leaves what replacing each record alone leaves: the same outcome per document, rows, change-log
// entries in the records' order, notices and flows. Two twin tables get the same records; one is replaced record by
// record, the other in one batch. The unique property makes the batch go record by record: its checks must see
// the records written before (r2 gives up "b", which r3 then takes).
TEST_P(TabledataChange, ABatchReplaceLeavesWhatReplacingEachLeaves) {
  // The properties define both twin tables, the seed is stored in each of them, and the documents
  // are then replaced in order, once singly and once as a batch.
  struct Case {
    const char* name;
    Json props;
    std::vector<Json> seed;
    std::vector<Json> docs;
  };
  const Json plain{{"name", {{"type", "string"}}}, {"p", {{"type", "string"}}}};
  Json unique = plain;
  unique["p"]["unique"] = true;
  unique["p"]["title"] = "P";
  // Enough records for several runs of the batch, a few of them missing.
  std::vector<Json> many_seed, many_docs;
  // Seeds s0 to s229. The 240 documents below rename every id whose index leaves 5 modulo 37 (m5,
  // m42, up to m227, seven in all) and run on to s239, so 17 of them name no stored record and 223
  // do.
  for (int i = 0; i < 230; ++i) many_seed.push_back(Json{{"id", "s" + std::to_string(i)}, {"name", "old"}});
  for (int i = 0; i < 240; ++i) {
    const std::string id = (i % 37 == 5 ? "m" : "s") + std::to_string(i);
    many_docs.push_back(Json{{"id", id}, {"name", "v" + std::to_string(i)}, {"p", i % 2 == 0 ? Json("e") : Json()}});
  }
  // The plain case mixes good documents with a missing record, a value that is not an object, a
  // null property and an unreadable creation time, to show that one refused document does not stop
  // those after it.
  const std::vector<Case> cases = {
      {"plain",
       plain,
       {Json{{"id", "r1"}, {"name", "a"}, {"p", "x"}}, Json{{"id", "r2"}, {"name", "b"}}, Json{{"id", "r3"}}},
       {Json{{"id", "r1"}, {"name", "n1"}},
        Json{{"id", "r2"}, {"name", "n2"}, {"p", "q"}, {"createTime", "2020-01-02 03:04:05"}},
        Json{{"id", "nope"}, {"name", "z"}}, Json("not a record"), Json{{"id", "r3"}, {"name", "n3"}, {"p", nullptr}},
        Json{{"id", "r4"}, {"name", "n4"}, {"createTime", "not a time"}}}},
      {"unique",
       unique,
       {Json{{"id", "r1"}, {"p", "a"}}, Json{{"id", "r2"}, {"p", "b"}}, Json{{"id", "r3"}, {"p", "c"}}},
       {Json{{"id", "r1"}, {"p", "b"}}, Json{{"id", "r2"}, {"p", "q"}}, Json{{"id", "r3"}, {"p", "b"}}}},
      {"runs", plain, many_seed, many_docs},
  };
  // Outcomes are compared as text, so the batch must give the same error message for a document,
  // not merely fail as well.
  auto text = [](const Status& st) { return st ? std::string("ok") : st.error().Text(); };
  // The times of the writes themselves differ between the tables by the seconds between them.
  auto stable = [](Json row) {
    for (const char* k : {"modifyTime", "createTime", "modifyTime_default", "createTime_default"}) row.erase(k);
    return row;
  };
  const auto writer = module_->Writer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string each = std::string("e_") + c.name, batch = std::string("b_") + c.name;
    for (const auto& t : {each, batch}) {
      Define(t, c.props);
      // Only the "runs" case has more than ten seeds. Its rows are put into the table directly,
      // which avoids hundreds of create requests.
      if (c.seed.size() > 10) {
        PutRows(t, c.seed);
      } else {
        for (const auto& r : c.seed) ASSERT_EQ(Post(t, r.dump()).status, 200) << t << " " << r.dump();
      }
      // r4 exists in every case, but only the plain case has a document for it.
      ASSERT_EQ(Post(t, R"({"id":"r4","name":"keep"})").status, 200);
    }
    // Taken after the seeding, so the entries of the creates stay out of the comparison.
    const size_t logs_before = log_->Size();
    tabledata::InputParam in;
    in.project_id = project_;
    in.user_id = "root";
    std::vector<std::string> alone;
    for (const auto& d : c.docs) {
      tabledata::InputParam one = in;
      one.table_id = each;
      // A document that is not an object has no id to read; it gets a null id here, and the writer
      // has to refuse it.
      one.id = d.is_object() ? d.value("id", Json()) : Json();
      one.doc = std::make_shared<Json>(d);
      alone.push_back(text(writer->Replace(ctx_, one)));
    }
    in.table_id = batch;
    in.docs = std::make_shared<std::vector<Json>>(c.docs);
    std::vector<std::string> together;
    {
      // The inner block ends the lane's life before the log is read below.
      ChangeLogLane lane(writer, pool_, project_, "", "root", batch, "表记录修改");
      for (const auto& st : writer->ReplaceMany(ctx_, in, &lane)) together.push_back(text(st));
    }
    // The vectors are compared position by position, so the batch must also report its outcomes in
    // the order of the input.
    EXPECT_EQ(together, alone);

    // The rows.
    std::map<std::string, Json> rows_each, rows_batch;
    // Rows are keyed by id because the two tables need not return them in the same order.
    for (const auto& r : Rows(each)) rows_each[r.value("id", "")] = r;
    for (const auto& r : Rows(batch)) rows_batch[r.value("id", "")] = r;
    ASSERT_EQ(rows_each.size(), rows_batch.size());
    for (const auto& [id, row] : rows_each) {
      // Indexing the map with an id that the batch table lacks yields null, which then shows up as
      // a mismatch for that id.
      EXPECT_EQ(stable(rows_batch[id]), stable(row)) << id;
    }
    // stable removes the creation time, so r2's is compared on its own. In the plain case its
    // document sets that time explicitly.
    if (rows_each.contains("r2"))
      EXPECT_EQ(rows_batch["r2"].value("createTime", Json()), rows_each["r2"]["createTime"]);

    // The change-log entries: one per record written, in the records' order, with the same data.
    const auto logged = EntriesBothWays(*log_, logs_before, "表记录修改", each, stable);
    EXPECT_EQ(logged.ids_batch, logged.ids_each);
    EXPECT_EQ(logged.data_batch, logged.data_each);
    // Two empty lists would also be equal, so this makes sure that something was logged at all.
    EXPECT_FALSE(logged.ids_each.empty());

    // The notices, per record.
    for (const char* id : {"r1", "r2", "r3", "r4"}) {
      // Only the number of messages is compared, since their contents carry the table name and the
      // time.
      EXPECT_EQ(mq_->Sent("data/" + project_ + "/" + batch + "/" + id + "").size(),
                mq_->Sent("data/" + project_ + "/" + each + "/" + id + "").size())
          << id;
    }
  }
  // The flows: both events of every record written, for either table.
  // The pool runs them: the wait gives it the time to run all of them.
  auto calls = flows_->WaitFor(1000);
  for (const auto& c : cases) {
    // Multisets keep repeated events: a flow run twice for a batch record and once for its twin
    // would look equal in plain sets.
    std::multiset<std::string> e, b;
    for (const auto& call : calls) {
      // The key joins the record id and the event type, so calls without an id or with an
      // operation name are left out.
      if (call["op"] != "" || !call["data"].contains("id")) continue;
      const std::string key = call["data"]["id"].dump() + call["data"].value("extFlowType", "");
      if (call["table"] == std::string("e_") + c.name) e.insert(key);
      if (call["table"] == std::string("b_") + c.name) b.insert(key);
    }
    EXPECT_EQ(b, e) << c.name;
  }
}

TEST_P(TabledataChange, AChangePublishesTheNoticeAndAnUnchangedUpdateNothing) {
  Define("t1", Json{{"name", {{"type", "string"}}}});
  ASSERT_EQ(Post("t1", R"({"id":"r1","name":"x"})").status, 200);
  const std::string topic = "data/" + project_ + "/t1/r1";
  ASSERT_EQ(Patch("t1", "r1", R"({"name":"y"})").status, 200);
  auto notices = mq_->Sent(topic);
  // Exactly one message, although the record was created before it was edited: the create sends
  // nothing on this topic.
  ASSERT_EQ(notices.size(), 1u);
  Json body = Json::parse(notices[0].second);
  EXPECT_EQ(body["custom"], (Json{{"isCustom", true}}));
  for (const char* k : {"tableId", "tableDataId", "fields", "time", "inputMap", "mapping", "source", "onlineType",
                        "fieldTypes"}) {
    EXPECT_TRUE(body.contains(k)) << k;
  }
  // The same name is sent again. The request succeeds, but the count must stay at one because no
  // value changed.
  ASSERT_EQ(Patch("t1", "r1", R"({"name":"y"})").status, 200);
  EXPECT_EQ(mq_->Sent(topic).size(), 1u);
  // Both flow events of an edit ran with the stored record as the former one.
  auto calls = flows_->WaitFor(4);
  std::set<std::string> events;
  for (const auto& c : calls) {
    // The create has run flows too; those of the edit are picked out by their empty operation
    // name.
    if (c["op"] == "") {
      events.insert(c["data"]["extFlowType"].get<std::string>());
      EXPECT_EQ(c["before"]["name"].is_string(), true);
    }
  }
  EXPECT_EQ(events, (std::set<std::string>{"工作表记录修改", "新增或更新记录时"}));
}

TEST_P(TabledataChange, GrpcWritesAreServiceRequestsWithoutLog) {
  Define("t1", Json{{"name", {{"type", "string"}}}});
  ASSERT_EQ(Post("t1", R"({"id":"r1","name":"x"})").status, 200);
  // Counted after the HTTP create, which does write to the log.
  const size_t logs = log_->entries.size();
  StartGrpc();
  ASSERT_NE(grpc_.stub, nullptr);
  ::core::UpdateDataRequest req;
  req.set_table("t1");
  req.set_id("r1");
  req.set_data(R"({"name":"g"})");
  api::Response reply;
  // Each call gets a new context, because a gRPC client context must not be used for a second
  // call.
  auto c = GrpcContext("root");
  ASSERT_TRUE(grpc_.stub->Update(c.get(), req, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info();
  // The gRPC answer spells the status in lower case, while the HTTP routes answer "OK".
  EXPECT_EQ(Json::parse(reply.result()), (Json{{"status", "ok"}}));
  EXPECT_EQ(Row("t1", "r1")["name"], "g");
  req.set_data(R"({"name":"h"})");
  auto c2 = GrpcContext("root");
  ASSERT_TRUE(grpc_.stub->Replace(c2.get(), req, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Row("t1", "r1")["name"], "h");
  req.set_data("[1");
  auto bad = GrpcContext("root");
  // Malformed JSON is not a transport error: the call itself succeeds and the refusal is found in
  // the reply's status field.
  ASSERT_TRUE(grpc_.stub->Update(bad.get(), req, &reply).ok());
  EXPECT_FALSE(reply.status());
  ::core::GetOrDeleteDataRequest del;
  del.set_table("t1");
  del.set_id("r1");
  auto c3 = GrpcContext("root");
  ASSERT_TRUE(grpc_.stub->Delete(c3.get(), del, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Json::parse(reply.result()), (Json{{"status", "ok"}}));
  EXPECT_TRUE(Rows("t1", Json{{"id", "r1"}}).empty());
  // The update, the replacement and the deletion together must have added no entry.
  EXPECT_EQ(log_->entries.size(), logs);
}

TEST_P(TabledataChange, DeleteTakesTheRowItsLinksAndConfigurationAndAnnouncesIt) {
  Define("parent", Json{{"name", {{"type", "string"}}}});
  Define("t1", Json{{"name", {{"type", "string"}}}, {"up", {{"type", "object"}, {"relate", {{"id", "parent"}}}}}});
  ASSERT_EQ(Post("parent", R"({"id":"p1","name":"P"})").status, 200);
  ASSERT_EQ(Post("t1", R"({"id":"r1","name":"x","up":"p1"})").status, 200);
  // The link and the configuration row must exist first, otherwise finding them gone after the
  // deletion would prove nothing.
  ASSERT_EQ(Rows("table_record_schema", Json{{"tableDataId", "r1"}}).size(), 1u);
  ASSERT_EQ(Rows("table_record", Json{{"tableData", "r1"}}).size(), 1u);
  auto r = Del("t1", "r1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), (Json{{"status", "OK"}}));
  EXPECT_TRUE(Rows("t1", Json{{"id", "r1"}}).empty());
  EXPECT_TRUE(Rows("table_record_schema", Json{{"tableDataId", "r1"}}).empty());
  EXPECT_TRUE(Rows("table_record", Json{{"tableData", "r1"}}).empty());
  auto gone = mq_->Sent("searchRelate/deleteRecord/" + project_ + "/t1");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(Json::parse(gone[0].second)["id"], "r1");
  ASSERT_FALSE(log_->entries.empty());
  EXPECT_EQ(log_->entries.back().type, "表记录删除");
  EXPECT_EQ(log_->entries.back().message, "表记录删除");
  // The topic ends in the id of the log entry just written, which ties the message to this
  // deletion.
  auto handle = mq_->Sent("logHandle/" + project_ + "/" + log_->entries.back().id);
  ASSERT_EQ(handle.size(), 1u);
  Json notice = Json::parse(handle[0].second);
  EXPECT_EQ(notice["logHandleAction"], "delete");
  EXPECT_FALSE(notice.contains("oldData"));

  // Unknown records are refused before anything happens.
  auto missing = Del("t1", "r1");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.Doc()["code"], 100030002) << missing.body;
}

TEST_P(TabledataChange, ArchiveDeletionTouchesTheArchiveTwinOnly) {
  auto def = Define("t1", Json{{"name", {{"type", "string"}}}});
  ASSERT_EQ(Post("t1", R"({"id":"r1","name":"live"})").status, 200);
  // The archive table gets the same definition, and its r1 has another name than the live r1, so
  // the same id now exists on both sides.
  ASSERT_TRUE(tables_->ChangeTableStruct(ctx_, project_, ArchiveTable("t1"), def));
  PutRows(ArchiveTable("t1"), {Json{{"id", "r1"}, {"name", "old"}}});
  // The archived configuration row, written with its row type as the archive run writes it.
  Json config{{"id", "c1"}, {"tableData", "r1"}, {"tableInfo", "t1"}};
  auto rec = tables_->GetExtStruct(ctx_, project_, "t1", config);
  ASSERT_TRUE(rec) << rec.error().Text();
  auto saved = db_->Save(ctx_, project_, "table_record_archive", rec->Item());
  ASSERT_TRUE(saved) << saved.error().Text();
  auto r = Del("t1", "r1", "?archive=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Rows(ArchiveTable("t1"), Json{{"id", "r1"}}).empty());
  EXPECT_TRUE(Rows("table_record_archive", Json{{"tableData", "r1"}}).empty());
  // A deletion that ignored the switch would have taken the live record and its configuration row,
  // which share the archived ones' ids.
  EXPECT_EQ(Rows("t1", Json{{"id", "r1"}}).size(), 1u);
  EXPECT_EQ(Rows("table_record", Json{{"tableData", "r1"}}).size(), 1u);
}

TEST_P(TabledataChange, AttachedFilesGoButPathsOutsideTheProjectFolderNever) {
  Define("t1", Json{{"name", {{"type", "string"}}},
                    {"file", {{"type", "object"}, {"fieldType", "attachment"}}},
                    {"files", {{"type", "array"}, {"fieldType", "attachments"}}}});
  // The URLs below contain the literal text __project_id__, which stands for this folder, so
  // "docs/a.png" after the base means a file in its docs subfolder.
  const fs::path folder = media_ / project_;
  fs::create_directories(folder / "docs");
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  touch(folder / "docs" / "a.png");
  touch(folder / "docs" / "b.png");
  // Lies beside the project folder, one level above the place where attachments may be deleted.
  touch(media_ / "secret.txt");
  fs::create_directories(folder / "..x");
  const std::string base = "/core/fileServer/media/__project_id__/";
  // a.png is named directly and b.png inside a nested response object with a doubled slash; both
  // must be found. The next three URLs climb out in different ways, each ending at secret.txt, and
  // the last item is no object at all. None of these four may stop the deletion of the record.
  Json doc{{"id", "r1"},
           {"name", "x"},
           {"file", {{"url", base + "docs/a.png"}}},
           {"files", Json::array({Json{{"response", {{"url", base + "/docs/b.png"}}}},
                                  Json{{"url", base + "../secret.txt"}}, Json{{"url", base + "/../secret.txt"}},
                                  Json{{"url", base + "docs/../../secret.txt"}}, "not-a-file"})}};
  ASSERT_EQ(Post("t1", doc.dump()).status, 200);
  // Without the switch no file goes.
  ASSERT_EQ(Post("t1", R"({"id":"r2","name":"y","file":{"url":")" + base + R"(docs/a.png"}})").status, 200);
  // r2 refers to the same a.png as r1, so this deletion would already remove the file if the
  // switch were not needed.
  ASSERT_EQ(Del("t1", "r2").status, 200);
  EXPECT_TRUE(fs::exists(folder / "docs" / "a.png"));
  auto r = Del("t1", "r1", "?attachment=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(folder / "docs" / "a.png"));
  EXPECT_FALSE(fs::exists(folder / "docs" / "b.png"));
  EXPECT_TRUE(fs::exists(media_ / "secret.txt"));
}

TEST_P(TabledataChange, DepartmentGrantsFollowRecordsAndDepartments) {
  Define("dept1", Json{{"name", {{"type", "string"}}}, {"tableSetting", {{"type", "array"}}},
                       {"tableDataSetting", {{"type", "array"}}}, {"users", {{"type", "array"}}}},
         {"dataAuth"});
  Define("t6", Json{{"name", {{"type", "string"}}}, {"depts", {{"type", "array"}, {"relate", {{"id", "dept1"}}}}}});
  PutRows("dept1", {Json{{"id", "d1"}, {"name", "一部"}}, Json{{"id", "d2"}, {"name", "二部"}},
                    Json{{"id", "d3"}, {"name", "三部"}}});
  // The grants are stored as JSON text. An absent, null or empty value is read as an empty list,
  // so "no grant" always compares equal to [].
  auto grant = [&](const std::string& dept) {
    Json row = Row("dept1", dept);
    const Json tds = row.value("tableDataSetting", Json());
    return tds.is_string() && !tds.get<std::string>().empty() ? Json::parse(tds.get<std::string>()) : Json::array();
  };
  ASSERT_EQ(Post("t6", R"({"id":"r1","name":"x","depts":[{"id":"d1"}]})").status, 200);
  // Saving a record that names department d1 writes the record into d1's own row, grouped under
  // its table.
  EXPECT_EQ(grant("d1"), Json::parse(R"([{"table":{"id":"t6","title":"t6"},"selectRecord":[{"id":"r1","name":"x"}]}])"));

  ASSERT_EQ(Patch("t6", "r1", R"({"depts":[{"id":"d2"},{"id":"d3"}]})").status, 200);
  // The update replaces the department list: d1 is no longer in it and loses its grant, while d2
  // and d3 each gain one.
  EXPECT_EQ(grant("d1"), Json::array());
  EXPECT_EQ(grant("d3"), Json::parse(R"([{"table":{"id":"t6","title":"t6"},"selectRecord":[{"id":"r1","name":"x"}]}])"));
  EXPECT_EQ(grant("d2").size(), 1u);

  // Deleting the record takes it out of every department's grant.
  ASSERT_EQ(Post("t6", R"({"id":"r2","name":"y","depts":[{"id":"d3"}]})").status, 200);
  ASSERT_EQ(Del("t6", "r1").status, 200);
  EXPECT_EQ(grant("d2"), Json::array());
  // d3 was granted r1 and r2. Only r1 leaves the list and the entry for the table stays, whereas
  // d2, which had r1 alone, ends up empty.
  EXPECT_EQ(grant("d3"), Json::parse(R"([{"table":{"id":"t6","title":"t6"},"selectRecord":[{"id":"r2","name":"y"}]}])"));

  // A department granting the whole table is mirrored in its records' field; deleting it takes its links and id.
  auto d4 = Post("dept1", R"({"id":"d4","name":"四部","tableSetting":[{"id":"t6"}],"users":[{"id":"u1"}]})");
  ASSERT_EQ(d4.status, 200) << d4.body;
  // d4 grants table t6 as a whole and names no record, yet its id is added to r2's field behind
  // d3.
  EXPECT_EQ(Json::parse(Row("t6", "r2")["depts"].get<std::string>()), Json::parse(R"(["d3","d4"])"));
  // The user listed in the department also becomes a link row of its own, which the deletion below
  // has to take along.
  ASSERT_EQ(Rows("user_dept", Json{{"departmentId", "d4"}}).size(), 1u);
  auto del = Del("dept1", "d4");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(Rows("user_dept", Json{{"departmentId", "d4"}}).empty());
  EXPECT_EQ(Json::parse(Row("t6", "r2")["depts"].get<std::string>()), Json::parse(R"(["d3"])"));
}

TEST_P(TabledataChange, UsersWithoutTheRightToEditGet401) {
  entity::User u;
  u.id = "u1";
  u.name = "u1";
  Put(std::vector<entity::User>{u});
  // Both rights are limited to "self". The two records differ in their creator, u1 or u2, which
  // decides what user u1 may change.
  Define("t5", Json{{"name", {{"type", "string"}}}}, {},
         Json{{"edit", {{"permissionLimit", Json::array({"self"})}}},
              {"delete", {{"permissionLimit", Json::array({"self"})}}}});
  ASSERT_EQ(Post("t5", R"({"id":"mine","name":"a","creator":"u1"})").status, 200);
  ASSERT_EQ(Post("t5", R"({"id":"theirs","name":"b","creator":"u2"})").status, 200);
  permissions_->filters["u1"] = {FilterTableAndData{"t5", Json(), true}};
  auto patch = Patch("t5", "theirs", R"({"name":"z"})", "u1");
  EXPECT_EQ(patch.status, 401) << patch.body;
  // The error code is checked besides the status, so a 401 for another reason, such as a failed
  // login, does not pass.
  EXPECT_EQ(patch.Doc()["code"], kCodeNotEditable);
  auto del = Del("t5", "theirs", "", "u1");
  EXPECT_EQ(del.status, 401) << del.body;
  // One look covers both refusals: the row is still there, so it was not deleted, and it has its
  // old name, so it was not changed.
  EXPECT_EQ(Row("t5", "theirs")["name"], "b");
  EXPECT_EQ(Patch("t5", "mine", R"({"name":"m"})", "u1").status, 200);
  EXPECT_EQ(Del("t5", "mine", "", "u1").status, 200);
}

TEST_P(TabledataChange, DeletionRunsBothFlowPhasesWithoutAFlowSection) {
  Define("t1", Json{{"name", {{"type", "string"}}}});
  ASSERT_EQ(Post("t1", R"({"id":"r1","name":"x"})").status, 200);
  // The two flow calls of the create must have arrived before the count is taken; a late one would
  // be mistaken for a call of the deletion.
  const size_t before = flows_->WaitFor(2).size();
  ASSERT_EQ(Del("t1", "r1").status, 200);
  auto calls = flows_->WaitFor(before + 2);
  // The exact count also makes the two index accesses below valid.
  ASSERT_EQ(calls.size(), before + 2);
  const Json& first = calls[before];
  const Json& second = calls[before + 1];
  EXPECT_EQ(first["data"]["extFlowType"], "工作表记录删除");
  EXPECT_EQ(first["data"]["_deleteTrigger"], true);
  EXPECT_EQ(first["module"], "流程触发删除记录");
  // The order matters: the call marked with _deleteTrigger comes first, and the second comes
  // without the mark.
  EXPECT_FALSE(second["data"].contains("_deleteTrigger"));
  EXPECT_EQ(second["data"]["id"], "r1");
  // The row is gone from the table, but the flow still receives its values, not only its id.
  EXPECT_EQ(second["data"]["name"], "x");
}

TEST_P(TabledataChange, HostileRequestsAreRefusedClearly) {
  Define("t1", Json{{"name", {{"type", "string"}}}, {"n", {{"type", "number"}, {"dbType", "Int"}}}});
  ASSERT_EQ(Post("t1", R"({"id":"r1","name":"x"})").status, 200);
  // 5000 opening brackets and no closing one: a parser that recurses once per level would go deep
  // before it found the error.
  std::string deep(5000, '[');
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"deep JSON", "PATCH", "/core/t/t1/d/r1", deep},
      {"null body", "PATCH", "/core/t/t1/d/r1", "null"},
      {"list body", "PUT", "/core/t/t1/d/r1", "[1]"},
      {"NUL in a value", "PATCH", "/core/t/t1/d/r1", std::string("{\"name\":\"a\0b\"}", 15)},
      {"wrong type", "PATCH", "/core/t/t1/d/r1", R"({"n":"three"})"},
      {"CR/LF in the id", "PATCH", "/core/t/t1/d/r%0D%0A1", R"({"name":"y"})"},
      {"CR/LF in the deleted id", "DELETE", "/core/t/t1/d/r%0D%0A1", ""},
      {"bad table escape", "DELETE", "/core/t/t1%zz/d/r1", ""},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, "root", c.target, c.body);
    // The exact status is left open. What counts is that it lies between 400 and 499, blaming the
    // request and not reporting a server failure.
    EXPECT_GE(r.status, 400) << c.what << ": " << r.body;
    EXPECT_LT(r.status, 500) << c.what << ": " << r.body;
  }
  // Several of the cases address r1 or an id that resembles it, so this checks that none of them
  // changed it on the way to being refused.
  EXPECT_EQ(Row("t1", "r1")["name"], "x");
  // "many" and "change/" in the path are the batch update and the id change, never an update of a record named so:
  // a batch update without a query is refused and leaves the record as it was.
  auto many = Patch("t1", "many", R"({"name":"z"})");
  EXPECT_EQ(many.status, 400) << many.body;
  EXPECT_EQ(Row("t1", "r1")["name"], "x");
  // A stopped broker never fails a change.
  mq_->fail = true;
  EXPECT_EQ(Patch("t1", "r1", R"({"name":"q"})").status, 200);
  EXPECT_EQ(Del("t1", "r1").status, 200);
}

TEST_P(TabledataChange, UpdatesAndDeletionsDropTheCachedRecord) {
  const std::string addr = core::testing::Env("CORE_TEST_REDIS_ADDR");
  // A missing address fails the test instead of skipping it, and the message tells how to set it.
  ASSERT_FALSE(addr.empty()) << "source <(scripts/services.sh env)";
  config::RedisConf conf;
  conf.Addrs = {addr};
  auto opened = redis::NewRedisDB(conf);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  redis_ = opened->client;
  caches_ = std::make_shared<cache::Caches>(core::SystemClock());
  // The module built in SetUp was given neither a cache nor a Redis client, so it is built again
  // now that both are set.
  BuildWriteModule();
  Define("t1", Json{{"name", {{"type", "string"}}}});
  ASSERT_EQ(Post("t1", R"({"id":"r1","name":"x"})").status, 200);
  // Cached records live in one Redis hash per project and table, with the record id as the field.
  const std::string key = project_ + ":t1";
  auto cached = [&] {
    auto v = redis_->HGet(ctx_, key, "r1");
    return v.has_value() && !v->empty();
  };
  // The entry is planted by hand, so the test does not depend on a read having filled the cache.
  ASSERT_TRUE(redis_->HSet(ctx_, key, {{"r1", R"({"id":"r1","name":"stale"})"}}));
  ASSERT_TRUE(cached());
  ASSERT_EQ(Patch("t1", "r1", R"({"name":"y"})").status, 200);
  EXPECT_FALSE(cached());
  // The update has removed the entry, so it is planted again; otherwise the check after the
  // deletion would pass without proving anything.
  ASSERT_TRUE(redis_->HSet(ctx_, key, {{"r1", R"({"id":"r1","name":"stale"})"}}));
  ASSERT_EQ(Del("t1", "r1").status, 200);
  EXPECT_FALSE(cached());
  // The order matters: the module gives up the client first, the key is deleted while redis_ is
  // still set, and the connection's cleanup comes last.
  module_.reset();
  (void)redis_->Del(ctx_, {key});
  redis_.reset();
  opened->cleanup();
}

TABLEDATA_DIALECTS(TabledataChange);

}  // namespace
}  // namespace core::tabledata::testing
