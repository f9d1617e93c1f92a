// The edge step: project ids refused before any handler, JSON bodies parsed within the depth limit.
#include <gtest/gtest.h>

#include "frame/http/engine.h"
#include "frame/http/middleware.h"
#include "frame/http/reply.h"

namespace core::http {
namespace {

struct Answer {
  int status;
  Json body;
};

class EdgeTest : public ::testing::Test {
 protected:
  // Each call replaces the engine, so a test can switch dialect or depth midway, while ran_ keeps
  // counting across engines. A depth of 0 gives the default limit, which the cases below pin at
  // 64.
  void Build(std::string dialect, int depth) {
    engine_ = std::make_unique<Engine>("test");
    engine_->Use(EdgeInputMiddleware(std::move(dialect), depth));
    // The count goes up before the body is parsed, so ran_ tells whether the edge step let the
    // request through, even when ParseJSON then refuses the body.
    auto handler = [this](Context& c) {
      ++ran_;
      Json doc;
      if (c.Method() == "POST") {
        if (auto st = ParseJSON(c, doc); !st) return ResError(c, st.error());
      }
      ResOK(c);
    };
    engine_->GET("/core/x", handler);
    engine_->POST("/core/x", handler);
  }
  // Runs one request through the engine in memory, with no socket, so a header value can hold a
  // raw CR LF or newline. The query is passed percent-encoded, as in a URL.
  Answer Serve(const std::string& method, const std::string& query,
               std::vector<std::pair<std::string, std::string>> headers, std::string body = "") {
    Request r;
    r.method = method;
    r.path = r.raw_path = "/core/x";
    r.target = r.path + (query.empty() ? "" : "?" + query);
    r.raw_query = query;
    r.query = ParseQuery(query);
    // Headers are added one by one in the order given, so a case can send the same name twice.
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    r.body = std::move(body);
    Context c(std::move(r));
    engine_->Serve(c);
    // With exceptions off, a reply that is not JSON becomes a discarded value instead of a throw.
    return Answer{c.Res().status, Json::parse(c.Res().body, nullptr, false)};
  }

  std::unique_ptr<Engine> engine_;
  int ran_ = 0;
};

TEST_F(EdgeTest, ProjectIdsTheStoreCannotNameAreRefusedBeforeAnyHandler) {
  Build("postgres", 0);
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  };
  // The id may come from the header or the query, and one good value does not excuse a bad one
  // elsewhere. In the queries %00 is NUL, %27 a single quote and %22 a double quote.
  const std::vector<Case> cases = {
      {"plain id", "", {{"x-request-project", "p1"}}, false},
      {"no id at all", "", {}, false},
      {"CR LF in the header", "", {{"x-request-project", "p\r\nx-evil: 1"}}, true},
      {"NUL in the query", "x-request-project=p%00x", {}, true},
      {"quote in the query", "x-request-project=p%27x", {}, true},
      {"blank id", "", {{"X-Request-Project", "   "}}, true},
      {"over 63 bytes on PostgreSQL", "", {{"x-request-project", std::string(64, 'p')}}, true},
      {"good header, bad query", "x-request-project=a%22b", {{"x-request-project", "p1"}}, true},
      {"bad second header", "", {{"x-request-project", "p1"}, {"x-request-project", "p\n"}}, true},
  };
  for (const auto& c : cases) {
    int before = ran_;
    auto a = Serve("GET", c.query, c.headers);
    if (c.refused) {
      EXPECT_EQ(a.status, 400) << c.name;
      EXPECT_EQ(a.body["code"], 100030001) << c.name;
      EXPECT_EQ(ran_, before) << c.name << ": the handler ran";
    } else {
      EXPECT_EQ(a.status, 200) << c.name;
      EXPECT_EQ(ran_, before + 1) << c.name;
    }
  }
  // SQLite and MySQL allow one byte more.
  Build("sqlite3", 0);
  EXPECT_EQ(Serve("GET", "", {{"x-request-project", std::string(64, 'p')}}).status, 200);
}

TEST_F(EdgeTest, BodiesNestedBeyondTheLimitArePlainBadRequests) {
  Build("sqlite3", 0);
  // The brackets balance, so depth is the only ground for refusing this text of 500,000 bytes.
  const std::string deep = std::string(250000, '[') + std::string(250000, ']');
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"a list 250,000 deep", deep, 400},
      {"a user form with a deep extra", R"({"name":"a","extra":{"k":)" + deep + "}}", 400},
      {"64 levels", std::string(64, '[') + std::string(64, ']'), 200},
      {"65 levels", std::string(65, '[') + std::string(65, ']'), 400},
  };
  for (const auto& c : cases) {
    auto a = Serve("POST", "", {}, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(a.body["code"], 100020001) << c.name;
      // The whole reply is searched, so the check does not depend on which field carries the text.
      EXPECT_NE(a.body.dump().find("json: nesting depth exceeds 64"), std::string::npos) << a.body.dump();
    }
  }
  // The limit is the setting's.
  Build("sqlite3", 3);
  // Only brackets count as levels: the 1 inside three lists is still depth 3, and a fourth list
  // passes the limit.
  EXPECT_EQ(Serve("POST", "", {}, "[[[1]]]").status, 200);
  EXPECT_EQ(Serve("POST", "", {}, "[[[[1]]]]").status, 400);
}

}  // namespace
}  // namespace core::http
