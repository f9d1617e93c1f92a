#include "platform/metadata.h"

#include <cctype>

#include "platform/errors.h"

namespace core::platform {
namespace {

std::string Lower(const std::string& s) {
  std::string out = s;
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

MetadataMap Lowered(const MetadataMap& data) {
  MetadataMap out;
  // A key given twice in different case keeps its first value, as a metadata map appends and readers take the first.
  for (const auto& [k, v] : data) out.emplace(Lower(k), v);
  return out;
}

std::string First(const MetadataMap& md, const char* key) {
  auto it = md.find(key);
  return it == md.end() ? std::string() : it->second;
}

}  // namespace

Result<MetaData> GetMetaData(const Ctx& ctx) {
  if (ctx.metadata.empty()) return Fail(NewMsg("无法获取元数据"));
  MetaData md;
  md.token = First(ctx.metadata, kAuthorizationKey);
  md.project_id = First(ctx.metadata, kProjectKey);
  return md;
}

CallContext GetGrpcContext(const Ctx& ctx, const MetadataMap& data) { return CallContext{ctx, Lowered(data)}; }

Ctx GetGrpcInContext(const Ctx& ctx, const MetadataMap& data) {
  Ctx out = ctx;
  out.metadata = Lowered(data);
  out.project_id = First(out.metadata, kProjectKey);
  out.token = First(out.metadata, kAuthorizationKey);
  return out;
}

RestContext NewClientContext(const Ctx& ctx, Transport tt) { return RestContext{ctx, std::move(tt)}; }

std::optional<Transport> FromClientContext(const RestContext& ctx) { return ctx.transport; }

MetadataMap ProjectMetadata(const std::string& project_id) {
  return MetadataMap{{kProjectKey, project_id.empty() ? std::string("default") : project_id}};
}

}  // namespace core::platform
