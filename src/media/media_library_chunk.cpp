#include "media/media_library_chunk.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "entity/base.h"
#include "frame/log/log.h"
#include "media/fs_util.h"
#include "media/path_rules.h"
#include "sql/client.h"

namespace core::media {
namespace {

constexpr std::string_view kChunkTable = "media_library_file_chunk";

int DigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
  return 99;
}

const sql::TableModel& ChunkModel() {
  static const sql::TableModel model = entity::MediaLibraryFileChunk::Model();
  return model;
}

// An optional sign and decimal digits (leading zeros allowed); 0 for anything else, the nearest limit beyond the
// 64-bit range.
int64_t ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  unsigned __int128 value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    if (value <= static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max())) value = value * 10 + (ch - '0');
  }
  const auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (negative) return value > max ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return value > max ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
}

}  // namespace

int64_t ParseFormInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;  // an underscore may follow a base prefix
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;  // the leading 0 counts as a digit: "0_7" is 7
      if (s.empty()) return 0;
    }
  }
  if (s.empty()) return 0;
  unsigned __int128 value = 0;
  bool overflow = false;
  bool after_digit = prefixed;
  bool any_digit = false;
  for (char ch : s) {
    if (ch == '_') {
      if (!after_digit) return 0;
      after_digit = false;
      continue;
    }
    int d = DigitValue(ch);
    if (d >= base) return 0;
    after_digit = true;
    any_digit = true;
    if (!overflow) {
      value = value * base + static_cast<unsigned>(d);
      if (value > static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max())) overflow = true;
    }
  }
  if (!any_digit || !after_digit) return 0;  // no digit, or a trailing underscore
  const auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (overflow || value > max + 1) return std::numeric_limits<int64_t>::min();
    return value == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  }
  if (overflow || value > max) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

// ---- the chunk record ----

MediaLibraryFileChunk* MediaLibraryFileChunk::GetChunkFromValue(
    const std::map<std::string, std::vector<std::string>>* values) {
  if (values == nullptr) return nullptr;
  auto first = [&](const char* key) -> const std::string* {
    auto it = values->find(key);
    if (it == values->end() || it->second.empty()) return nullptr;
    return &it->second.front();
  };
  // "chunkNum" and "index" are plain decimal numbers; the offsets may carry a base prefix.
  if (auto v = first("fileHash")) file_hash = *v;
  if (auto v = first("chunkName")) chunk_name = *v;
  if (auto v = first("fileName")) file_name = *v;
  if (auto v = first("chunkNum")) chunk_num = ParseDecimal(*v);
  if (auto v = first("index")) index = ParseDecimal(*v);
  if (auto v = first("start")) start = ParseFormInt(*v);
  if (auto v = first("end")) end = ParseFormInt(*v);
  if (auto v = first("total")) total = ParseFormInt(*v);
  return this;
}

bool MediaLibraryFileChunk::Validate() const {
  if (chunk_name.empty()) return false;
  if (index < 0 || index > chunk_num) return false;
  // Both are 32-bit columns: a number that does not fit could never be recorded.
  if (chunk_num > std::numeric_limits<int32_t>::max()) return false;
  if (start > end || start > total || end > total || start < 0) return false;
  if (chunk_name != fmt::format("{}_{}", file_name, index)) return false;
  // The chunk is written into the folder under this name: one plain name, never a path.
  return IsPlainSegment(file_name);
}

std::optional<entity::MediaLibraryFileChunk> MediaLibraryFileChunk::ToEntity(const std::string& row_id,
                                                                             const std::string& folder,
                                                                             std::string_view row_status) const {
  if (!Validate()) return std::nullopt;
  entity::MediaLibraryFileChunk row;
  row.id = row_id.empty() ? entity::NewObjectId() : row_id;
  row.file_hash = file_hash;
  row.chunk_name = chunk_name;
  row.file_name = file_name;
  row.chunk_num = static_cast<int32_t>(chunk_num);
  row.start = start;
  row.end = end;
  row.total = total;
  row.index = static_cast<int32_t>(index);
  row.status = std::string(row_status);
  row.catalog = folder;
  return row;
}

void MediaLibraryFileChunk::FromEntity(const entity::MediaLibraryFileChunk& row) {
  id = row.id;
  file_hash = row.file_hash.value_or("");
  chunk_name = row.chunk_name.value_or("");
  file_name = row.file_name.value_or("");
  status = row.status.value_or("");
  catalog = row.catalog.value_or("");
  chunk_num = row.chunk_num.value_or(0);
  start = row.start.value_or(0);
  end = row.end.value_or(0);
  total = row.total.value_or(0);
  index = row.index.value_or(0);
}

Json MediaLibraryFileChunk::ToJson() const {
  Json out{{"id", id},       {"fileHash", file_hash}, {"chunkName", chunk_name}, {"chunkNum", chunk_num},
           {"start", start}, {"end", end},            {"total", total},          {"index", index},
           {"fileName", file_name}};
  if (!status.empty()) out["status"] = status;
  if (!catalog.empty()) out["catalog"] = catalog;
  return out;
}

Json MediaLibraryPrepare::ToJson() const {
  Json list = Json::array();
  for (const auto& c : uploaded_chunk_list) list.push_back(c.ToJson());
  return Json{{"uploadedChunkList", std::move(list)}, {"uploaded", uploaded}};
}

// ---- the store ----

Result<std::vector<entity::MediaLibraryFileChunk>> MediaLibraryRecycledStore::QueryFileChunk(
    const Ctx& ctx, std::string_view project, const std::string& folder, const std::string& hash) const {
  sql::QueryOption opt;
  opt.filter = Json{{"file_hash", hash}, {"catalog", folder}};
  opt.sort = sql::SortMap{{"index", 1}};
  std::vector<sql::Row> rows;
  auto n = db_->FindFilter(ctx, project, kChunkTable, opt, sql::Dest(rows, &ChunkModel()));
  if (!n) return Fail(n.error());
  std::vector<entity::MediaLibraryFileChunk> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    entity::MediaLibraryFileChunk row;
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::optional<entity::MediaLibraryFileChunk>> MediaLibraryRecycledStore::GetFileChunk(
    const Ctx& ctx, std::string_view project, const std::string& folder, const std::string& hash,
    int64_t index) const {
  sql::QueryOption opt;
  opt.filter = Json{{"file_hash", hash}, {"index", index}, {"catalog", folder}};
  opt.limit = 1;
  std::vector<sql::Row> rows;
  auto n = db_->FindFilter(ctx, project, kChunkTable, opt, sql::Dest(rows, &ChunkModel()));
  if (!n) return Fail(n.error());
  if (rows.empty()) return std::optional<entity::MediaLibraryFileChunk>();
  entity::MediaLibraryFileChunk row;
  if (auto st = row.FromRow(rows.front()); !st) return Fail(st.error());
  return std::optional<entity::MediaLibraryFileChunk>(std::move(row));
}

Status MediaLibraryRecycledStore::UpdateFileChunk(const Ctx& ctx, std::string_view project,
                                                  const entity::MediaLibraryFileChunk& row) const {
  sql::QueryOption opt;
  opt.filter = Json{{"catalog", row.catalog.value_or("")},
                    {"file_hash", row.file_hash.value_or("")},
                    {"index", row.index.value_or(0)}};
  sql::Row values = row.ToRow();
  auto n = db_->UpdateFilter(ctx, project, kChunkTable, opt, sql::Item(values, &ChunkModel()));
  if (!n) return Fail(n.error());
  return Ok();
}

Status MediaLibraryRecycledStore::CreateFileChunk(const Ctx& ctx, std::string_view project,
                                                  const entity::MediaLibraryFileChunk& row) const {
  sql::Row values = row.ToRow();
  auto n = db_->Save(ctx, project, kChunkTable, sql::Item(values, &ChunkModel()));
  if (!n) return Fail(n.error());
  return Ok();
}

Status MediaLibraryRecycledStore::ReplaceFileChunk(const Ctx& ctx, std::string_view project,
                                                   const entity::MediaLibraryFileChunk& row, bool exists) const {
  auto write = [&] {
    Status st = exists ? UpdateFileChunk(ctx, project, row) : CreateFileChunk(ctx, project, row);
    if (!st && !exists && Is(st.error(), ErrorKind::kAlreadyExists)) {
      // Another upload of the same chunk stored its row first (the ids agree): this outcome is written over it.
      st = UpdateFileChunk(ctx, project, row);
    }
    return st;
  };
  Status st = write();
  if (!st && !Is(st.error(), ErrorKind::kConnection) && !Is(st.error(), ErrorKind::kDeadline) &&
      !Is(st.error(), ErrorKind::kCancelled)) {
    // A table made by an older release may hold narrower columns than the row (a chunk number of one signed byte
    // refused every file of more than 127 chunks): the migration widens them, never narrows, and the write runs
    // once more. A value that still does not fit fails as before.
    if (db_->UpdateTable(ctx, project, kChunkTable, &ChunkModel())) st = write();
  }
  if (!st) log::Error("更新FileChunk记录错误: {}", st.error().Text());
  return st;
}

// ---- the service ----

MediaLibraryRecycled::MediaLibraryRecycled(LibraryLayout layout, const std::shared_ptr<sql::Client>& db,
                                           std::shared_ptr<Clock> clock, int64_t max_file)
    : layout_(std::move(layout)),
      store_(db),
      has_db_(db != nullptr),
      max_file_(max_file),
      clock_(RequireClock(std::move(clock), "media::MediaLibraryRecycled")) {}

namespace {

// Characters of a UTF-8 text, as a VARCHAR column counts them.
size_t ChunkChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

}  // namespace

Status MediaLibraryRecycled::CheckTotal(int64_t total, const std::string& dir, const std::string& target) const {
  int64_t limit = max_file_;
  if (limit <= 0) {
    // The nearest existing folder of `dir` tells the disk; what the target already takes is room it keeps.
    std::string at = dir;
    struct statvfs fs {};
    while (::statvfs(at.c_str(), &fs) != 0) {
      auto slash = at.rfind('/');
      if (slash == std::string::npos || slash == 0) {
        at = slash == 0 ? "/" : ".";
        if (::statvfs(at.c_str(), &fs) != 0) return Fail(OsError("statvfs", dir));
        break;
      }
      at.resize(slash);
    }
    limit = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    struct stat st {};
    if (!target.empty() && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      limit += static_cast<int64_t>(st.st_blocks) * 512;
    }
  }
  if (total > limit) {
    return Fail(
        New400Response(kCodeChunkTooLarge, fmt::format("文件大小{}字节超过分片上传的上限{}字节", total, limit)));
  }
  return Ok();
}

void MediaLibraryRecycled::PruneLocked(TimePoint now) const {
  // Keys used again leave their older places behind; once those outnumber the keys, the order is made afresh.
  if (order_.size() > 2 * catalogs_.size() + 1024) {
    order_.clear();
    for (const auto& [key, entry] : catalogs_) order_.emplace_back(entry.used, key);
    std::sort(order_.begin(), order_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  while (!order_.empty()) {
    auto& [at, key] = order_.front();
    auto it = catalogs_.find(key);
    if (it == catalogs_.end() || it->second.used != at) {
      order_.pop_front();  // used again since: a later place in the order holds it
      continue;
    }
    if (now - at < kChunkPrepareLife && catalogs_.size() <= kChunkPrepareMax) break;
    catalogs_.erase(it);
    order_.pop_front();
  }
}

std::string MediaLibraryRecycled::ChunkRowID(std::string_view project, const std::string& folder,
                                             const std::string& hash, int64_t index) {
  // NUL separators: no two different quadruples give the same input.
  std::string key;
  key.append(project).push_back('\0');
  key.append(folder).push_back('\0');
  key.append(hash).push_back('\0');
  key.append(std::to_string(index));
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 12; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Result<MediaLibraryPrepare> MediaLibraryRecycled::VerifyContentHash(const Ctx& ctx, const std::string& project,
                                                                    const std::string& user,
                                                                    const std::string& folder_in,
                                                                    const std::string& hash, int64_t size) const {
  const std::string folder = NormalizeLibraryPath(folder_in);
  // A row of a longer folder or hash could never be stored: its chunks would fail for ever.
  if (ChunkChars(folder) > kChunkCatalogChars) {
    return Fail(New400Response(kCodeChunkCatalog, fmt::format("上传路径超过{}个字符", kChunkCatalogChars)));
  }
  if (ChunkChars(hash) > kChunkHashChars) {
    return Fail(New400Response(kCodeChunkCatalog, fmt::format("文件hash超过{}个字符", kChunkHashChars)));
  }
  if (layout_.CheckProject(project)) {
    if (auto st = CheckTotal(size, JoinPath(layout_.ProjectDir(project), folder), ""); !st) return Fail(st.error());
  }
  {
    std::unique_lock lock(mu_);
    const TimePoint now = clock_->Now();
    auto key = std::make_tuple(project, user, hash);
    if (auto it = catalogs_.find(key); it != catalogs_.end() && now - it->second.used < std::chrono::minutes(1)) {
      it->second.folder = folder;  // prepared again at once: its place in the order stands
    } else {
      catalogs_.insert_or_assign(key, Prepared{folder, now});
      order_.emplace_back(now, std::move(key));
    }
    PruneLocked(now);
  }
  MediaLibraryPrepare out;
  if (!has_db_ || !layout_.CheckProject(project)) return out;
  auto rows = store_.QueryFileChunk(ctx, project, folder, hash);
  if (!rows || rows->empty()) return out;
  bool all_success = true;
  bool reaches_size = false;
  int64_t last_num = 0;
  for (const auto& row : *rows) {
    MediaLibraryFileChunk c;
    c.FromEntity(row);
    if (c.status == kChunkSuccess) {
      out.uploaded_chunk_list.push_back(c);
    } else {
      all_success = false;
    }
    if (c.end == size) reaches_size = true;
    last_num = c.chunk_num;
  }
  out.uploaded = reaches_size && all_success && static_cast<int64_t>(out.uploaded_chunk_list.size()) == last_num;
  return out;
}

Status MediaLibraryRecycled::Copy(const ChunkUpload& part, const std::string& target, int64_t offset) const {
  int in = ::open(part.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(OsError("open", "chunk"));
  // Never truncated: the other chunks of the file may already be in it. No execute bit for an uploaded file, and
  // no link on the way to the target (nor at its place) is ever written through.
  auto opened = OpenBeneath(layout_.conf().file_server, target, O_RDWR | O_CREAT, 0666);
  if (!opened) {
    ::close(in);
    return Fail(opened.error());
  }
  int out = opened->Release();
  Status st = Ok();
  std::vector<char> buf(256 << 10);
  int64_t at = offset;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail(OsError("read", "chunk"));
      break;
    }
    if (n == 0) break;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::pwrite(out, buf.data() + done, static_cast<size_t>(n) - done, at);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = Fail(OsError("write", RelativeTo(layout_.conf().file_server, target)));
        break;
      }
      done += static_cast<size_t>(w);
      at += w;
    }
    if (!st) break;
  }
  ::close(in);
  ::close(out);
  return st;
}

Status MediaLibraryRecycled::WriteChunk(const Ctx& ctx, const std::string& project, const std::string& user,
                                        const MediaLibraryFileChunk& chunk,
                                        const std::map<std::string, std::vector<ChunkUpload>>* files) const {
  if (!chunk.Validate()) return Fail(Errorf("FileChunk 无效"));
  if (files == nullptr) return Fail(Errorf("FileInfo 无效"));
  auto it = files->find("chunk");
  if (it == files->end()) return Fail(Errorf("FileInfo 不包含chunk"));
  if (it->second.empty()) return Fail(Errorf("FileInfo 无效"));
  const ChunkUpload& part = it->second.front();
  if (part.size != chunk.end - chunk.start) return Fail(Errorf("文件大小不匹配"));
  if (auto st = layout_.CheckProject(project); !st) return st;
  if (!has_db_) return Fail(KindError(ErrorKind::kUnavailable, "未配置数据库"));
  std::string folder;
  {
    // A chunk keeps its prepare alive: an upload that goes on never loses its folder.
    std::unique_lock lock(mu_);
    auto key = std::make_tuple(project, user, chunk.file_hash);
    if (auto found = catalogs_.find(key); found != catalogs_.end()) {
      folder = found->second.folder;
      const TimePoint now = clock_->Now();
      if (now - found->second.used > std::chrono::minutes(1)) {
        found->second.used = now;
        order_.emplace_back(now, std::move(key));
      }
    }
  }
  // The folder lies below the project folder, never in the users' folder through it (the chunk is written by the
  // open beneath the file server, so no link on the way leads out of it).
  const std::string project_dir = layout_.ProjectDir(project);
  const std::string dir = JoinPath(project_dir, folder);
  if (folder.find('\0') != std::string::npos || layout_.InUserFiles(LibraryPath{LibraryRoot::kProject, folder, folder})) {
    return Fail(New400Response(kCodeLibUserFiles, "不支持修改其他用户的文件"));
  }
  const std::string target = JoinPath(dir, chunk.file_name);
  if (!IsStrictlyWithin(dir, target)) return Fail(New400Response(kCodeLibBadPath, "文件名不合法"));
  // `end` and `start` lie within `total`: a 1-byte chunk far out would make a file of that apparent size.
  if (auto st = CheckTotal(chunk.total, dir, target); !st) return st;

  auto found = store_.GetFileChunk(ctx, project, folder, chunk.file_hash, chunk.index);
  if (!found) return Fail(found.error());
  const bool exists = found->has_value();
  const std::string id = exists ? (*found)->id : ChunkRowID(project, folder, chunk.file_hash, chunk.index);

  Status wrote = Copy(part, target, chunk.start);
  auto row = chunk.ToEntity(id, folder, wrote ? kChunkSuccess : kChunkFailed);
  if (!row) return Fail(Errorf("FileChunk 无效"));
  Status stored = store_.ReplaceFileChunk(ctx, project, *row, exists);
  if (!wrote) return wrote;
  // A chunk without its row would keep prepare from ever completing: the client sends it again.
  return stored;
}

}  // namespace core::media
