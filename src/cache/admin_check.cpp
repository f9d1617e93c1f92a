/*
 * Each answer is stamped with its project's generation and served only while the two match, so
 * Forget invalidates a whole project without searching for its keys.
 */
#include "cache/admin_check.h"

#include <mutex>

namespace core::cache {

uint64_t AdminChecks::Generation(const std::string& project) const {
  std::shared_lock lock(mu_);
  auto it = generations_.find(project);
  return it == generations_.end() ? 0 : it->second;
}

void AdminChecks::Forget(std::string_view project) {
  std::unique_lock lock(mu_);
  ++generations_[std::string(project)];
}

Result<bool> AdminChecks::Get(const std::string& project, const std::string& user_id,
                              const std::function<Result<bool>()>& load) {
  // Project names hold no NUL, so the pair maps to one key.
  std::string key;
  key.reserve(project.size() + 1 + user_id.size());
  key.append(project).push_back('\0');
  key.append(user_id);
  // Read before load(): if Forget raises 4 to 5 meanwhile, the answer is stored with 4 and the
  // next Get misses.
  const uint64_t generation = Generation(project);
  if (auto kept = answers_.Get(key); kept && kept->generation == generation) return kept->admin;
  auto answer = load();
  if (!answer) return answer;
  answers_.Set(key, std::make_shared<const Answer>(Answer{*answer, generation}));
  return answer;
}

}  // namespace core::cache
