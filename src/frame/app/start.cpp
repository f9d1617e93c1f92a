#include "frame/app/init.h"
#include "frame/log/log.h"

namespace core::app {

Result<Cleanup> StartComponents(const Ctx& ctx) {
  // Components are added here in dependency order as they are built; each contributes its clean-up action, and the
  // chain releases them newest first.
  std::vector<Cleanup> chain;
  return Cleanup([chain = std::move(chain)] {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)();
  });
}

}  // namespace core::app
