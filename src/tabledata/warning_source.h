// The warning service as the record reads use it: warnings by query and one warning by id. The platform client
// answers in production; tests hand in a recording fake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "frame/base/error.h"

namespace core::platform {
class Client;
}

namespace core::tabledata {

struct WarningPage {
  int64_t count = 0;
  std::vector<Json> warnings;
};

class WarningSource {
 public:
  virtual ~WarningSource() = default;
  // `query`: the query option's JSON form; `archive`: "false" for the live warnings.
  virtual Result<WarningPage> QueryWarn(const Ctx& ctx, const std::string& project_id, const std::string& token,
                                        const std::string& archive, const Json& query) = 0;
  virtual Result<Json> GetWarn(const Ctx& ctx, const std::string& project_id, const std::string& archive,
                               const std::string& id) = 0;
};

// The warning calls through the platform client.
std::shared_ptr<WarningSource> PlatformWarnings(std::shared_ptr<platform::Client> client);

}  // namespace core::tabledata
