// The approval of user changes: decisions ("pass", "nopass", "cancel"), the resubmission of a refused creation and the
// holding of changes to usable users while approval is on. Entered by Update for requests that are not service
// calls; it ends the update or lets it go on.
#include <map>
#include <set>

#include "entity/base.h"
#include "entity/table.h"
#include "frame/log/log.h"
#include "frame/redis/redis.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "user/password_hash.h"
#include "user/user_end.h"
#include "user/user_store.h"
#include "user/user_write_steps.h"
#include "util/value_util.h"

namespace core::user {
namespace {

// A missing key and a value that is not text both read as empty, so an examineStatus of 1 counts
// as no command.
std::string TextOf(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Builds the document that waits in examineObj until a decision. The password takes its stored
// form now, hashed for a person and unchanged for an application, so no clear password of a person
// lies in the row and approval can write the copy as it is.
Result<Json> UserService::StoredCopy(const Json& received, bool app) const {
  Json copy = util::DeepCopy(received);
  for (const char* k : {"password2", "old_password", "new_password"}) copy.erase(k);
  if (auto it = copy.find("password"); it != copy.end()) {
    // An empty or non-text password is dropped rather than hashed; otherwise approval would
    // replace the user's real password with the hash of an empty one.
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      copy.erase(it);
    } else {
      auto stored = steps::StoredPassword(it->get<std::string>(), app);
      if (!stored) return Fail(stored.error());
      *it = *stored;
    }
  }
  return copy;
}

// A returned value is the final answer of the update; nullopt lets the update go on. Commands and
// the new status are read from `request`, while `received` is what a held change keeps for later.
std::optional<WriteResult> UserService::ApprovalStep(const Ctx& ctx, std::string_view project,
                                                     const std::string& remote_addr, const std::string& request_type,
                                                     const std::string& id, const std::string& caller,
                                                     const entity::UserSchemaNoStruct& stored, const Json& request,
                                                     const Json& received, bool need_examine) const {
  const std::string command = TextOf(request, "examineStatus");
  const bool app = stored.type == kTypeApp;
  // The sense is inverted: nullopt means the columns were written, a value is the failure to
  // return.
  auto mark = [&](const Json& columns) -> std::optional<WriteResult> {
    if (auto st = steps::MarkUser(ctx, *d_.db, project, id, columns); !st) return WriteResult::Failure(st.error());
    return std::nullopt;
  };
  // Parks a change: only the approval columns and the copy are written, and the user's own columns
  // keep their values until a "pass".
  auto hold = [&](const Json& columns, int64_t code, const char* text) -> std::optional<WriteResult> {
    auto copy = StoredCopy(received, app);
    if (!copy) return WriteResult::Failure(copy.error());
    Json all = columns;
    all["examineObj"] = copy->dump();
    all["examineUser"] = caller;  // the one who may withdraw it
    if (auto failed = mark(all)) return failed;
    // The row is marked by now, but the status is a failed one, so that no caller takes the change
    // as made; kExamineFlag marks it as a notice.
    return WriteResult{std::string(kExamineFlag), Fail(New400Response(code, text))};
  };
  const bool has_copy = stored.examine_obj.is_object() && !stored.examine_obj.empty();
  auto log_added = [&] {
    const Json content = steps::LogDocument(request);
    const Json empty = Json::object();
    WriteUserLog(ctx, project, remote_addr, caller, std::string(kLogUserAdd), std::string(kLogUserAdd), id, &content,
                 &empty);
  };

  // Withdrawal
  if (command == "cancel") {
    // An addition already has a full row, so withdrawing it deletes the user. Withdrawing an edit
    // or a deletion only resets approval columns.
    if (stored.examine_type == "add") {
      if (auto st = WithdrawAddition(ctx, project, id); !st) return WriteResult::Failure(st.error());
      return WriteResult::Success();
    }
    if (stored.examine_type == "edit") {
      // The held copy is emptied as well, so has_copy is false from then on and a later approval
      // cannot apply it.
      if (auto failed = mark(Json{{"examineObj", nullptr}, {"examineStatus", "endCancel"}, {"examineFinal", "updated"}})) {
        return failed;
      }
      return WriteResult::Success();
    }
    if (stored.examine_type == "delete") {
      if (auto failed = mark(Json{{"examineStatus", "endCancel"}, {"examineFinal", "updated"}})) return failed;
      return WriteResult::Success();
    }
  }
  // A request is pending
  if (stored.examine_final == "needExecute") {
    if (command == "pass") {
      if (stored.examine_type == "add") {
        // Create makes no copy, because its row already holds the data; then only the marks
        // change. A copy comes from a resubmission after a refusal, and its newer values must
        // still be written over the row.
        if (has_copy) {
          if (auto failed = mark(Json{{"examineStatus", "pass"}, {"status", "active"}, {"examineFinal", "finish"}})) {
            return failed;
          }
          Json copy = stored.examine_obj;
          // The resubmission can carry examineStatus "examine"; written back, it would undo the
          // marks just set.
          for (const char* k : {"examineStatus", "status", "examineFinal"}) copy.erase(k);
          auto applied = UpdateImpl(ctx, project, remote_addr, std::string(kRequestTypeService), id, caller,
                                    std::move(copy), true);
          if (!applied.status) return applied;
        } else if (auto failed =
                       mark(Json{{"examineStatus", "pass"}, {"status", "active"}, {"examineFinal", "updated"}})) {
          return failed;
        }
        if (!app) log_added();
        return WriteResult::Success();
      }
      if (stored.examine_type == "edit" && has_copy) {
        // "finish" is needed here, because the copy is applied under the original request type. If
        // this step meets the row again, "finish" without a command gives nullopt, whereas
        // "updated" would hold an active user's change a second time.
        if (auto failed = mark(Json{{"examineStatus", "pass"}, {"examineFinal", "finish"}})) return failed;
        Json copy = stored.examine_obj;
        // Left in, examineStatus would be read as a new command, and both keys could overwrite the
        // marks above.
        for (const char* k : {"examineStatus", "examineFinal"}) copy.erase(k);
        // The copy's password is already in stored form: it is written as it is, never hashed again.
        return UpdateImpl(ctx, project, remote_addr, request_type, id, caller, std::move(copy), true);
      }
      if (stored.examine_type == "delete") {
        // Read before the deletion, because the log entry below needs the user's public fields.
        auto row = d_.users->Get(ctx, project, id);
        if (!row) return WriteResult::Failure(row.error());
        entity::UserSchemaNoStruct form;
        if (auto st = form.FromEntity(*row); !st) return WriteResult::Failure(st.error());
        if (auto st = Delete(ctx, project, remote_addr, std::string(kRequestTypeService), id, caller); !st) {
          return WriteResult::Failure(st.error());
        }
        const Json content = form.PublicJson();
        WriteUserDeleteLog(ctx, project, remote_addr, caller, std::string(kLogUserDelete),
                           std::string(kLogUserDelete), id, &content);
        return WriteResult::Success();
      }
      // An approval that fits no case above, such as an edit without a copy, is left to the normal
      // update.
      return std::nullopt;
    }
    // A refused addition still has examineFinal "needExecute", which is why its resubmission
    // arrives in this block.
    if (stored.examine_status == "nopass" && command == "examine") {
      if (need_examine && stored.examine_type == "add") {
        return hold(Json{{"examineStatus", "examine"}, {"examineType", "add"}, {"examineFinal", "needExecute"}},
                    kCodeExamineAdd, "提交审核成功，请耐心等待审核结果");
      }
      return std::nullopt;
    }
    if (command == "nopass") {
      // Refusing an edit closes it, and the next change is held afresh. A refused addition or
      // deletion stays pending, so it can still be approved or withdrawn.
      const char* final = stored.examine_type == "edit" ? "updated" : "needExecute";
      if (auto failed = mark(Json{{"examineStatus", "nopass"}, {"examineFinal", final}})) return failed;
      return WriteResult::Success();
    }
    return std::nullopt;
  }
  // No request pending: a change of a usable user waits for approval, unless it closes the account
  if (stored.examine_final != "finish") {
    const bool usable = stored.status == "sleep" || stored.status == "active";
    if (usable && TextOf(request, "status") != "close" && need_examine) {
      // For example, an active user's new phone goes into the copy while the row keeps the old
      // one; a later "pass" finds "needExecute", type "edit" and the copy, and applies it.
      return hold(Json{{"examineStatus", "examine"}, {"examineType", "edit"}, {"examineFinal", "needExecute"}},
                  kCodeExamineEdit, "提交审核成功，审核通过后，修改内容将会生效");
    }
  }
  return std::nullopt;
}

// Undoes a creation. The links are read first, because the transaction deletes them and they alone
// tell which member lists name the user.
Status UserService::WithdrawAddition(const Ctx& ctx, std::string_view project, const std::string& id) const {
  // The member lists the user was added to are cleaned in the same transaction as the row and its links.
  auto links = d_.users->QueryUserDept(ctx, project, {id});
  if (!links) return Fail(links.error());
  std::map<std::string, std::vector<std::string>> by_table;
  for (const auto& l : *links) {
    // Links (t1, d1), (t1, d2) and (t2, d3) become t1 with d1 and d2, and t2 with d3. A link
    // without a table has no member list to clean; its row still goes with the user's other links.
    if (!l.table_id.empty()) by_table[l.table_id].push_back(l.dept_id);
  }
  std::set<std::string> found;
  if (!by_table.empty()) {
    std::vector<std::string> ids;
    for (const auto& [t, _] : by_table) ids.push_back(t);
    sql::QueryOption q;
    q.filter = Json{{"id", Json{{"$in", ids}}}};
    q.project = Json{{"id", 1}, {"title", 1}};
    std::vector<entity::Table> rows;
    if (auto n = d_.tables->Query(ctx, project, q, rows); !n) return Fail(n.error());
    // Only tables that still have a record are rewritten below; a link to a vanished one must not
    // make the whole withdrawal fail.
    for (const auto& r : rows) found.insert(r.id);
  }
  static const sql::TableModel kRoleLinks = entity::UserRole::Model();
  static const sql::TableModel kDeptLinks = entity::UserDept::Model();
  for (auto [table, model] : {std::pair{entity::UserRole::TableName(), &kRoleLinks},
                              std::pair{entity::UserDept::TableName(), &kDeptLinks}}) {
    // Both link tables have to exist before the transaction deletes from them.
    if (auto st = d_.db->CreateTable(ctx, project, table, model); !st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  }
  // A failed step returns its error from the lambda, so the row, its links and the member lists
  // change together or not at all.
  auto st = d_.db->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto del = tx.DeleteByID(ctx, project, "user", Json(id)); !del) return del;
    sql::QueryOption mine;
    mine.filter = Json{{"userId", id}};
    if (auto n = tx.DeleteFilter(ctx, project, entity::UserRole::TableName(), mine); !n) return Fail(n.error());
    if (auto n = tx.DeleteFilter(ctx, project, entity::UserDept::TableName(), mine); !n) return Fail(n.error());
    for (const auto& [table, records] : by_table) {
      if (!found.count(table)) continue;
      if (auto s = steps::RewriteMembersTx(ctx, tx, project, table, records, id, false); !s) return s;
    }
    return Ok();
  });
  if (!st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  // Comes after the transaction has succeeded, so a failed withdrawal does not end a user who
  // still exists.
  EndDeletedUser(ctx, project, id, d_.auther.get(), d_.caches.get(), d_.redis.get());
  return Ok();
}

}  // namespace core::user
