/*
 * Builds the settings, system variable and message subsystems and exposes each of them over HTTP
 * and gRPC. The constructor wires stores into services and services into HTTP handlers; the gRPC
 * providers come later, in Providers, because they need the server's call chain. Handlers and
 * providers of one subsystem share one service object, so both transports run the same rules.
 * Routes and Providers only register entry points: a request goes from the route or provider to
 * the service and from there to the store.
 */
#include "settings/module.h"

#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "settings/message_provider.h"
#include "settings/setting_provider.h"
#include "settings/system_variable_provider.h"

namespace core::settings {

// Members are initialized in the order the header declares them, and that order decides where an
// argument may be moved. An argument needed several times is copied first and moved at its last
// use: `variables.db` is copied into the variable store and moved into the message store, `caches`
// and `variables.callers` are moved only into the message service. The root user is copied for the
// settings service, then moved into `root_user_`, which later members read. Reordering the fields
// can therefore hand an emptied argument to a later member.
Module::Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const SettingStore> store,
               std::shared_ptr<cache::Caches> caches, std::string warningkind, SystemVariableDeps variables)
    : auther_(std::move(auther)),
      setting_store_(std::move(store)),
      setting_service_(std::make_shared<SettingService>(setting_store_, caches, std::move(warningkind),
                                                        variables.root_user, variables.callers)),
      setting_api_(setting_service_, auther_),
      root_user_(std::move(variables.root_user)),
      callers_(variables.callers),
      variable_store_(std::make_shared<SystemVariableStore>(variables.db, std::move(variables.redis))),
      variable_service_(
          std::make_shared<SystemVariableService>(variable_store_, variables.log, std::move(variables.mq), caches)),
      variable_excel_(std::make_shared<SystemVariableExcel>(variable_service_, std::move(variables.user_name),
                                                            std::move(variables.log), std::move(variables.clock),
                                                            std::move(variables.excel_folder))),
      variable_api_(variable_service_, auther_, variable_excel_, callers_, root_user_),
      message_store_(std::make_shared<MessageStore>(std::move(variables.db))),
      message_service_(std::make_shared<MessageService>(message_store_, std::move(caches), root_user_,
                                                        std::move(variables.callers))),
      message_api_(message_service_, auther_) {}

// Defined here, where the three provider headers are included: the module's header only
// forward-declares those types, and a unique_ptr needs the complete type to destroy what it owns.
Module::~Module() = default;

// Adds the routes in three groups, one per handler object. Every route carries TokenRule::kNone
// and Who::kAnyCaller, so the table demands nothing of the caller, and a handler added here has to
// verify the token itself if it needs one.
void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  // Turns a member function pointer into a route handler: bind(&SettingAPI::Query) yields a
  // function that calls setting_api_.Query(c). The inner lambda copies `op` and `this`, so it
  // stays valid after Routes returns, but the module must outlive every handler made here.
  auto bind = [this](void (SettingAPI::*op)(http::Context&)) {
    return [this, op](http::Context& c) { (setting_api_.*op)(c); };
  };
  // The token step skips "/core/setting": the safe part is read on the login page, and a full read without a token
  // answers the empty document. The writes verify the caller in their handlers.
  routes.Add({
      {"PUT", "/core/setting", bind(&SettingAPI::Create), "SettingAPI.Create", "store the settings document",
       TokenRule::kNone, Who::kAnyCaller},
      {"PATCH", "/core/setting", bind(&SettingAPI::Update), "SettingAPI.Update",
       "change fields of the settings document", TokenRule::kNone, Who::kAnyCaller},
      {"GET", "/core/setting", bind(&SettingAPI::Query), "SettingAPI.Query", "the settings document", TokenRule::kNone,
       Who::kAnyCaller},
      {"GET", "/core/setting/part", bind(&SettingAPI::QuerySafe), "SettingAPI.QuerySafe",
       "part of the settings document", TokenRule::kNone, Who::kAnyCaller},
  });
  // Same adapter as `bind`, over `variable_api_`; the member pointer's type keeps a handler of
  // another class from being passed by mistake.
  auto var = [this](void (SystemVariableAPI::*op)(http::Context&)) {
    return [this, op](http::Context& c) { (variable_api_.*op)(c); };
  };
  // The token step skips "/core/systemVariable": reads are open, writes verify the caller in their handlers.
  routes.Add({
      {"GET", "/core/systemVariable", var(&SystemVariableAPI::Query), "SystemVariableAPI.Query",
       "list system variables", TokenRule::kNone, Who::kAnyCaller},
      {"GET", "/core/systemVariable/:id", var(&SystemVariableAPI::Get), "SystemVariableAPI.Get",
       "read a system variable", TokenRule::kNone, Who::kAnyCaller},
      {"POST", "/core/systemVariable", var(&SystemVariableAPI::Create), "SystemVariableAPI.Create",
       "create a system variable", TokenRule::kNone, Who::kAnyCaller},
      {"PATCH", "/core/systemVariable/:id", var(&SystemVariableAPI::Update), "SystemVariableAPI.Update",
       "update a system variable", TokenRule::kNone, Who::kAnyCaller},
      {"PUT", "/core/systemVariable/:id", var(&SystemVariableAPI::Replace), "SystemVariableAPI.Replace",
       "replace a system variable", TokenRule::kNone, Who::kAnyCaller},
      {"DELETE", "/core/systemVariable/:id", var(&SystemVariableAPI::Delete), "SystemVariableAPI.Delete",
       "delete a system variable", TokenRule::kNone, Who::kAnyCaller},
      // Uploads are streamed into temporary files as they arrive (the server's upload limit applies) and read
      // there; the import and the update verify their caller like the other writes.
      {"POST", "/core/systemVariable/import/excel/:notSkip", var(&SystemVariableAPI::ImportExcel),
       "SystemVariableAPI.ImportExcel", "spreadsheet import of system variables", TokenRule::kNone, Who::kAnyCaller, 0,
       http::BodyOptions{http::BodyMode::kMultipart, 0}},
      {"POST", "/core/systemVariable/update/excel", var(&SystemVariableAPI::UpdateExcel),
       "SystemVariableAPI.UpdateExcel", "spreadsheet update of system variables", TokenRule::kNone, Who::kAnyCaller, 0,
       http::BodyOptions{http::BodyMode::kMultipart, 0}},
      {"GET", "/core/systemVariable/import/excel/template", var(&SystemVariableAPI::DownloadSystemVarTemplateExcel),
       "SystemVariableAPI.DownloadSystemVarTemplateExcel", "import template spreadsheet", TokenRule::kNone,
       Who::kAnyCaller},
      {"GET", "/core/systemVariable/update/excel/template",
       var(&SystemVariableAPI::DownloadUpdateSystemVarTemplateExcel),
       "SystemVariableAPI.DownloadUpdateSystemVarTemplateExcel", "update template spreadsheet", TokenRule::kNone,
       Who::kAnyCaller},
  });
  // The message counterpart of the two adapters above, calling into `message_api_`.
  auto msg = [this](void (MessageAPI::*op)(http::Context&)) {
    return [this, op](http::Context& c) { (message_api_.*op)(c); };
  };
  // The token step skips "/core/message": the handlers verify the caller. Reads without a token answer as for a
  // caller without messages; writes and state changes refuse it.
  routes.Add({
      {"POST", "/core/message", msg(&MessageAPI::Create), "MessageAPI.Create", "create a message", TokenRule::kNone,
       Who::kAnyCaller},
      {"DELETE", "/core/message/:id", msg(&MessageAPI::Delete), "MessageAPI.Delete", "delete a message",
       TokenRule::kNone, Who::kAnyCaller},
      {"PATCH", "/core/message/:id", msg(&MessageAPI::Update), "MessageAPI.Update", "update a message",
       TokenRule::kNone, Who::kAnyCaller},
      {"PUT", "/core/message/:id", msg(&MessageAPI::Replace), "MessageAPI.Replace", "replace a message",
       TokenRule::kNone, Who::kAnyCaller},
      {"GET", "/core/message/:id", msg(&MessageAPI::Get), "MessageAPI.Get", "read a message", TokenRule::kNone,
       Who::kAnyCaller},
      {"GET", "/core/message", msg(&MessageAPI::Query), "MessageAPI.Query", "list messages", TokenRule::kNone,
       Who::kAnyCaller},
      {"PATCH", "/core/message/restore/:id", msg(&MessageAPI::Restore), "MessageAPI.Restore",
       "restore the caller's deleted copy of a message", TokenRule::kNone, Who::kAnyCaller},
      {"PATCH", "/core/message/read/:id", msg(&MessageAPI::Read), "MessageAPI.Read", "mark a message read",
       TokenRule::kNone, Who::kAnyCaller},
      {"PATCH", "/core/message/read/batch", msg(&MessageAPI::ReadBatch), "MessageAPI.ReadBatch",
       "mark the messages listed in the body read", TokenRule::kNone, Who::kAnyCaller},
      {"GET", "/core/message/read", msg(&MessageAPI::ReadQuery), "MessageAPI.ReadQuery",
       "mark the messages that match the query read", TokenRule::kNone, Who::kAnyCaller},
  });
}

// Builds each provider and registers it at once, stopping at the first refusal, so a failure can
// leave the earlier ones registered. The registry receives raw pointers while the module keeps
// ownership. A second call would replace the providers and destroy the objects whose pointers were
// handed over the first time.
Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  setting_provider_ = std::make_unique<SettingProvider>(providers.Chain(), setting_service_, auther_);
  // The rights are open because SettingProvider::Query reads the token and the project from the
  // call's metadata and refuses a call that lacks either.
  const grpcserver::ProviderRegistry::MethodRights setting_rights = {{"Query", Who::kAnyCaller}};
  // `::core::SettingService` is the generated gRPC service. Without the leading qualifier the name
  // would resolve to the class of the same name in this namespace, which holds the business logic.
  if (auto st = providers.Add<::core::SettingService>(setting_provider_.get(), setting_rights); !st) return st;
  // Besides the service and the token check, this provider gets the root user, as the acting user
  // of gRPC writes, and the caller view.
  variable_provider_ =
      std::make_unique<SystemVariableProvider>(providers.Chain(), variable_service_, root_user_, auther_, callers_);
  // The keys are method names as plain strings, which the compiler does not tie to the provider's
  // methods: a method that is added or renamed needs its entry changed here by hand.
  const grpcserver::ProviderRegistry::MethodRights systemVariable_rights = {
      {"Query", Who::kAnyCaller},  {"Get", Who::kAnyCaller},     {"Delete", Who::kAnyCaller},
      {"Update", Who::kAnyCaller}, {"Replace", Who::kAnyCaller}, {"Create", Who::kAnyCaller}};
  if (auto st = providers.Add<::core::SystemVariableService>(variable_provider_.get(), systemVariable_rights); !st)
    return st;
  // The last registration's status is returned directly and becomes the result of the whole call.
  message_provider_ = std::make_unique<MessageProvider>(providers.Chain(), message_service_, auther_);
  return providers.Add<::core::MessageService>(message_provider_.get(),
                                               {{"Create", Who::kAnyCaller}, {"Query", Who::kAnyCaller}});
}

}  // namespace core::settings
