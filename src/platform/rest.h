// HTTP connections to a platform service: instances found by discovery, the node filter and round robin as for
// gRPC, a middleware chain (recovery, then the given middlewares), JSON bodies, and the error decoder that turns an
// unsuccessful status into a response error. No HTTP library types here.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"
#include "platform/config.h"
#include "platform/doc.h"
#include "platform/filter.h"
#include "platform/metadata.h"
#include "platform/registry.h"

namespace core::platform {

struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Header names compare without regard to case.
using Headers = std::map<std::string, std::string, HeaderLess>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, without scheme and host
  Headers headers;
  std::string body;
  // The call's context with its transport; the rest client always sets it, a request without one is refused by
  // the token middleware.
  const RestContext* context = nullptr;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

using HttpHandler = std::function<Result<HttpReply>(HttpRequest&)>;
using HttpMiddleware = std::function<HttpHandler(HttpHandler next)>;

class RestClient {
 public:
  ~RestClient();
  const std::string& Name() const { return name_; }

  // One request: `args` as the JSON body ("application/json"), through the middleware chain to an instance picked by
  // discovery; an unsuccessful status is the error decoder's error; a successful reply's JSON body is decoded into
  // `reply` (an empty body decodes nothing).
  Status Invoke(const RestContext& ctx, const std::string& method, const std::string& target, const Json& args,
                Target reply);

  // Ends the registry watch; later requests fail.
  Status Close();

 private:
  friend Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string&, const Config&, const Registry&,
                                                            const std::vector<HttpMiddleware>&);
  RestClient(std::string name, NodeFilter filter, std::chrono::seconds timeout);
  Result<HttpReply> Send(HttpRequest& req);
  Result<std::string> PickAddress(const Ctx& ctx);

  std::string name_;
  NodeFilter filter_;
  std::chrono::seconds timeout_;
  HttpHandler chain_;
  std::shared_ptr<ServiceWatch> watch_;
  std::mutex mu_;
  bool closed_ = false;
  std::atomic<uint64_t> next_{0};
};

// Builds the HTTP client of the instances registered under the discovery name.
Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& service_name, const Config& cfg,
                                                  const Registry& registry,
                                                  const std::vector<HttpMiddleware>& middlewares);

// The error decoder, run after every response: nothing for 200 to 299; otherwise `ParseBody` of the status and body,
// or "未知原因,解析响应错误,<read error>" when the body could not be read (`body` null).
Status DecodeError(long status, const std::string* body, const std::string& read_error);

// URL query escaping of form values: space as "+", every byte but letters, digits and "-_.~" percent-encoded.
std::string QueryEscape(std::string_view s);

}  // namespace core::platform
