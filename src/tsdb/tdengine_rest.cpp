/*
 * Sends SQL statements to TDengine over its REST interface and turns the JSON answers into column
 * names, types and rows. OpenTaos parses the source with ParseTaosSource and builds a RestConn,
 * whose Query posts the statement through Send and then checks the shape of what came back. After
 * construction the connection changes nothing but its closed flag, and each statement is a request
 * of its own.
 */
#include "tsdb/tdengine_rest.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "frame/curl/curl_util.h"
#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::tsdb {
namespace {

// Answers above this size are refused rather than held in memory.
constexpr size_t kMaxAnswer = size_t{512} << 20;

// The message gives the expected form and the reason but not the source itself, which holds a
// password.
Error BadSource(std::string_view why) {
  return WithKind(Errorf(fmt::format("tdengine 连接地址格式应为 user:password@http(host:port)/db: {}", why)),
                  ErrorKind::kInvalidInput);
}

class RestConn final : public TaosConn {
 public:
  RestConn(TaosSource source, std::chrono::milliseconds limit) : source_(std::move(source)), limit_(limit) {
    url_ = fmt::format("{}://{}:{}/rest/sql", source_.scheme, source_.host, source_.port);
    if (!source_.database.empty()) url_ += "/" + source_.database;
  }

  Result<TaosRows> Query(const Ctx& ctx, std::string_view statement) override {
    auto doc = Send(ctx, statement);
    if (!doc) return Fail(doc.error());
    TaosRows out;
    auto meta = doc->find("column_meta");
    if (meta != doc->end() && meta->is_array()) {
      for (const auto& col : *meta) {
        // The first two entries of a column are its name and type; anything after them is ignored.
        if (!col.is_array() || col.size() < 2 || !col[0].is_string() || !col[1].is_string()) {
          return Fail(Errorf("tdengine 返回的列信息无法读取"));
        }
        out.names.push_back(col[0].get<std::string>());
        out.types.push_back(col[1].get<std::string>());
      }
    }
    if (auto data = doc->find("data"); data != doc->end() && data->is_array()) {
      for (auto& row : *data) {
        // Every row is checked against the column count, so callers may index a row by column
        // position.
        if (!row.is_array() || row.size() != out.names.size()) return Fail(Errorf("tdengine 返回的行与列数不符"));
      }
      out.rows = std::move(*data);
    }
    return out;
  }

  Status Close() override {
    // Later statements are refused in Send; a request already under way is not stopped by this.
    closed_->store(true);
    return Ok();
  }

 private:
  Result<Json> Send(const Ctx& ctx, std::string_view statement) {
    if (closed_->load()) return Fail(KindError(ErrorKind::kUnavailable, "tdengine 客户端已关闭"));
    if (ctx.Done())
      return Fail(KindError(ctx.Cancelled() ? ErrorKind::kCancelled : ErrorKind::kDeadline, "请求已结束"));
    curl::Request r;
    r.url = url_;
    r.post = true;
    r.body = std::string(statement);
    r.content_type = "text/plain; charset=utf-8";
    r.no_proxy = true;
    r.max_body = kMaxAnswer;
    r.username = source_.user;
    r.password = source_.password;
    std::chrono::milliseconds limit = limit_;
    // The shorter limit wins: 30 s configured with 5 s left gives 5 s. The floor of 1 ms matters
    // because zero stands for no limit.
    if (auto left = ctx.Remaining()) {
      const auto l = std::max(*left, std::chrono::milliseconds(1));
      if (limit.count() == 0 || l < limit) limit = l;
    }
    r.limit = limit;
    auto out = curl::Perform(ctx, r);
    if (!out.ok()) {
      // A time-out gets the deadline kind, which the batch task in TDengine::Write tests for.
      if (out.rc == CURLE_OPERATION_TIMEDOUT)
        return Fail(KindError(ErrorKind::kDeadline, "tdengine 请求超时: " + out.error));
      return Fail(KindError(out.Kind(), "tdengine 请求失败: " + out.error));
    }
    auto doc = util::ParseOutsideJson(out.body);
    if (!doc || !doc->is_object()) {
      return Fail(Errorf(fmt::format("tdengine 返回无法解析 (状态 {})", out.status)));
    }
    // An answer without a code counts as -1 and so as a failure, even with status 200. A code of
    // 255 gives a text starting with [0xff]; the server's description follows it, and the driver
    // searches that text for a missing table or database.
    const int64_t code = doc->value("code", int64_t{-1});
    if (code != 0 || out.status / 100 != 2) {
      std::string desc = doc->value("desc", std::string());
      if (desc.empty()) desc = fmt::format("状态 {}", out.status);
      return Fail(Errorf(fmt::format("[0x{:x}] {}", code < 0 ? 0 : code, desc)));
    }
    return std::move(*doc);
  }

  TaosSource source_;
  std::chrono::milliseconds limit_;
  std::string url_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

Result<int64_t> AffectedRows(const TaosRows& answer) {
  // An insert answers with one column and one row holding the count; any other shape is an error
  // rather than zero.
  if (answer.names.size() != 1 || answer.rows.size() != 1 || !answer.rows[0].is_array() || answer.rows[0].empty() ||
      !answer.rows[0][0].is_number_integer()) {
    return Fail(Errorf("tdengine 返回的影响行数无法读取"));
  }
  return answer.rows[0][0].get<int64_t>();
}

Result<TaosSource> ParseTaosSource(std::string_view dsn) {
  TaosSource s;
  size_t at = std::string_view::npos;
  // The last match is taken, so a password may contain an @. In u:p@x@http(h:6041)/db the login is
  // u:p@x, and dropping the @ and the bracket leaves the scheme http.
  for (const char* scheme : {"@http(", "@https("}) {
    if (auto p = dsn.rfind(scheme); p != std::string_view::npos) {
      at = p;
      s.scheme = std::string(scheme + 1, std::strlen(scheme) - 2);
      break;
    }
  }
  if (at == std::string_view::npos) return Fail(BadSource("缺少 @http(主机:端口)"));
  const std::string_view login = dsn.substr(0, at);
  // The first colon divides the login, so a password may hold further colons but a user name may
  // not.
  const auto colon = login.find(':');
  s.user = std::string(login.substr(0, colon));
  if (colon != std::string_view::npos) s.password = std::string(login.substr(colon + 1));
  // Skips the @, the scheme and the opening bracket: in the example above 5 + 4 + 2 = 11, where
  // the host starts.
  std::string_view rest = dsn.substr(at + s.scheme.size() + 2);
  const auto close = rest.find(')');
  if (close == std::string_view::npos) return Fail(BadSource("缺少 )"));
  const std::string_view hostport = rest.substr(0, close);
  rest.remove_prefix(close + 1);
  // The last colon is used so that a host like [::1] keeps its own.
  const auto pc = hostport.rfind(':');
  if (pc == std::string_view::npos || pc == 0) return Fail(BadSource("缺少主机或端口"));
  s.host = std::string(hostport.substr(0, pc));
  const std::string_view port = hostport.substr(pc + 1);
  // The whole text has to be a number, so 6041x is refused as well as 0 and 70000.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), s.port);
  if (ec != std::errc() || end != port.data() + port.size() || s.port <= 0 || s.port > 65535) {
    return Fail(BadSource("端口无效"));
  }
  if (!rest.empty()) {
    if (rest.front() != '/') return Fail(BadSource("数据库名前应为 /"));
    rest.remove_prefix(1);
    // Parameters after a question mark are dropped, and a lone / leaves the database empty.
    s.database = std::string(rest.substr(0, rest.find('?')));
  }
  // Host and database go into the request URL as they are, where these characters would shift its
  // parts.
  for (char c : s.host + s.database) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7f || c == '/' || c == '?' || c == '#' || c == '@')
      return Fail(BadSource("主机或数据库名含有不允许的字符"));
  }
  return s;
}

Result<std::shared_ptr<TaosConn>> OpenTaos(std::string_view driver_name, std::string_view dsn,
                                           std::chrono::milliseconds limit) {
  if (driver_name != "taosRestful") {
    if (driver_name == "taosWS") {
      return Fail(KindError(ErrorKind::kUnavailable, "连接器 taosWS (websocket) 未提供, 请使用 taosRestful"));
    }
    return Fail(KindError(ErrorKind::kInvalidInput, fmt::format("sql: unknown driver \"{}\"", driver_name)));
  }
  // Nothing is sent yet; an unreachable server shows only at the first Query.
  auto source = ParseTaosSource(dsn);
  if (!source) return Fail(source.error());
  std::shared_ptr<TaosConn> conn = std::make_shared<RestConn>(std::move(*source), limit);
  return conn;
}

}  // namespace core::tsdb
