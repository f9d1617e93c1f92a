// Uploaded archives read entry by entry, for every service that unpacks them (the media library extraction, the SVG
// uploads): a gzip-compressed tar read once as a stream, a zip read with random access over the upload. What to do
// with each entry (where it goes, which entries are refused) stays with the caller; the reader only walks, names and
// opens the entries, and collects the per-entry problems into one failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frame/base/error.h"
#include "frame/log/log.h"
#include "media/local_file_server.h"

namespace core::media {

struct ArchiveEntry {
  std::string stored;  // the name as the archive holds it: the name shown in messages
  std::string name;    // the name for the disk: UTF-8 as stored, else decoded from GB18030 (Chinese Windows)
  bool is_dir = false;
  bool is_regular = false;  // a plain file with content (tar links and devices have none)
  // The permission bits the archive records (setuid, setgid and sticky included, as recorded); where it records
  // none (a zip from a FAT host), 0666 for a file and 0777 for a folder, read-only files 0444.
  uint32_t mode = 0;
  // The uncompressed size the zip's directory declares for the entry; -1 where none is known (tar).
  int64_t size = -1;
};

// The content of the entry being visited. Tar: the archive stream itself, readable once, in order. Zip: the entry
// decompressed; opening fails with the archive's own text. The reader closes what was opened after the visitor
// returns (a failure to close is logged "释放文件 %s 错误, %s").
class EntryContent {
 public:
  virtual ~EntryContent() = default;
  virtual Result<File*> Open() = 0;
};

using EntryVisitor = std::function<void(const ArchiveEntry&, EntryContent&)>;

// Walks a gzip-compressed tar. A broken gzip header is a plain failure; a tar stream that breaks other than at its
// regular end fails with 400 kCodeArchiveRead, its text standing in for a message. Does not close `file`.
Status ReadTarGz(const log::Logger& logger, File& file, const EntryVisitor& visit);
// Walks a zip of `size` bytes in the order of its directory; `file` must seek. A directory that cannot be read is a
// plain failure. Does not close `file`.
// With a `password` every file entry is opened as encrypted with WinZip AES under it: an entry that is not
// encrypted, or encrypted otherwise, fails to open, and a wrong password fails at the open (the verifier) or at the
// end of the data (the authentication code). Without one an encrypted entry fails to open.
Status ReadZip(const log::Logger& logger, File& file, int64_t size, const EntryVisitor& visit,
               const std::string& password = {});

// How an extraction places entries: the archive upload overwrites, the extraction of a stored archive skips what
// exists. Every file entry gets its missing folders (an archive made without folder entries unpacks whole), and no
// entry is written through a link lying in the target folder. Both stop once their entries have
// unpacked `max_unpack` bytes.
struct ExtractRules {
  bool overwrite = true;           // false: an existing file is skipped with "释放文件 %s 警告, %s"
  bool zip_makes_parents = false;  // true: a zip file entry that cannot be created fails "创建 %s 文件错误, %s"
  uint64_t max_unpack = UINT64_MAX;
  // true: the first failed entry ends the run, later entries are not looked at.
  bool stop_at_first = false;
  // true: a new file gets the permission bits its entry records, without setuid, setgid and sticky (0777 at most);
  // false: 0666. Both before the umask.
  bool entry_modes = false;
  // A zip read with this password (ReadZip).
  std::string password;
  // An entry that inflates past the size its zip directory declares fails as soon as it does (not at the end of its
  // data). Entries with an absolute name ("/x", "\x", "C:x") are refused in every extraction, like those that climb
  // out of the folder.
  bool strict_zip = false;
  // When set, asked for every file entry before it is placed: true takes the entry out of the extraction (the
  // function has read what it needs from `data`); a failure counts as the entry's.
  std::function<Result<bool>(const ArchiveEntry& entry, File& data)> take;
  // When set, asked for every entry (folders included) before anything of it is written: true refuses it like an
  // entry that leaves the folder (a part of the folder that is not the extraction's to write).
  std::function<bool(const ArchiveEntry& entry)> refuse;
  // The folder below which no entry passes a link on its way (OpenBeneath): the target folder itself when empty
  // or when the target does not lie inside it.
  std::string beneath;
};

enum class ArchiveKind { kNone, kTarGz, kZip };
// By the ending of the name, any case: ".tar.gz", ".tgz", ".gz" a gzip-compressed tar, ".zip" a zip.
ArchiveKind ArchiveKindOf(std::string_view file_name);
// The name without its archive ending ("a/b.tar.gz" gives "a/b"); the name itself for another kind.
std::string WithoutArchiveEnding(std::string_view file_name);

// Unpacks the archive into `save_path`; entries that would land outside it are never written, failed entries are
// named one line each at the end, and an archive that unpacks past `max_unpack` stops with 400 kCodeArchiveRead
// naming the entry (what was written before stays). Does not close `file`.
Status ExtractArchive(const log::Logger& logger, const std::string& save_path, ArchiveKind kind, File& file,
                      int64_t size, const ExtractRules& rules);

// The problems of one run over an archive, one line per entry. A name holding a line break must not split its own
// line, so CR and LF inside a line become blanks.
class ArchiveProblems {
 public:
  void Add(std::string line);
  bool Empty() const { return lines_.empty(); }
  // Ok when there are none, otherwise a plain failure whose text is the lines joined by "\n".
  Status Result() const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace core::media
