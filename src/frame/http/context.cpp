/*
 * Holds the state of one request as it passes through its handlers: case-insensitive headers,
 * query decoding, the reply being built and the handler chain. SetChain must come before Next,
 * which runs the handlers by advancing a shared index; Abort moves that index past any real chain.
 * The reply has one body form at a time, text, stream or producer, and the last write wins.
 */
#include "frame/http/context.h"

#include <cctype>

#include "frame/http/multipart.h"
#include "frame/http/websocket.h"

namespace core::http {
namespace {
// Far above any chain length, yet with room for the increments that follow an abort, so the index
// neither wraps round nor falls below this mark.
constexpr size_t kAbortIndex = static_cast<size_t>(1) << 30;

// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool ContainsFold(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (EqualsFold(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

// The pointer leads into the stored list, so it should not be kept across a change to the headers.
const std::string* Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (EqualsFold(k, name)) return &v;
  }
  return nullptr;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (EqualsFold(k, name)) out.push_back(v);
  }
  return out;
}

// The first match gets the new value in place and keeps its position and the spelling of its name;
// further matches are erased. Setting "x-a" to 3 on "X-A: 1", "B: 2", "X-A: 9" leaves "X-A: 3",
// "B: 2".
void Headers::Set(std::string_view name, std::string value) {
  bool done = false;
  for (auto it = items_.begin(); it != items_.end();) {
    if (EqualsFold(it->first, name)) {
      if (!done) {
        it->second = std::move(value);
        done = true;
        ++it;
      } else {
        it = items_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) items_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const Item& i) { return EqualsFold(i.first, name); });
}

// ---- decoding ----

std::optional<std::string> Unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters, so "%4" at the end fails the whole text rather than
      // being copied literally.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = HexValue(s[i + 1]);
      int l = HexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+' && plus_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Pairs keep their order and duplicates. A pair holding a semicolon or a bad escape is dropped
// alone: "a=1&b&c;d=2" gives a with "1" and b with an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view pair = raw.substr(start, end - start);
    start = end + 1;
    if (!pair.empty() && pair.find(';') == std::string_view::npos) {
      // Only the first equals sign splits, so "a=1=2" has the value "1=2". Decoding comes after
      // the split, which lets an escaped "&" or "=" be part of a key or value.
      size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      auto dk = Unescape(k, true);
      auto dv = Unescape(v, true);
      if (dk && dv) out.emplace_back(std::move(*dk), std::move(*dv));
    }
    if (end >= raw.size()) break;
  }
  return out;
}

// ---- Context ----

Context::Context() = default;
Context::Context(Request req) : req_(std::move(req)) {}
Context::~Context() = default;

std::string Context::Query(std::string_view key) const {
  for (const auto& [k, v] : req_.query) {
    if (k == key) return v;
  }
  return {};
}

// Unlike Query, this tells a missing key from one with an empty value.
std::optional<std::string> Context::GetQuery(std::string_view key) const {
  for (const auto& [k, v] : req_.query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Context::QueryArray(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : req_.query) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Context::Write(int status, std::string_view content_type, std::string body) {
  res_.status = status;
  // An empty content type leaves a header set earlier as it is.
  if (!content_type.empty()) res_.headers.Set("Content-Type", std::string(content_type));
  res_.body = std::move(body);
  // The other two body forms are cleared, so that a stream or producer from an earlier call does
  // not compete with this text.
  res_.stream = nullptr;
  res_.producer = nullptr;
  written_ = true;
}

void Context::WriteStream(int status, std::string_view content_type, std::shared_ptr<BodySource> body) {
  res_.status = status;
  if (!content_type.empty()) res_.headers.Set("Content-Type", std::string(content_type));
  res_.body.clear();
  res_.producer = nullptr;
  res_.stream = std::move(body);
  written_ = true;
}

void Context::WriteProducer(int status, std::string_view content_type, BodyProducer producer) {
  res_.status = status;
  if (!content_type.empty()) res_.headers.Set("Content-Type", std::string(content_type));
  res_.body.clear();
  res_.stream = nullptr;
  res_.producer = std::move(producer);
  written_ = true;
}

void Context::SetChain(std::shared_ptr<const HandlersChain> chain, std::string full_path) {
  chain_ = std::move(chain);
  full_path_ = std::move(full_path);
  // One below zero in unsigned arithmetic: the first increment in Next wraps it to 0, the first
  // handler.
  index_ = static_cast<size_t>(-1);
}

// A handler may call Next itself to run the rest of the chain and then continue. With three
// handlers where the first does so, the inner call runs 1 and 2 and leaves the index at 3; the
// outer loop steps to 4 and ends, so nothing runs twice.
void Context::Next() {
  ++index_;
  while (chain_ && index_ < chain_->size()) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

// Stops the handlers that have not started. The current one runs on until it returns, as do those
// waiting inside Next.
void Context::Abort() { index_ = kAbortIndex; }

// Sets only the status; headers and any body already written stay.
void Context::AbortWithStatus(int status) {
  res_.status = status;
  written_ = true;
  Abort();
}

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::Set(const std::string& key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(key, std::move(value));
}

// Null when the key was never set. The pointer leads into the context's own list, and a later Set
// may invalidate it.
const std::any* Context::Get(const std::string& key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool Context::IsWebSocketRequest() const {
  // Connection may list several tokens, as in "keep-alive, Upgrade", hence the search within it,
  // while Upgrade has to match as a whole.
  return req_.method == "GET" && ContainsFold(req_.headers.Get("Connection"), "upgrade") &&
         EqualsFold(req_.headers.Get("Upgrade"), "websocket") && req_.headers.Has("Sec-WebSocket-Key");
}

Result<std::shared_ptr<WebSocket>> Context::UpgradeWebSocket() {
  // The connection is taken over at most once: later calls get the same socket. A failed attempt
  // is not remembered.
  if (upgraded_) return upgraded_;
  if (!IsWebSocketRequest()) return Fail(Errorf("websocket: the client is not using the websocket protocol"));
  if (!upgrader_) return Fail(Errorf("websocket: the connection cannot be taken over"));
  auto ws = upgrader_(*this);
  if (!ws) return ws;
  upgraded_ = *ws;
  return upgraded_;
}

}  // namespace core::http
