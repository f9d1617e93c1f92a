// The request and reply helpers every handler uses: the project and the token of a request, JSON bodies with the
// edge's text rewriting, JSON replies and the error reply with its translated message.
//
// Rewriting at the edge: handlers see every apostrophe of a JSON body as "u+0027", and for PUT, POST and PATCH under
// "/core", "/report" and "/warning" every occurrence of the request's project id as "__project_id__" (never under
// "/core/data..."). Every JSON reply turns "u+0027" back into an apostrophe; GET replies also turn "__project_id__"
// back into the request's project id. Keys are never rewritten. Reads get the same rewriting for what they compare
// with stored texts (the filter operands of "query", the ":id" and ":table" of the path), so a text is found as it was
// sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/base/error.h"
#include "frame/http/context.h"
#include "util/json_text.h"

namespace core::http {

inline constexpr std::string_view kProjectPlaceholder = "__project_id__";
inline constexpr std::string_view kApostropheEscape = "u+0027";
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// The header "x-request-project", else the query parameter of that name, else "default".
std::string GetProjectID(const Context& c);
inline std::string GetProjectName(const Context& c) { return GetProjectID(c); }
// The caller's token: "Authorization" without its "Bearer " prefix; with no such header, the query parameter
// "token" (a leading "Bearer " removed). A header without the prefix gives no token.
std::string GetToken(const Context& c);

namespace detail {
// Steps of ParseJSON around the decode of the body into a document (integers kept as integers).
Status DecodeBody(const Context& c, Json& doc);
Error ParseError(const char* format, const std::string& cause, std::string field = {});
// Applies the rewriting to a document: the project id (writes under the rewritten prefixes) and apostrophes.
// Returns false when the path is under "/core/data" and nothing may be rewritten.
bool Rewrite(const Context& c, Json& doc);
// Gives the texts a read compares with stored texts the form the writes of the same paths stored: the ":id" and
// ":table" of the matched route and the operands of the filter of the query parameter "query" (texts only; keys, and
// ids the server made, stay as sent). The engine runs it once a route matched, before the chain.
void RewriteLookups(Context& c);
void WriteJson(Context& c, int status, std::string text);
}  // namespace detail

// A path parameter as the caller sent it, before the lookup rewriting: for what a handler names after it rather than
// looks up with (the file name of a download).
std::string ParamAsSent(const Context& c, std::string_view name);
// The form a text a read compares with stored texts was stored in by the writes of this request's path: the id a
// handler takes from a catch-all segment ("*id"), which the engine cannot tell from the rest of the path. Rewriting
// it twice changes nothing more.
std::string LookupText(const Context& c, std::string text);
// The same for the operands of a filter document a handler reads by itself (the query parameter "query" that is a
// filter, not a query option): texts only, never keys; "$regex" patterns keep their anchors.
void RewriteFilterOperands(const Context& c, Json& filter);

// A body that does not fit what the handler reads: status 400, code 100020001, "解析请求参数发生错误 - <cause>".
inline Error BodyError(const std::string& cause) { return detail::ParseError("解析请求参数发生错误 - {}", cause); }

// Decodes the body into the target and applies the rewriting. Targets are `Json` or types with from_json/to_json;
// a target type with `Status Validate() const` has it checked (its required fields) after the decode. Failures are
// response errors with status 400 and code 100020001.
template <class T>
Status ParseJSON(Context& c, T& target) {
  Json doc;
  if (auto st = detail::DecodeBody(c, doc); !st) return st;
  if constexpr (std::is_same_v<T, Json>) {
    // The document is the target: rewritten where it is and never copied, so a body costs what its parse costs.
    (void)detail::Rewrite(c, doc);
    target = std::move(doc);
    return Ok();
  } else {
    try {
      doc.get_to(target);
    } catch (const std::exception& e) {
      return Fail(detail::ParseError("解析请求参数发生错误 - {}", e.what()));
    }
    if constexpr (requires(const T& t) {
                    { t.Validate() } -> std::same_as<Status>;
                  }) {
      if (auto st = target.Validate(); !st) {
        return Fail(detail::ParseError("解析请求参数发生错误 - {}", st.error().Text()));
      }
    }
    Json again;
    try {
      again = Json(target);
    } catch (const std::exception& e) {
      return Fail(detail::ParseError("替换图片项目标识时序列化请求参数发生错误 - {}", e.what()));
    }
    if (!detail::Rewrite(c, again)) return Ok();
    try {
      again.get_to(target);
    } catch (const std::exception& e) {
      return Fail(detail::ParseError("替换特殊符号时解序列化请求参数发生错误 - {}", e.what()));
    }
    return Ok();
  }
}

// Writes the encoded JSON text as the reply (after the rewriting) and stops the chain.
void ResJSONText(Context& c, int status, std::string text);
// Encodes the value (sorted keys, "<" ">" "&" escaped) and writes it as the reply; stops the chain. A value that
// cannot be encoded throws: the recovery step answers.
template <class T>
void ResJSON(Context& c, int status, const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    ResJSONText(c, status, util::JsonEncode(value));
  } else {
    ResJSONText(c, status, util::JsonEncode(Json(value)));
  }
}
// {"status":"OK"} with status 200.
void ResOK(Context& c);
// {"id": id} with status 200 (IDResult).
void ResID(Context& c, const std::string& id);
// {"InsertedID": id} with status 200 (the answer of a creation).
void ResInsertedID(Context& c, const std::string& id);
// The total of a list in the reply header "Count".
void SetCount(Context& c, int64_t count);

// Writes the error reply and stops the chain. `err` null answers the internal-server error; a plain error answers
// status 400, code 400. `status` replaces the error's status. The shared errors are never changed.
void ResError(Context& c, const Error* err, std::optional<int> status = std::nullopt);
inline void ResError(Context& c, const Error& err, std::optional<int> status = std::nullopt) {
  ResError(c, &err, status);
}

// Copies by encoding the source as JSON and decoding the text into the destination.
template <class D, class S>
Status CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return Fail(Errorf("dst cannot be nil"));
  if (src == nullptr) return Fail(Errorf("src cannot be nil"));
  std::string text;
  try {
    text = util::JsonEncode(Json(*src));
  } catch (const std::exception& e) {
    return Fail(Errorf(std::string("unable to marshal src: ") + e.what()));
  }
  try {
    Json::parse(text).get_to(*dst);
  } catch (const std::exception& e) {
    return Fail(Errorf(std::string("unable to unmarshal into dst: ") + e.what()));
  }
  return Ok();
}

// Decodes the body into an API form (a type with `Status FromJson(const Json&)`): the document through ParseJSON,
// then the form's own decode. A document that does not fit the form fails like a body that is no JSON.
template <class Form>
Status ParseForm(Context& c, Form& form) {
  Json doc;
  if (auto st = ParseJSON(c, doc); !st) return st;
  if (auto st = form.FromJson(doc); !st) return Fail(BodyError(st.error().Text()));
  return Ok();
}

// Decodes the body as a JSON object (the changes of a PATCH); any other document fails like a body that is no JSON.
inline Status ParseObject(Context& c, Json& doc) {
  if (auto st = ParseJSON(c, doc); !st) return st;
  if (!doc.is_object()) return Fail(BodyError("json: cannot unmarshal into map[string]interface {}"));
  return Ok();
}

}  // namespace core::http
