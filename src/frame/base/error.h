// The one error type of the system, its constructors and the shared errors.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string>

#include <nlohmann/json.hpp>

#include "frame/base/ctx.h"

namespace core {

class CallStack;

using Json = nlohmann::json;

// What went wrong, for control flow: set where the error is made and tested with `Is(err, kind)` through the causes,
// so that rewording or translating a message never changes what the code does.
enum class ErrorKind : uint8_t {
  kNone = 0,
  kNotFound,         // the asked-for resource does not exist
  kRedisNil,         // Redis answered nil (no such key or field)
  kMissingDatabase,  // the project's database or schema does not exist
  kMissingTable,     // the SQL table does not exist
  kMissingColumn,    // a SQL column does not exist
  kAlreadyExists,    // a create found the object already there (duplicate key, existing schema or table)
  kCancelled,        // the context was cancelled
  kDeadline,         // the context's deadline passed
  kConnection,       // the server could not be reached or the connection broke before any result
  kInvalidInput,     // outside input refused before any work (depth, NUL bytes, bad values)
  kTooLarge,         // a body, document or list over its limit
  kUnavailable,      // a needed component or setting is missing
};

// Error is either a plain error (only a text, `response` false) or a response error that carries the HTTP status,
// the nine-digit code, the fallback message, the request field, template data for the translation and its cause.
// Errors are immutable once built; copies are cheap (the cause is shared).
struct Error {
  int64_t code = 0;
  std::string message;
  int64_t status = 0;
  std::shared_ptr<const Error> cause;
  std::string field;
  Json data;            // null when absent
  bool response = false;
  std::shared_ptr<const CallStack> stack;  // the call stack where a cause was wrapped (named when written out)
  ErrorKind kind = ErrorKind::kNone;

  // The error text: the cause's text when a cause is present, the message otherwise.
  std::string Text() const;
  // The cause's text followed by its recorded frames (the log field "stack").
  std::string StackText() const;
  bool IsResponse() const { return response; }
};

// A value or the error that kept it from being made. Marked [[nodiscard]] (std::expected is not, with GCC 12): a
// dropped Result or Status is a decision the code must show (handle it, return it, or cast it to void saying why).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// Whether `e` or one of its causes is of `kind`.
bool Is(const Error& e, ErrorKind kind);

// A failure to reach a server (kConnection anywhere in the chain): the driver's text names the server's address and
// port, which no reply shows. The reply writers answer it with ForReply: the same status and code, the text
// kUnreachableText, nothing of the cause (the log keeps it).
inline constexpr const char* kUnreachableText = "服务连接失败, 请稍后重试";
bool IsUnreachable(const Error& e);
Error ForReply(const Error& e);
// The first kind set on `e` or its causes (kNone when none is); for errors that flatten a cause into their text.
ErrorKind KindOf(const Error& e);
// The error with its kind set (a copy; shared errors stay untouched).
Error WithKind(Error e, ErrorKind kind);
// A plain error of a kind.
Error KindError(ErrorKind kind, std::string text);
// The error of a context that is done: kCancelled "context canceled" when it was cancelled, otherwise kDeadline
// "context deadline exceeded".
Error DoneError(const Ctx& ctx);

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

// A plain error: only a text.
Error Errorf(std::string text);
// A plain error wrapping another one: text "<text>: <cause text>".
Error WrapPlain(const Error& cause, std::string text);

// The constructor families. Messages come formatted already (use fmt::format at the call site).
Error NewResponse(int64_t status, int64_t code, Json data, std::string message);
Error NewResponseWithField(int64_t status, std::string field, int64_t code, Json data, std::string message);
Error New400ErrResponse(int64_t code, Json data, std::string message);
Error New400Response(int64_t code, std::string message);
Error WrapResponseWithField(const Error* cause, int64_t status, std::string field, int64_t code, Json data,
                            std::string message, std::source_location where = std::source_location::current());
Error WrapResponse(const Error* cause, int64_t status, int64_t code, Json data, std::string message,
                   std::source_location where = std::source_location::current());
Error Wrap400ErrResponse(const Error* cause, int64_t code, Json data, std::string message,
                         std::source_location where = std::source_location::current());
Error Wrap400Err(const Error* cause, int64_t code, std::source_location where = std::source_location::current());
Error Wrap400ErrWithField(const Error* cause, std::string field, int64_t code,
                          std::source_location where = std::source_location::current());

// Convenience overloads taking the cause by reference.
inline Error WrapResponse(const Error& cause, int64_t status, int64_t code, Json data, std::string message,
                          std::source_location where = std::source_location::current()) {
  return WrapResponse(&cause, status, code, std::move(data), std::move(message), where);
}
inline Error Wrap400ErrResponse(const Error& cause, int64_t code, Json data, std::string message,
                                std::source_location where = std::source_location::current()) {
  return Wrap400ErrResponse(&cause, code, std::move(data), std::move(message), where);
}
inline Error Wrap400Err(const Error& cause, int64_t code, std::source_location where = std::source_location::current()) {
  return Wrap400Err(&cause, code, where);
}

// Shared errors: built once, never changed. Reply writers work on copies.
namespace errs {
const Error& BadRequest();              // 400 400 "请求发生错误"
const Error& InvalidParent();           // 400 400 "无效的父级节点"
const Error& NotAllowDeleteWithChild(); // 400 400 "含有子级，不能删除"
const Error& NotAllowDelete();          // 400 400 "资源不允许删除"
const Error& InvalidUserName();         // 400 400 "无效的用户名"
const Error& InvalidPassword();         // 400 400 "无效的密码"
const Error& InvalidUser();             // 400 400 "无效的用户"
const Error& UserDisable();             // 400 400 "用户被禁用，请联系管理员"
const Error& NoPerm();                  // 401 401 "无访问权限"
const Error& InvalidToken();            // 401 401 "令牌失效"
const Error& NotToken();                // 401 401 "未找到令牌"
const Error& NotFound();                // 400 100030002 "资源不存在"
const Error& MethodNotAllow();          // 405 405 "方法不被允许"
const Error& TooManyRequests();         // 429 429 "请求过于频繁"
const Error& InternalServer();          // 500 500 "服务器发生错误"
const Error& AuthInvalidToken();        // 401 100010002 "无效令牌或者签名方法" (the token package's own)
}  // namespace errs

}  // namespace core
