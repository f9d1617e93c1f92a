// The system variables served in process: the settings module with its variable routes on the engine, the operation
// log over the same database, the cached variables in a Redis and the notices on an MQTT broker, with an inbox that
// records what a subscriber of the project's topics receives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/caches.h"
#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "frame/mq/mq.h"
#include "frame/redis/redis.h"
#include "oplog/module.h"
#include "settings/module.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"
#include "user/caller_view.h"

namespace core::settings::testing {

using namespace std::chrono_literals;

using ::core::testing::WaitUntil;

struct Message {
  std::string topic;
  Json body;
};

// What a subscriber received, in arrival order.
class Inbox {
 public:
  mq::Handler Take() {
    return [this](const std::string& topic, const std::vector<std::string>&, const std::string& payload) {
      std::lock_guard lk(mu_);
      messages_.push_back({topic, Json::parse(payload, nullptr, false)});
    };
  }
  std::vector<Message> All() {
    std::lock_guard lk(mu_);
    return messages_;
  }
  std::vector<Message> Under(const std::string& prefix) {
    std::vector<Message> out;
    for (auto& m : All()) {
      if (m.topic.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
  bool Has(const std::string& topic) {
    for (auto& m : All()) {
      if (m.topic == topic) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    messages_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Message> messages_;
};

// The parts of the fixture that do not depend on the database: the authenticator, the caches and the engine.
struct VariableServer {
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  std::shared_ptr<cache::Caches> caches = std::make_shared<cache::Caches>(core::SystemClock());
  std::shared_ptr<SettingStore> setting_store;
  std::unique_ptr<oplog::Module> log_module;  // the one log writer, as the application builds it
  std::unique_ptr<Module> module;
  std::unique_ptr<http::Engine> engine;
  // Set before Build: the spreadsheets' work folder and the acting user's name in their log.
  std::string excel_folder = std::string(kExcelWorkFolder);
  UserNameLookup user_name;

  // Builds everything over the clients; the returned text is empty on success.
  std::string Build(std::shared_ptr<sql::Client> db, std::shared_ptr<redis::Client> redis,
                    std::shared_ptr<mq::MQ> mq) {
    OperationOptions o;
    o.address = "http://127.0.0.1:1";  // nothing listens: the dependency list stays absent
    o.timeout = 1s;
    auto store = SettingStore::New(nullptr, db, redis, o);
    if (!store) return store.error().Text();
    setting_store = *store;
    oplog::LogStoreDeps deps;
    deps.db = db;
    deps.settings = setting_store;
    log_module = std::make_unique<oplog::Module>(auther, core::SystemClock(), deps, "root");
    SystemVariableDeps deps_v{db, redis, std::move(mq), log_module->LogWriter(), "root"};
    deps_v.user_name = user_name;
    deps_v.clock = core::SystemClock();
    // Who may write as a service: root and applications, read from the project's users.
    deps_v.callers = std::make_shared<const user::CallerView>(db, caches, nullptr, nullptr, "root");
    deps_v.excel_folder = excel_folder;
    module = std::make_unique<Module>(auther, setting_store, caches, "", std::move(deps_v));
    http::RouteTable table({"/core/systemVariable"});
    module->Routes(table);
    engine = std::make_unique<http::Engine>("test");
    auto st = table.Register(*engine, auth::TokenRuleGuard(auther));
    return st ? std::string() : st.error().Text();
  }

  system::testing::Reply Call(const std::string& project, const std::string& method, const std::string& target,
                              std::string body = "", std::vector<std::pair<std::string, std::string>> extra = {},
                              bool token = true) {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project}};
    if (token) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther, project, "u1"));
    for (auto& e : extra) h.push_back(std::move(e));
    return system::testing::Serve(*engine, method, target, h, std::move(body));
  }
};

}  // namespace core::settings::testing
