// A client of the CQL native protocol, version 4: frames with stream ids over plain TCP, STARTUP with CQL_VERSION
// "3.0.0", the PLAIN token of the password authenticator, QUERY with paging, PREPARE and EXECUTE for bound values,
// unlogged BATCH, the RESULT kinds and ERROR bodies. A session keeps at most `conns_per_host` connections to each
// contact point; a call takes one for itself, so each connection carries one request at a time. Every call runs on
// the caller's thread with poll(2) and ends at its request limit or the caller's deadline, whichever comes first.
// A connection that breaks, answers a frame it cannot read or runs out of time is closed and dropped; the next
// call opens another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::tsdb::cql {

enum class Consistency : uint16_t {
  kAny = 0x0000,
  kOne = 0x0001,
  kTwo = 0x0002,
  kThree = 0x0003,
  kQuorum = 0x0004,
  kAll = 0x0005,
  kLocalQuorum = 0x0006,
  kEachQuorum = 0x0007,
  kLocalOne = 0x000A,
};
// ANY, ONE, TWO, THREE, QUORUM, ALL, LOCAL_QUORUM, EACH_QUORUM or LOCAL_ONE in any letter case; QUORUM when empty.
Result<Consistency> ParseConsistency(std::string_view name);

// The largest frame body read; a longer one (or a negative length) is a broken frame.
inline constexpr int64_t kMaxBody = int64_t{256} << 20;

struct ClusterConfig {
  std::vector<std::string> hosts;  // "host" or "host:port" (9042 when none is named); "[v6]:port" for IPv6
  std::string keyspace;            // made current on every connection; empty: none
  Consistency consistency = Consistency::kQuorum;
  size_t conns_per_host = 1;
  std::chrono::milliseconds connect_timeout{11000};
  std::chrono::milliseconds request_timeout{11000};
  int32_t page_size = 5000;
  // The password authenticator's credentials, used when both are set. The password is never logged.
  std::string username;
  std::string password;
};

// A column type as the server describes it ("option" of the protocol).
struct Type {
  uint16_t id = 0;
  std::string custom;         // the class name of a custom type
  std::vector<Type> params;   // element types of lists, sets, maps and tuples
  // The CQL name in lower case: "varchar", "timestamp", "double", "boolean", "int", "list<int>", ...
  std::string Name() const;
};

struct Column {
  std::string name;
  Type type;
};

// The rows of a result, every page read. Values: texts, numbers (timestamps as milliseconds since the epoch), truth
// values, null; uuids and inet addresses as their text, blobs as "0x" and hex digits; collections as lists and maps.
struct Rows {
  std::vector<Column> columns;
  std::vector<std::vector<Json>> rows;
};

// A statement with the values bound to its "?" markers: texts, numbers, truth values or null. A value that does not
// fit its column's type fails the call before it is sent.
struct Statement {
  std::string text;
  std::vector<Json> values;
};

// An error body of the server: its code and message; the error's text is the message.
inline constexpr int32_t kErrUnprepared = 0x2500;
inline constexpr int32_t kErrBadCredentials = 0x0100;
inline constexpr int32_t kErrInvalid = 0x2200;
// Whether a failed statement found no table of its name (either wording of the server).
bool IsMissingTable(const Error& err);

class Conn;

class Session {
 public:
  explicit Session(ClusterConfig cfg);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement and reads every page. Without values it is sent as a QUERY; with values it is prepared (once
  // per connection) and executed with the values encoded by the types the server gave for the markers.
  Result<Rows> Query(const Ctx& ctx, std::string_view text, const std::vector<Json>& values = {});
  // One unlogged batch of prepared statements.
  Status Batch(const Ctx& ctx, const std::vector<Statement>& statements);
  // Closes every idle connection; calls after it open new ones.
  void Close();

  // The connections open now (idle or in use).
  size_t Open() const;

 private:
  struct Host;
  struct Lease;
  Result<Lease> Acquire(const Ctx& ctx, std::chrono::steady_clock::time_point deadline);
  void Release(Lease& lease, bool healthy);
  Result<std::unique_ptr<Conn>> Connect(const Ctx& ctx, const std::string& addr,
                                        std::chrono::steady_clock::time_point deadline);
  std::chrono::steady_clock::time_point Deadline(const Ctx& ctx) const;

  const ClusterConfig cfg_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Host>> hosts_;
  size_t next_host_ = 0;
};

}  // namespace core::tsdb::cql
