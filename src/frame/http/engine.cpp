#include "frame/http/engine.h"

#include <cctype>
#include <unordered_map>

#include "frame/http/reply.h"
#include "frame/log/log.h"

namespace core::http {

// ---- RouteTree ----

struct RouteTree::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>> literal;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::string catch_all_name;
  int catch_all_value = -1;
  int value = -1;
};

RouteTree::RouteTree() : root_(std::make_unique<Node>()) {}
RouteTree::~RouteTree() = default;
RouteTree::RouteTree(RouteTree&&) noexcept = default;
RouteTree& RouteTree::operator=(RouteTree&&) noexcept = default;

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

Status RouteTree::Add(std::string_view pattern, int value) {
  if (pattern.empty() || pattern.front() != '/') {
    return Fail(Errorf("path must begin with '/' in path '" + std::string(pattern) + "'"));
  }
  auto segs = Segments(pattern);
  Node* n = root_.get();
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && s.front() == '*') {
      if (i + 1 != segs.size()) {
        return Fail(Errorf("catch-all routes are only allowed at the end of the path in path '" +
                           std::string(pattern) + "'"));
      }
      std::string name(s.substr(1));
      if (name.empty()) return Fail(Errorf("catch-all must have a name in path '" + std::string(pattern) + "'"));
      if (n->catch_all_value >= 0) {
        return Fail(Errorf("handlers are already registered for path '" + std::string(pattern) + "'"));
      }
      n->catch_all_name = std::move(name);
      n->catch_all_value = value;
      return Ok();
    }
    if (!s.empty() && s.front() == ':') {
      std::string name(s.substr(1));
      if (name.empty()) return Fail(Errorf("wildcards must have a name in path '" + std::string(pattern) + "'"));
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        return Fail(Errorf("':" + name + "' in new path '" + std::string(pattern) +
                           "' conflicts with existing wildcard ':" + n->param_name + "'"));
      }
      n = n->param.get();
      continue;
    }
    auto& child = n->literal[std::string(s)];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  if (n->value >= 0) {
    return Fail(Errorf("handlers are already registered for path '" + std::string(pattern) + "'"));
  }
  n->value = value;
  return Ok();
}

namespace {

int MatchFrom(const RouteTree::Node* n, const std::vector<std::string_view>& segs, size_t i, Params& params);

}  // namespace

int RouteTree::Match(std::string_view path, Params& params) const {
  if (path.empty() || path.front() != '/') return -1;
  auto segs = Segments(path);
  return MatchFrom(root_.get(), segs, 0, params);
}

namespace {

int MatchFrom(const RouteTree::Node* n, const std::vector<std::string_view>& segs, size_t i, Params& params) {
  if (i == segs.size()) return n->value;
  std::string_view s = segs[i];
  // Literal first; when its branch has no route for the rest, the parameter; the catch-all last.
  if (auto it = n->literal.find(std::string(s)); it != n->literal.end()) {
    int v = MatchFrom(it->second.get(), segs, i + 1, params);
    if (v >= 0) return v;
  }
  if (n->param && !s.empty()) {
    params.emplace_back(n->param_name, std::string(s));
    int v = MatchFrom(n->param.get(), segs, i + 1, params);
    if (v >= 0) return v;
    params.pop_back();
  }
  if (n->catch_all_value >= 0) {
    std::string rest;
    for (size_t k = i; k < segs.size(); ++k) {
      rest += '/';
      rest += segs[k];
    }
    params.emplace_back(n->catch_all_name, std::move(rest));
    return n->catch_all_value;
  }
  return -1;
}

}  // namespace

// ---- RouterGroup ----

namespace {

std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out += rel;
  if (out.empty()) out = "/";
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A decoded path written back into URL form: bytes that may stand in a path segment as they are ("/" separates
// segments), every other byte as %XX.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    static constexpr std::string_view kAsIs = "-._~!$&'()*+,;=:@/";
    if (std::isalnum(c) || kAsIs.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain middlewares) const {
  HandlersChain combined = handlers_;
  for (auto& m : middlewares) combined.push_back(std::move(m));
  return RouterGroup(engine_, JoinPaths(base_, relative), std::move(combined));
}

void RouterGroup::Use(Handler h) {
  handlers_.push_back(std::move(h));
  if (engine_ != nullptr && this == &engine_->root_) engine_->RebuildNoRoute();
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, Handler h, RouteDoc doc,
                         BodyOptions body) {
  HandlersChain chain = handlers_;
  chain.push_back(std::move(h));
  engine_->AddRoute(method, JoinPaths(base_, relative), std::move(chain), std::move(doc), body);
}

void RouterGroup::Any(std::string_view p, Handler h, RouteDoc doc) {
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    Handle(m, p, h, doc);
  }
}

// ---- Engine ----

Engine::Engine(std::string mode) : mode_(std::move(mode)), root_(this, "/", {}) {
  no_route_ = [](Context& c) { c.Write(404, "text/plain", "404 page not found"); };
  RebuildNoRoute();
}

void Engine::Use(Handler h) { root_.Use(std::move(h)); }

RouterGroup Engine::Group(std::string_view relative, HandlersChain middlewares) {
  return root_.Group(relative, std::move(middlewares));
}

void Engine::NoRoute(Handler h) {
  no_route_ = std::move(h);
  RebuildNoRoute();
}

void Engine::RebuildNoRoute() {
  auto chain = std::make_shared<HandlersChain>(root_.handlers_);
  chain->push_back(no_route_);
  no_route_chain_ = std::move(chain);
}

void Engine::AddRoute(std::string_view method, std::string path, HandlersChain chain, RouteDoc doc,
                      BodyOptions body) {
  int index = static_cast<int>(table_.size());
  auto& tree = trees_[std::string(method)];
  if (auto st = tree.Add(path, index); !st) {
    if (!has_registration_error_) {
      registration_error_ = st.error();
      has_registration_error_ = true;
    }
    log::Error("路由注册错误: {} {}: {}", method, path, st.error().Text());
    return;
  }
  if (mode_ == "debug") log::Debug("{} {} ({} handlers)", method, path, chain.size());
  table_.push_back(Route{std::make_shared<const HandlersChain>(std::move(chain)), path, body});
  routes_.push_back(RouteInfo{std::string(method), std::move(path), std::move(doc)});
}

Status Engine::RegistrationError() const {
  if (has_registration_error_) return Fail(registration_error_);
  return Ok();
}

int Engine::Find(const std::string& method, std::string_view path, Params& params) const {
  auto it = trees_.find(method);
  if (it == trees_.end()) return -1;
  return it->second.Match(path, params);
}

std::pair<BodyOptions, std::string> Engine::RouteBody(const std::string& method, std::string_view path,
                                                      Params* out) const {
  Params params;
  int idx = Find(method, path, out ? *out : params);
  if (idx < 0) return {BodyOptions{}, ""};
  const Route& r = table_[static_cast<size_t>(idx)];
  return {r.body, r.path};
}

void Engine::Serve(Context& c) const {
  Params& params = c.MutablePathParams();
  params.clear();
  const std::string& path = c.Req().path;
  int idx = Find(c.Req().method, path, params);
  if (idx >= 0) {
    const Route& r = table_[static_cast<size_t>(idx)];
    // The engine outlives every request it serves, so the request holds its route's chain without owning it: a
    // count of owners, shared by every request of the route on every thread, would be taken and given back per
    // request (an empty owner with the chain's address counts nothing).
    c.SetChain(std::shared_ptr<const HandlersChain>(std::shared_ptr<const void>(), r.chain.get()), r.path);
    detail::RewriteLookups(c);
    c.Next();
    return;
  }
  params.clear();
  if (c.Req().method != "CONNECT" && path != "/") {
    std::string alt = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    Params ignored;
    if (!alt.empty() && Find(c.Req().method, alt, ignored) >= 0) {
      // From the decoded path that matched, not from the path as sent: "/core/time%2F" decodes to "/core/time/"
      // and belongs at "/core/time", which the sent text plus or minus a slash would never give.
      std::string loc = PathEscape(alt);
      if (!c.Req().raw_query.empty()) loc += "?" + c.Req().raw_query;
      int code = c.Req().method == "GET" ? 301 : 307;
      c.SetHeader("Location", loc);
      if (c.Req().method == "GET" || c.Req().method == "HEAD") {
        c.Write(code, "text/html; charset=utf-8", "<a href=\"" + HtmlEscape(loc) + "\">Moved Permanently</a>.\n\n");
      } else {
        c.Write(code, "", "");
      }
      return;
    }
  }
  c.SetChain(no_route_chain_, "");
  c.Next();
}

}  // namespace core::http
