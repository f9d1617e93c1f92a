/*
 * Opens a service's gRPC connection and HTTP client on demand and closes them at clean-up. A
 * getter looks under the shared lock, releases it, lets the creating method look again under the
 * exclusive lock, then reads the pointer under a new shared lock. The release matters because
 * std::shared_mutex cannot be upgraded, and locking it again in the same thread could deadlock.
 */
#include "platform/holders.h"

#include "frame/log/log.h"
#include "platform/errors.h"

namespace core::platform {

// The registry is kept by reference and must outlive the holder.
ServiceHolder::ServiceHolder(std::string service_name, Config cfg, const Registry& registry, DialOptions opts,
                             std::vector<HttpMiddleware> middlewares)
    : service_name_(std::move(service_name)),
      config_(std::move(cfg)),
      registry_(registry),
      opts_(std::move(opts)),
      middlewares_(std::move(middlewares)) {}

Error ServiceHolder::NewClientEmpty() { return NewMsg("客户端是空"); }

Status ServiceHolder::CreateConn() {
  std::unique_lock lk(lock_);
  if (conn_) return Ok();  // another thread opened it meanwhile
  log::Info("{} grpc client cc, {}", service_name_, ConfigText(config_));
  auto conn = platform::CreateConn(service_name_, config_, registry_, opts_);
  // The pointer stays empty on failure, so the next call tries again.
  if (!conn) return Fail(NewMsg("grpc.Dial error: {}", conn.error().Text()));
  conn_ = std::move(*conn);
  return Ok();
}

Status ServiceHolder::CreateRestConn() {
  std::unique_lock lk(lock_);
  if (rest_client_) return Ok();
  log::Info("{} http client createConn, {}", service_name_, ConfigText(config_));
  auto rc = platform::CreateRestConn(service_name_, config_, registry_, middlewares_);
  if (!rc) return Fail(NewMsg("rest error: {}", rc.error().Text()));
  rest_client_ = std::move(*rc);
  return Ok();
}

Result<std::shared_ptr<RestClient>> ServiceHolder::GetRestClient() {
  {
    std::shared_lock lk(lock_);
    if (rest_client_) return rest_client_;
  }
  if (auto st = CreateRestConn(); !st) return Fail(st.error());
  std::shared_lock lk(lock_);
  if (!rest_client_) return Fail(NewClientEmpty());
  return rest_client_;
}

// The pointers are closed but not reset, so later getters still return the closed objects.
void ServiceHolder::Cleanup() {
  std::unique_lock lk(lock_);
  if (rest_client_) {
    if (auto st = rest_client_->Close(); !st) log::Error("rest close error: {}", st.error().Text());
  }
  if (conn_) {
    if (auto st = conn_->Close(); !st) log::Error("grpc close error: {}", st.error().Text());
  }
}

Status AlgorithmHolder::Open() {
  // When the second step fails, the HTTP client stays open until Cleanup.
  if (auto st = CreateRestConn(); !st) return st;
  return CreateConn();
}

}  // namespace core::platform
