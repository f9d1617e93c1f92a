#include "frame/http/reply.h"
#include "frame/base/codes.h"

#include "frame/http/caller_meta.h"

#include <algorithm>
#include <any>
#include <cstring>

#include "frame/http/middleware.h"
#include "frame/i18n/bundle.h"
#include "frame/log/log.h"
#include "util/json_bounded.h"

namespace core::http {
namespace {

// Where `what` stands in `s` from `from` on. A reply is kilobytes of keys that start with "_" and of "true"s (the
// first letters of the project placeholder and of the apostrophe escape): the search looks for a letter of `what`
// that JSON text seldom holds and checks the rest around it, instead of stopping at every first letter.
size_t Find(const std::string& s, std::string_view what, size_t from = 0) {
  if (what.empty() || from > s.size() || s.size() - from < what.size()) return std::string::npos;
  size_t key = what.find_first_of("+jqxzJQXZ");
  if (key == std::string_view::npos) key = what.size() - 1;
  const char* const begin = s.data();
  const char* const last = begin + s.size() - what.size();  // the last place `what` can start
  const char* p = begin + from;
  while (p <= last) {
    const void* hit = std::memchr(p + key, what[key], static_cast<size_t>(last - p) + 1);
    if (hit == nullptr) return std::string::npos;
    const char* start = static_cast<const char*>(hit) - key;
    if (std::memcmp(start, what.data(), what.size()) == 0) return static_cast<size_t>(start - begin);
    p = start + 1;
  }
  return std::string::npos;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = Find(s, from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t last = 0;
  while (pos != std::string::npos) {
    out.append(s, last, pos - last);
    out.append(to);
    last = pos + from.size();
    pos = Find(s, from, last);
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

// The project id replaced by the placeholder, outside the placeholders already in the text: a project id that is a
// piece of the placeholder ("p", "roject_i") would otherwise break them apart. With `escapes_too` the apostrophe
// escapes are kept whole as well, so that rewriting a text twice changes nothing more.
void ReplaceProjectId(std::string& s, std::string_view id, bool escapes_too = false) {
  if (id.empty() || Find(s, id) == std::string::npos) return;
  auto next_mark = [&](size_t from) -> std::pair<size_t, size_t> {
    size_t p = Find(s, kProjectPlaceholder, from);
    size_t e = escapes_too ? Find(s, kApostropheEscape, from) : std::string::npos;
    if (e < p) return {e, kApostropheEscape.size()};
    return {p, kProjectPlaceholder.size()};
  };
  std::string out;
  out.reserve(s.size());
  size_t last = 0;
  while (last < s.size()) {
    auto [mark, size] = next_mark(last);
    std::string piece = s.substr(last, mark == std::string::npos ? std::string::npos : mark - last);
    ReplaceAll(piece, id, kProjectPlaceholder);
    out += piece;
    if (mark == std::string::npos) break;
    out.append(s, mark, size);
    last = mark + size;
  }
  s = std::move(out);
}

// Rewrites every text value of the document. Keys are left as they were sent: they name properties, columns and
// fields that handlers turn into SQL, file names and lookups, which must see the names the caller chose. The texts
// are rewritten one by one rather than in the encoded document, so a project id can never change the structure of
// the JSON.
void RewriteTexts(Json& j, const std::function<void(std::string&)>& fn) {
  if (j.is_string()) {
    fn(j.get_ref<std::string&>());
  } else if (j.is_array() || j.is_object()) {
    for (auto& v : j) RewriteTexts(v, fn);
  }
}

// The path parameters the lookup rewriting changed, as they were sent.
constexpr const char* kParamsAsSentKey = "frame.http.params_as_sent";

// Which rewrites a path falls under: the same for the body of a write and for the texts a read compares with what
// such writes stored. Nothing under "/core/data" (which holds "/core/dataRecord"); the project id only under
// "/core", "/report" and "/warning".
struct RewriteScope {
  bool apostrophes = false;
  bool project = false;
};

RewriteScope ScopeOf(std::string_view path) {
  if (path.starts_with("/core/data")) return {};
  return {true, path.starts_with("/core") || path.starts_with("/report") || path.starts_with("/warning")};
}

// 24 lower-case hexadecimal characters: an id the server made. It never went through a body's rewrite, so it is
// looked up as it is even when the project id ("a1", "2024") stands inside it.
bool IsObjectIdText(std::string_view s) {
  return s.size() == 24 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// A text a read compares with stored texts, given the form the writes of the same scope stored it in.
void RewriteLookupText(std::string& s, const RewriteScope& scope, std::string_view project) {
  if (scope.project && !IsObjectIdText(s)) ReplaceProjectId(s, project, true);
  if (scope.apostrophes) ReplaceAll(s, "'", kApostropheEscape);
}

// The operands of a filter document: every text value, never a key (keys are fields and operators). A "$regex"
// operand is matched as a LIKE pattern whose leading "^" or (without one) trailing "$" anchors it; only the text
// between them is rewritten, so a project id can neither take an anchor away nor make one. The escape holds no LIKE
// wildcard and the placeholder's "_" match themselves (among others), so the pattern still matches the stored form.
void RewriteFilterTexts(Json& j, const std::function<void(std::string&)>& fn) {
  if (j.is_string()) {
    fn(j.get_ref<std::string&>());
  } else if (j.is_array()) {
    for (auto& v : j) RewriteFilterTexts(v, fn);
  } else if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (k != "$regex" || !v.is_string()) {
        RewriteFilterTexts(v, fn);
        continue;
      }
      std::string& p = v.get_ref<std::string&>();
      const size_t lead = p.starts_with('^') ? 1 : 0;
      const size_t tail = lead == 0 && p.ends_with('$') ? 1 : 0;
      if (p.size() <= lead + tail) continue;
      std::string body = p.substr(lead, p.size() - lead - tail);
      fn(body);
      p.replace(lead, p.size() - lead - tail, body);
    }
  }
}

// A failure answered to the caller, logged by what it says about the server: a refusal at warn level, folded per
// route, code and address; a server fault at error level.
void LogAnsweredFailure(const Context& c, const Error& answered, std::string_view text) {
  const std::string route = c.Method() + " " + (c.FullPath().empty() ? std::string("(no route)") : c.FullPath());
  Ctx ctx = c.ctx();
  if (ctx.project_id.empty()) ctx.project_id = GetProjectID(c);
  log::LogAnswered(ctx, log::Answered{route, c.ClientIP(), answered.status, answered.code},
                   answered.cause ? *answered.cause : answered, text);
}

}  // namespace

std::string GetProjectID(const Context& c) {
  std::string p = c.Header("x-request-project");
  if (p.empty()) p = c.Query("x-request-project");
  if (p.empty()) p = "default";
  return p;
}

std::string GetToken(const Context& c) {
  const std::string* header = c.Req().headers.Find("Authorization");
  std::string text;
  bool from_header = header != nullptr && !header->empty();
  text = from_header ? *header : c.Query("token");
  constexpr std::string_view kBearer = "Bearer ";
  if (text.size() >= kBearer.size() && text.starts_with(kBearer)) return text.substr(kBearer.size());
  return from_header ? std::string() : text;
}

namespace detail {

// The fewest values a body may always hold, whatever its size.
constexpr size_t kMinBodyValues = size_t{1} << 20;

Error ParseError(const char* format, const std::string& cause, std::string field) {
  Error plain = Errorf(cause);
  return WrapResponseWithField(&plain, 400, std::move(field), kCodeBodyParse, Json(),
                               fmt::format(fmt::runtime(format), cause));
}

Status DecodeBody(const Context& c, Json& doc) {
  if (c.Body().empty()) return Fail(ParseError("解析请求参数发生错误 - {}", "EOF"));
  // What the document may allocate is bounded by its text: a body of tiny values ("[0,0,0,...") would otherwise
  // build a document many times its size.
  const size_t max_values = std::max<size_t>(kMinBodyValues, util::JsonValueBound(c.Body().size()));
  // Integers stay integers: a whole number is stored and answered as it was sent, never through a double.
  auto parsed = util::ParseJsonBounded(c.Body(), util::JsonBounds{JsonMaxDepth(c), max_values, 0, true});
  if (!parsed) {
    if (Is(parsed.error(), ErrorKind::kUnavailable)) {
      return Fail(WrapResponse(parsed.error(), 503, 503, Json::object(),
                               fmt::format("服务器繁忙 - {}", parsed.error().Text())));
    }
    if (Is(parsed.error(), ErrorKind::kTooLarge)) {
      return Fail(WrapResponse(parsed.error(), 413, 413, Json::object(),
                               fmt::format("解析请求参数发生错误 - {}", parsed.error().Text())));
    }
    return Fail(ParseError("解析请求参数发生错误 - {}", parsed.error().Text(), parsed.error().field));
  }
  doc = std::move(*parsed);
  return Ok();
}

bool Rewrite(const Context& c, Json& doc) {
  const RewriteScope scope = ScopeOf(c.Path());
  if (!scope.apostrophes) return false;
  const std::string& m = c.Method();
  const bool project = scope.project && (m == "PUT" || m == "POST" || m == "PATCH");
  std::string id = GetProjectID(c);
  RewriteTexts(doc, [&](std::string& s) {
    if (project) ReplaceProjectId(s, id);
    ReplaceAll(s, "'", kApostropheEscape);
  });
  return true;
}

void RewriteLookups(Context& c) {
  const RewriteScope scope = ScopeOf(c.Path());
  if (!scope.apostrophes) return;
  const std::string project = GetProjectID(c);
  auto rewrite = [&](std::string& s) { RewriteLookupText(s, scope, project); };

  // The ids of named segments: ":id" and ":table" (a table id is a text value of the definition's body, stored in
  // the rewritten form like every reference to it). A catch-all ("*id") is a path its handler dispatches on, and the
  // other segments (":category", ":type") name folders and kinds, never stored texts.
  const std::string& pattern = c.FullPath();
  auto named = [&pattern](std::string_view name) {
    const std::string seg = "/:" + std::string(name);
    for (size_t at = pattern.find(seg); at != std::string::npos; at = pattern.find(seg, at + 1)) {
      const size_t end = at + seg.size();
      if (end == pattern.size() || pattern[end] == '/') return true;
    }
    return false;
  };
  Params as_sent;
  for (auto& [name, value] : c.MutablePathParams()) {
    if ((name != "id" && name != "table") || !named(name)) continue;
    std::string before = value;
    rewrite(value);
    if (value != before) as_sent.emplace_back(name, std::move(before));
  }
  if (!as_sent.empty()) c.Set(kParamsAsSentKey, std::move(as_sent));

  for (auto& [key, value] : c.Req().query) {
    if (key != "query" || value.empty()) continue;
    // Most options hold neither: they are passed on without a parse.
    if (value.find_first_of("'\\") == std::string::npos &&
        (!scope.project || value.find(project) == std::string::npos)) {
      continue;
    }
    // A text that is no query option is left for the handler to refuse; the size bound is the body's.
    auto parsed = util::ParseJsonBounded(value, 0, std::max<size_t>(kMinBodyValues, value.size() / 4));
    if (!parsed || !parsed->is_object()) continue;
    auto filter = parsed->find("filter");
    if (filter == parsed->end() || !(filter->is_object() || filter->is_array())) continue;
    bool changed = false;
    RewriteFilterTexts(*filter, [&](std::string& s) {
      std::string before = s;
      rewrite(s);
      changed = changed || s != before;
    });
    if (!changed) continue;
    try {
      // nlohmann's own writer keeps what the handler's parse reads back: 1.0 stays a float, "<" stays "<".
      value = parsed->dump();
    } catch (const std::exception&) {
      continue;  // a text the writer cannot encode is left as sent
    }
  }
}

}  // namespace detail

std::string ParamAsSent(const Context& c, std::string_view name) {
  if (const std::any* v = c.Get(kParamsAsSentKey)) {
    if (const auto* sent = std::any_cast<Params>(v)) {
      for (const auto& [k, value] : *sent) {
        if (k == name) return value;
      }
    }
  }
  return c.Param(name);
}

std::string LookupText(const Context& c, std::string text) {
  RewriteLookupText(text, ScopeOf(c.Path()), GetProjectID(c));
  return text;
}

void RewriteFilterOperands(const Context& c, Json& filter) {
  const RewriteScope scope = ScopeOf(c.Path());
  if (!scope.apostrophes) return;
  const std::string project = GetProjectID(c);
  RewriteFilterTexts(filter, [&](std::string& s) { RewriteLookupText(s, scope, project); });
}

void RewriteProjectTexts(Json& doc, std::string_view project) {
  RewriteTexts(doc, [&](std::string& s) {
    ReplaceProjectId(s, project);
    ReplaceAll(s, "'", kApostropheEscape);
  });
}

namespace detail {

void WriteJson(Context& c, int status, std::string text) {
  c.Write(status, kJsonContentType, std::move(text));
  c.Abort();
}

}  // namespace detail

void ResJSONText(Context& c, int status, std::string text) {
  if (c.Method() == "GET" && Find(text, kProjectPlaceholder) != std::string::npos) {
    // The placeholder stands only inside JSON texts; the project id goes in escaped as text content.
    std::string quoted;
    util::AppendJsonString(quoted, GetProjectID(c));
    ReplaceAll(text, kProjectPlaceholder, std::string_view(quoted).substr(1, quoted.size() - 2));
  }
  ReplaceAll(text, kApostropheEscape, "'");
  detail::WriteJson(c, status, std::move(text));
}

void ResOK(Context& c) { ResJSONText(c, 200, R"({"status":"OK"})"); }

void ResID(Context& c, const std::string& id) { ResJSON(c, 200, Json{{"id", id}}); }

void ResInsertedID(Context& c, const std::string& id) { ResJSON(c, 200, Json{{"InsertedID", id}}); }

void SetCount(Context& c, int64_t count) { c.SetHeader("Count", std::to_string(count)); }

void ResError(Context& c, const Error* err, std::optional<int> status) {
  // A server that could not be reached is named in the log only: the fault is logged as it was, the reply says
  // less.
  std::optional<Error> unreachable;
  if (err != nullptr && IsUnreachable(*err)) {
    Error logged = err->IsResponse() ? *err : WrapResponse(*err, status.value_or(400), 400, Json(), err->Text());
    if (status) logged.status = *status;
    LogAnsweredFailure(c, logged, err->Text());
    unreachable = ForReply(*err);
    err = &*unreachable;
  }
  Error copy;
  if (err == nullptr) {
    copy = errs::InternalServer();
  } else if (err->IsResponse()) {
    copy = *err;
  } else {
    copy = errs::BadRequest();
    copy.cause = std::make_shared<const Error>(*err);
    copy.message = err->Text();
  }
  if (status) copy.status = *status;

  if (copy.cause && copy.message.empty()) copy.message = copy.cause->Text();
  if (copy.cause && !unreachable) {
    if (copy.status >= 400 && copy.status < 500) {
      // A client's error can quote its whole input (a parser's "last read" of a megabyte body): the log keeps the
      // head of it only.
      constexpr size_t kMaxLoggedCause = 2048;
      std::string text = copy.cause->Text();
      if (text.size() > kMaxLoggedCause) {
        size_t keep = kMaxLoggedCause;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;  // whole characters
        text.resize(keep);
        text += "…(cut)";
      }
      LogAnsweredFailure(c, copy, text);
    } else if (copy.status >= 500) {
      LogAnsweredFailure(c, copy, copy.cause->Text());
    }
  }

  std::string message;
  if (const i18n::Bundles* b = c.Bundles()) {
    if (auto t = b->Localize(c.ctx().lang, std::to_string(copy.code), copy.data)) message = std::move(*t);
  }
  if (message.empty()) message = copy.message;
  if (message.empty() && err != nullptr) message = err->Text();
  std::string detail = err != nullptr ? err->Text() : errs::InternalServer().Text();

  Json body;
  if (!copy.field.empty()) {
    body = Json::object();
    body["code"] = copy.code;
    body["message"] = message;
    body["detail"] = detail;
    // The field named by the refusal carries the message too, but never in place of the reply's own keys (a field
    // called "code" keeps the number in "code").
    if (copy.field != "code" && copy.field != "message" && copy.field != "detail") body[copy.field] = message;
  } else {
    body = Json{{"code", copy.code}, {"message", message}, {"field", ""}, {"detail", detail}};
  }
  // A server that is busy for now says when to ask again.
  if (copy.status == 503) c.SetHeader("Retry-After", "1");
  ResJSONText(c, static_cast<int>(copy.status), util::JsonEncode(body));
}

}  // namespace core::http
