// The record writes served in process: the reads' fixture with the table-data module built for writing, over the
// recording flows, change log and broker.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/task/pool.h"
#include "tabledata/reads/reads_fixture.h"
#include "tabledata/served_fixture.h"
#include "user/user_store.h"

namespace core::tabledata::testing {

// A batch write checked against writing each record alone: the change-log entries of one type written from entry
// `from` on, those of the table `each` beside those of every other table (the batch's), their record ids and their
// data (through `stable`, which drops what differs by the moments between the writes) in the order written.
struct EntriesOfBothWays {
  std::vector<std::string> ids_each, ids_batch;
  std::vector<Json> data_each, data_batch;
};
template <class Stable>
EntriesOfBothWays EntriesBothWays(const MemoryLog& log, size_t from, const std::string& type, const std::string& each,
                                  Stable stable) {
  EntriesOfBothWays out;
  const auto entries = log.entries;
  for (size_t i = from; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.type != type) continue;
    const std::string id = e.table_data.value("id", Json()).dump();
    (e.ext_name == each ? out.ids_each : out.ids_batch).push_back(id);
    (e.ext_name == each ? out.data_each : out.data_batch).push_back(stable(e.data));
  }
  return out;
}

class WriteTest : public ReadsTest {
 protected:
  // The collaborators every write test gives the module; each test adds its own before ServeWrites.
  ModuleDeps WriteDeps() {
    ModuleDeps deps;
    deps.clock = core::SystemClock();
    deps.db = Shared();
    deps.tables = tables_;
    deps.records = std::shared_ptr<const TableDataStore>(store_.get(), [](const TableDataStore*) {});
    deps.permissions = permissions_;
    deps.data_interfaces = interfaces_;
    deps.root_user = "root";
    deps.log = log_;
    deps.pool = pool_;
    deps.flows = flows_;
    deps.users = std::make_shared<const user::UserStore>(Shared(), tables_, nullptr);
    deps.mq = mq_;
    return deps;
  }
  void ServeWrites(ModuleDeps deps) {
    module_ = std::make_unique<Module>(auther_, std::move(deps));
    engine_ = ServeModule(*module_, auther_);
  }

  Reply Send(const std::string& method, const std::string& user, const std::string& target, const std::string& body,
             system::testing::HeaderList extra = {}) {
    return system::testing::Serve(*engine_, method, target,
                                  system::testing::JsonHeaders(*auther_, project_, user, std::move(extra)), body);
  }

  std::shared_ptr<RecordingFlows> flows_ = std::make_shared<RecordingFlows>();
  std::shared_ptr<task::Pool> pool_ = std::make_shared<task::Pool>();
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
  std::shared_ptr<RecordingMQ> mq_ = std::make_shared<RecordingMQ>();
};

}  // namespace core::tabledata::testing
