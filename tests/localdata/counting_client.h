// A SQL client that counts the reads of each table and hands every call to the real client: how a test sees how
// many statements a read costs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sql/client.h"

namespace core::localdata::testing {

// Wraps a client and can be passed wherever an sql::Client is expected. The read methods add one
// to the count of their table and then forward; writes, schema changes and helpers are only
// forwarded. A read method added to the interface needs its own Count call here, or its reads go
// unnoticed. The counts measure calls arriving at this object: whatever the inner client calls on
// itself to answer one of them is not seen.
class CountingClient final : public sql::Client {
 public:
  // Shares ownership of the inner client, so the wrapper stays usable after the caller has dropped
  // its own pointer.
  explicit CountingClient(std::shared_ptr<sql::Client> inner) : in_(std::move(inner)) {}

  // The reads of `table` since the last Reset.
  int Reads(const std::string& table) const {
    std::lock_guard lock(mu_);
    // Uses find and not operator[], which would insert an entry and is not available in a const
    // method. A table that was never read answers 0.
    auto it = reads_.find(table);
    return it == reads_.end() ? 0 : it->second;
  }
  // Clears every table at once. A test calls it after its setup, so that only the reads of the
  // step under test are counted.
  void Reset() {
    std::lock_guard lock(mu_);
    reads_.clear();
  }

  Error CheckErr(std::string_view db, const Error& err) const override { return in_->CheckErr(db, err); }
  Result<int64_t> Create(const Ctx& c, std::string_view p, std::string_view t, const sql::Item& r) override {
    return in_->Create(c, p, t, r);
  }
  Status CreateDB(const Ctx& c, std::string_view db) override { return in_->CreateDB(c, db); }
  Status CreateTable(const Ctx& c, std::string_view db, std::string_view t, const sql::TableModel* m) override {
    return in_->CreateTable(c, db, t, m);
  }
  Status DeleteByID(const Ctx& c, std::string_view p, std::string_view t, const Json& id) override {
    return in_->DeleteByID(c, p, t, id);
  }
  // The default argument is repeated because defaults follow the static type: a call made through
  // a CountingClient does not see those declared on the base class.
  Result<int64_t> DeleteFilter(const Ctx& c, std::string_view p, std::string_view t, const sql::QueryOption& q,
                               const sql::TableModel* m = nullptr) override {
    return in_->DeleteFilter(c, p, t, q, m);
  }
  Status DropDB(const Ctx& c, std::string_view db) override { return in_->DropDB(c, db); }
  Status DropTable(const Ctx& c, std::string_view db, std::string_view t) override { return in_->DropTable(c, db, t); }
  Status Find(const Ctx& c, std::string_view p, std::string_view t, const Json& id, sql::Dest d) override {
    // Counted before the call is forwarded, so a read that fails counts like one that succeeds.
    // The same order holds in all the read methods.
    Count(t);
    return in_->Find(c, p, t, id, d);
  }
  Result<int64_t> FindCount(const Ctx& c, std::string_view p, std::string_view t, const sql::QueryOption& q) override {
    Count(t);
    return in_->FindCount(c, p, t, q);
  }
  Result<int64_t> FindMany(const Ctx& c, std::string_view p, std::string_view t, const sql::QueryOption& q,
                           sql::Dest d) override {
    Count(t);
    return in_->FindMany(c, p, t, q, d);
  }
  std::string GetField(std::string_view f) const override { return in_->GetField(f); }
  Result<int64_t> Replace(const Ctx& c, std::string_view p, std::string_view t, const Json& id,
                          const sql::Item& i) override {
    return in_->Replace(c, p, t, id, i);
  }
  Result<int64_t> ReplaceMany(const Ctx& c, std::string_view p, std::string_view t, const sql::QueryOption& q,
                              const sql::Item& i) override {
    return in_->ReplaceMany(c, p, t, q, i);
  }
  Result<int64_t> ReplaceOne(const Ctx& c, std::string_view p, std::string_view t, const sql::Item& i) override {
    return in_->ReplaceOne(c, p, t, i);
  }
  Result<int64_t> Update(const Ctx& c, std::string_view p, std::string_view t, const Json& id,
                         const sql::Item& i) override {
    return in_->Update(c, p, t, id, i);
  }
  Result<int64_t> UpdateMany(const Ctx& c, std::string_view p, std::string_view t, const sql::QueryOption& q,
                             const sql::Item& i) override {
    return in_->UpdateMany(c, p, t, q, i);
  }
  Result<int64_t> UpdateOne(const Ctx& c, std::string_view p, std::string_view t, const sql::Item& i) override {
    return in_->UpdateOne(c, p, t, i);
  }
  Status UpdateTable(const Ctx& c, std::string_view db, std::string_view t, const sql::TableModel* m) override {
    return in_->UpdateTable(c, db, t, m);
  }
  std::string GetTableName(std::string_view p, std::string_view t) const override { return in_->GetTableName(p, t); }
  std::string_view DialectName() const override { return in_->DialectName(); }

  // Overloads the private Count(table), and the number of arguments decides between them: the five
  // of the interface's method lead here, while the single one in the body goes to the counter.
  Result<int64_t> Count(const Ctx& c, std::string_view p, std::string_view t, const sql::QueryOption& q,
                        const sql::TableModel* m) override {
    Count(t);
    return in_->Count(c, p, t, q, m);
  }
  Status FindByID(const Ctx& c, std::string_view p, std::string_view t, const Json& id, sql::Dest d) override {
    Count(t);
    return in_->FindByID(c, p, t, id, d);
  }
  Result<int64_t> FindFilter(const Ctx& c, std::string_view p, std::string_view t, const sql::QueryOption& q,
                             sql::Dest d) override {
    Count(t);
    return in_->FindFilter(c, p, t, q, d);
  }
  // The variants that take a column list are reads like the plain ones and count under the same
  // table name.
  Result<int64_t> FindFilterTable(const Ctx& c, std::string_view p, std::string_view t, const sql::QueryOption& q,
                                  sql::Dest d, const Json& cols) override {
    Count(t);
    return in_->FindFilterTable(c, p, t, q, d, cols);
  }
  Result<int64_t> ReplaceByID(const Ctx& c, std::string_view p, std::string_view t, const Json& id,
                              const sql::Item& i) override {
    return in_->ReplaceByID(c, p, t, id, i);
  }
  Result<int64_t> ReplaceFilter(const Ctx& c, std::string_view p, std::string_view t, const sql::QueryOption& q,
                                const sql::Item& i) override {
    return in_->ReplaceFilter(c, p, t, q, i);
  }
  Result<int64_t> ReplaceModel(const Ctx& c, std::string_view p, std::string_view t, const sql::Item& i) override {
    return in_->ReplaceModel(c, p, t, i);
  }
  Result<int64_t> Save(const Ctx& c, std::string_view p, std::string_view t, const sql::Item& r) override {
    return in_->Save(c, p, t, r);
  }
  Result<int64_t> UpdateByID(const Ctx& c, std::string_view p, std::string_view t, const Json& id,
                             const sql::Item& i) override {
    return in_->UpdateByID(c, p, t, id, i);
  }
  Result<int64_t> UpdateFilter(const Ctx& c, std::string_view p, std::string_view t, const sql::QueryOption& q,
                               const sql::Item& i) override {
    return in_->UpdateFilter(c, p, t, q, i);
  }
  Result<int64_t> UpdateModel(const Ctx& c, std::string_view p, std::string_view t, const sql::Item& i) override {
    return in_->UpdateModel(c, p, t, i);
  }
  // The callback is handed on as it is and works with the client that the inner transaction gives
  // it, not with this wrapper. Reads made through that client therefore do not appear in the
  // counts.
  Status Transaction(const Ctx& c, const std::function<Status(sql::SimpleClient&)>& fc) override {
    return in_->Transaction(c, fc);
  }
  Result<int64_t> FindManyTable(const Ctx& c, std::string_view p, std::string_view t, const sql::QueryOption& q,
                                sql::Dest d, const Json& cols) override {
    Count(t);
    return in_->FindManyTable(c, p, t, q, d, cols);
  }

 private:
  // The lock covers the increment alone and is released before the caller forwards the read. Slow
  // statements on several threads thus do not wait for each other here, and the mutex is not held
  // while the inner client runs.
  void Count(std::string_view table) {
    std::lock_guard lock(mu_);
    // operator[] starts a new table at 0, so its first read makes 1. The name is copied into a
    // string because the view may not outlive the call.
    ++reads_[std::string(table)];
  }

  std::shared_ptr<sql::Client> in_;
  // Guards reads_, and is mutable so that the const method Reads can lock it.
  mutable std::mutex mu_;
  std::map<std::string, int> reads_;
};

}  // namespace core::localdata::testing
