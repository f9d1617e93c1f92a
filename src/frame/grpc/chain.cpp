/*
 * Wraps each gRPC handler in the steps common to all calls. Serve builds the context from the
 * metadata, checks the caller and the rights, then passes down through Guarded, Traced, Limited
 * and Translated to the method; the status travels back the same way. The order matters: each step
 * works on the context the earlier ones left, and the exception guard encloses everything after
 * the checks. ServeStream is the shorter route for streams, with the checks and the guard but no
 * tracing, rate limit or translated reply. The text helpers mask secrets and shorten binary values
 * for the log.
 */
#include "frame/grpc/chain.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "frame/base/clock.h"
#include "frame/config/config.h"
#include "frame/grpc/port.h"
#include "frame/log/log.h"
#include "rpc/reply.h"

namespace core::grpcserver {
namespace {

using Clock = std::chrono::steady_clock;

bool IsSecretName(std::string_view key) {
  return key == kAuthorizationKey || key == kPasswordKey || config::IsSecretKey(key);
}

// Deadline of the caller, when it set one, on the steady clock.
std::optional<Clock::time_point> CallerDeadline(const grpc::ServerContextBase* sc) {
  auto at = sc->deadline();
  auto now = core::SystemClock()->Now();
  // A call without a deadline shows up as a time in the far future. Anything ten years or more
  // away counts as none, which also keeps such a value out of the arithmetic below.
  if (at >= now + std::chrono::hours(24 * 365 * 10)) return std::nullopt;  // "infinite"
  // The two clocks have unrelated origins, so only the remaining time is carried over: 5 seconds
  // left becomes steady now plus 5 seconds.
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(at - now);
}

// Protobuf varint: seven bits per byte, lowest first, with the high bit set on all but the last.
// 300 becomes 0xAC 0x02.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void AppendBytesField(std::string& out, int field, std::string_view bytes) {
  // The tag holds the field number above three bits of wire type, where 2 means length-delimited:
  // field 1 gives 0x0A, field 3 gives 0x1A.
  AppendVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

grpc::Status Internal() {
  return grpc::Status(grpc::StatusCode::INTERNAL, kUnknownRequestError,
                      UnknownReasonDetails(grpc::StatusCode::INTERNAL, kUnknownRequestError));
}

// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null, which holds
// for current_exception() in the catch blocks that call this.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs the caller check; the project and token are read again from the metadata it leaves.
Status CheckCaller(const GrpcTokenCheck& check, Ctx& ctx, std::string_view full_method) {
  // Without an installed check the call is refused, not let through.
  if (!check) return Fail(Errorf("grpc token check not installed"));
  auto st = check(ctx, full_method);
  if (!st) return st;
  // The check receives the context by reference and may change the metadata, so the values that
  // CallCtx stored earlier could be stale.
  ctx.project_id = MetadataValue(ctx.metadata, kProjectKey);
  ctx.token = MetadataValue(ctx.metadata, kAuthorizationKey);
  return Ok();
}

}  // namespace

std::string MetadataForLog(const std::map<std::string, std::string>& md) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : md) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    // The secret test comes before the "-bin" test, so a secret binary key is masked without
    // giving its size. Entries come out in key order, as in "map[a:1 b:2]".
    if (IsSecretName(k)) {
      out += config::kSecretMask;
    } else if (k.ends_with("-bin")) {
      out += fmt::format("<{} bytes>", v.size());
    } else {
      out += v;
    }
  }
  out += ']';
  return out;
}

grpc::Status ToStatus(const Error& e) {
  if (!IsUnreachable(e)) return grpc::Status(grpc::StatusCode::UNKNOWN, e.Text());
  // A server that could not be reached is named in the log only.
  log::Error("{}", e.Text());
  // Only unreachable-server errors get here: the log line above has the full text, while the
  // caller receives the wording of ForReply.
  return grpc::Status(grpc::StatusCode::UNKNOWN, ForReply(e).Text());
}

// Prints the fields that ListFields reports as present, so unset ones do not appear. Nested
// messages are printed by the same rules, which masks secret names at any depth of singular
// messages.
std::string RequestForLog(const google::protobuf::Message& request) {
  const auto* refl = request.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  refl->ListFields(request, &fields);
  std::string out;
  for (const auto* f : fields) {
    if (!out.empty()) out += ' ';
    out += f->name();
    out += ':';
    using FD = google::protobuf::FieldDescriptor;
    // Has to be tested first: the reflection getters below accept singular fields only. Repeated
    // fields are logged by count, as in "ids:<3 values>", without their contents.
    if (f->is_repeated()) {
      out += fmt::format("<{} values>", refl->FieldSize(request, f));
    } else if (f->type() == FD::TYPE_BYTES) {
      out += fmt::format("<{} bytes>", refl->GetString(request, f).size());
    } else if (f->type() == FD::TYPE_STRING) {
      out += IsSecretName(f->name()) ? std::string(config::kSecretMask) : "\"" + refl->GetString(request, f) + "\"";
    } else if (f->type() == FD::TYPE_MESSAGE) {
      out += "{" + RequestForLog(refl->GetMessage(request, f)) + "}";
    } else {
      std::string text;
      // Index -1 is what TextFormat expects for a field that is not repeated.
      google::protobuf::TextFormat::PrintFieldValueToString(request, f, -1, &text);
      out += text;
    }
  }
  return out;
}

// Encodes three nested messages from the inside out, because each outer one needs the finished
// bytes and their length. The innermost is 9 bytes: tag, length 7 and "UNKNOWN".
std::string UnknownReasonDetails(grpc::StatusCode code, std::string_view message) {
  std::string info;  // google.rpc.ErrorInfo{reason}
  AppendBytesField(info, 1, "UNKNOWN");
  std::string any;  // google.protobuf.Any{type_url, value}
  AppendBytesField(any, 1, "type.googleapis.com/google.rpc.ErrorInfo");
  AppendBytesField(any, 2, info);
  std::string status;  // google.rpc.Status{code, message, details}
  // Field 1 is a number, so its wire type is 0 and the tag is 8. For INTERNAL, which is 13, the
  // two calls write 0x08 0x0D.
  AppendVarint(status, 1 << 3);
  AppendVarint(status, static_cast<uint64_t>(code));
  AppendBytesField(status, 2, message);
  AppendBytesField(status, 3, any);
  return status;
}

UnaryChain::UnaryChain(ChainOptions options) : options_(std::move(options)) {}

Ctx UnaryChain::CallCtx(const grpc::ServerContextBase* sc, std::string_view full_method) {
  Ctx ctx;
  for (const auto& [k, v] : sc->client_metadata()) {
    std::string key(k.data(), k.size());
    // gRPC metadata may repeat a key; the first value met is kept and later ones are dropped.
    if (!ctx.metadata.contains(key)) ctx.metadata.emplace(std::move(key), std::string(v.data(), v.size()));
  }
  ctx.project_id = MetadataValue(ctx.metadata, kProjectKey);
  ctx.token = MetadataValue(ctx.metadata, kAuthorizationKey);
  ctx.values["method"] = std::string(full_method);
  // The peer's address without its port and scheme ("127.0.0.1", as the HTTP edge names it): the refusals of one
  // caller fold together whatever connection they came on.
  ctx.values["peer"] = PeerHost(sc->peer());
  ctx.deadline = CallerDeadline(sc);
  return ctx;
}

grpc::Status UnaryChain::Serve(grpc::ServerContextBase* sc, std::string_view full_method,
                               const google::protobuf::Message& request, api::Response* reply,
                               const Method& method) const {
  Ctx ctx = CallCtx(sc, full_method);
  // A timeout of zero or less adds no limit of its own.
  if (options_.timeout.count() > 0) ctx = ctx.WithTimeout(options_.timeout);
  // The translation reads the language from the metadata as received, whatever the caller check leaves.
  ctx.lang = MetadataValue(ctx.metadata, kLangKey);
  // Methods exempt from the token check skip the rights check as well, and keep the project and
  // token as the caller sent them.
  if (!TokenCheckSkipped(full_method)) {
    Status checked;
    try {
      // These checks run before Guarded is entered, so they need their own catch blocks; gRPC
      // would otherwise see the exception.
      checked = CheckCaller(options_.token_check, ctx, full_method);
    } catch (...) {
      log::WithContext(ctx).Error("[panic]: {} {}", ExceptionText(std::current_exception()), full_method);
      reply->Clear();
      return Internal();
    }
    if (checked && options_.rights_check) {
      try {
        // The rights check runs only for a caller that passed the token check, and gets the
        // request so that it can decide by its contents.
        checked = options_.rights_check(ctx, full_method, &request);
      } catch (...) {
        log::WithContext(ctx).Error("[panic]: {} {}", ExceptionText(std::current_exception()), full_method);
        reply->Clear();
        return Internal();
      }
    }
    if (!checked) {
      reply->Clear();
      // A coded refusal (a token of another project, a revoked or unreadable token) reaches the caller as every
      // other coded failure does: its code and text in the reply. Plain refusals stay gRPC errors.
      if (!checked.error().IsResponse() || !options_.translator) return ToStatus(checked.error());
      auto failure = options_.translator->Translate(ctx, checked.error(), ctx.lang);
      rpc::SetFailure(*reply, failure.code, std::move(failure.info), std::move(failure.detail));
      // The failure travels inside the reply, so the call itself has to end with OK for the client
      // to receive that message.
      return grpc::Status::OK;
    }
  }
  return Guarded(ctx, full_method, request, reply, method);
}

grpc::Status UnaryChain::Guarded(Ctx& ctx, std::string_view full_method, const google::protobuf::Message& request,
                                 api::Response* reply, const Method& method) const {
  try {
    return Traced(ctx, full_method, reply, method);
  } catch (...) {
    // Out of memory the log line (which prints the request) may throw too; the call is answered all the same.
    try {
      log::WithContext(ctx).Error("[panic]: {} {} request: {}", ExceptionText(std::current_exception()), full_method,
                                  RequestForLog(request));
    } catch (...) {
    }
    // The method may have filled part of the reply before it threw.
    reply->Clear();
    return Internal();
  }
}

// Opens the span before the rate limit, so that refused calls are traced too.
grpc::Status UnaryChain::Traced(Ctx& ctx, std::string_view full_method, api::Response* reply,
                                const Method& method) const {
  auto parent = trace::ParseTraceparent(MetadataValue(ctx.metadata, kTraceparentKey));
  const auto& tracer = options_.tracer;
  if (!tracer) {
    // No exporter: the call still gets its trace for the logs.
    ctx.span_trace_id = parent ? parent->trace_id : trace::RandomHex(16);
    ctx.span_id = trace::RandomHex(8);
    // An id already in the context is kept; the span's id only fills a gap.
    if (ctx.trace_id.empty()) ctx.trace_id = ctx.span_trace_id;
    return Limited(ctx, reply, method);
  }
  trace::Span span = tracer->Start(std::string(full_method), parent);
  // The context now carries the span, so this must come before the method runs and logs.
  ctx = span.Apply(ctx);
  grpc::Status st = Limited(ctx, reply, method);
  // A failure that Translated put into the reply arrives here as OK, so the span records 0 for it
  // and no error.
  span.SetAttribute("rpc.grpc.status_code", std::to_string(static_cast<int>(st.error_code())));
  if (!st.ok()) span.SetError(st.error_message());
  return st;
}

grpc::Status UnaryChain::Limited(Ctx& ctx, api::Response* reply, const Method& method) const {
  if (options_.rate_limit) {
    std::string project = MetadataValue(ctx.metadata, kProjectKey);
    // Calls that name no project share one limit under "default".
    if (project.empty()) project = "default";
    auto allowed = options_.rate_limit(ctx, project);
    // An error from the limiter itself also ends the call, but with its own text rather than the
    // one for too many requests.
    if (!allowed) {
      reply->Clear();
      return ToStatus(allowed.error());
    }
    if (!*allowed) {
      reply->Clear();
      return grpc::Status(grpc::StatusCode::UNKNOWN, kTooManyRequests);
    }
  }
  return Translated(ctx, reply, method);
}

// With a translator, an error from the method becomes a code and text in the reply under status
// OK. Without one, the reply is cleared and the error becomes a gRPC status.
grpc::Status UnaryChain::Translated(Ctx& ctx, api::Response* reply, const Method& method) const {
  Status st = method(ctx, *reply);
  if (!st) {
    if (!options_.translator) {
      reply->Clear();
      return ToStatus(st.error());
    }
    auto failure = options_.translator->Translate(ctx, st.error(), ctx.lang);
    rpc::SetFailure(*reply, failure.code, std::move(failure.info), std::move(failure.detail));
    return grpc::Status::OK;
  }
  if (options_.translator && !reply->result().empty()) rpc::RestoreApostrophesIn(*reply->mutable_result());
  return grpc::Status::OK;
}

grpc::Status UnaryChain::ServeStream(grpc::ServerContextBase* sc, std::string_view full_method,
                                     const StreamMethod& method) const {
  Ctx ctx = CallCtx(sc, full_method);
  try {
    auto checked = CheckCaller(options_.token_check, ctx, full_method);
    // A stream has no single request to inspect at this point, so the rights check must cope with
    // a null request.
    if (checked && options_.rights_check) checked = options_.rights_check(ctx, full_method, nullptr);
    if (!checked) {
      const Error& e = checked.error();
      // Errors that carry no response of their own are logged with status 400.
      log::LogAnswered(ctx, log::Answered{full_method, ctx.values["peer"], e.response ? e.status : 400, e.code}, e,
                       fmt::format("grpc stream {} refused: {}", full_method, e.Text()));
      return ToStatus(checked.error());
    }
    // The method does its own reading and writing on the stream; what comes back is just its final
    // outcome.
    auto st = method(ctx);
    if (!st) return ToStatus(st.error());
    return grpc::Status::OK;
  } catch (...) {
    log::WithContext(ctx).Error("[panic]: {} {}", ExceptionText(std::current_exception()), full_method);
    return Internal();
  }
}

}  // namespace core::grpcserver
