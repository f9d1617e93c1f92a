#include "platform/calls/warning.h"

#include "platform/calls/shapes.h"

namespace core::platform {
namespace {

using calls::Exchange;
using calls::ProjectCall;
using calls::ReplyForm;
using Warn = ::warning::WarnService::Stub;
using Rule = ::warning::RuleService::Stub;
constexpr auto kWarn = &WarningHolder::GetWarnServiceClient;
constexpr auto kRule = &WarningHolder::GetRuleServiceClient;

}  // namespace

CountResult QueryWarn(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& token,
                      const std::string& archive, const Doc& query, Target result) {
  auto q = call::EncodeQuery(query);
  Status pre = q ? Ok() : Status(core::Fail(q.error()));
  auto build = [&]() -> Result<::warning::QueryWarningRequest> {
    ::warning::QueryWarningRequest req;
    req.set_query(*q);
    req.set_archive(archive);
    return req;
  };
  // The user's token, unchecked: an empty one still travels (and the credential adds the service's).
  auto cc = GetGrpcContext(ctx, call::UserTokenMetadata(project_id, token));
  return calls::Counted(Exchange(pre, c.WarningClient(), kWarn, &Warn::Query, build, cc, ReplyForm::kCoded), result);
}

Result<std::string> GetWarn(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& archive,
                            const std::string& id, Target result) {
  auto build = [&]() -> Result<::warning::GetOrDeleteWarningRequest> {
    ::warning::GetOrDeleteWarningRequest req;
    req.set_id(id);
    req.set_archive(archive);
    return req;
  };
  return calls::Bytes(Exchange(call::Checks({{id.empty(), call::kIdEmpty}}), c.WarningClient(), kWarn, &Warn::Get,
                               build, ProjectCall(ctx, project_id), ReplyForm::kCoded),
                      result);
}

Status CreateWarn(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result) {
  return call::Create(ctx, project_id, c.WarningClient(), kWarn, &Warn::Create, create_data, result,
                      ReplyForm::kCoded, call::kMarshalCreateVariant);
}

Status BatchCreateWarn(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                       Target result) {
  return call::Create(ctx, project_id, c.WarningClient(), kWarn, &Warn::BatchCreate, create_data, result,
                      ReplyForm::kCoded, call::kMarshalCreateVariant);
}

CountResult QueryRule(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::CountedQuery(ctx, project_id, c.WarningClient(), kRule, &Rule::Query, query, result,
                            ReplyForm::kCoded);
}

Status BatchCreateRule(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                       Target result) {
  return call::Create(ctx, project_id, c.WarningClient(), kRule, &Rule::BatchCreate, create_data, result,
                      ReplyForm::kCoded, call::kMarshalCreateVariant);
}

Status UpdateRule(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                  const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.WarningClient(), kRule, &Rule::Update, id, update_data, result);
}

Status DeleteRule(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result) {
  return call::Delete(ctx, project_id, c.WarningClient(), kRule, &Rule::Delete, id, result);
}

Status ReplaceRule(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                   const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.WarningClient(), kRule, &Rule::Replace, id, update_data, result);
}

}  // namespace core::platform
