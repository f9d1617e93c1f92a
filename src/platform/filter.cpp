#include "platform/filter.h"

#include "frame/log/log.h"

namespace core::platform {
namespace {

// Keys only: metadata values may carry what the logs must not show.
template <class M>
std::string Keys(const M& m) {
  std::string out = "[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
  }
  return out + "]";
}

// What of the call context the log may show: no token, no call metadata.
std::string CtxText(const Ctx& ctx) {
  return fmt::format("{{ProjectId:{} TraceId:{} Module:{}}}", ctx.project_id, ctx.trace_id, ctx.module);
}

}  // namespace

NodeFilter Metadata(std::map<std::string, std::string> md) {
  return [md = std::move(md)](const Ctx& ctx, const std::string& scheme, const std::vector<ServiceInstance>& nodes) {
    log::Info("client context: {} metadata {}", CtxText(ctx), Keys(md));
    for (const auto& n : nodes) {
      log::Info("client metadata nodes, Scheme: {}, Metadata: {}, Address: {}", scheme, Keys(n.metadata),
                n.Endpoint(scheme));
    }
    if (md.empty()) return nodes;
    std::vector<ServiceInstance> kept;
    for (const auto& n : nodes) {
      if (n.metadata.empty()) continue;
      bool fits = true;
      for (const auto& [k, v] : n.metadata) {
        auto it = md.find(k);
        if (it == md.end() || it->second != v) {
          fits = false;
          break;
        }
      }
      if (fits) kept.push_back(n);
    }
    return kept;
  };
}

}  // namespace core::platform
