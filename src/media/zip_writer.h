// Zip archives written while they are produced, for the downloads that pack files on the fly (dashboard,
// component and backup archives): every entry compressed with Deflate and followed by a data descriptor, so the
// writer never seeks and holds at most one output buffer and the compressor's window, whatever the entries' sizes.
// With a password every entry is encrypted with WinZip AES-256 (vendor version AE-2, a fresh salt per entry).
//
// Entries record the FAT host with no attributes and no modification time, need version 2.0, and take the 64-bit
// (Zip64) forms only where a size, an offset or the entry count needs them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::http {
class BodyWriter;
}

namespace core::media {

class File;

// Where the archive's bytes go, in order. A failure stops the writer: every later call fails with it.
using ZipSink = std::function<Status(std::string_view)>;
// Into a reply body that is being sent.
ZipSink BodyWriterSink(http::BodyWriter& out);
// Into an open file descriptor (not closed by the writer).
ZipSink FdSink(int fd);

class ZipWriter {
 public:
  // `password` non-empty: every entry is encrypted with it. It is kept only as long as the writer lives.
  explicit ZipWriter(ZipSink sink, std::string password = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry under `name` (a relative path with "/" between its parts), finishing the one before.
  // `size_hint`: the bytes the entry will hold when known; one of 4 GiB or more gets the 64-bit header form.
  Status Begin(std::string_view name, int64_t size_hint = -1);
  // Adds bytes to the entry begun last.
  Status Write(std::string_view data);
  // A whole entry from a readable file, copied in pieces.
  Status AddFile(std::string_view name, File& file, int64_t size_hint = -1);
  // Finishes the last entry, writes the central directory and hands everything buffered to the sink. Later calls
  // do nothing; an archive that was never closed has no directory (a reader refuses it).
  Status Close();

  // The bytes handed to the sink so far.
  [[nodiscard]] uint64_t Written() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace core::media
