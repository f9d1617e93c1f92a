/*
 * Checks outgoing metadata and headers, and builds the call contexts that carry them. Both gRPC
 * context builders lowercase the keys first, because the later lookups of project and token match
 * keys exactly. A missing key reads as an empty string.
 */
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

bool TokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Status CheckGrpcMetadata(const MetadataMap& md) {
  for (const auto& [k, v] : md) {
    bool key_ok = !k.empty();
    for (unsigned char c : k) {
      // Capitals are refused here, so "Trace-Id" fails while its lowercased form passes.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) key_ok = false;
    }
    if (!key_ok) return Fail(KindError(ErrorKind::kInvalidInput, "metadata key is not valid: " + k));
    // gRPC treats values under "-bin" keys as binary, so the printable check is skipped. A key
    // that is just "-bin" has no name before the suffix and its value is still checked.
    if (k.size() > 4 && k.ends_with("-bin")) continue;
    for (unsigned char c : v) {
      if (c < 0x20 || c > 0x7e) {
        return Fail(KindError(ErrorKind::kInvalidInput, "metadata value of " + k + " holds bytes that are not printable ASCII"));
      }
    }
  }
  return Ok();
}

Status CheckHttpHeader(std::string_view name, std::string_view value) {
  bool key_ok = !name.empty();
  for (unsigned char c : name) key_ok = key_ok && TokenChar(c);
  if (!key_ok) return Fail(KindError(ErrorKind::kInvalidInput, "header name is not valid: " + std::string(name)));
  for (unsigned char c : value) {
    // Tab and bytes from 0x80 up pass. CR and LF are refused, since either could end the header
    // line early.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Fail(KindError(ErrorKind::kInvalidInput,
                            "header value of " + std::string(name) + " holds a control character"));
    }
  }
  return Ok();
}

// Fails only when there is no metadata at all; with other keys present, an absent token or project
// comes back empty.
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
  // Replaces the metadata rather than merging it. Project and token are then overwritten even when
  // their keys are missing, so the copied context never keeps the earlier caller's values.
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
