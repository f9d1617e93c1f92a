#include "platform/client.h"

#include "platform/auth.h"
#include "platform/holders.h"
#include "platform/registry.h"

namespace core::platform {

Client::Client() = default;
Client::~Client() = default;

Result<std::string> Client::GetToken() { return auth_client_->Token(); }

struct ClientBuilder {
  static Result<OpenedClient> Build(const std::shared_ptr<etcd::Client>& cli, Config cfg,
                                    std::shared_ptr<core::Clock> clock, const ClientOptions& opts) {
    if (!cli) return core::Fail(Errorf("etcdclient: no available endpoints"));
    SettingsStore& store = opts.store ? *opts.store : ProcessSettingsStore();
    auto effective = EffectiveConfig(*cli, std::move(cfg), store, opts.environ_entries);
    if (!effective) return core::Fail(effective.error());

    std::shared_ptr<Client> c(new Client());
    c->cfg_ = std::move(*effective);
    c->registry_ = std::make_unique<Registry>(cli, opts.registry_namespace);
    c->auth_client_ = std::make_unique<auth::Client>(c->cfg_, std::move(clock));
    auth::Client* ac = c->auth_client_.get();
    c->credential_ = std::make_shared<auth::CustomCredential>([ac] { return ac; });
    DialOptions dial{c->credential_};
    std::vector<HttpMiddleware> mws{c->credential_->HttpToken()};
    const Registry& r = *c->registry_;

    c->spm_client_ = std::make_unique<SpmHolder>(c->cfg_, r, dial, mws);
    c->core_client_ = std::make_unique<CoreHolder>(c->cfg_, r, dial, mws);
    c->auth_client_->SetClient(c->spm_client_.get(), c->core_client_.get());
    c->flow_client_ = std::make_unique<FlowHolder>(c->cfg_, r, dial, mws);
    c->warning_client_ = std::make_unique<WarningHolder>(c->cfg_, r, dial, mws);
    c->driver_client_ = std::make_unique<DriverHolder>(c->cfg_, r, dial, mws);
    c->data_service_client_ = std::make_unique<DataServiceHolder>(c->cfg_, r, dial, mws);
    c->flow_engine_client_ = std::make_unique<EngineHolder>(c->cfg_, r, dial, mws);
    c->report_client_ = std::make_unique<ReportHolder>(c->cfg_, r, dial, mws);
    c->live_client_ = std::make_unique<LiveHolder>(c->cfg_, r, dial, mws);
    c->algorithm_client_ = std::make_unique<AlgorithmHolder>(c->cfg_, r, dial, mws);
    if (auto st = c->algorithm_client_->Open(); !st) return core::Fail(st.error());

    auto cleanup = [c] {
      for (ServiceHolder* h : std::initializer_list<ServiceHolder*>{
               c->spm_client_.get(), c->core_client_.get(), c->flow_client_.get(), c->warning_client_.get(),
               c->driver_client_.get(), c->data_service_client_.get(), c->flow_engine_client_.get(),
               c->report_client_.get(), c->live_client_.get(), c->algorithm_client_.get()}) {
        h->Cleanup();
      }
    };
    return OpenedClient{std::move(c), std::move(cleanup)};
  }
};

Result<OpenedClient> NewClient(const std::shared_ptr<etcd::Client>& cli, Config cfg, std::shared_ptr<core::Clock> clock,
                               const ClientOptions& opts) {
  return ClientBuilder::Build(cli, std::move(cfg), RequireClock(std::move(clock), "platform::NewClient"), opts);
}

}  // namespace core::platform
