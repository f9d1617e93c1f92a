/*
 * Serves warning reads by passing each call to a shared platform client and turning its answer
 * into a page or a single JSON value. A source built without a client can still be held: each call
 * then answers an unavailable error.
 */
#include "tabledata/warning_source.h"

#include "platform/calls/warning.h"
#include "platform/client.h"

namespace core::tabledata {
namespace {

Error NoClient() { return KindError(ErrorKind::kUnavailable, "获取客户端错误,platform client not configured"); }

class PlatformWarningSource final : public WarningSource {
 public:
  explicit PlatformWarningSource(std::shared_ptr<platform::Client> c) : client_(std::move(c)) {}

  Result<WarningPage> QueryWarn(const Ctx& ctx, const std::string& project_id, const std::string& token,
                                const std::string& archive, const Json& query) override {
    if (!client_) return Fail(NoClient());
    Json out = Json::array();
    auto r = platform::QueryWarn(*client_, ctx, project_id, token, archive, query, &out);
    if (!r) return Fail(r.error());
    WarningPage page;
    // The count is the one the call reports, not the list's length; an answer that is not an array
    // leaves the page empty but keeps the count.
    page.count = r.count;
    if (out.is_array()) {
      for (auto& w : out) page.warnings.push_back(std::move(w));
    }
    return page;
  }

  Result<Json> GetWarn(const Ctx& ctx, const std::string& project_id, const std::string& archive,
                       const std::string& id) override {
    if (!client_) return Fail(NoClient());
    Json out;
    auto r = platform::GetWarn(*client_, ctx, project_id, archive, id, &out);
    if (!r) return Fail(r.error());
    return out;
  }

 private:
  // Shared with whoever else holds the client; may be null, which both calls test before use.
  std::shared_ptr<platform::Client> client_;
};

}  // namespace

std::shared_ptr<WarningSource> PlatformWarnings(std::shared_ptr<platform::Client> client) {
  return std::make_shared<PlatformWarningSource>(std::move(client));
}

}  // namespace core::tabledata
