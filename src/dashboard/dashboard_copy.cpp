// The copy of a dashboard under a new id and name, with the cells of its pages renamed.
#include <openssl/rand.h>

#include <unordered_map>
#include <unordered_set>

#include "dashboard/catalog_store.h"
#include "dashboard/dashboard_service.h"
#include "entity/base.h"
#include "util/json_text.h"

namespace core::dashboard {
namespace {

constexpr const char* kService = "service";

// Page texts nest their cells' settings, but never this deep.
constexpr int kPageDepth = 512;
// Random draws for one key before the free keys of its prefix are searched in order (a prefix whose 65,536 keys
// are nearly all taken would otherwise keep drawing).
constexpr int kRandomDraws = 64;

std::string Hex4(uint16_t v) {
  static const char* hex = "0123456789abcdef";
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i) {
    out[static_cast<size_t>(i)] = hex[v & 0xF];
    v = static_cast<uint16_t>(v >> 4);
  }
  return out;
}

// The text of a key as a JSON string holds it, without the quotes.
std::string Escaped(const std::string& key) {
  std::string out;
  util::AppendJsonString(out, key);
  return out.size() >= 2 ? out.substr(1, out.size() - 2) : out;
}

// The old keys of a page text, each with its new key, matched in one pass: at every place of the text the longest
// old key that starts there is replaced, and the text put in its place is not searched again.
class Renamer {
 public:
  void Add(const std::string& from, const std::string& to) {
    int node = 0;
    for (unsigned char ch : from) {
      const uint64_t edge = (static_cast<uint64_t>(node) << 8) | ch;
      auto it = edges_.find(edge);
      if (it == edges_.end()) {
        it = edges_.emplace(edge, static_cast<int>(ends_.size())).first;
        ends_.push_back(-1);
      }
      node = it->second;
    }
    if (node == 0 || ends_[static_cast<size_t>(node)] >= 0) return;
    ends_[static_cast<size_t>(node)] = static_cast<int>(targets_.size());
    targets_.push_back(to);
    first_[static_cast<unsigned char>(from[0])] = true;
  }

  // The renamed text; a text whose matching would cost far more than its length (keys that run long in step with
  // the text) is refused.
  Result<std::string> Apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    const uint64_t budget = 64 * static_cast<uint64_t>(text.size()) + (1u << 24);
    uint64_t steps = 0;
    size_t i = 0;
    while (i < text.size()) {
      if (!first_[static_cast<unsigned char>(text[i])]) {
        out += text[i++];
        continue;
      }
      int node = 0, best = -1;
      size_t best_len = 0;
      for (size_t j = i; j < text.size(); ++j) {
        auto it = edges_.find((static_cast<uint64_t>(node) << 8) | static_cast<unsigned char>(text[j]));
        if (it == edges_.end()) break;
        node = it->second;
        if (ends_[static_cast<size_t>(node)] >= 0) {
          best = ends_[static_cast<size_t>(node)];
          best_len = j - i + 1;
        }
        if (++steps > budget) return Fail(Errorf("画面单元格标识过长,无法复制"));
      }
      if (best < 0) {
        out += text[i++];
        continue;
      }
      out += targets_[static_cast<size_t>(best)];
      i += best_len;
    }
    return out;
  }

 private:
  std::unordered_map<uint64_t, int> edges_;  // (node, byte) -> node
  std::vector<int> ends_{-1};                // node -> the target it ends, or -1; node 0 is the root
  std::vector<std::string> targets_;
  bool first_[256] = {};
};

}  // namespace

Result<uint16_t> DrawRandom() {
  unsigned char b[2];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(Errorf("failed to read random bytes"));
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

Result<std::string> RenameCells(std::string_view text, const DrawFn& draw) {
  auto doc = util::ParseJson(text, kPageDepth);
  if (!doc) return Fail(Errorf("画面数据不是有效的JSON," + doc.error().Text()));
  if (!doc->is_object()) return Fail(Errorf("画面数据不是JSON对象"));
  auto cells = doc->find("cells");
  if (cells == doc->end() || !cells->is_object() || cells->empty()) return std::string(text);

  std::unordered_set<std::string> taken;
  for (const auto& [key, _] : cells->items()) taken.insert(key);
  Renamer renamer;
  size_t renamed = 0;
  for (const auto& [key, _] : cells->items()) {
    if (key == "root") continue;
    const size_t cut = key.find('_');
    if (cut == std::string::npos) continue;
    const std::string prefix = key.substr(0, cut + 1);
    std::string fresh;
    for (int n = 0; n < kRandomDraws && fresh.empty(); ++n) {
      auto bytes = draw();
      if (!bytes) return Fail(bytes.error());
      std::string candidate = prefix + Hex4(*bytes);
      if (taken.insert(candidate).second) fresh = std::move(candidate);
    }
    for (uint32_t v = 0; fresh.empty() && v <= 0xFFFF; ++v) {
      std::string candidate = prefix + Hex4(static_cast<uint16_t>(v));
      if (taken.insert(candidate).second) fresh = std::move(candidate);
    }
    if (fresh.empty()) return Fail(Errorf("画面中以 " + prefix + " 开头的单元格过多,无法生成新的标识"));
    renamer.Add(Escaped(key), Escaped(fresh));
    ++renamed;
  }
  if (renamed == 0) return std::string(text);
  return renamer.Apply(text);
}

CopyResult DashboardService::CopyAndUpdateByID(const Ctx& ctx, std::string_view project, const Caller& caller,
                                               const std::string& id, const entity::DashboardSchema& posted) const {
  CopyResult out;
  auto fail = [&out](Error e, std::string field = {}) {
    out.status = Fail(std::move(e));
    out.field = std::move(field);
    return out;
  };
  const std::string new_id = entity::NewObjectId();
  auto source = d_.store->Get(ctx, project, id);
  if (!source) return fail(source.error());
  // Copying nothing would make a page out of the posted fields alone; a page the caller may not view is none to
  // him (its copy would hand him the page).
  if (source->id.empty()) return fail(errs::NotFound());
  if (caller.request_type != kService && (d_.root_user.empty() || caller.user_id != d_.root_user)) {
    auto may = MayAct(ctx, project, caller.user_id, id, Right::kView);
    if (!may) return fail(may.error());
    if (!*may) return fail(errs::NotFound());
  }
  auto marks = FocusMarks(ctx, project, caller.user_id, {id});
  if (!marks) return fail(marks.error());
  const bool focus = (*marks)[0];
  if (posted.name.empty()) {
    return fail(
        NewResponseWithField(400, "name", kCodeCopyName, Json(), "因未对拷贝的流程图进行名称修改，导致流程图重名"),
        "name");
  }

  entity::Dashboard copy = *source;
  copy.id = new_id;
  copy.name = posted.name;
  copy.modify_time.reset();
  copy.focus = focus;
  // The name is checked where the source lives, whatever catalog or site the posted fields name.
  if (auto st = d_.store->CheckName(ctx, project, new_id, copy.name, NameScope{source->catalog_id, source->site_id});
      !st) {
    return fail(WithField(st.error(), "name"), "name");
  }
  for (std::optional<std::string>* page : {&copy.data, &copy.draft}) {
    if (!*page || (*page)->empty()) continue;
    auto renamed = RenameCells(**page, DrawRandom);
    if (!renamed) return fail(renamed.error());
    **page = std::move(*renamed);
  }

  // The posted fields go onto the copy, but never its pages' data.
  entity::DashboardSchema changes = posted;
  changes.id = new_id;
  changes.data = "";
  entity::DashboardStatusFocus mark;
  mark.dashboard_id = new_id;
  mark.user_id = caller.user_id;
  mark.focus = focus;
  if (auto st = d_.store->CopyWrapTx(ctx, project, copy, changes.ToEntity(), mark); !st) return fail(st.error());
  if (d_.root_user.empty() || caller.user_id != d_.root_user) {
    if (auto st = GrantNew(ctx, project, caller.user_id, new_id); !st) return fail(st.error());
  }
  if (caller.request_type != kService) WriteChangeLog(ctx, project, caller, kLogAdd, new_id, changes, nullptr);
  auto back = d_.store->Get(ctx, project, new_id);
  if (!back) return fail(back.error());
  if (auto st = out.copy.FromEntity(*back); !st) return fail(st.error());
  return out;
}

}  // namespace core::dashboard
