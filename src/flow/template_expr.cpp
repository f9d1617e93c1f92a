#include "flow/template_expr.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "cache/caches.h"
#include "cache/department.h"
#include "cache/system_variable.h"
#include "cache/table.h"
#include "cache/table_data.h"
#include "cache/user.h"
#include "flow/script_runner.h"
#include "frame/log/log.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::flow {
namespace {

struct Visitor {
  ExprKind kind;
  std::string_view start;
  std::string_view end;
  std::string_view missing;  // the message when the end marker is missing (end marker, searched text)
};

// In registration order; on equal starts the longer marker wins.
constexpr Visitor kVisitors[] = {
    {ExprKind::kSystemTime, "{{#$time", "}}", "syntax: not found the suffix '{}' of system variable expression in '{}'"},
    {ExprKind::kSystemVariable, "{{#$systemVariable.", "}}",
     "syntax: not found the suffix '{}' of system variable expression in '{}'"},
    {ExprKind::kPrevNodeVariable, "{{", "}}",
     "syntax: not found the suffix '{}' of previous node variable expression in '{}'"},
    {ExprKind::kScript, "{#", "#}", "syntax: not found the suffix '{}' of script expression in '{}'"},
};

constexpr std::string_view kArgPrefix = "v__variable$";
// Expressions nest at most this deep: evaluation and clean-up recurse once per level.
constexpr size_t kMaxNesting = 200;

struct Element {
  size_t start = 0;
  size_t next = 0;
  size_t end = 0;
  const Visitor* visitor = nullptr;
};

Expr Const(size_t start, std::string_view text) {
  Expr e;
  e.kind = ExprKind::kConst;
  e.start = start;
  e.end = start + text.size();
  e.content = std::string(text);
  return e;
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Builds the expression of one element whose nested expressions are `children` (in decreasing order of start).
Result<Expr> Visit(std::string_view text, const Element& el, std::vector<Expr> children) {
  Expr e;
  e.kind = el.visitor->kind;
  e.start = el.start;
  e.end = el.end;
  e.content = std::string(text.substr(el.start, el.end - el.start));
  const std::string_view inner = text.substr(el.next, el.end - el.visitor->end.size() - el.next);
  auto fail = [&](std::string msg) { return Fail(Errorf(fmt::format("parse expr '{}' failed, {}", e.content, msg))); };
  switch (e.kind) {
    case ExprKind::kPrevNodeVariable:
      if (!children.empty()) {
        return fail(fmt::format(
            "syntax: previous node variable expression at position {} '{}' cannot contains sub-expressions", e.start,
            e.content));
      }
      e.path = std::string(inner);
      e.whole = e.start == 0 && e.end == text.size();
      e.at_start = e.start == 0;
      e.at_end = e.end == text.size();
      e.quoted = e.start > 0 && e.end < text.size() && text[e.start - 1] == '"' && text[e.end] == '"';
      return e;
    case ExprKind::kSystemTime:
    case ExprKind::kSystemVariable:
      if (!children.empty()) {
        return fail(fmt::format("syntax: system variable expression at position {} '{}' cannot contains sub-expressions",
                                e.start, e.content));
      }
      e.path = Trim(inner);
      return e;
    case ExprKind::kScript: {
      std::sort(children.begin(), children.end(), [](const Expr& a, const Expr& b) { return a.start < b.start; });
      const size_t body_end = el.end - el.visitor->end.size();
      if (children.empty()) {
        e.children.push_back(Const(el.next, inner));
        return e;
      }
      size_t q = el.next;
      for (auto& child : children) {
        if (child.start > q) e.children.push_back(Const(q, text.substr(q, child.start - q)));
        q = child.end;
        e.children.push_back(std::move(child));
      }
      if (body_end > q) e.children.push_back(Const(q, text.substr(q, body_end - q)));
      return e;
    }
    default:
      return Fail(Errorf("unexpected expression kind"));
  }
}

// Numbers read from the variables are floating-point numbers, as the platform's JSON reader gives them.
Json AsRead(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return v.get<double>();
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(AsRead(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = AsRead(it.value());
      return out;
    }
    default:
      return v;
  }
}

std::vector<std::string> SplitDots(std::string_view path) {
  std::vector<std::string> parts;
  size_t b = 0;
  for (;;) {
    const size_t d = path.find('.', b);
    parts.emplace_back(path.substr(b, d == std::string_view::npos ? std::string_view::npos : d - b));
    if (d == std::string_view::npos) break;
    b = d + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += parts[i];
  }
  return out;
}

std::string ScalarText(const Json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  return util::InterfaceTypeToString(*v);
}

Result<std::string> ProjectOf(EvalContext& ev) {
  auto doc = ev.Document();
  if (!doc) return Fail(doc.error());
  const Json* p = LookupPath(**doc, "#project");
  std::string project = p && p->is_string() ? p->get<std::string>() : std::string();
  if (project.empty()) return Fail(Errorf("项目id变量为空"));
  return project;
}

Status NeedsData(const EvalContext& ev) {
  if (!ev.caches || !ev.redis || !ev.data) return Fail(KindError(ErrorKind::kUnavailable, "数据访问未配置"));
  return Ok();
}

std::string LocalNow(Clock& clock, bool date_only) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), date_only ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A "#$" reference: the stored item that the reference part names, then the rest of the path inside it.
Result<Json> FindExtra(const Ctx& ctx, EvalContext& ev, const std::string& path) {
  const auto parts = SplitDots(path);
  size_t ref = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].starts_with("#$")) {
      ref = i;
      break;
    }
  }
  if (ref + 1 >= parts.size()) return Fail(Errorf(fmt::format("变量[{}]配置格式不正确", path)));
  auto project = ProjectOf(ev);
  if (!project) return Fail(project.error());
  auto doc = ev.Document();
  if (!doc) return Fail(doc.error());
  const std::string base = Join(parts, 0, ref + 1);
  const std::string id = ScalarText(LookupPath(**doc, base + ".id"));
  if (id.empty()) return Fail(Errorf(fmt::format("项目[{}]变量[{}]ID变量为空", *project, path)));
  const std::string kind = ScalarText(LookupPath(**doc, base + "._tableName"));
  if (kind.empty()) return Fail(Errorf(fmt::format("项目[{}]变量[{}]表名变量为空", *project, path)));

  Result<std::string> item_text = std::string();
  auto because = [](std::string prefix, const Error& e) { return Fail(Errorf(prefix + e.Text())); };
  if (auto st = NeedsData(ev); !st) {
    return Fail(Errorf(fmt::format("查询项目[{}] 表[{}] id[{}]错误: {}", *project, kind, id, st.error().Text())));
  }
  if (kind == "user") {
    auto u = cache::user::Get(ctx, *ev.caches, *ev.redis, *ev.data, *project, id);
    if (!u) return because("查询用户错误: ", u.error());
    item_text = entity::ToJsonText(**u);
  } else if (kind == "table") {
    Json table;
    if (auto st = cache::table::Get(ctx, *ev.caches, *ev.redis, *ev.data, *project, id, table); !st) {
      return because("查询工作表错误: ", st.error());
    }
    item_text = util::JsonEncode(table);
  } else if (kind == "department") {
    auto d = cache::department::Get(ctx, *ev.caches, *ev.redis, *ev.data, *project, id);
    if (!d) return because("查询部门错误: ", d.error());
    item_text = entity::ToJsonText(**d);
  } else {
    Json record;
    if (auto st = cache::table_data::Get(ctx, *ev.caches, *ev.redis, *ev.data, *project, kind, Json(id), record); !st) {
      return Fail(Errorf(fmt::format("查询项目[{}] 表[{}] id[{}]错误: {}", *project, kind, id, st.error().Text())));
    }
    item_text = util::JsonEncode(record);
  }
  if (!item_text) {
    return Fail(Errorf(fmt::format("项目[{}]变量[{}]查询数据转字节错误,{}", *project, path, item_text.error().Text())));
  }
  auto item = util::ParseJson(*item_text);
  if (!item) {
    return Fail(Errorf(fmt::format("项目[{}]变量[{}]查询数据转字节错误,{}", *project, path, item.error().Text())));
  }
  const Json* found = LookupPath(*item, Join(parts, ref + 1, parts.size()));
  if (!found) return Fail(Errorf(fmt::format("项目[{}]变量[{}]变量不存在", *project, path)));
  return AsRead(*found);
}

std::string EscapeQuotes(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<const Json*> EvalContext::Document() {
  if (!parsed_) {
    auto doc = util::ParseJson(variables_.empty() ? std::string_view("{}") : std::string_view(variables_));
    if (!doc) return Fail(Errorf("模版变量格式错误," + doc.error().Text()));
    parsed_ = std::move(*doc);
  }
  return &*parsed_;
}

const Json* LookupPath(const Json& doc, std::string_view path) {
  const Json* cur = &doc;
  std::string key;
  size_t i = 0;
  for (;;) {
    key.clear();
    while (i < path.size() && path[i] != '.') {
      if (path[i] == '\\' && i + 1 < path.size()) ++i;
      key += path[i++];
    }
    if (cur->is_object()) {
      auto it = cur->find(key);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      if (key.empty() || key.size() > 9 || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
      const size_t idx = std::stoul(key);
      if (idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
    if (i >= path.size()) return cur;
    ++i;  // the dot
  }
}

Result<Expr> Parse(std::string_view text) {
  // Start markers: every one in the text, in order of start.
  std::vector<Element> els;
  size_t p = 0;
  // Each marker's next occurrence is searched again only once the scan has passed it, so the walk stays linear.
  constexpr size_t kVisitorCount = std::size(kVisitors);
  size_t found_at[kVisitorCount];
  bool searched[kVisitorCount] = {};
  for (;;) {
    const Visitor* best = nullptr;
    size_t best_at = std::string_view::npos;
    for (size_t vi = 0; vi < kVisitorCount; ++vi) {
      const auto& v = kVisitors[vi];
      if (!searched[vi] || (found_at[vi] != std::string_view::npos && found_at[vi] < p)) {
        found_at[vi] = text.find(v.start, p);
        searched[vi] = true;
      }
      const size_t at = found_at[vi];
      if (at == std::string_view::npos) continue;
      if (at < best_at || (at == best_at && v.start.size() > best->start.size())) {
        best = &v;
        best_at = at;
      }
    }
    if (!best) break;
    els.push_back(Element{best_at, best_at + best->start.size(), 0, best});
    p = best_at + best->start.size();
  }

  // End markers: an element ends at the first of its end markers after the ends of the elements inside it. The
  // open elements form a doubly linked list in text order.
  const size_t n = els.size();
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> prev(n), next(n);
  for (size_t i = 0; i < n; ++i) {
    prev[i] = i == 0 ? kNone : i - 1;
    next[i] = i + 1 < n ? i + 1 : kNone;
  }
  if (n > 0) {
    size_t cur = 0;
    size_t s = els[0].next;
    for (;;) {
      Element& e = els[cur];
      const size_t found = text.find(e.visitor->end, s);
      if (found == std::string_view::npos) {
        return Fail(Errorf(fmt::vformat(e.visitor->missing, fmt::make_format_args(e.visitor->end, text.substr(s)))));
      }
      const size_t end = found + e.visitor->end.size();
      const size_t after = next[cur];
      if (after != kNone && els[after].start < end) {
        cur = after;
        s = els[after].next;
        continue;
      }
      e.end = end;
      const size_t before = prev[cur];
      if (before != kNone) next[before] = after;
      if (after != kNone) prev[after] = before;
      if (before != kNone) {
        cur = before;
        s = end;
      } else if (after != kNone) {
        cur = after;
        s = els[after].next;
      } else {
        break;
      }
    }
  }

  // Nesting: spans nest properly, so the nearest earlier element containing one is its parent on a stack.
  std::vector<size_t> parent(n, kNone);
  std::vector<size_t> stack;
  for (size_t i = 0; i < n; ++i) {
    while (!stack.empty() && els[stack.back()].end < els[i].end) stack.pop_back();
    if (!stack.empty()) parent[i] = stack.back();
    stack.push_back(i);
    if (stack.size() > kMaxNesting) {
      return Fail(Errorf(fmt::format("syntax: expressions nested deeper than {} at position {}", kMaxNesting, els[i].start)));
    }
  }
  std::vector<std::vector<Expr>> children(n);
  std::vector<Expr> top;
  for (size_t k = n; k-- > 0;) {
    auto e = Visit(text, els[k], std::move(children[k]));
    if (!e) return Fail(e.error());
    if (parent[k] != kNone) {
      children[parent[k]].push_back(std::move(*e));
    } else {
      top.push_back(std::move(*e));
    }
  }
  std::reverse(top.begin(), top.end());

  Expr out;
  out.kind = ExprKind::kExecutable;
  out.start = 0;
  out.end = text.size();
  out.content = std::string(text);
  size_t q = 0;
  for (auto& e : top) {
    if (e.start > q) out.children.push_back(Const(q, text.substr(q, e.start - q)));
    q = e.end;
    out.children.push_back(std::move(e));
  }
  if (q < text.size()) out.children.push_back(Const(q, text.substr(q)));
  return out;
}

Result<Json> Expr::Call(const Ctx& ctx, EvalContext& ev) const {
  switch (kind) {
    case ExprKind::kExecutable: {
      if (children.empty()) return Json("");
      if (children.size() == 1) return children[0].Call(ctx, ev);
      std::string out;
      for (const auto& c : children) {
        auto v = c.Call(ctx, ev);
        if (!v) return Fail(v.error());
        out += util::FormatValue(*v);
      }
      return Json(std::move(out));
    }
    case ExprKind::kConst:
      return Json(content);
    case ExprKind::kSystemTime:
      return Json(LocalNow(*ev.clock, path == ".date"));
    case ExprKind::kSystemVariable: {
      auto project = ProjectOf(ev);
      if (!project) return Fail(project.error());
      log::WithContext(ctx).Debug("查询项目 {} 系统变量: {}", *project, path);
      if (auto st = NeedsData(ev); !st) {
        return Fail(Errorf(fmt::format("项目[{}]变量[{}]查询系统变量错误,{}", *project, path, st.error().Text())));
      }
      auto var = cache::system_variable::Get(ctx, *ev.caches, *ev.redis, *ev.data, *project, path);
      if (!var) {
        return Fail(Errorf(fmt::format("项目[{}]变量[{}]查询系统变量错误,{}", *project, path, var.error().Text())));
      }
      return (*var)->value;
    }
    case ExprKind::kScript: {
      std::string body;
      Json args = Json::object();
      for (size_t i = 0; i < children.size(); ++i) {
        const Expr& c = children[i];
        if (c.kind == ExprKind::kConst) {
          body += c.content;
          continue;
        }
        auto v = c.Call(ctx, ev);
        if (!v) return Fail(v.error());
        const std::string name = fmt::format("{}{}", kArgPrefix, i);
        body += name;
        args[name] = std::move(*v);
      }
      if (!ev.runner) return Fail(KindError(ErrorKind::kUnavailable, "脚本执行器未配置"));
      const std::string script = fmt::format("function handler(param){{with(param) {{return {} }}}}", body);
      auto r = ev.runner->Run(ctx, script, {args});
      if (!r) return Fail(r.error());
      // An expression written inside a string literal of the script is never replaced by its value.
      if (r->text.find(kArgPrefix) != std::string::npos) {
        return Fail(Errorf(fmt::format("脚本 {} 模版表达式错误", content)));
      }
      return r->value;
    }
    case ExprKind::kPrevNodeVariable: {
      auto doc = ev.Document();
      if (!doc) return Fail(doc.error());
      if (const Json* found = LookupPath(**doc, path)) {
        if (whole) return AsRead(*found);
        if ((found->is_object() || found->is_array())) {
          if (at_start || at_end) return Json(util::JsonEncode(*found));
          if (quoted) return Json(EscapeQuotes(util::JsonEncode(*found)));
        }
        return AsRead(*found);
      }
      if (path.find("#$") == std::string::npos) return Fail(Errorf(fmt::format("模版[{}]变量未找到", path)));
      return FindExtra(ctx, ev, path);
    }
  }
  return Fail(Errorf("unexpected expression kind"));
}

}  // namespace core::flow
