// Who may write what on a user. Root and administrators write any user (the configured root user's row is root's
// alone); anybody else creates only ordinary users without grants or approval state, and changes only his own
// profile: the members the self-service profile route lets him change, his own table views, and his password when
// he gives the old one. A request that an approver must decide is his to withdraw when he asked for it.
#include <algorithm>
#include <set>

#include "user/caller_rights.h"
#include "user/caller_view.h"
#include "user/stored_admin.h"
#include "user/user_service.h"
#include "user/user_store.h"
#include "user/user_write_steps.h"

namespace core::user {
namespace {

// The members of his own row a user changes himself (the self-service profile route's, and his table views).
bool ProfileKey(const std::string& key) {
  static const std::set<std::string, std::less<>> kProfile = {"name", "email", "phone", "tableSizeSetting",
                                                              "tableFieldsSetting"};
  if (kProfile.contains(key)) return true;
  // One entry of a table view ("tableSizeSetting.<path>").
  auto dot = key.find('.');
  return dot != std::string::npos && (key.compare(0, dot, "tableSizeSetting") == 0 ||
                                      key.compare(0, dot, "tableFieldsSetting") == 0);
}

// Members that name no column and change nothing.
bool InertKey(const std::string& key) { return key == "id" || key == "rolesIds" || key == "departmentIds"; }

// A value that writes nothing worth a right: absent, null, empty text, list or object, false and zero.
bool Blank(const Json* v) {
  if (v == nullptr || v->is_null()) return true;
  // (A JSON text is no container: its emptiness is that of the string it holds.)
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return v->empty();
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number()) return *v == Json(0);
  return false;
}

bool SameValue(const Json* a, const Json* b) {
  if (Blank(a) && Blank(b)) return true;
  return a != nullptr && b != nullptr && *a == *b;
}

const Json* Find(const Json& doc, const std::string& key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::string TextMember(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The ids of a list of objects with "id" (roles, departments), as a set.
std::set<std::string> IdsOf(const Json& list) {
  std::set<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_object() && e.contains("id") && e["id"].is_string()) out.insert(e["id"].get<std::string>());
  }
  return out;
}

// The approval members: the state of a request is for approvers.
constexpr const char* kApprovalKeys[] = {"examineType", "examineStatus", "examineFinal", "examineObj"};

}  // namespace

void UserService::KeepStoredMembers(const entity::UserSchemaNoStruct& stored, Json& doc) {
  Json kept = stored.ToJson();
  kept.erase("password");
  if (auto custom = kept.find("custom"); custom != kept.end()) {
    if (custom->is_object()) {
      for (const auto& [k, v] : custom->items()) {
        if (!doc.contains(k)) doc[k] = v;
      }
    }
    kept.erase(custom);
  }
  for (auto& [k, v] : kept.items()) {
    if (!doc.contains(k)) doc[k] = std::move(v);
  }
}

bool UserService::RequesterCommand(const Json& doc) {
  const std::string command = TextMember(doc, "examineStatus");
  return command == "cancel" || command == "examine";
}

Result<bool> UserService::CheckWriteRights(const Ctx& ctx, std::string_view project, const std::string& caller,
                                           const std::string& target, const Json& doc,
                                           const entity::User* stored) const {
  const Error refused = errs::NoPerm();
  auto open = d_.callers ? d_.callers->RootOrAdmin(ctx, project, caller)
                         : detail::StoredRootOrAdmin(ctx, *d_.db, project, d_.root_user, caller);
  if (!open) return Fail(open.error());
  // The configured root user's password and row are root's own, also against administrators.
  if (stored != nullptr && KeepsRootRow(caller, target)) return Fail(refused);
  // A withdrawal or a resubmission writes the request's state and nothing else, whoever sends it and by whichever
  // road: a member beside it would be applied by no decision, and a road that skips the workflow would write it.
  const std::string command = TextMember(doc, "examineStatus");
  if (stored != nullptr && RequesterCommand(doc)) {
    for (const auto& [key, _] : doc.items()) {
      if (key != "examineStatus" && !InertKey(key)) return Fail(Errorf("撤回或重新提交审核时不能修改其他字段"));
    }
  }
  if (*open) return true;

  if (stored == nullptr) {
    // A creation: an ordinary user, without grants and without a request state of its own.
    if (!TextMember(doc, "type").empty()) return Fail(refused);
    if (auto v = Find(doc, "isSuper"); !Blank(v)) return Fail(refused);
    if (auto v = Find(doc, "roles"); !Blank(v)) return Fail(refused);
    for (const char* k : kApprovalKeys) {
      if (!Blank(Find(doc, k))) return Fail(refused);
    }
    return false;
  }

  // The one who asked, while his request waits: he withdraws it, and he resubmits his creation once refused. The
  // approval step acts on either (Update refuses one it lets pass as an ordinary change).
  const bool asked = !caller.empty() && stored->examine_user.value_or("") == caller;
  const std::string type = stored->examine_type.value_or("");
  const bool pending = stored->examine_final.value_or("") == "needExecute";
  if (command == "cancel") {
    if (asked && pending && (type == "add" || type == "edit" || type == "delete")) return false;
    return Fail(refused);
  }
  if (command == "examine") {
    if (asked && pending && type == "add" && stored->examine_status.value_or("") == "nopass") return false;
    return Fail(refused);
  }
  // Another user's row, or a row that is not there (his own deleted one included), is not his.
  if (target != caller || stored->id.empty()) return Fail(refused);

  // His own row: the profile, and every other member only as it is stored.
  entity::UserSchemaNoStruct sent;
  if (auto st = sent.FromJson(doc); !st) return Fail(st.error());
  entity::UserSchemaNoStruct mine;
  if (auto st = mine.FromEntity(*stored); !st) return Fail(st.error());
  const Json sent_doc = sent.ToJson();
  const Json stored_doc = mine.ToJson();
  for (const auto& [key, value] : doc.items()) {
    if (ProfileKey(key) || InertKey(key)) continue;
    if (key == "password" || key == "password2" || key == "old_password" || key == "new_password") continue;
    // The links as he has them.
    if (key == "roles" || key == "department") {
      const auto& linked = key == "roles" ? stored->roles_ids : stored->department_ids;
      if (!value.is_null() && IdsOf(value) != std::set<std::string>(linked.begin(), linked.end())) {
        return Fail(refused);
      }
      continue;
    }
    if (key.find('.') != std::string::npos) return Fail(refused);
    if (key == "examineStatus" && (command == "pass" || command == "nopass")) return Fail(refused);
    const Json* was = Find(stored_doc, key);
    const Json* now = Find(sent_doc, key);
    if (was == nullptr && now == nullptr) {
      // Not a member of the user form: a custom property as stored, or a department-type table (refused).
      const Json* custom = stored_doc.contains("custom") ? Find(stored_doc["custom"], key) : nullptr;
      if (custom != nullptr && *custom == value) continue;
      return Fail(refused);
    }
    // A null clears the column: a change unless the column is blank already.
    if (value.is_null() ? !Blank(was) : !SameValue(now, was)) return Fail(refused);
  }
  // His own password only with the old one.
  if (!sent.password2.empty() || !sent.password.empty()) {
    const bool app = stored->type.value_or("") == kTypeApp;
    if (sent.old_password.empty()) return Fail(Errorf(steps::kOldPasswordMissing));
    auto right = steps::PasswordMatches(stored->password, sent.old_password, app);
    if (!right) return Fail(right.error());
    if (!*right) return Fail(Errorf(steps::kOldPasswordWrong));
  }
  return false;
}

}  // namespace core::user
