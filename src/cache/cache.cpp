#include "cache/cache.h"

#include "cache/read_path.h"

namespace core::cache {

std::string GetKey(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back(':');
    out.append(p);
    first = false;
  }
  return out;
}

Error Because(std::string_view prefix, const Error& cause) {
  // The text says where it failed; the kind stays the cause's, so callers still tell a missing table or an
  // unreachable server from other failures.
  Error e = Errorf(fmt::format("{}{}", prefix, cause.Text()));
  for (const Error* p = &cause; p != nullptr; p = p->cause.get()) {
    if (p->kind != ErrorKind::kNone) {
      e.kind = p->kind;
      break;
    }
  }
  return e;
}

Status Update(const Ctx& ctx, redis::Client& redis, std::string_view project_id, std::string_view kind,
              const std::string& id, std::string bytes) {
  auto r = redis.HMSet(ctx, GetKey({project_id, kind}), redis::FieldValues{{id, std::move(bytes)}});
  if (!r) return Fail(Because(detail::kHmsetText, r.error()));
  return Ok();
}

Status Delete(const Ctx& ctx, redis::Client& redis, std::string_view project_id, std::string_view kind,
              const std::string& id) {
  auto r = redis.HDel(ctx, GetKey({project_id, kind}), {id});
  if (!r) return Fail(Because(detail::kHdelText, r.error()));
  return Ok();
}

}  // namespace core::cache
