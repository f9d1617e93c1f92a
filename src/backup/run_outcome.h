// What an export or restore run failed to carry, module by module: the items whose write (or read) failed beside
// those that went through, and the modules that failed as a whole. The run's end names them in its backup row, its
// background-task record and its operation-log entry, so that a run that lost items never reads as a clean success.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"

namespace core::backup {

class RunOutcome {
 public:
  // `n` items of the module went through, or failed (`owned` as for Lost).
  void Done(std::string_view module, int64_t n = 1);
  void Failed(std::string_view module, int64_t n = 1, bool owned = true);
  // The module failed as a whole (its file could not be read or written). A module of another service (`owned`
  // false: the platform's) is named like any other but does not end the run as failed: a core whose platform
  // services are away still backs up and restores its own data.
  void Lost(std::string_view module, bool owned = true);
  // An item the rule leaves alone by design (the super administrator and his role): neither written nor failed.
  // `what` names it in the outcome.
  void Skipped(std::string_view module, std::string_view what);

  // Whether nothing failed (skipped items are no failure).
  [[nodiscard]] bool Clean() const;
  // The items left alone by design: "角色: 超级管理员; 用户: admin" (empty when none).
  [[nodiscard]] std::string SkippedText() const;
  // Whether a module failed whole: lost, or none of its items went through.
  [[nodiscard]] bool AnyModuleLost() const;
  // The failed modules: "表记录[t]: 46691/60005条失败; 用户: 整个模块失败".
  [[nodiscard]] std::string Text() const;
  // {"<module>": {"failed": n, "total": m}} ("lost": true for a module that failed whole without counts). Only the
  // modules with failures.
  [[nodiscard]] Json ToJson() const;

 private:
  struct Entry {
    std::string module;
    int64_t done = 0;
    int64_t failed = 0;
    bool lost = false;
    bool owned = true;
    std::vector<std::string> skipped;
  };
  Entry& At(std::string_view module);  // under mu_

  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // in the order first met
};

}  // namespace core::backup
