/*
 * Turns HTTP requests for table definitions into calls of the shared TableSchemaService and its
 * results into replies. A handler reads its input, returns through http::ResError at the first
 * failure and otherwise writes one success reply. The writes resolve the user from the token and
 * ask MayWrite before the operation itself, because the service's Create does not ask again.
 * Lookups of tags, commands and related tables pass the project and the ids without a user.
 * Handlers keep nothing between requests: the object holds just its two shared pointers.
 */
#include "schema/table_schema_api.h"

#include "frame/auth/http/caller.h"
#include "frame/http/caller_meta.h"
#include "frame/http/reply.h"
#include "user/request_type.h"
#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::schema {

TableSchemaAPI::TableSchemaAPI(std::shared_ptr<const TableSchemaService> service,
                               std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

std::string TableSchemaAPI::RemoteAddr(const http::Context& c) {
  return http::ClientAddress(c);
}

// The caller view and the root user come from the service, as they do in the gRPC provider, so
// both faces judge a request type against the same configuration.
std::string TableSchemaAPI::RequestType(http::Context& c) const {
  return user::TrustedRequestType(c, auther_.get(), service_->Callers(), service_->RootUser());
}

void TableSchemaAPI::Query(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  sql::QueryOption option;
  // An absent parameter and an empty one both leave the default option. The text is parsed before
  // the token is read, so a request with a bad query and a bad token gets the query's error.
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
  // Starting from an array makes an empty result go out as [] and not as null. The documents are
  // moved, so out->items must not be read afterwards.
  Json list = Json::array();
  for (auto& d : out->items) list.push_back(std::move(d));
  http::ResJSON(c, 200, list);
}

void TableSchemaAPI::Get(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // Visibility is settled inside the service: an id the user may not see comes back as {} and is
  // answered with 200, not with an error status.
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
  // No definition exists yet, hence the empty id; MayWrite answers kCreate before it would look
  // one up.
  if (auto st = service_->MayWrite(c.ctx(), project, user->user_id, "", DefinitionWrite::kCreate); !st) {
    return http::ResError(c, st.error());
  }
  auto id = service_->Create(c.ctx(), project, RemoteAddr(c), RequestType(c), user->user_id, std::move(doc));
  if (!id) return http::ResError(c, id.error());
  http::ResInsertedID(c, *id);
}

namespace {

// A body that is a JSON list of table ids.
Status ParseIds(http::Context& c, std::vector<std::string>& ids) {
  // The ids are appended while the list is checked, so after a failure ids holds the entries
  // before the bad one; the callers return on the error and drop them. The body ["t1", 5] fails
  // with "json: cannot unmarshal number into a table id", while [] passes and yields no ids.
  Json doc;
  if (auto st = http::ParseJSON(c, doc); !st) return st;
  if (!doc.is_array()) return Fail(http::BodyError("json: cannot unmarshal into []string"));
  for (const auto& v : doc) {
    if (!v.is_string()) return Fail(http::BodyError("json: cannot unmarshal " + std::string(v.type_name()) +
                                                    " into a table id"));
    ids.push_back(v.get<std::string>());
  }
  return Ok();
}

// Empties items while it builds the array, which is why it takes them by non-const reference.
Json ListOf(std::vector<Json>& items) {
  Json list = Json::array();
  for (auto& d : items) list.push_back(std::move(d));
  return list;
}

}  // namespace

void TableSchemaAPI::Replace(http::Context& c) {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  const std::string project = http::GetProjectID(c);
  const std::string id = c.Param("id");
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // The right is judged for the id in the path, whatever id the body carries, and before doc is
  // moved into the service.
  if (auto st = service_->MayWrite(c.ctx(), project, user->user_id, id, DefinitionWrite::kChange); !st) {
    return http::ResError(c, st.error());
  }
  if (auto st = service_->Replace(c.ctx(), project, RemoteAddr(c), RequestType(c), id, user->user_id, std::move(doc));
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void TableSchemaAPI::GetHandler(http::Context& c) {
  std::string param = c.Param("id");
  // One catch-all route serves two operations, and the path text picks between them. For
  // "/change/t1" the eight characters of "/change/" are cut off and Change runs with "t1".
  if (auto pos = param.find("change/"); pos != std::string::npos) {
    std::string id = param;
    if (auto first = id.find("/change/"); first != std::string::npos) id.erase(first, 8);
    return Change(c, http::LookupText(c, id));
  }
  if (!param.empty() && param[0] == '/') param.erase(0, 1);
  // The table's id as it was stored (the engine leaves a catch-all as sent).
  Update(c, http::LookupText(c, param));
}

// Takes the id that GetHandler already prepared; c.Param("id") still holds the raw catch-all text,
// such as "/t1", and must not be used here in its place.
void TableSchemaAPI::Update(http::Context& c, const std::string& id) {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->MayWrite(c.ctx(), project, user->user_id, id, DefinitionWrite::kChange); !st) {
    return http::ResError(c, st.error());
  }
  if (auto st = service_->Update(c.ctx(), project, RemoteAddr(c), RequestType(c), id, user->user_id, std::move(doc));
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void TableSchemaAPI::Change(http::Context& c, const std::string& id) {
  Json doc;
  if (auto st = http::ParseObject(c, doc); !st) return http::ResError(c, st.error());
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  if (auto st = service_->MayWrite(c.ctx(), project, user->user_id, id, DefinitionWrite::kChange); !st) {
    return http::ResError(c, st.error());
  }
  // The call takes no user id, address or request type: the caller's right is settled by the
  // MayWrite above, for the id as it was before the change.
  if (auto st = service_->Change(c.ctx(), project, id, doc); !st) return http::ResError(c, st.error());
  http::ResOK(c);
}

void TableSchemaAPI::Delete(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // kDelete asks more than kChange: a creator who is no administrator gets through just while the
  // table holds no records, and the refusal text with the record count is handed to the reply
  // through st.error().
  if (auto st = service_->MayWrite(c.ctx(), project, user->user_id, c.Param("id"), DefinitionWrite::kDelete); !st) {
    return http::ResError(c, st.error());
  }
  if (auto st = service_->Delete(c.ctx(), project, RemoteAddr(c), RequestType(c), c.Param("id"), user->user_id);
      !st) {
    return http::ResError(c, st.error());
  }
  http::ResOK(c);
}

void TableSchemaAPI::FindTagByID(http::Context& c) {
  auto out = service_->FindTagByID(c.ctx(), http::GetProjectID(c), c.Param("id"));
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, *out);
}

void TableSchemaAPI::FindCommandsByID(http::Context& c) {
  auto out = service_->FindCommandsByID(c.ctx(), http::GetProjectID(c), c.Param("id"));
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, *out);
}

void TableSchemaAPI::FindCommandsByIDs(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  std::vector<std::string> ids;
  if (auto st = ParseIds(c, ids); !st) return http::ResError(c, st.error());
  auto out = service_->FindCommandsByIDs(c.ctx(), project, ids);
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, *out);
}

void TableSchemaAPI::GetChildTable(http::Context& c) {
  auto out = service_->GetChildTable(c.ctx(), http::GetProjectID(c), c.Param("id"));
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, ListOf(*out));
}

void TableSchemaAPI::GetParentTable(http::Context& c) {
  auto out = service_->GetParentTable(c.ctx(), http::GetProjectID(c), c.Param("id"));
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, ListOf(*out));
}

void TableSchemaAPI::GetTableRelations(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  const std::string type = c.GetQuery("type").value_or("");
  auto out = service_->GetTableRelations(c.ctx(), project, c.Param("id"), type);
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, *out);
}

void TableSchemaAPI::GetTableRelationsBatch(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  const std::string type = c.GetQuery("type").value_or("");
  std::vector<std::string> ids;
  if (auto st = ParseIds(c, ids); !st) return http::ResError(c, st.error());
  Json list = Json::array();
  // The reply has one entry per requested id in the order of the request, and an id sent twice is
  // read and listed twice. The first failure ends the loop: the relations gathered so far are
  // dropped and the client gets that error alone.
  for (const auto& id : ids) {
    auto one = service_->GetTableRelations(c.ctx(), project, id, type);
    if (!one) return http::ResError(c, one.error());
    list.push_back(std::move(*one));
  }
  http::ResJSON(c, 200, list);
}

void TableSchemaAPI::GetDeptMappingBatch(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  std::vector<std::string> ids;
  if (auto st = ParseIds(c, ids); !st) return http::ResError(c, st.error());
  auto out = service_->GetTableDeptRelations(c.ctx(), project, ids);
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, *out);
}

void TableSchemaAPI::StatsNodeUnderModel(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto out = service_->StatsNodeUnderModel(c.ctx(), project, user->user_id);
  if (!out) return http::ResError(c, out.error());
  http::SetCount(c, out->count);
  http::ResJSON(c, 200, ListOf(out->items));
}

void TableSchemaAPI::StatsQuery(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  Json query = Json::object();
  // Here the token is read before the parameter, the other way round from Query. Without text the
  // service receives {}; a parse error is rebuilt from its text alone.
  if (auto text = c.GetQuery("query"); text && !text->empty()) {
    auto parsed = util::ParseOutsideJson(*text);
    if (!parsed) return http::ResError(c, Errorf(parsed.error().Text()));
    query = std::move(*parsed);
  }
  auto out = service_->StatsQuery(c.ctx(), project, user->user_id, query);
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, *out);
}

}  // namespace core::schema
