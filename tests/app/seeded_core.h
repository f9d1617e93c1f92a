// A running core on PostgreSQL with small seeded projects: the root user, an administrator (a member of the
// administrators' role), an ordinary user without any grant and a share-link user, each with a token, plus a user
// token of another project and the platform's service token. Shared by the rights walk and the privilege cases.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/rights.h"
#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"

namespace core::testing {

using Json = nlohmann::json;

struct Answer {
  long status = 0;
  Json body;          // the decoded body (null when it is no JSON)
  std::string text;   // the body as received
  std::string token;  // the header "Token", when set
  int64_t Code() const {
    if (!body.is_object()) return 0;
    auto it = body.find("code");
    return it != body.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  }
};

// One seeded project and the tokens of its callers ("Bearer ..." texts; empty for no token).
struct SeededProject {
  std::string id;
  std::string root_token;
  std::string admin_token, admin_id;
  std::string user_token, user_id;
  std::string share_token, share_id;
};

inline constexpr const char* kSeedPassword = "Seed@Pass123";
inline constexpr const char* kAdminRoleId = "63bbe63057ed18243e9d9d02";

// The PostgreSQL server a core keeps its projects on (StoreAt::Shared(): the shared test server).
using StoreAt = PgConn;

class SeededCore {
 public:
  // Starts the process (once per test program) and seeds nothing yet; nullptr with the reason when it cannot.
  static SeededCore* Get(std::string* why);
  // A process of the caller's own on `store` (a server the test may stop); nullptr with the reason.
  static std::unique_ptr<SeededCore> StartOn(const StoreAt& store, std::string* why);

  Answer Http(const std::string& method, const std::string& path, const std::string& project,
              const std::string& token, const std::string& body = "", const std::vector<std::string>& extra = {});
  // Registers the project, creates its users and share link, and logs them in.
  std::optional<SeededProject> Seed(const std::string& project, std::string* why);
  // Removes a seeded project's schema (its tables and rows) from the test database.
  static void DropProject(const std::string& project);
  // One statement on the test database with bound values: the first column of each row (a failure is reported).
  static std::vector<std::string> Sql(const std::string& statement, const std::vector<std::string>& params = {});
  // The platform services' token: the root user's token of the project "default".
  std::string ServiceToken();
  std::shared_ptr<grpc::Channel> Channel() { return channel_; }
  CoreProcess& Process() { return process_; }
  int HttpPort() const { return http_; }
  // The folder of the process's files (its configuration, "media", "files", "backup").
  const std::string& Dir() const { return dir_.path(); }

 private:
  SeededCore() = default;
  bool Start(const StoreAt& store, std::string* why);

  TempDir dir_;
  CoreProcess process_;
  int http_ = 0, grpc_ = 0;
  std::string start_failure_;  // why the start failed, when it did
  std::shared_ptr<grpc::Channel> channel_;
};

// A suite on the shared seeded core with one project of its own, seeded once for the suite (named by a stem and the
// core's HTTP port) and dropped after it; every case of a suite whose start or seed failed fails with the reason.
// `Suite` is the deriving suite, so that each suite holds its own core, project and failure.
template <class Suite>
class SeededSuite : public ::testing::Test {
 protected:
  // Joins the core (starting it once per program) and seeds the project; false, with failure_ set, when either
  // fails.
  static bool StartSeeded(const std::string& stem) {
    std::string why;
    core_ = SeededCore::Get(&why);
    if (!core_) {
      failure_ = why;
      return false;
    }
    auto p = core_->Seed(stem + std::to_string(core_->HttpPort()), &why);
    if (!p) {
      failure_ = why;
      return false;
    }
    p_ = *p;
    return true;
  }
  static void TearDownTestSuite() {
    if (!p_.id.empty()) SeededCore::DropProject(p_.id);
  }
  void SetUp() override {
    if (!failure_.empty()) GTEST_FAIL() << failure_;
  }

  // A request in the suite's project.
  static Answer Call(const std::string& method, const std::string& path, const std::string& token,
                     const Json& body = Json(), const std::vector<std::string>& extra = {}) {
    return core_->Http(method, path, p_.id, token, body.is_null() ? "" : body.dump(), extra);
  }

  static inline SeededCore* core_ = nullptr;
  static inline std::string failure_;
  static inline SeededProject p_;
};

}  // namespace core::testing
