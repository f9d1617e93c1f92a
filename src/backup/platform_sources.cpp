/*
 * Wraps the platform client's calls as backup sources, so that the export can page through these
 * modules and the restore can list, create, replace and delete their items. Small templates bring
 * calls of differing signatures to the function shapes of PlatformWrites; PlatformWriteFns binds
 * those to a client, and PlatformSource joins them with a paging read into one FnSource.
 * AddPlatformSources registers the results, one FileKey per module. The sources share the client
 * and keep no position between calls: each read starts from the query it is given, and a failed
 * call's error goes back to the caller.
 */
#include "backup/platform_sources.h"

#include <functional>
#include <type_traits>

#include "backup/source_kit.h"
#include "entity/flow.h"
#include "entity/report.h"
#include "entity/rule.h"
#include "platform/calls/data_service.h"
#include "platform/calls/flow.h"
#include "platform/calls/report.h"
#include "platform/calls/warning.h"
#include "platform/client.h"

namespace core::backup {
namespace platform_modules {

using PlatformQuery = platform::CountResult (*)(platform::Client&, const Ctx&, const std::string&, const platform::Doc&,
                                                platform::Target);
// The writes of a platform module, each as the module's calls take their arguments.
struct PlatformWrites {
  // The strings are the project and then the item's id. Both have the same type, so swapped
  // arguments would still compile.
  std::function<Status(platform::Client&, const Ctx&, const std::string&, const std::string&, const Json&)> replace;
  std::function<Status(platform::Client&, const Ctx&, const std::string&, const std::string&)> remove;
  // Takes a JSON array and answers one status for all of it, so a restore batch of 50 that fails
  // is counted as 50 failed items.
  std::function<Status(platform::Client&, const Ctx&, const std::string&, const Json&)> create_many;
};

// The groups and interfaces are replaced without a result.
template <class Call>
auto PlainReplace(Call call) {
  return [call](platform::Client& c, const Ctx& ctx, const std::string& p, const std::string& id, const Json& doc) {
    return call(c, ctx, p, id, platform::Doc(doc));
  };
}
// The platform's calls that answer a result into a target: the restore asks for none (an empty map).
template <class Call>
auto WithResult(Call call) {
  return [call](platform::Client& c, const Ctx& ctx, const std::string& p, const std::string& id, const Json& doc) {
    // The target has to live until the call returns; anything the call puts there is dropped with
    // it.
    Json result = Json::object();
    return call(c, ctx, p, id, platform::Doc(doc), &result);
  };
}
// The delete counterpart of WithResult, for calls that want a target although only their status is
// used.
template <class Call>
auto DeleteWithResult(Call call) {
  return [call](platform::Client& c, const Ctx& ctx, const std::string& p, const std::string& id) {
    Json result = Json::object();
    return call(c, ctx, p, id, &result);
  };
}
// Accepts batch calls that return a CountResult as well as those that return a status, and reduces
// both to a Status; the count is dropped.
template <class Call>
auto BatchWithResult(Call call) {
  return [call](platform::Client& c, const Ctx& ctx, const std::string& p, const Json& docs) -> Status {
    Json result = Json::object();
    auto r = call(c, ctx, p, platform::Doc(docs), &result);
    // Chosen at compile time, because a plain if would have to compile both returns for every call
    // type.
    if constexpr (std::is_same_v<decltype(r), platform::CountResult>) {
      return r.status;
    } else {
      return r;
    }
  };
}

// The lambdas copy the client pointer and the functions they need out of `writes`, since
// AddPlatformSources passes a temporary that is gone once the source has been built.
WriteFns PlatformWriteFns(const std::shared_ptr<platform::Client>& api, PlatformQuery call,
                          const PlatformWrites& writes) {
  WriteFns w;
  w.ids = [api, call](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
    Json items;
    auto r = call(*api, ctx, m.project, platform::Doc(IdsOption().ToJson()), &items);
    if (!r) return Fail(r.error());
    // An answer that is not an array, null for instance, counts as no existing items; converting
    // it to a vector would throw. The restore then treats every item of the file as new.
    if (!items.is_array()) return std::vector<std::string>{};
    return IdsOf(items.get<std::vector<Json>>());
  };
  // Creation goes through the batch call, so a single item travels as an array of one: {"id":"a"}
  // is sent as [{"id":"a"}].
  w.create = [api, many = writes.create_many](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    return many(*api, ctx, m.project, Json::array({item}));
  };
  // The restore hands over at most 50 items at a time, so 120 new ones arrive here as calls of 50,
  // 50 and 20.
  w.create_many = [api, many = writes.create_many](const Ctx& ctx, const ModuleWrite& m,
                                                   const std::vector<Json>& items) -> Status {
    return many(*api, ctx, m.project, Json(items));
  };
  w.replace = [api, f = writes.replace](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                        const Json& item) -> Status { return f(*api, ctx, m.project, id, item); };
  w.remove = [api, f = writes.remove](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    return f(*api, ctx, m.project, id);
  };
  return w;
}

// A module of one of the platform's services: the option goes as JSON, the items come back as maps and go back
// as maps. No columns: the whole items.
std::shared_ptr<ModuleSource> PlatformSource(std::shared_ptr<platform::Client> api, PlatformQuery call,
                                             std::vector<std::string> columns, const PlatformWrites& writes) {
  // Must come before the return statement, which moves `api` into the read lambda; built
  // afterwards, the writes would hold a null client.
  WriteFns w = PlatformWriteFns(api, call, writes);
  return std::make_shared<FnSource>(
      [api = std::move(api), call, columns = std::move(columns)](const Ctx& ctx,
                                                                 const ModuleQuery& q) -> Result<ModulePage> {
        sql::QueryOption o = Option(q, columns);
        // The projection Option built is replaced by null here, so the query names no columns.
        if (columns.empty()) o.project = Json();
        Json items;
        auto r = call(*api, ctx, q.project, platform::Doc(o.ToJson()), &items);
        if (!r) return Fail(r.error());
        ModulePage page;
        // The total is the count the service reports, not the size of this page. `last` stays
        // null, so the next page is read by position, at its `skip`.
        page.total = r.count;
        if (items.is_array()) page.items = items.get<std::vector<Json>>();
        return page;
      },
      GetFn{}, std::move(w));
}

}  // namespace platform_modules

void AddPlatformSources(SourceList& list, const std::shared_ptr<platform::Client>& api) {
  using namespace platform_modules;
  // The lambdas above dereference the client unchecked, so sources are made only when there is
  // one. A restore step that finds no source logs that and moves on.
  if (!api) return;
  // The inner braces fill PlatformWrites by position: replace, remove, create_many. The delete
  // call goes in unwrapped because it takes no result target.
  list.Add(FileKey::kDataGroup, PlatformSource(api, &platform::QueryDataGroup, {},
                                               {PlainReplace(&platform::ReplaceDataGroup), &platform::DeleteDataGroup,
                                                BatchWithResult(&platform::CreateDataGroups)}));
  list.Add(FileKey::kDataInterface,
           PlatformSource(api, &platform::QueryDataInterface, {},
                          {PlainReplace(&platform::ReplaceDataInterface), &platform::DeleteDataInterface,
                           BatchWithResult(&platform::CreateDataInterfaces)}));
  // From the rules on, replace and delete take a result target, hence the wrappers, and the
  // columns come from the entity's row type.
  list.Add(FileKey::kRule, PlatformSource(api, &platform::QueryRule, Columns<entity::RuleTable>(),
                                          {WithResult(&platform::ReplaceRule), DeleteWithResult(&platform::DeleteRule),
                                           BatchWithResult(&platform::BatchCreateRule)}));
  list.Add(FileKey::kReport,
           PlatformSource(api, &platform::QueryReport, Columns<entity::Report>(),
                          {WithResult(&platform::ReplaceReport), DeleteWithResult(&platform::DeleteReport),
                           BatchWithResult(&platform::BatchCreateReport)}));
  list.Add(FileKey::kReportCopy,
           PlatformSource(api, &platform::QueryReportCopy, Columns<entity::ReportCopy>(),
                          {WithResult(&platform::ReplaceReportCopy), DeleteWithResult(&platform::DeleteReportCopy),
                           BatchWithResult(&platform::BatchCreateReportCopy)}));
  list.Add(FileKey::kFlow, PlatformSource(api, &platform::QueryFlow, Columns<entity::Flow>(),
                                          {WithResult(&platform::ReplaceFlow), DeleteWithResult(&platform::DeleteFlow),
                                           BatchWithResult(&platform::BatchCreateFlow)}));
  list.Add(FileKey::kFlowTask,
           PlatformSource(api, &platform::QueryFlowTask, Columns<entity::FlowTask>(),
                          {WithResult(&platform::ReplaceFlowTask), DeleteWithResult(&platform::DeleteFlowTask),
                           BatchWithResult(&platform::BatchCreateFlowTask)}));
}

}  // namespace core::backup
