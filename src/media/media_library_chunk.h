// The resumable chunked upload of the media library. Prepare announces a file by its content hash, size and target
// folder and answers the chunks already stored there; each chunk is then written at its offset straight into the
// target file and its outcome recorded in the project's table `media_library_file_chunk`. There is no joining step:
// the file is complete when prepare says so.
//
// The folder of a content hash is remembered per project, caller and hash (a chunk names no folder), so two
// projects or users uploading the same content never take each other's folder. A chunk's bytes are copied from the
// streamed temporary file at their offset in pieces, never held whole in memory; the row of one project, folder,
// hash and index is written by one statement (its id follows from those four), so concurrent uploads of the same
// chunk never leave two rows, and a row that could not be stored fails the chunk (the client sends it again).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "entity/access.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "media/media_library_paths.h"

namespace core::sql {
class Client;
}

namespace core::media {

inline constexpr std::string_view kChunkSuccess = "SUCCESS";
inline constexpr std::string_view kChunkFailed = "FAILED";

// What the rows of `media_library_file_chunk` hold: a folder and a content hash longer than these could never be
// recorded, so their chunks could never complete.
inline constexpr size_t kChunkCatalogChars = 128;
inline constexpr size_t kChunkHashChars = 64;
// How long a prepare's folder is remembered after its last use, and how many are remembered at most (the oldest
// go first): a chunk that comes later lands where a chunk without a prepare does.
inline constexpr std::chrono::hours kChunkPrepareLife{24};
inline constexpr size_t kChunkPrepareMax = 100000;

// An integer as the chunk forms write it: an optional sign, then decimal, or with a base prefix hexadecimal (0x),
// octal (0o or a leading 0) or binary (0b); underscores between digits. Unreadable gives 0; a value beyond the
// 64-bit range gives the nearest limit.
int64_t ParseFormInt(std::string_view text);

// The core's own form of one chunk, built from the upload form and answered by prepare.
struct MediaLibraryFileChunk {
  std::string id;
  std::string file_hash;
  std::string chunk_name;
  int64_t chunk_num = 0;
  int64_t start = 0;
  int64_t end = 0;
  int64_t total = 0;
  int64_t index = 0;
  std::string file_name;
  std::string status;
  std::string catalog;

  // Fills the record from the form values (first value of each key); nullptr without a map.
  MediaLibraryFileChunk* GetChunkFromValue(const std::map<std::string, std::vector<std::string>>* values);
  // Whether the record describes a usable chunk: a name "<fileName>_<index>", 0 <= index <= chunkNum,
  // 0 <= start <= end <= total, a file name that is one plain segment, and numbers that fit their columns.
  bool Validate() const;
  // The row of the record, or nullopt for an invalid record. An empty id takes a fresh object id.
  std::optional<entity::MediaLibraryFileChunk> ToEntity(const std::string& id, const std::string& folder,
                                                       std::string_view status) const;
  void FromEntity(const entity::MediaLibraryFileChunk& row);
  Json ToJson() const;
};

// The answer of prepare.
struct MediaLibraryPrepare {
  std::vector<MediaLibraryFileChunk> uploaded_chunk_list;
  bool uploaded = false;
  Json ToJson() const;
};

// A file part of the chunk form: the temporary file holding its bytes and their number.
struct ChunkUpload {
  std::string path;
  int64_t size = 0;
};

// The rows of `media_library_file_chunk`.
class MediaLibraryRecycledStore {
 public:
  explicit MediaLibraryRecycledStore(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

  // The rows of the content in the folder, by index.
  Result<std::vector<entity::MediaLibraryFileChunk>> QueryFileChunk(const Ctx& ctx, std::string_view project,
                                                                    const std::string& folder,
                                                                    const std::string& hash) const;
  // The row of one chunk, nullopt when there is none.
  Result<std::optional<entity::MediaLibraryFileChunk>> GetFileChunk(const Ctx& ctx, std::string_view project,
                                                                    const std::string& folder,
                                                                    const std::string& hash, int64_t index) const;
  // Writes the row over the stored row of its id among those of its folder, hash and index.
  Status UpdateFileChunk(const Ctx& ctx, std::string_view project, const entity::MediaLibraryFileChunk& row) const;
  Status CreateFileChunk(const Ctx& ctx, std::string_view project, const entity::MediaLibraryFileChunk& row) const;
  // Update when the row exists, else create; a create that meets the row made meanwhile by another request of
  // the same chunk (same id) updates it instead.
  Status ReplaceFileChunk(const Ctx& ctx, std::string_view project, const entity::MediaLibraryFileChunk& row,
                          bool exists) const;

 private:
  std::shared_ptr<sql::Client> db_;
};

class MediaLibraryRecycled {
 public:
  // `db` null: every call fails (prepare answers nothing stored). `max_file`: the largest file (`total`) a chunked
  // upload may make; 0: the free space of the library's disk at the time (with what the file already holds).
  // `clock` dates the chunk rows and ages the remembered folders.
  MediaLibraryRecycled(LibraryLayout layout, const std::shared_ptr<sql::Client>& db, std::shared_ptr<Clock> clock,
                       int64_t max_file = 0);

  // Remembers the folder of the content for this project and caller, and answers what is stored there. Refuses
  // (400) a folder or hash longer than its column and a size past the limit.
  Result<MediaLibraryPrepare> VerifyContentHash(const Ctx& ctx, const std::string& project, const std::string& user,
                                                const std::string& folder, const std::string& hash, int64_t size) const;
  // Writes one chunk into the target file and records it; `files` are the form's file parts by field name
  // (nullptr: none given).
  Status WriteChunk(const Ctx& ctx, const std::string& project, const std::string& user,
                    const MediaLibraryFileChunk& chunk,
                    const std::map<std::string, std::vector<ChunkUpload>>* files) const;

  // The id of the row of one chunk: the same four values always give the same 24 hexadecimal characters.
  static std::string ChunkRowID(std::string_view project, const std::string& folder, const std::string& hash,
                                int64_t index);

 private:
  using PrepareKey = std::tuple<std::string, std::string, std::string>;
  struct Prepared {
    std::string folder;
    TimePoint used;  // the prepare, or the last chunk written through it
  };

  Status Copy(const ChunkUpload& part, const std::string& target, int64_t offset) const;
  // A file of `total` bytes fits the limit (the setting, or the free space below `dir` plus what `target` already
  // takes); a 400 kCodeChunkTooLarge otherwise.
  Status CheckTotal(int64_t total, const std::string& dir, const std::string& target) const;
  // Drops the prepares unused for kChunkPrepareLife, then the oldest past kChunkPrepareMax. Under mu_.
  void PruneLocked(TimePoint now) const;

  LibraryLayout layout_;
  MediaLibraryRecycledStore store_;
  bool has_db_;
  int64_t max_file_;
  std::shared_ptr<Clock> clock_;
  // (project, user, content hash) to folder, and the keys in the order they were last used (a key met again later
  // in `order_` than its entry's time says is skipped).
  mutable std::shared_mutex mu_;
  mutable std::map<PrepareKey, Prepared, std::less<>> catalogs_;
  mutable std::deque<std::pair<TimePoint, PrepareKey>> order_;
};

}  // namespace core::media
