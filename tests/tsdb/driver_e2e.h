// A running core over PostgreSQL, the shared Redis, etcd and broker, with the TSDB section of a driver whose server is
// a loopback stand-in of the test's own (TDengine, Cassandra), and one project: table t1 whose data point temp keeps
// 2 decimals, records r1, r2 and r3, the root user and the ordinary user u1 who may see r1 and r2.
#pragma once

#include <string>

#include <fmt/format.h>

#include "history_fixture.h"
#include "support/process.h"

namespace core::tsdb::testing {

inline std::string DriverCoreConfig(const std::string& stem, int http, int grpc, const std::string& dir,
                                    const std::string& tsdb) {
  return fmt::format(R"J(App:
  ServerName: "core-{14}-{0}"
  RunMode: test
  LocaleDir: "{1}/configs/locales"
  Log: {{Level: 3, Format: text, Output: stdout}}
  Etcd: {{Endpoints: ["{2}"], DialTimeout: 5}}
  EtcdConfig: /core-test/config/
  JWTAuth: {{Enable: true, SigningMethod: HS512, SigningKey: taos-test-key, Expired: 3600, RedisPrefix: "jwt:"}}
  Redis: {{Addrs: ["{3}"]}}
  Server:
    HTTP: {{Host: 127.0.0.1, Port: {0}, Timeout: 30}}
    GRPC: {{Host: 127.0.0.1, Port: {4}, Timeout: 30}}
  Root: {{UserName: root}}
  FileServer: {{FileServer: "{5}/files"}}
  MQ:
    MQType: MQTT
    MQTT: {{Host: "{6}", Port: {7}, ClientIdPrefix: core{14}{0}}}
  Gorm:
    DBType: postgres
    Postgres: {{Host: "{8}", Port: {9}, User: "{10}", Password: "{11}", DBName: "{12}", SSLMode: disable}}
{13})J",
                     http, CORE_SOURCE_DIR, Env("CORE_TEST_ETCD_ENDPOINT", "http://127.0.0.1:52379"),
                     Env("CORE_TEST_REDIS_ADDR", "127.0.0.1:56379"), grpc, dir, Env("CORE_TEST_MQTT_HOST", "127.0.0.1"),
                     Env("CORE_TEST_MQTT_PORT", "51883"), Env("CORE_TEST_PG_HOST", "127.0.0.1"),
                     Env("CORE_TEST_PG_PORT", "55432"), Env("CORE_TEST_PG_USER", "postgres"),
                     Env("CORE_TEST_PG_PASSWORD", ""), Env("CORE_TEST_PG_DB", "postgres"), tsdb, stem);
}


class DriverE2E : public History {
 public:
  // Starts core with the TSDB section on http_ and grpc_ (chosen by the caller) and seeds a project named after
  // `stem`; the reason it could not, or empty.
  static std::string Launch(const std::string& stem, const std::string& tsdb) {
    stem_ = stem;
    dir_ = new core::testing::TempDir();
    const std::string cfg = dir_->Write("config.yaml", DriverCoreConfig(stem, http_, grpc_, dir_->path(), tsdb));
    core_ = new core::testing::CoreProcess();
    core_->Start({"-c", cfg}, {"TZ=Asia/Shanghai"}, dir_->path());
    if (!core_->WaitForPort(http_, 60s) || !core_->WaitForPort(grpc_, 20s)) {
      return "core did not start: " + core_->Stdout() + core_->Stderr();
    }
    project_ = Unique(stem + "_");
    return Seed();
  }

  static std::string Seed() {
    auto fail = [](const std::string& step, const Answer& a) {
      return fmt::format("{}: {} {}", step, a.status, a.text);
    };
    auto reg = Http("POST", "/core/register/admin", "", Json{{"password", kPassword}}.dump());
    if (reg.status != 200) return fail("register", reg);
    auto login = [&](const std::string& name, std::string& token) -> std::string {
      auto in = Http("POST", "/core/auth/login", "", Json{{"username", name}, {"password", kPassword}}.dump());
      if (in.status != 200) return fail("login " + name, in);
      token = in.body.value("token", "");
      return "";
    };
    if (auto e = login("root", root_); !e.empty()) return e;
    auto table = Http(
        "POST", "/core/t/schema", root_,
        R"J({"id":"t1","title":"T1","function":["device"],"schema":{"properties":{"name":{"title":"Name","type":"string"}}},
                          "device":{"tags":[{"id":"temp","name":"温度","fixed":2}]}})J");
    if (table.status != 200) return fail("table", table);
    for (const char* id : {"r1", "r2", "r3"}) {
      auto rec = Http("POST", "/core/t/t1/d", root_, Json{{"id", id}, {"name", id}}.dump());
      if (rec.status != 200) return fail(std::string("record ") + id, rec);
    }
    auto made = Http("POST", "/core/user", root_,
                     Json{{"name", stem_ + "-u1"}, {"password", kPassword}, {"roles", Json::array()}}.dump());
    if (made.status != 200) return fail("user", made);
    u1_.id = made.body.value("InsertedID", "");
    if (auto e = login(stem_ + "-u1", u1_.token); !e.empty()) return e;
    // u1 may see r1 and r2 of t1.
    const std::string doc =
        Json{{"roles", Json::array()},
             {"nodeInUser", Json::array({Json{{"tableId", "t1"}, {"data", {"r1", "r2"}}, {"all", false}}})}}
            .dump();
    std::string cmd = fmt::format("redis-cli -u redis://{} HSET '{}:loginInfo' '{}' '{}' > /dev/null",
                                  Env("CORE_TEST_REDIS_ADDR", "127.0.0.1:56379"), project_, u1_.id, doc);
    if (std::system(cmd.c_str()) != 0) return "redis-cli HSET failed";
    return "";
  }

  static inline std::string stem_;
};

}  // namespace core::tsdb::testing
