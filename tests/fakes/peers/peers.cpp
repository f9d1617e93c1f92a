/*
 * Sets up which gRPC methods and HTTP paths each fake service answers, and with what. A peer
 * derived from EnvelopePeer hands its full method names to that base, which gives every listed
 * method the same success envelope; some constructors then add handlers for methods that reply
 * with another message or need state, such as tokens and backup streams. Those handlers hold
 * copies or shared pointers rather than the peer itself. A test constructs a peer, adjusts its
 * replies, calls StartAndRegister and later reads back the recorded calls.
 */
#include "fakes/peers/peers.h"

#include <google/protobuf/empty.pb.h>

#include <ctime>
#include <mutex>

#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "engine/engine.pb.h"

namespace core::fakes {
namespace {

// Full method names of services whose methods share one list of names.
std::vector<std::string> FullNames(const std::string& service, const std::vector<std::string>& names) {
  // Query and Get of core.AppService become "/core.AppService/Query" and "/core.AppService/Get",
  // the leading-slash form under which handlers are set and calls are looked up.
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back("/" + service + "/" + n);
  return out;
}

// Flattens in the order given and keeps duplicates. Calls can nest: Join({kCrud,
// {"GetCurrentUserInfo"}}) yields the six shared names plus one.
std::vector<std::string> Join(std::vector<std::vector<std::string>> lists) {
  std::vector<std::string> out;
  for (auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// Filled during dynamic initialization of this source file, so peers that use it must be built
// inside a test, not as globals of another file.
const std::vector<std::string> kCrud = {"Query", "Get", "Delete", "Update", "Replace", "Create"};

// The token travels as JSON text inside the envelope's result string, so a client parses twice.
// The expiry is in Unix seconds, one hour after this call, and n = 1 gives "tok-1".
std::string TokenReply(int n) {
  Json t = {{"tokenType", "bearer"},
            {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + 3600},
            {"accessToken", "tok-" + std::to_string(n)}};
  return OkResponse(t.dump()).SerializeAsString();
}

}  // namespace

EnvelopePeer::EnvelopePeer(std::string service, std::vector<std::string> methods,
                           std::map<std::string, std::string> metadata)
    : FakePeer(std::move(service), std::move(metadata)), methods_(std::move(methods)) {
  // Runs in the body because AnswerAll reads methods_, which must be filled first. A derived
  // constructor's own handlers are added after this.
  AnswerAll(OkResponse("{}"));
}

Status EnvelopePeer::StartAndRegister(std::shared_ptr<etcd::Client> etcd) {
  // Start comes first because the record contains both ports, and they are 0 until the servers
  // listen. A failed start writes no record.
  if (auto st = Start(); !st) return st;
  return Register(std::move(etcd));
}

// Returns a copy, so calls arriving later don't change it. With no call, Request() on the result
// gives a default message, so check `method` or Calls().size() to tell that from an empty request.
ReceivedCall EnvelopePeer::Last(const std::string& full_method) const {
  auto calls = Calls(full_method);
  return calls.empty() ? ReceivedCall{} : calls.back();
}

// The status is captured by value and outlives the argument. No reply message is added, and a
// later Reply or AnswerAll for the method ends the failure.
void EnvelopePeer::FailWith(const std::string& full_method, grpc::Status st) {
  OnGrpc(full_method, [st](const ReceivedCall&, std::vector<std::string>*) { return st; });
}

// Touches only the names given to the constructor: GetToken, Upload, Download and Proxy keep their
// own handlers. It also replaces replies a test set earlier for single listed methods.
void EnvelopePeer::AnswerAll(const google::protobuf::Message& reply) {
  for (const auto& m : methods_) Reply(m, reply);
}

// ---- core ----

struct CorePeer::BackupState {
  // Guards the four fields below, which server threads and the test's thread both use.
  std::mutex mu;
  grpc::Status upload_status = grpc::Status::OK;
  // One entry per received message, so chunk borders survive for UploadChunks.
  std::vector<std::string> uploaded;
  std::vector<std::string> download_chunks;
  grpc::Status download_status = grpc::Status::OK;
};

// Static because it is called for the base class's arguments, before any CorePeer member exists.
// GetToken, Upload and Download are absent since the constructor gives them handlers of their own.
// A method in neither place answers UNIMPLEMENTED, so new ones belong here.
std::vector<std::string> CorePeer::UnaryMethods() {
  return Join({
      FullNames("core.AppService", {"Query", "Get"}),
      FullNames("core.LogService", {"Create", "Get", "Query"}),
      FullNames("core.UserService", Join({kCrud, {"GetCurrentUserInfo"}})),
      FullNames("core.TableSchemaService",
              Join({kCrud, {"QueryDeviceByDriverAndGroup", "QueryEmulator", "StatsQuery", "FindCommandByID"}})),
      FullNames("core.TableRecordService", kCrud),
      FullNames("core.TaskManagerService", kCrud),
      FullNames("core.TableDataService",
              {"Query", "QueryByTableId", "Get", "Delete", "DeleteMany", "Update", "Replace", "Create", "CreateMany",
               "FindTableDataDeptByDeptIDs", "UpdateMany", "GetWarningFilterIDs", "FindTagByID", "FindCommandByID",
               "QueryByDB", "GetByDB", "DeleteByDB", "DeleteManyByDB", "UpdateByDB", "ReplaceByDB", "CreateByDB",
               "CreateManyByDB", "UpdateManyByDB"}),
      FullNames("core.MessageService", {"Create", "Query"}),
      FullNames("core.DataQueryService", {"PostLatest", "GetQuery", "PostQuery"}),
      FullNames("core.RoleService", {"Query", "Get", "AdminRoleCheck"}),
      FullNames("core.CatalogService", {"Query", "Get"}),
      FullNames("core.DeptService", {"Query", "Get"}),
      FullNames("core.SettingService", {"Query"}),
      FullNames("core.SystemVariableService", kCrud),
      FullNames("core.BackupService", {"Query", "Get", "Delete", "Update", "Import", "Export"}),
  });
}

CorePeer::CorePeer(std::map<std::string, std::string> metadata)
    : EnvelopePeer("core", UnaryMethods(), std::move(metadata)), backup_(std::make_shared<BackupState>()) {
  // The counter is shared with TokensIssued. The atomic pre-increment gives concurrent callers
  // different numbers, starting at "tok-1".
  OnGrpc("/core.AppService/GetToken", [n = tokens_](const ReceivedCall&, std::vector<std::string>* out) {
    out->push_back(TokenReply(++*n));
    return grpc::Status::OK;
  });
  // A local copy lets the lambdas capture the pointer by value; naming backup_ inside them would
  // need `this`.
  auto state = backup_;
  OnGrpc("/core.BackupService/Upload", [state](const ReceivedCall& call, std::vector<std::string>* out) {
    // Held for the whole handler, so a test reading the upload sees either the previous one or the
    // complete new one.
    std::lock_guard lk(state->mu);
    // Each upload replaces the last. The chunks are kept even when upload_status is a failure, so
    // a test can still inspect what was sent.
    state->uploaded.clear();
    for (const auto& m : call.messages) {
      ::core::UploadFileRequest chunk;
      chunk.ParseFromString(m);
      state->uploaded.push_back(chunk.data());
    }
    // Only a successful upload has a reply message, and it is a default one rather than
    // OkResponse.
    if (state->upload_status.ok()) out->push_back(api::Response().SerializeAsString());
    return state->upload_status;
  });
  OnGrpc("/core.BackupService/Download", [state](const ReceivedCall&, std::vector<std::string>* out) {
    std::lock_guard lk(state->mu);
    // One message per chunk, even for an empty string. With no chunks set the stream carries no
    // message and just ends with the status.
    for (const auto& c : state->download_chunks) {
      ::core::DownloadFileResponse chunk;
      chunk.set_data(c);
      out->push_back(chunk.SerializeAsString());
    }
    return state->download_status;
  });
}

void CorePeer::UploadStatus(grpc::Status st) {
  auto s = backup_;
  std::lock_guard lk(s->mu);
  s->upload_status = std::move(st);
}

// Joins the chunks in arrival order: "ab" then "c" gives "abc".
std::string CorePeer::Uploaded() const {
  auto s = backup_;
  std::lock_guard lk(s->mu);
  std::string out;
  for (const auto& c : s->uploaded) out += c;
  return out;
}

// For the same upload this gives {2, 1}; an empty chunk shows up as 0.
std::vector<size_t> CorePeer::UploadChunks() const {
  auto s = backup_;
  std::lock_guard lk(s->mu);
  std::vector<size_t> out;
  for (const auto& c : s->uploaded) out.push_back(c.size());
  return out;
}

void CorePeer::DownloadChunks(std::vector<std::string> chunks, grpc::Status st) {
  auto s = backup_;
  // Chunks and status change under one lock, so a download never pairs new chunks with an old
  // status.
  std::lock_guard lk(s->mu);
  s->download_chunks = std::move(chunks);
  s->download_status = std::move(st);
}

// ---- spm ----

SpmPeer::SpmPeer(std::map<std::string, std::string> metadata)
    : EnvelopePeer("spm", Join({FullNames("spm.ProjectService", kCrud), FullNames("spm.SettingService", {"Query"})}),
                   std::move(metadata)) {
  // Each peer counts its own tokens from 1. The shared pointer is needed because std::function
  // copies its target and an atomic can't be copied.
  auto n = std::make_shared<std::atomic<int>>(0);
  OnGrpc("/spm.UserService/GetToken", [n](const ReceivedCall&, std::vector<std::string>* out) {
    out->push_back(TokenReply(++*n));
    return grpc::Status::OK;
  });
  // Uses the public setter, so a test's later ProjectAnswer replaces this default the same way.
  ProjectAnswer(HttpAnswer{200, "[]"});
}

void SpmPeer::ProjectAnswer(HttpAnswer answer) {
  // The handler ignores the request: whatever the query or headers, it returns a copy of the
  // captured answer.
  OnHttp("/spm/project", [answer](const HttpCall&) { return answer; });
}

// ---- flow engine ----

FlowEnginePeer::FlowEnginePeer(std::map<std::string, std::string> metadata)
    : FakePeer("flow-engine", std::move(metadata)) {
  ::engine::RunResponse run;
  run.set_job("job-1");
  // These replies are not envelopes, which is why the class derives from FakePeer directly and
  // sets each method by hand.
  Reply("/engine.EngineService/Run", run);
  // An empty message still has to be set; without a handler the method would answer UNIMPLEMENTED.
  Reply("/engine.EngineService/Resume", google::protobuf::Empty());
  Reply("/engine.EngineService/Fail", google::protobuf::Empty());
}

Status FlowEnginePeer::StartAndRegister(std::shared_ptr<etcd::Client> etcd) {
  if (auto st = Start(); !st) return st;
  return Register(std::move(etcd));
}

ReceivedCall FlowEnginePeer::Last(const std::string& full_method) const {
  auto calls = Calls(full_method);
  return calls.empty() ? ReceivedCall{} : calls.back();
}

// ---- the other families ----

WarningPeer::WarningPeer(std::map<std::string, std::string> metadata)
    : EnvelopePeer("warning",
                   Join({FullNames("warning.WarnService", {"Query", "Get", "Create", "BatchCreate"}),
                         FullNames("warning.RuleService", {"Query", "BatchCreate", "Update", "Delete", "Replace"})}),
                   std::move(metadata)) {}

FlowPeer::FlowPeer(std::map<std::string, std::string> metadata)
    : EnvelopePeer("flow",
                   Join({FullNames("flow.FlowTaskService",
                                 {"Create", "Get", "Query", "BatchCreate", "Update", "Delete", "Replace",
                                  "UpdateFilter"}),
                         FullNames("flow.FlowService", {"Query", "Get", "Update", "BatchCreate", "Delete", "Replace"}),
                         FullNames("flow.FlowTriggerRecordService", {"Create"})}),
                   std::move(metadata)) {}

// The two services differ: ReportCopyService lists no Get or Create, so those calls answer
// UNIMPLEMENTED.
ReportPeer::ReportPeer(std::map<std::string, std::string> metadata)
    : EnvelopePeer(
          "report",
          Join({FullNames("report.ReportService", {"Query", "Get", "Create", "BatchCreate", "Update", "Delete", "Replace"}),
                FullNames("report.ReportCopyService", {"Query", "BatchCreate", "Update", "Delete", "Replace"})}),
          std::move(metadata)) {}

DriverPeer::DriverPeer(std::map<std::string, std::string> metadata)
    : EnvelopePeer("driver", FullNames("driver.DriverService", {"BatchCommand", "ChangeCommand", "HttpProxy"}),
                   std::move(metadata)) {}

DataServicePeer::DataServicePeer(std::map<std::string, std::string> metadata)
    : EnvelopePeer("data-service",
                   Join({FullNames("dataService.DataGroupService",
                                 {"Query", "Get", "Delete", "Update", "Replace", "Create", "CreateMany", "DeleteMany"}),
                         FullNames("dataService.DataInterfaceService",
                                 {"Query", "Get", "Delete", "Update", "Replace", "Create", "CreateMany",
                                  "DeleteMany"})}),
                   std::move(metadata)) {
  ::dataService::ProxyResponse proxy;
  // Proxy replies with its own message type, so it stays out of the joined list and AnswerAll
  // leaves it alone. A test changes it through Reply with a ProxyResponse.
  proxy.set_status(true);
  proxy.set_code(200);
  proxy.set_info("ok");
  proxy.set_http_code(200);
  proxy.set_result("{}");
  Reply("/dataService.DataService/Proxy", proxy);
}

AlgorithmPeer::AlgorithmPeer(std::map<std::string, std::string> metadata)
    : EnvelopePeer("algorithm", FullNames("algorithm.AlgorithmService", {"Run"}), std::move(metadata)) {}

LivePeer::LivePeer(std::map<std::string, std::string> metadata)
    : EnvelopePeer("live", FullNames("live.LiveService", {"Create"}), std::move(metadata)) {}

}  // namespace core::fakes
