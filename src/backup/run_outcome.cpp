/*
 * Keeps one tally per module behind a single mutex and reads it back as verdicts, text or JSON.
 * The recording methods reach a module's entry through At, which creates it on first report, so
 * the texts list modules in that order. Each reader locks only for its own call, so two of them
 * agree only if nothing is recorded in between.
 */
#include "backup/run_outcome.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace core::backup {

// The reference is good only while the caller holds mu_: a later push_back may move the entries.
RunOutcome::Entry& RunOutcome::At(std::string_view module) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.module == module; });
  if (it != entries_.end()) return *it;
  entries_.push_back(Entry{std::string(module)});
  return entries_.back();
}

void RunOutcome::Done(std::string_view module, int64_t n) {
  if (n <= 0) return;
  std::lock_guard lk(mu_);
  At(module).done += n;
}

void RunOutcome::Failed(std::string_view module, int64_t n, bool owned) {
  if (n <= 0) return;
  std::lock_guard lk(mu_);
  Entry& e = At(module);
  e.failed += n;
  // Once false, this stays false: a single report with `owned` false takes the module out of
  // AnyModuleLost, whatever later reports say.
  e.owned = e.owned && owned;
}

void RunOutcome::Lost(std::string_view module, bool owned) {
  std::lock_guard lk(mu_);
  Entry& e = At(module);
  e.lost = true;
  e.owned = e.owned && owned;
}

void RunOutcome::Skipped(std::string_view module, std::string_view what) {
  std::lock_guard lk(mu_);
  auto& skipped = At(module).skipped;
  // A rule meets one item twice (its delete and its creation again): it is named once.
  if (std::find(skipped.begin(), skipped.end(), what) == skipped.end()) skipped.emplace_back(what);
}

std::string RunOutcome::SkippedText() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& e : entries_) {
    if (e.skipped.empty()) continue;
    if (!out.empty()) out += "; ";
    out += fmt::format("{}: {}", e.module, fmt::join(e.skipped, ", "));
  }
  return out;
}

bool RunOutcome::Clean() const {
  std::lock_guard lk(mu_);
  return std::none_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.lost || e.failed > 0; });
}

bool RunOutcome::AnyModuleLost() const {
  std::lock_guard lk(mu_);
  // With 3 failed and 0 done a module counts as lost; with 3 failed and 1 done it does not.
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const Entry& e) { return e.owned && (e.lost || (e.failed > 0 && e.done == 0)); });
}

std::string RunOutcome::Text() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& e : entries_) {
    if (!e.lost && e.failed == 0) continue;
    if (!out.empty()) out += "; ";
    // Counts win over the lost mark: 2 failed and 3 done reads 2/5 even for a lost module.
    if (e.failed > 0) {
      out += fmt::format("{}: {}/{}条失败", e.module, e.failed, e.failed + e.done);
    } else {
      out += fmt::format("{}: 整个模块失败", e.module);
    }
  }
  return out;
}

Json RunOutcome::ToJson() const {
  std::lock_guard lk(mu_);
  Json out = Json::object();
  for (const auto& e : entries_) {
    if (!e.lost && e.failed == 0) continue;
    Json entry{{"failed", e.failed}, {"total", e.failed + e.done}};
    if (e.lost) entry["lost"] = true;
    out[e.module] = std::move(entry);
  }
  return out;
}

}  // namespace core::backup
