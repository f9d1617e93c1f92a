/*
 * Stores the lock state of documents per project, holding each document id once. The inner map's
 * key is a view into the id string owned by its entry, so an entry must outlive its node and its
 * id must never be replaced while stored. Reads share the lock, writes take it exclusively, and
 * callers get copies or shared ids that stay valid after a Delete.
 */
#include "realtime/channel_map.h"

#include <mutex>

namespace core::realtime {

Result<WebsocketDocLockStat> DocLockStatMap::Get(const std::string& project, const std::string& doc_id,
                                                 DocIdRef* key) const {
  std::shared_lock lk(mu_);
  if (auto p = data_.find(project); p != data_.end()) {
    if (auto d = p->second.find(doc_id); d != p->second.end()) {
      WebsocketDocLockStat out = d->second->state;
      // The stored state has an empty DocId, so the copy gets it back from the entry.
      out.DocId = *d->second->id;
      if (key) *key = d->second->id;
      return out;
    }
  }
  return Fail(KindError(ErrorKind::kNotFound, "未找到"));
}

// The caller holds `mu_` exclusively. For a known document only the state changes; the id stays,
// since the map key points into it.
void DocLockStatMap::StoreLocked(const std::string& project, const std::string& doc_id, const DocIdRef* ref,
                                 WebsocketDocLockStat state) {
  state.DocId = std::string();
  auto& docs = data_[project];
  if (auto d = docs.find(doc_id); d != docs.end()) {
    d->second->state = std::move(state);
    return;
  }
  auto entry = std::make_unique<Entry>();
  // The caller's string is shared only if its text equals `doc_id`; otherwise a new copy is made.
  entry->id = ref && *ref && **ref == doc_id ? *ref : std::make_shared<const std::string>(doc_id);
  entry->state = std::move(state);
  // Taken before the entry is moved. The string sits on the heap, so moving the entry's pointer
  // leaves the view valid.
  const std::string_view key = *entry->id;
  docs.emplace(key, std::move(entry));
}

void DocLockStatMap::Store(const std::string& project, const std::string& doc_id, WebsocketDocLockStat state) {
  std::unique_lock lk(mu_);
  StoreLocked(project, doc_id, nullptr, std::move(state));
}

void DocLockStatMap::Store(const std::string& project, const DocIdRef& doc_id, WebsocketDocLockStat state) {
  if (!doc_id) return;
  std::unique_lock lk(mu_);
  StoreLocked(project, *doc_id, &doc_id, std::move(state));
}

DocIdRef DocLockStatMap::Key(const std::string& project, const std::string& doc_id) const {
  std::shared_lock lk(mu_);
  if (auto p = data_.find(project); p != data_.end()) {
    if (auto d = p->second.find(doc_id); d != p->second.end()) return d->second->id;
  }
  return nullptr;
}

void DocLockStatMap::Delete(const std::string& project, const std::string& doc_id) {
  std::unique_lock lk(mu_);
  if (auto p = data_.find(project); p != data_.end()) {
    // The key views the entry's id: the entry goes after the node that names it.
    if (auto d = p->second.find(doc_id); d != p->second.end()) {
      auto entry = std::move(d->second);
      p->second.erase(d);
    }
  }
}

size_t DocLockStatMap::Count(const std::string& project) const {
  std::shared_lock lk(mu_);
  auto p = data_.find(project);
  return p == data_.end() ? 0 : p->second.size();
}

}  // namespace core::realtime
