/*
 * Collects route rows and hands them to the engine sorted by the group list. Register runs Check
 * first, so a duplicate stops it before any row reaches the engine, then walks Ordered, which
 * places each row through GroupOf. Ordered returns pointers into the table's own rows, so an Add
 * may leave an earlier result dangling.
 */
#include "frame/http/route_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "frame/http/reply.h"

namespace core::http {

std::string_view TokenRuleName(TokenRule rule) {
  switch (rule) {
    case TokenRule::kRequired:
      return "required";
    case TokenRule::kOptional:
      return "optional";
    case TokenRule::kNone:
      return "none";
  }
  // Reached only by a value outside the enumerators.
  return "required";
}

void AnswerNotBuilt(Context& c, std::string_view operation) {
  ResError(c, NewResponse(501, kNotBuiltCode, Json(), fmt::format("{} 尚未实现", operation)));
}

RouteTable::RouteTable(std::vector<std::string> groups) : groups_(std::move(groups)) {}

void RouteTable::Add(std::vector<RouteRow> rows) {
  for (auto& r : rows) rows_.push_back(std::move(r));
}

std::string RouteTable::GroupOf(std::string_view path) const {
  const std::string* best = nullptr;
  for (const auto& g : groups_) {
    // The size test keeps the index in range; the slash test lets "/core/t" take "/core/t/x" but
    // not "/core/table".
    bool prefix = path.starts_with(g) && (path.size() == g.size() || path[g.size()] == '/');
    if (prefix && (!best || g.size() > best->size())) best = &g;
  }
  return best ? *best : std::string();
}

std::vector<RouteTable::Placed> RouteTable::Ordered() const {
  std::map<std::string, size_t> rank;
  for (size_t i = 0; i < groups_.size(); ++i) rank.emplace(groups_[i], i);
  std::vector<Placed> out;
  out.reserve(rows_.size());
  for (const auto& r : rows_) out.push_back(Placed{&r, GroupOf(r.path)});
  // Ungrouped rows rank one past the last group; any other group comes from groups_, so the lookup
  // never inserts.
  auto rank_of = [&](const Placed& p) { return p.group.empty() ? groups_.size() : rank[p.group]; };
  std::stable_sort(out.begin(), out.end(), [&](const Placed& a, const Placed& b) { return rank_of(a) < rank_of(b); });
  return out;
}

Status RouteTable::Check() const {
  std::map<std::pair<std::string, std::string>, const RouteRow*> seen;
  for (const auto& r : rows_) {
    // Patterns are compared as text: "/t/:id" and "/t/:name" do not collide.
    auto [it, added] = seen.emplace(std::make_pair(r.method, r.path), &r);
    if (!added) {
      return Fail(Errorf(fmt::format("路由重复: {} {} ({} / {})", r.method, r.path, it->second->operation,
                                     r.operation)));
    }
  }
  return Ok();
}

Status RouteTable::Register(Engine& engine, const RouteGuard& guard) const {
  if (auto st = Check(); !st) return st;
  for (const auto& placed : Ordered()) {
    const RouteRow& r = *placed.row;
    Handler h = r.handler;
    if (!h) h = [op = r.operation](Context& c) { AnswerNotBuilt(c, op); };
    // The guard also wraps the 501 answer, so its checks apply to unbuilt routes too.
    if (guard) h = guard(r, std::move(h));
    RouteDoc doc;
    doc.summary = r.summary;
    doc.description = r.operation;
    if (!r.summary.empty()) {
      doc.tags = {placed.group.empty() ? r.path : placed.group};
      doc.token = std::string(TokenRuleName(r.token));
      doc.rights = std::string(WhoName(r.right.who));
    }
    BodyOptions body = r.body;
    // Without a guard the token flags are false and the right is kAnyCaller, whatever the row
    // says; with one, kOptional gives token_read but not token_required.
    body.token_required = r.token == TokenRule::kRequired && guard;
    body.token_read = r.token != TokenRule::kNone && guard;
    body.right = guard ? r.right.who : Who::kAnyCaller;
    engine.Handle(r.method, r.path, std::move(h), std::move(doc), body);
  }
  return Ok();
}

}  // namespace core::http
