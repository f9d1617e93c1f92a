/*
 * Fills the reply envelope and turns its byte fields into JSON documents. The setters clear the
 * message first, so a reused reply carries nothing over from an earlier answer. SetOkStatus builds
 * on SetOkJson, which encodes the document and hands the text to SetOk. Nothing here keeps state
 * between calls.
 */
#include "rpc/reply.h"

#include <algorithm>

#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::rpc {

// `result` must not view a field of `reply` itself: Clear runs before the copy is taken.
void SetOk(api::Response& reply, std::string_view result, int64_t count) {
  reply.Clear();
  reply.set_status(true);
  reply.set_code(kOkCode);
  reply.set_info(kOkInfo);
  reply.set_result(std::string(result));
  reply.set_count(count);
}

void SetOkText(api::Response& reply, std::string&& result, int64_t count) {
  reply.Clear();
  reply.set_status(true);
  reply.set_code(kOkCode);
  reply.set_info(kOkInfo);
  reply.set_result(std::move(result));
  reply.set_count(count);
}

void SetOkJson(api::Response& reply, const Json& result, int64_t count) {
  SetOk(reply, util::JsonEncode(result), count);
}

void SetOkStatus(api::Response& reply) { SetOkJson(reply, Json{{"status", "ok"}}); }

void SetFailure(api::Response& reply, int32_t code, std::string info, std::string detail) {
  reply.Clear();
  reply.set_status(false);
  reply.set_code(code);
  reply.set_info(std::move(info));
  reply.set_detail(std::move(detail));
}

std::string RestoreApostrophes(std::string_view text) {
  static constexpr std::string_view kEscape = "u+0027";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t at = text.find(kEscape, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.push_back('\'');
    pos = at + kEscape.size();
  }
  out.append(text.substr(pos));
  return out;
}

void RestoreApostrophesIn(std::string& text) {
  static constexpr std::string_view kEscape = "u+0027";
  size_t at = text.find(kEscape);
  if (at == std::string::npos) return;
  // Compacted in place: each escape gives one byte, so the write position never passes the read position (a
  // forward copy).
  char* data = text.data();
  // Bytes before the first escape stay where they are. For "au+0027bu+0027" the escapes start at 1
  // and 8, `write` passes 3 and ends at 4, and the text becomes "a'b'".
  size_t write = at;
  size_t read = at;
  while (true) {
    data[write++] = '\'';
    read = at + kEscape.size();
    // The search resumes at `read`, so bytes already written are not scanned again.
    at = text.find(kEscape, read);
    const size_t end = at == std::string::npos ? text.size() : at;
    std::copy(data + read, data + end, data + write);
    write += end - read;
    if (at == std::string::npos) break;
  }
  text.resize(write);
}

Result<Json> DecodeJson(std::string_view bytes, size_t max_items) {
  if (bytes.empty()) return Json();
  auto parsed = util::ParseJsonBounded(
      bytes, util::JsonBounds{util::kJsonMaxDepth, util::JsonValueBound(bytes.size()), max_items, true});
  if (!parsed) {
    const Error& e = parsed.error();
    // These two kinds are kept so that a caller can tell a refused document from malformed JSON;
    // other errors keep only their text.
    if (Is(e, ErrorKind::kTooLarge) || Is(e, ErrorKind::kUnavailable)) return Fail(KindError(e.kind, e.Text()));
    return Fail(Errorf(e.Text()));
  }
  return parsed;
}

}  // namespace core::rpc
