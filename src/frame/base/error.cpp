/*
 * Builds, wraps and queries errors that form a chain through `cause`. The constructors funnel into
 * a few builders: new responses get a plain cause holding their own message, while wrapped ones
 * get a copy of the given error with a call stack attached. Text and kind are then read by walking
 * that chain, so a wrapper's own message shows in Text() only when it has no cause. The shared
 * errors at the end are made by the same builders on first use.
 */
#include "frame/base/error.h"
#include "frame/base/codes.h"

#include "frame/base/stack.h"

namespace core {

std::string Error::Text() const {
  // Recurses to the innermost cause: a response with message "save failed" wrapped around "disk
  // full" gives "disk full".
  if (cause) return cause->Text();
  return message;
}

std::string Error::StackText() const {
  std::string out = Text();
  // Walk the chain and append every recorded stack: the outer wraps first, the innermost (closest to the fault) last.
  for (const Error* e = this; e != nullptr; e = e->cause.get()) {
    if (!e->stack || e->stack->Empty()) continue;
    // Wraps pass through helpers in these two files, so their leading frames are dropped and the
    // first one shown is the code that asked for the wrap.
    std::string frames = e->stack->Render({"frame/base/error.cpp", "frame/base/error.h"});
    if (!frames.empty() && frames.back() == '\n') frames.pop_back();
    if (frames.empty()) continue;
    out += "\n";
    out += frames;
  }
  return out;
}

// Asking for kNone matches as soon as one link has no kind, even if another has one; use KindOf to
// learn that no kind is set.
bool Is(const Error& e, ErrorKind kind) {
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    if (p->kind == kind) return true;
  }
  return false;
}

bool IsUnreachable(const Error& e) { return Is(e, ErrorKind::kConnection); }

Error ForReply(const Error& e) {
  if (!IsUnreachable(e)) return e;
  const Error& plain = errs::BadRequest();  // what the reply writers make of a plain error
  // Built anew rather than copied, so the old cause, field and data go too. NewResponse makes the
  // fixed text its own cause, hence Text() returns it as well.
  Error out = e.IsResponse() ? NewResponse(e.status, e.code, Json(), kUnreachableText)
                             : NewResponse(plain.status, plain.code, Json(), kUnreachableText);
  // Keeps IsUnreachable true for the replacement.
  out.kind = ErrorKind::kConnection;
  return out;
}

ErrorKind KindOf(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    if (p->kind != ErrorKind::kNone) return p->kind;
  }
  return ErrorKind::kNone;
}

// Tags the outermost link only: KindOf now reports this kind first, while Is still finds the kinds
// of the causes.
Error WithKind(Error e, ErrorKind kind) {
  e.kind = kind;
  return e;
}

Error KindError(ErrorKind kind, std::string text) {
  Error e;
  e.message = std::move(text);
  e.kind = kind;
  return e;
}

// Call it only once ctx.Done() is true, as a live context would also get kDeadline. A context both
// cancelled and expired reports kCancelled.
Error DoneError(const Ctx& ctx) {
  if (ctx.Cancelled()) return KindError(ErrorKind::kCancelled, "context canceled");
  return KindError(ErrorKind::kDeadline, "context deadline exceeded");
}

Error Errorf(std::string text) {
  Error e;
  e.message = std::move(text);
  return e;
}

// No link to the cause is kept, so its code, status and stacks do not carry over, and of several
// kinds only the first survives. Text "load" over "timeout" reads "load: timeout".
Error WrapPlain(const Error& cause, std::string text) {
  Error e;
  e.message = text + ": " + cause.Text();
  // The text is flattened; the kind stays testable.
  e.kind = KindOf(cause);
  return e;
}

Error NewResponseWithField(int64_t status, std::string field, int64_t code, Json data, std::string message) {
  Error e;
  e.code = code;
  e.status = status;
  e.field = std::move(field);
  e.data = std::move(data);
  e.response = true;
  // Must come before the move below, which would leave the cause an empty text. Changing `message`
  // on a copy later does not alter Text(), which reads this cause.
  e.cause = std::make_shared<const Error>(Errorf(message));
  e.message = std::move(message);
  return e;
}

Error NewResponse(int64_t status, int64_t code, Json data, std::string message) {
  return NewResponseWithField(status, "", code, std::move(data), std::move(message));
}

Error New400ErrResponse(int64_t code, Json data, std::string message) {
  return NewResponse(400, code, std::move(data), std::move(message));
}

Error New400Response(int64_t code, std::string message) {
  // The data is an empty object here, not the null that Wrap400Err passes.
  return NewResponse(400, code, Json::object(), std::move(message));
}

Error WrapResponseWithField(const Error* cause, int64_t status, std::string field, int64_t code, Json data,
                            std::string message, std::source_location where) {
  // The call stack names the wrapping site and every caller above it, so `where` is not needed beside it.
  (void)where;
  Error e;
  e.code = code;
  e.status = status;
  e.field = std::move(field);
  e.data = std::move(data);
  e.response = true;
  e.message = std::move(message);
  if (cause != nullptr) {
    // The stack goes on a private copy, leaving the caller's error untouched; it replaces a stack
    // that link already had, while deeper causes keep theirs. With a null cause no stack is
    // recorded and Text() falls back to the message.
    auto c = std::make_shared<Error>(*cause);
    c->stack = std::make_shared<const CallStack>(CallStack::Capture(0, 48));
    e.cause = std::move(c);
  }
  return e;
}

Error WrapResponse(const Error* cause, int64_t status, int64_t code, Json data, std::string message,
                   std::source_location where) {
  return WrapResponseWithField(cause, status, "", code, std::move(data), std::move(message), where);
}

Error Wrap400ErrResponse(const Error* cause, int64_t code, Json data, std::string message, std::source_location where) {
  return WrapResponseWithField(cause, 400, "", code, std::move(data), std::move(message), where);
}

Error Wrap400Err(const Error* cause, int64_t code, std::source_location where) {
  // With no message of its own, the result has an empty Text() when the cause is null.
  return WrapResponseWithField(cause, 400, "", code, Json(), "", where);
}

Error Wrap400ErrWithField(const Error* cause, std::string field, int64_t code, std::source_location where) {
  return WrapResponseWithField(cause, 400, std::move(field), code, Json(), "", where);
}

namespace errs {
namespace {
// The kind sits on the cause, so test with Is or KindOf, not the `kind` field. The stack is
// captured once, when NotFound() is first called, and does not describe later uses.
Error MakeNotFound() {
  Error plain = KindError(ErrorKind::kNotFound, "资源不存在");
  return WrapResponseWithField(&plain, 400, "", kCodeNoSuchRow, Json(), "资源不存在");
}
}  // namespace

// A function-local static is built on the first call, safely across threads, and does not depend
// on the initialization order of other files.
#define CORE_SHARED_ERROR(name, expr) \
  const Error& name() {               \
    static const Error e = (expr);    \
    return e;                         \
  }

CORE_SHARED_ERROR(BadRequest, New400Response(400, "请求发生错误"))
CORE_SHARED_ERROR(InvalidParent, New400Response(400, "无效的父级节点"))
CORE_SHARED_ERROR(NotAllowDeleteWithChild, New400Response(400, "含有子级，不能删除"))
CORE_SHARED_ERROR(NotAllowDelete, New400Response(400, "资源不允许删除"))
CORE_SHARED_ERROR(InvalidUserName, New400Response(400, "无效的用户名"))
CORE_SHARED_ERROR(InvalidPassword, New400Response(400, "无效的密码"))
CORE_SHARED_ERROR(InvalidUser, New400Response(400, "无效的用户"))
CORE_SHARED_ERROR(UserDisable, New400Response(400, "用户被禁用，请联系管理员"))
CORE_SHARED_ERROR(NoPerm, NewResponse(401, 401, Json(), "无访问权限"))
CORE_SHARED_ERROR(InvalidToken, NewResponse(401, 401, Json(), "令牌失效"))
CORE_SHARED_ERROR(NotToken, NewResponse(401, 401, Json(), "未找到令牌"))
CORE_SHARED_ERROR(NotFound, MakeNotFound())
CORE_SHARED_ERROR(MethodNotAllow, NewResponse(405, 405, Json(), "方法不被允许"))
CORE_SHARED_ERROR(TooManyRequests, NewResponse(429, 429, Json(), "请求过于频繁"))
CORE_SHARED_ERROR(InternalServer, NewResponse(500, 500, Json(), "服务器发生错误"))
CORE_SHARED_ERROR(AuthInvalidToken, NewResponse(401, kCodeTokenRefused, Json(), "无效令牌或者签名方法"))

#undef CORE_SHARED_ERROR
}  // namespace errs

}  // namespace core
