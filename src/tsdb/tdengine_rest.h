// The TDengine connector of this service: statements sent to the server's REST endpoint (POST /rest/sql with basic
// credentials), the JSON answer read into column names, column types and rows. The data source name is the
// connector's own form "user:password@http(host:port)/db" (https in place of http for TLS; "/db" optional).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::tsdb {

// The parts of a data source name. The password is never written to a log or an error text.
struct TaosSource {
  std::string user;
  std::string password;
  std::string scheme;  // "http" or "https"
  std::string host;
  int port = 0;
  std::string database;  // may be empty
};
// Reads "user:password@http(host:port)/db"; a text of another form fails without repeating it (it holds the password).
Result<TaosSource> ParseTaosSource(std::string_view dsn);

// The answer of one statement: the column names and the server's type names, in column order, and the rows.
struct TaosRows {
  std::vector<std::string> names;
  std::vector<std::string> types;
  Json rows = Json::array();  // a list of lists, one value per column
};

class TaosConn {
 public:
  virtual ~TaosConn() = default;
  // Runs a statement that returns rows. A refusal of the server fails with its own description ("desc").
  virtual Result<TaosRows> Query(const Ctx& ctx, std::string_view statement) = 0;
  // No further statement is sent.
  virtual Status Close() = 0;
};

// The number of rows a write statement affected: the one row of the one column the server answers it with.
Result<int64_t> AffectedRows(const TaosRows& answer);

// Opens a connection handle by connector name and data source name; nothing is contacted yet. Only "taosRestful"
// is built; any other name (also "taosWS", the websocket connector) fails naming the connector. `limit` bounds each
// statement (0: only the caller's deadline).
Result<std::shared_ptr<TaosConn>> OpenTaos(std::string_view driver_name, std::string_view dsn,
                                           std::chrono::milliseconds limit);

}  // namespace core::tsdb
