#include "schema/table_schema_api.h"

#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"

namespace core::schema {

TableSchemaAPI::TableSchemaAPI(std::shared_ptr<const TableSchemaService> service,
                               std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

std::string TableSchemaAPI::RemoteAddr(const http::Context& c) {
  std::string forwarded = c.Header("X-Forwarded-For");
  std::string first = forwarded.substr(0, forwarded.find(','));
  if (!first.empty()) return first;
  std::string real = c.Header("X-Real-Ip");
  if (!real.empty()) return real;
  return c.Req().remote_ip;
}

std::string TableSchemaAPI::RequestType(const http::Context& c) {
  std::string t = c.Header("Request-Type");
  return t.empty() ? std::string("user") : t;
}

void TableSchemaAPI::Query(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  sql::QueryOption option;
  if (auto text = c.GetQuery("query"); text && !text->empty()) {
    auto parsed = sql::QueryOption::Parse(*text);
    if (!parsed) return http::ResError(c, parsed.error());
    option = std::move(*parsed);
  }
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto out = service_->Query(c.ctx(), project, user->user_id, std::move(option));
  if (!out) return http::ResError(c, out.error());
  http::SetCount(c, out->count);
  Json list = Json::array();
  for (auto& d : out->items) list.push_back(std::move(d));
  http::ResJSON(c, 200, list);
}

void TableSchemaAPI::Get(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto doc = service_->Get(c.ctx(), project, c.Param("id"), user->user_id);
  if (!doc) return http::ResError(c, doc.error());
  http::ResJSON(c, 200, *doc);
}

void TableSchemaAPI::Create(http::Context& c) {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  const std::string project = http::GetProjectID(c);
  auto id = service_->Create(c.ctx(), project, RemoteAddr(c), RequestType(c), user->user_id, std::move(doc));
  if (!id) return http::ResError(c, id.error());
  http::ResInsertedID(c, *id);
}

}  // namespace core::schema
