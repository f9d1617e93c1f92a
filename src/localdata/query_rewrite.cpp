#include "localdata/query_rewrite.h"
#include "frame/base/codes.h"

#include "sql/value.h"
#include "util/filter_build.h"
#include "util/time_util.h"

namespace core::localdata {
namespace {

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The text of a list element as a filter would compare it.
std::string ElementText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

enum class Kind { kNone, kDept, kRole };

struct KeyKind {
  Kind kind = Kind::kNone;
  std::string table;  // the department table, empty for any
};

KeyKind Classify(const std::string& key, const std::vector<std::string>& dept_tables) {
  if (key == "departmentId") return {Kind::kDept, ""};
  if (key == "rolesId") return {Kind::kRole, ""};
  for (const auto& t : dept_tables) {
    if (key == t + "Id") return {Kind::kDept, t};
  }
  return {};
}

// One id condition waiting to be merged once the walk is over (merging while walking would move the maps walked).
struct Pending {
  std::string op;
  std::vector<std::string> users;
};

class UserRewriter {
 public:
  UserRewriter(sql::QueryOption& q, const std::vector<std::string>& dept_tables, const UserLinks& links)
      : q_(q), dept_tables_(dept_tables), links_(links) {}

  Status Run() {
    Json& filter = q_.filter;
    Widen(filter);
    if (auto st = RewriteMap(filter, and_); !st) return st;
    if (auto it = filter.find("$and"); it != filter.end() && it->is_array()) {
      for (auto& m : *it) {
        if (!m.is_object()) continue;
        if (auto st = RewriteMap(m, and_); !st) return st;
        for (auto e = m.begin(); e != m.end(); ++e) {
          if (!Has(e.key(), "$or") || !e->is_array()) continue;
          std::vector<Pending> inner;
          for (auto& x : *e) {
            if (!x.is_object()) continue;
            if (auto st = RewriteMap(x, inner); !st) return st;
          }
          for (auto& p : inner) e->push_back(Json{{"id", Json{{p.op, p.users}}}});
        }
      }
    }
    if (auto it = filter.find("$or"); it != filter.end() && it->is_array()) {
      for (auto& m : *it) {
        if (!m.is_object()) continue;
        if (auto st = RewriteMap(m, or_); !st) return st;
      }
    }
    for (auto& p : and_) {
      if (auto st = util::RelateFieldQueryToIDQuery(filter, "and", p.op, p.users); !st) return st;
    }
    for (auto& p : or_) {
      if (auto st = util::RelateFieldQueryToIDQuery(filter, "or", p.op, p.users); !st) return st;
    }
    return ConvertCreateTime(filter);
  }

 private:
  void Project(const std::string& key) { q_.project[key] = 1; }

  void WidenKeys(const Json& m) {
    for (auto it = m.begin(); it != m.end(); ++it) {
      const std::string& k = it.key();
      bool wide = Has(k, "node.") || Has(k, "roles.") || Has(k, "department.");
      for (const auto& t : dept_tables_) wide = wide || Has(k, t + ".");
      if (wide) Project(k);
    }
  }

  void Widen(const Json& filter) {
    WidenKeys(filter);
    if (auto it = filter.find("$and"); it != filter.end() && it->is_array()) {
      for (const auto& m : *it) {
        if (!m.is_object()) continue;
        WidenKeys(m);
        for (auto e = m.begin(); e != m.end(); ++e) {
          if (!Has(e.key(), "$or") || !e->is_array()) continue;
          for (const auto& x : *e)
            if (x.is_object()) WidenKeys(x);
        }
      }
    }
    if (auto it = filter.find("$or"); it != filter.end() && it->is_array()) {
      for (const auto& m : *it)
        if (m.is_object()) WidenKeys(m);
    }
  }

  Result<std::vector<std::string>> Users(const KeyKind& k, const std::vector<std::string>& ids) const {
    auto users = k.kind == Kind::kRole ? links_.role_users(ids) : links_.dept_users(k.table, ids);
    if (!users) return Fail(Wrap400Err(users.error(), kCodeLinksRead));
    return users;
  }

  Status RewriteMap(Json& m, std::vector<Pending>& sink) {
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    for (const auto& key : keys) {
      const KeyKind k = Classify(key, dept_tables_);
      if (k.kind == Kind::kNone) continue;
      const std::string stem = k.kind == Kind::kRole ? "roles" : (k.table.empty() ? "department" : k.table);
      Project(stem + ".id");
      Project(stem + ".name");
      Json& v = m[key];
      if (v.is_string()) {
        auto users = Users(k, {v.get<std::string>()});
        if (!users) return Fail(users.error());
        sink.push_back({"$in", std::move(*users)});
        m.erase(key);
      } else if (v.is_object()) {
        bool operators = false;
        for (auto e = v.begin(); e != v.end(); ++e) {
          if (!Has(e.key(), "$")) continue;
          operators = true;
          if (!e->is_array()) continue;
          std::vector<std::string> ids;
          for (const auto& x : *e) {
            std::string text = ElementText(x);
            if (!text.empty()) ids.push_back(std::move(text));
          }
          auto users = Users(k, ids);
          if (!users) return Fail(users.error());
          sink.push_back({e.key(), std::move(*users)});
        }
        if (operators) m.erase(key);
      }
    }
    return Ok();
  }

  sql::QueryOption& q_;
  const std::vector<std::string>& dept_tables_;
  const UserLinks& links_;
  std::vector<Pending> and_;
  std::vector<Pending> or_;
};

bool HasOperatorKey(const Json& v) {
  for (auto it = v.begin(); it != v.end(); ++it)
    if (Has(it.key(), "$")) return true;
  return false;
}

void RewriteCreator(Json& m) {
  auto it = m.find("creatorId");
  if (it == m.end()) return;
  if (it->is_string() || (it->is_object() && HasOperatorKey(*it))) {
    Json v = std::move(*it);
    m.erase("creatorId");
    m["creator"] = std::move(v);
  }
}

}  // namespace

Status ConvertCreateTime(Json& filter) {
  if (!filter.is_object()) return Ok();
  auto it = filter.find("createTime");
  if (it == filter.end() || !it->is_object()) return Ok();
  for (auto& [op, v] : it->items()) {
    if (!v.is_string()) continue;
    const std::string text = v.get<std::string>();
    auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
    if (!t) return Fail(Wrap400Err(t.error(), kCodeTimeParse));
    v = t->Text();
  }
  return Ok();
}

Status RewriteUserQuery(sql::QueryOption& q, const std::vector<std::string>& dept_tables, const UserLinks& links) {
  if (!q.project.is_object()) q.project = Json::object();
  if (!q.filter.is_object() || q.filter.empty()) {
    q.filter = Json::object();
    return Ok();
  }
  return UserRewriter(q, dept_tables, links).Run();
}

Status RewriteTableQuery(sql::QueryOption& q) {
  if (!q.project.is_object()) q.project = Json::object();
  if (!q.filter.is_object() || q.filter.empty()) {
    q.filter = Json::object();
    return Ok();
  }
  Json& filter = q.filter;
  auto mentions = [](const Json& m) { return m.is_object() && m.contains("creatorId"); };
  bool seen = mentions(filter);
  RewriteCreator(filter);
  if (auto it = filter.find("$and"); it != filter.end() && it->is_array()) {
    for (auto& m : *it) {
      if (!m.is_object()) continue;
      seen = seen || mentions(m);
      RewriteCreator(m);
      for (auto e = m.begin(); e != m.end(); ++e) {
        if (!Has(e.key(), "$or") || !e->is_array()) continue;
        for (auto& x : *e) {
          if (!x.is_object()) continue;
          seen = seen || mentions(x);
          RewriteCreator(x);
        }
      }
    }
  }
  if (auto it = filter.find("$or"); it != filter.end() && it->is_array()) {
    for (auto& m : *it) {
      if (!m.is_object()) continue;
      seen = seen || mentions(m);
      RewriteCreator(m);
    }
  }
  if (seen) {
    q.project["creator.id"] = 1;
    q.project["creator.name"] = 1;
  }
  return ConvertCreateTime(filter);
}

namespace {

// The time a text names, its layout guessed from its shape, in the local zone.
Result<Json> GuessedTime(const std::string& text) {
  auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
  if (!t) return Fail(t.error());
  return sql::TimeValue(t->SysTime());
}

class RecordRewriter {
 public:
  RecordRewriter(sql::QueryOption& q, const tabledata::RelateMapping& relations,
                 const std::map<std::string, std::vector<std::string>>& shown, const tabledata::ColumnMap& columns)
      : q_(q), relations_(relations), shown_(shown), columns_(columns) {}

  Status Run() {
    if (!q_.project.is_object()) q_.project = Json::object();
    if (!q_.filter.is_object() || q_.filter.empty()) {
      q_.filter = Json::object();
      ExpandProjection();
      return Ok();
    }
    CompleteProjection();
    return RewriteTop();
  }

 private:
  static std::string FirstSegment(const std::string& key) { return key.substr(0, key.find('.')); }
  static std::string WithoutId(std::string key) {
    for (size_t at = key.find("Id"); at != std::string::npos; at = key.find("Id", at)) key.erase(at, 2);
    return key;
  }
  static std::vector<std::string> KeysOf(const Json& m) {
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    return keys;
  }
  // A text, or an operator document: the forms a relation or user condition can take over to its field.
  static bool Movable(const Json& v) { return v.is_string() || (v.is_object() && HasOperatorKey(v)); }

  void Project(const std::string& key) { q_.project[key] = 1; }
  void ProjectRelation(const std::string& r) {
    Project(r);
    if (auto it = shown_.find(r); it != shown_.end()) {
      for (const auto& f : it->second) {
        if (!f.empty()) Project(r + "." + f);
      }
    }
  }

  // No filter: the relations the caller projects come with the fields shown with them.
  void ExpandProjection() {
    for (const auto& k : KeysOf(q_.project)) {
      const std::string p = FirstSegment(k);
      if (relations_.count(p) > 0) ProjectRelation(p);
    }
  }

  void CompleteKey(const std::string& k) {
    const std::string p = FirstSegment(k);
    if (relations_.count(p) > 0) ProjectRelation(p);
    else if (p == "creator" || p == "modifyUser") Project(k);
  }
  void CompleteMap(const Json& m) {
    if (!m.is_object()) return;
    for (auto it = m.begin(); it != m.end(); ++it) CompleteKey(it.key());
  }
  void CompleteProjection() {
    const Json& f = q_.filter;
    CompleteMap(f);
    if (auto it = f.find("$and"); it != f.end() && it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_object()) continue;
        CompleteMap(a);
        for (auto e = a.begin(); e != a.end(); ++e) {
          if (!Has(e.key(), "$or") || !e->is_array()) continue;
          for (const auto& b : *e) CompleteMap(b);
        }
      }
    }
    if (auto it = f.find("$or"); it != f.end() && it->is_array()) {
      for (const auto& a : *it) CompleteMap(a);
    }
  }

  void MoveKey(Json& m, const std::string& from, const std::string& to) {
    Json v = std::move(m[from]);
    m.erase(from);
    m[to] = std::move(v);
  }

  void RelationRule(Json& m, const std::string& k) {
    const std::string r = WithoutId(k);
    if (relations_.count(r) == 0) return;
    Project(r + ".id");
    if (r != k && Movable(m[k])) MoveKey(m, k, r);
  }

  void UserRule(Json& m, const std::string& k) {
    if (k != "creatorId" && k != "modifyUserId") return;
    const std::string u = k == "creatorId" ? "creator" : "modifyUser";
    Project(u + ".id");
    Project(u + ".name");
    if (Movable(m[k])) MoveKey(m, k, u);
  }

  void ColumnTimeRule(Json& m, const std::string& k) {
    auto c = columns_.find(k);
    if (c == columns_.end() || c->second.format.empty()) return;
    auto typed = [](Json& x) {
      if (!x.is_string()) return;
      if (auto t = GuessedTime(x.get<std::string>())) x = std::move(*t);
    };
    Json& v = m[k];
    if (v.is_object()) {
      for (auto& [op, operand] : v.items()) typed(operand);
    } else {
      typed(v);
    }
  }

  // The rules of a key inside a nested condition.
  void RewriteItem(Json& m) {
    if (!m.is_object()) return;
    for (const auto& k : KeysOf(m)) {
      if (m.contains(k)) RelationRule(m, k);
      if (m.contains(k)) UserRule(m, k);
      if (m.contains(k)) ColumnTimeRule(m, k);
    }
  }

  Status RewriteTop() {
    Json& f = q_.filter;
    for (const auto& k : KeysOf(f)) {
      if (f.contains(k)) RelationRule(f, k);
      if (f.contains(k)) UserRule(f, k);
      if (!f.contains(k)) continue;
      if ((k == "createTime" || k == "modifyTime") && f[k].is_object()) {
        for (auto& [op, operand] : f[k].items()) {
          if (!operand.is_string()) continue;
          auto t = GuessedTime(operand.get<std::string>());
          if (!t) return Fail(Wrap400Err(t.error(), kCodeTimeParse));
          operand = std::move(*t);
        }
      }
      if (k == "$and" && f[k].is_array()) {
        for (auto& a : f[k]) {
          if (!a.is_object()) continue;
          RewriteItem(a);
          for (auto e = a.begin(); e != a.end(); ++e) {
            if (!Has(e.key(), "$or") || !e->is_array()) continue;
            for (auto& b : *e) RewriteItem(b);
          }
        }
      } else if (k == "$or" && f[k].is_array()) {
        for (auto& a : f[k]) RewriteItem(a);
      }
      ColumnTimeRule(f, k);
    }
    return Ok();
  }

  sql::QueryOption& q_;
  const tabledata::RelateMapping& relations_;
  const std::map<std::string, std::vector<std::string>>& shown_;
  const tabledata::ColumnMap& columns_;
};

}  // namespace

Status RewriteRecordQuery(sql::QueryOption& q, const tabledata::RelateMapping& relations,
                          const std::map<std::string, std::vector<std::string>>& shown,
                          const tabledata::ColumnMap& columns) {
  return RecordRewriter(q, relations, shown, columns).Run();
}

}  // namespace core::localdata
