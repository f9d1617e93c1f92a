// The pieces of the unary chain that need no server: the error translation, the reply helpers and the log
// renderings that keep secrets out.
#include <gtest/gtest.h>

#include "algorithm/algorithm.pb.h"
#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "warning/warning.pb.h"
#include "frame/grpc/chain.h"
#include "rpc/reply.h"

namespace core::grpcserver {
namespace {

// Checks the parts of the gRPC layer that work on plain values: turning an error into a code and
// text in the caller's language, filling reply messages, rendering requests and metadata for logs,
// and the generated descriptors. This helper builds the translator for the table test, with gaps
// in its messages that the rows rely on. The reply test reuses one message through several
// helpers, so each must overwrite what the last one left.
ErrorTranslator EnglishAndChinese() {
  // The gaps matter: "zh" lacks 100030006 and "en" has an empty text for 500, which makes the
  // translator fall back to the error's message or its cause.
  auto b = i18n::Bundles::FromMessages({
      {"en", {{"100030002", "Resource not found"}, {"100030006", "Rate limit lookup of {{.project}} failed"},
              {"500", ""}}},
      {"zh", {{"100030002", "资源不存在"}}},
  });
  EXPECT_TRUE(b.has_value());
  return ErrorTranslator(std::move(*b));
}

TEST(GrpcErrorTranslation, Table) {
  auto t = EnglishAndChinese();
  Error plain = Errorf("boom");
  // The wrapped cause is what the detail column expects, whatever the language of the info.
  Error cause = Errorf("redis: connection refused");
  Error coded = WrapResponse(cause, 400, 100030006, Json{{"project", "p1"}}, "查询 Rate Limit 错误");
  Error empty_message = WrapResponse(cause, 500, 500, Json::object(), "");
  struct Case {
    std::string name;
    Error err;
    std::string lang;
    int32_t code;
    std::string info;
    std::string detail;
  };
  // Info is the translation if there is one, then the error's message, then the cause's text. An
  // empty language means "zh". For "fr", which has no bundle, even the code falls back, from
  // 100030002 to 400, and a plain error gets 400 too.
  std::vector<Case> cases = {
      {"shared error, en", errs::NotFound(), "en", 100030002, "Resource not found", "资源不存在"},
      {"shared error, default zh", errs::NotFound(), "", 100030002, "资源不存在", "资源不存在"},
      {"no bundle", errs::NotFound(), "fr", 400, "资源不存在", "资源不存在"},
      {"plain error", plain, "zh", 400, "boom", "boom"},
      {"template data", coded, "en", 100030006, "Rate limit lookup of p1 failed", "redis: connection refused"},
      {"untranslated code keeps the message", coded, "zh", 100030006, "查询 Rate Limit 错误",
       "redis: connection refused"},
      {"empty translation and message: the cause's text", empty_message, "en", 500, "redis: connection refused",
       "redis: connection refused"},
  };
  for (const auto& c : cases) {
    auto out = t.Translate(Ctx(), c.err, c.lang);
    EXPECT_EQ(out.code, c.code) << c.name;
    EXPECT_EQ(out.info, c.info) << c.name;
    EXPECT_EQ(out.detail, c.detail) << c.name;
  }
  // The shared error was worked on as a copy.
  EXPECT_EQ(errs::NotFound().message, "资源不存在");
  // NotFound is shared by its callers, so a translation written into it would show up in later
  // replies.
  EXPECT_EQ(errs::NotFound().code, 100030002);
}

TEST(GrpcReplyHelpers, EnvelopeAndApostrophes) {
  api::Response r;
  rpc::SetOkJson(r, Json{{"b", "<x>"}, {"a", 1}}, 7);
  EXPECT_TRUE(r.status());
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.info(), "ok");
  EXPECT_EQ(r.result(), R"({"a":1,"b":"\u003cx\u003e"})");
  EXPECT_EQ(r.count(), 7);
  rpc::SetOkStatus(r);
  EXPECT_EQ(r.result(), R"({"status":"ok"})");
  // The earlier call left a count of 7, so this one must reset it.
  EXPECT_EQ(r.count(), 0);

  // Only the exact lower-case "u+0027" becomes an apostrophe; the capital form and the cut-off
  // "u+002" stay as they are.
  EXPECT_EQ(rpc::RestoreApostrophes("Ou+0027Neil u+0027u+0027 U+0027 u+002"), "O'Neil '' U+0027 u+002");
  EXPECT_EQ(rpc::RestoreApostrophes(""), "");
  // The in-place form answers the same text, escapes at either end and side by side included.
  for (std::string text : {"Ou+0027Neil u+0027u+0027 U+0027 u+002", "", "u+0027", "u+0027x", "xu+0027",
                           "u+0027u+0027u+0027", "no escape", "u+00u+0027"}) {
    // Taken before the in-place call changes text. In "u+00u+0027" a broken escape runs straight
    // into a whole one, and only the second may be replaced.
    const std::string want = rpc::RestoreApostrophes(text);
    rpc::RestoreApostrophesIn(text);
    EXPECT_EQ(text, want);
  }
  std::string moved(3000, 'x');
  rpc::SetOkText(r, std::move(moved), 2);
  EXPECT_TRUE(r.status());
  // Compared with a new string, as moved may have given up its content.
  EXPECT_EQ(r.result(), std::string(3000, 'x'));
  EXPECT_EQ(r.count(), 2);

  // A reply with nothing set is a failure with zero fields; a nine-digit code survives the wire.
  api::Response empty;
  api::Response decoded;
  // Proto3 does not write default values, so the empty reply serializes to no bytes and must still
  // parse.
  ASSERT_TRUE(decoded.ParseFromString(empty.SerializeAsString()));
  EXPECT_FALSE(decoded.status());
  EXPECT_EQ(decoded.code(), 0);
  // The reply still holds the 3000 characters and the true status set before; the checks below
  // expect both to be gone.
  rpc::SetFailure(r, 100030001, "info", "detail");
  ASSERT_TRUE(decoded.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(decoded.code(), 100030001);
  EXPECT_FALSE(decoded.status());
  EXPECT_TRUE(decoded.result().empty());

  // Empty text decodes to null, while an unfinished object is an error, so callers can tell
  // "nothing sent" from "malformed".
  EXPECT_TRUE(rpc::DecodeJson("").value().is_null());
  EXPECT_EQ(rpc::DecodeJson(R"({"a":[1]})").value()["a"][0], 1);
  EXPECT_FALSE(rpc::DecodeJson("{").has_value());
}

TEST(GrpcLogRenderings, SecretsStayOut) {
  api::TokenRequest token;
  token.set_ak("app-key");
  token.set_sk("secret-key");
  EXPECT_EQ(RequestForLog(token), R"(ak:"app-key" sk:******)");

  api::CreateRequest create;
  create.set_data(R"({"password":"hunter2"})");
  // The payload may hold secrets anywhere, so it is replaced by its size: {"password":"hunter2"}
  // is 22 bytes.
  EXPECT_EQ(RequestForLog(create), "data:<22 bytes>");

  ::core::GetDeviceRequest device;
  device.set_driver("d1");
  EXPECT_EQ(RequestForLog(device), R"(driver:"d1")");

  // Entries are sorted by key, so "lang" moves ahead of "password". A "-bin" key holds binary data
  // in gRPC, so only its size is shown.
  EXPECT_EQ(MetadataForLog({{"authorization", "t"}, {"password", "p"}, {"trace-bin", "\x01\x02"}, {"lang", "en"}}),
            "map[authorization:****** lang:en password:****** trace-bin:<2 bytes>]");
}

TEST(GrpcSchema, DescriptorsAreRegisteredUnderTheirNames) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* core_file = pool->FindFileByName("core/core.proto");
  ASSERT_NE(core_file, nullptr);
  EXPECT_EQ(core_file->service_count(), 15);  // the fourteen served and TaskManagerService
  EXPECT_EQ(core_file->message_type_count(), 10);
  // Checking the first and the last message, 0 and 9 of ten, pins the ends of the file's order.
  EXPECT_EQ(core_file->message_type(0)->full_name(), "core.GetDeviceRequest");
  EXPECT_EQ(core_file->message_type(9)->full_name(), "core.DownloadFileResponse");
  EXPECT_NE(pool->FindMessageTypeByName("core.QueryDataRequest"), nullptr);
  const auto* api_file = pool->FindFileByName("api/api.proto");
  ASSERT_NE(api_file, nullptr);
  EXPECT_EQ(api_file->message_type_count(), 10);
  EXPECT_EQ(api_file->message_type(9)->full_name(), "api.Response");

  const auto* backup = pool->FindServiceByName("core.BackupService");
  ASSERT_NE(backup, nullptr);
  EXPECT_TRUE(backup->FindMethodByName("Upload")->client_streaming());
  EXPECT_FALSE(backup->FindMethodByName("Upload")->server_streaming());
  EXPECT_TRUE(backup->FindMethodByName("Download")->server_streaming());
  EXPECT_EQ(pool->FindServiceByName("core.TableDataService")->method_count(), 23);
  // Methods count from 0, so 22 is the last of the 23.
  EXPECT_EQ(pool->FindServiceByName("core.TableDataService")->method(22)->name(), "UpdateManyByDB");
  EXPECT_EQ(pool->FindServiceByName("core.TableSchemaService")->method(1)->input_type()->full_name(),
            "core.GetDeviceRequest");
  // Every field's JSON name equals its name, except the one field of the data service.
  // (Named through a message of each file: a static library links only the files that something uses.)
  for (const auto* fd : {api::Response::descriptor()->file(), ::core::GetDeviceRequest::descriptor()->file(),
                         driver::Request::descriptor()->file(), warning::QueryWarningRequest::descriptor()->file(),
                         engine::RunRequest::descriptor()->file(), algorithm::RunRequest::descriptor()->file(),
                         dataService::ProxyResponse::descriptor()->file()}) {
    // Walks the top-level messages of each file; nested ones are not visited.
    for (int i = 0; i < fd->message_type_count(); ++i) {
      const auto* m = fd->message_type(i);
      for (int j = 0; j < m->field_count(); ++j) {
        const auto* f = m->field(j);
        if (f->name() == "http_code") {
          // Protobuf's default JSON name is in lower camel case, so this field keeps the default,
          // while other names with underscores need an explicit one to stay unchanged.
          EXPECT_EQ(f->json_name(), "httpCode");
        } else {
          EXPECT_EQ(f->json_name(), f->name()) << m->full_name();
        }
      }
    }
  }
  const auto* request = pool->FindMessageTypeByName("driver.Request");
  ASSERT_NE(request, nullptr);
  // The number, not the name, identifies a field on the wire, so changing it would break peers
  // built from the earlier schema.
  EXPECT_EQ(request->FindFieldByName("data")->number(), 4);
  EXPECT_EQ(driver::Request::descriptor()->file()->name(), "driver/driver.proto");
  EXPECT_EQ(dataService::ProxyResponse::descriptor()->file()->name(), "dataService/ds.proto");
  EXPECT_EQ(engine::RunRequest::descriptor()->file()->dependency(0)->name(), "google/protobuf/empty.proto");
  EXPECT_EQ(engine::FlowResponse::descriptor()->file()->service_count(), 3);
}

}  // namespace
}  // namespace core::grpcserver
