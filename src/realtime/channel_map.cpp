#include "realtime/channel_map.h"

#include <mutex>

namespace core::realtime {

Result<WebsocketDocLockStat> DocLockStatMap::Get(const std::string& project, const std::string& doc_id) const {
  std::shared_lock lk(mu_);
  if (auto p = data_.find(project); p != data_.end()) {
    if (auto d = p->second.find(doc_id); d != p->second.end()) return d->second;
  }
  return Fail(KindError(ErrorKind::kNotFound, "未找到"));
}

void DocLockStatMap::Store(const std::string& project, const std::string& doc_id, WebsocketDocLockStat state) {
  std::unique_lock lk(mu_);
  data_[project][doc_id] = std::move(state);
}

void DocLockStatMap::Delete(const std::string& project, const std::string& doc_id) {
  std::unique_lock lk(mu_);
  if (auto p = data_.find(project); p != data_.end()) p->second.erase(doc_id);
}

size_t DocLockStatMap::Count(const std::string& project) const {
  std::shared_lock lk(mu_);
  auto p = data_.find(project);
  return p == data_.end() ? 0 : p->second.size();
}

}  // namespace core::realtime
