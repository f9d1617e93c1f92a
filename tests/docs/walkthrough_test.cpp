// The README's walk-through, run as written: every shell block that is followed by a JSON block is one step, run
// with bash against a core started here from configs/config.yaml (only ports, folders, the Redis server and the
// signing key moved by the environment), and its output must be the JSON shown. In an expected answer a text
// "$NAME" stands for a value that differs from run to run: the first one binds it (and the later commands get it as
// the shell variable NAME), a later one must equal it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/private_redis.h"
#include "support/process.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Step {
  int line = 0;  // of the command block in README.md
  std::string command;
  std::string expected;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The steps of a page: a ```sh block whose next block (after blank lines only) is a ```json block.
std::vector<Step> ParseSteps(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  struct Block {
    size_t open;   // index of the opening fence
    size_t close;  // index of the closing fence
    std::string info;
    std::string body;
  };
  std::vector<Block> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("```")) continue;
    Block b{i, i, lines[i].substr(3), ""};
    size_t j = i + 1;
    for (; j < lines.size() && !lines[j].starts_with("```"); ++j) b.body += lines[j] + "\n";
    b.close = j;
    blocks.push_back(std::move(b));
    i = j;
  }
  std::vector<Step> steps;
  for (size_t k = 0; k + 1 < blocks.size(); ++k) {
    if (blocks[k].info != "sh" || blocks[k + 1].info != "json") continue;
    bool adjacent = true;
    for (size_t l = blocks[k].close + 1; l < blocks[k + 1].open; ++l) {
      if (!lines[l].empty()) adjacent = false;
    }
    if (adjacent) steps.push_back({static_cast<int>(blocks[k].open + 1), blocks[k].body, blocks[k + 1].body});
  }
  return steps;
}

// Compares an answer with the expected one; binds and checks the "$NAME" placeholders. The first difference is
// written to `why` with its path.
bool Matches(const Json& want, const Json& got, std::map<std::string, std::string>& vars, const std::string& path,
             std::string& why) {
  static const std::regex placeholder(R"(^\$([A-Z][A-Z0-9_]*)$)");
  std::smatch m;
  if (want.is_string()) {
    const std::string& w = want.get_ref<const std::string&>();
    if (std::regex_match(w, m, placeholder)) {
      std::string value = got.is_string() ? got.get<std::string>() : got.dump();
      auto [it, fresh] = vars.emplace(m[1].str(), value);
      if (fresh || it->second == value) return true;
      why = path + ": $" + m[1].str() + " was " + it->second + ", here " + value;
      return false;
    }
  }
  if (want.is_object() && got.is_object()) {
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (!got.contains(it.key())) {
        why = path + "." + it.key() + ": missing";
        return false;
      }
      if (!Matches(*it, got[it.key()], vars, path + "." + it.key(), why)) return false;
    }
    for (auto it = got.begin(); it != got.end(); ++it) {
      if (!want.contains(it.key())) {
        why = path + "." + it.key() + ": not in the README (" + it->dump() + ")";
        return false;
      }
    }
    return true;
  }
  if (want.is_array() && got.is_array()) {
    if (want.size() != got.size()) {
      why = path + ": " + std::to_string(got.size()) + " items, the README shows " + std::to_string(want.size());
      return false;
    }
    for (size_t i = 0; i < want.size(); ++i) {
      if (!Matches(want[i], got[i], vars, path + "[" + std::to_string(i) + "]", why)) return false;
    }
    return true;
  }
  if (want == got) return true;
  why = path + ": " + got.dump() + ", the README shows " + want.dump();
  return false;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the command with bash, the bound values exported; answers its standard output.
std::string RunShell(const std::string& command, const std::map<std::string, std::string>& vars,
                     const std::string& dir) {
  std::string script = "set -e\ncd " + ShellQuote(dir) + "\n";
  for (const auto& [k, v] : vars) script += "export " + k + "=" + ShellQuote(v) + "\n";
  script += command;
  std::string path = dir + "/step.sh";
  std::ofstream(path) << script;
  std::string out;
  FILE* f = popen(("timeout 30 bash " + ShellQuote(path) + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

void Replace(std::string& s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

TEST(ReadmeSteps, ShellBlocksFollowedByJsonAreSteps) {
  const std::string page =
      "intro\n```sh\necho 1\n```\n\n```json\n{\"a\":1}\n```\n```sh\nnot a step\n```\ntext\n```json\n{}\n```\n"
      "```bash\nnot one either\n```\n```json\n{}\n```\n";
  auto steps = ParseSteps(page);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].line, 2);
  EXPECT_EQ(steps[0].command, "echo 1\n");
  EXPECT_EQ(Json::parse(steps[0].expected), Json({{"a", 1}}));
}

TEST(ReadmeSteps, PlaceholdersBindOnceAndMustAgreeAfter) {
  std::map<std::string, std::string> vars;
  std::string why;
  Json want = Json::parse(R"({"token":"$TOKEN","n":1,"list":[{"id":"$ID"}]})");
  EXPECT_TRUE(Matches(want, Json::parse(R"({"token":"Bearer x","n":1,"list":[{"id":7}]})"), vars, "", why)) << why;
  EXPECT_EQ(vars["TOKEN"], "Bearer x");
  EXPECT_EQ(vars["ID"], "7");
  struct Case {
    const char* got;
    const char* fault;
  } cases[] = {
      {R"({"token":"Bearer y","n":1,"list":[{"id":7}]})", ".token: $TOKEN was Bearer x"},
      {R"({"token":"Bearer x","n":2,"list":[{"id":7}]})", ".n: 2"},
      {R"({"token":"Bearer x","n":1,"list":[]})", ".list: 0 items"},
      {R"({"token":"Bearer x","n":1,"list":[{"id":7}],"more":true})", ".more: not in the README"},
      {R"({"n":1,"list":[{"id":7}]})", ".token: missing"},
  };
  for (const auto& c : cases) {
    why.clear();
    EXPECT_FALSE(Matches(want, Json::parse(c.got), vars, "", why)) << c.got;
    EXPECT_NE(why.find(c.fault), std::string::npos) << why;
  }
}

TEST(Walkthrough, TheReadmeCommandsGiveTheAnswersItShows) {
  const std::string source = CORE_SOURCE_DIR;
  auto steps = ParseSteps(ReadFile(source + "/README.md"));
  ASSERT_GE(steps.size(), 6u) << "README.md: the walk-through steps were not found";

  TempDir dir;
  PrivateRedis redis;
  ASSERT_TRUE(PortOpen(redis.port())) << "redis-server did not start";
  const int http = FreePort();
  const int grpc = FreePort();
  // configs/config.yaml as it stands; the environment moves only what must not clash with other runs.
  const std::vector<std::string> env = {
      "App.ServerName=core-readme-" + std::to_string(http),
      "App.Server.HTTP.Port=" + std::to_string(http),
      "App.Server.GRPC.Port=" + std::to_string(grpc),
      "App.Redis.Addrs=127.0.0.1:" + std::to_string(redis.port()),
      "App.Etcd.Endpoints=" + Env("CORE_TEST_ETCD_ENDPOINT", "http://127.0.0.1:52379"),
      "App.MQ.MQTT.Host=" + Env("CORE_TEST_MQTT_HOST", "127.0.0.1"),
      "App.MQ.MQTT.Port=" + Env("CORE_TEST_MQTT_PORT", "51883"),
      "App.TSDB.Influx.Addr=" + Env("CORE_TEST_INFLUX_ADDR", "http://127.0.0.1:58086"),
      "App.LocaleDir=" + source + "/configs/locales",
      "App.JWTAuth.SigningKey=readme-walkthrough-key",
  };
  CoreProcess core;
  core.Start({"-c", source + "/configs/config.yaml"}, env, dir.path());
  ASSERT_TRUE(core.WaitForPort(http, 30s)) << core.Stdout() << core.Stderr();
  // The start line names the address, the API document and, with no user yet, the registration route.
  const std::string address = "http://127.0.0.1:" + std::to_string(http);
  ASSERT_TRUE(core.WaitForOutput("HTTP 服务地址 " + address + ", 接口文档 " + address +
                                 "/core/swagger/, 项目 default 尚无用户, 注册管理员: POST " + address +
                                 "/core/register/admin"))
      << core.Stdout();
  // The time-series server of the default is configured: its ping passed (a failed one stops the start).
  EXPECT_EQ(core.Stdout().find("未配置时序数据库"), std::string::npos);

  std::map<std::string, std::string> vars;
  for (const auto& step : steps) {
    std::string command = step.command;
    Replace(command, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(http));
    std::string out = RunShell(command, vars, dir.path());
    Json got = Json::parse(out, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << "README.md:" << step.line << ": not JSON:\n" << out;
    Json want = Json::parse(step.expected, nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << "README.md:" << step.line << ": the answer shown is not JSON";
    std::string why;
    EXPECT_TRUE(Matches(want, got, vars, "", why)) << "README.md:" << step.line << ": " << why << "\n" << out;
  }
  core.Signal(SIGTERM);
  EXPECT_EQ(core.Wait(), 0);

  // Started again over the same data, the project has its administrator: the line no longer offers registration.
  CoreProcess again;
  again.Start({"-c", source + "/configs/config.yaml"}, env, dir.path());
  ASSERT_TRUE(again.WaitForOutput("HTTP 服务地址 " + address + ", 接口文档 " + address + "/core/swagger/"))
      << again.Stdout() << again.Stderr();
  EXPECT_EQ(again.Stdout().find("尚无用户"), std::string::npos) << again.Stdout();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

}  // namespace
}  // namespace core::testing
