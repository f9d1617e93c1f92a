// Typed calls of the core's backup service: the backup records, export and import runs, and the two streams that
// carry an archive to the core (stored there as a backup) and fetch one from it. The archive password travels in
// the metadata "password"; a download names its backup in "id" as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/client.h"

namespace core::platform {

// One read of a byte source: the bytes it gave and, when the source ended ("EOF") or failed, the error that came
// with them.
struct ReadPiece {
  size_t n = 0;
  std::optional<Error> error;
};
// A byte source read in pieces: fills up to `n` bytes of `buf`.
using ByteSource = std::function<ReadPiece(char* buf, size_t n)>;
// A byte sink: takes one block; answers the count written or the failure.
using ByteSink = std::function<Result<size_t>(std::string_view block)>;

// Adapters over standard streams; the end of `in` is the error "EOF".
ByteSource StreamSource(std::istream& in);
ByteSink StreamSink(std::ostream& out);

Status QueryBackup(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
// Given a target, the result text is logged before it is decoded.
Result<std::string> GetBackup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                              Target result = {});
Status DeleteBackup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result);
Status UpdateBackup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                    const Doc& update_data, Target result);
// Start a backup (export) or a restore (import) run; the core's answer (the run's id) as text, undecoded.
Result<std::string> ExportBackup(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query);
Result<std::string> ImportBackup(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query);

// Sends `size` bytes of `r` in chunks of at most 1024 bytes (one buffer for the whole call), closes the sending
// side and waits for the core's final status, which reports whether the archive was stored. A source that ends
// before `size` bytes fails with "读取备份文件错误:EOF" after sending what it gave; every failure cancels the stream.
Status UploadBackup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& password,
                    int64_t size, const ByteSource& r);
// Writes every chunk of the backup `id` to `w` in the order received.
Status DownloadBackup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                      const std::string& password, const ByteSink& w);

}  // namespace core::platform
