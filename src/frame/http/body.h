// Reply bodies that are not held in memory: a span of a file (sent with sendfile), a list of pieces (a multi-range
// reply), or a producer that writes the body while it is sent (an archive built on the fly). The transport sends
// them with bounded memory and waits for the peer (back-pressure); the compression step wraps them.
//
// Request-side options of a route (how its body is read, and its limit) live here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"
#include "frame/base/rights.h"

namespace core::http {

// An open file descriptor, closed when the last holder lets go.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A body the transport pulls from, a chunk at a time, on the connection's own thread. Read must not block for long
// (file reads and compression are fine; network waits are not: use a producer for those).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The length in bytes, or -1 when unknown (the body is then sent chunked).
  virtual int64_t Size() const = 0;
  // Fills up to `cap` bytes; 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t cap) = 0;
  // A body that is one span of a file, so the transport may hand it to the kernel (sendfile).
  struct FileSpan {
    int fd = -1;
    int64_t offset = 0;
    int64_t length = 0;
  };
  virtual const FileSpan* File() const { return nullptr; }
};

// Where a producer writes: Write returns once the bytes are handed to the connection (it waits while the peer is
// slow), and fails when the peer went away, stalled past the idle timeout, or the server is stopping; the producer
// should then stop.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Writes the whole body; runs on the request's thread after the handler chain, so it may block. A failure after the
// first byte ends the connection (the peer sees a truncated chunked body, never a complete-looking one).
using BodyProducer = std::function<Status(BodyWriter&)>;

// `length` bytes of the file from `offset`. The span is checked against the file's size when it is sent: a file that
// shrank meanwhile ends the connection rather than sending short.
std::shared_ptr<BodySource> FileSource(std::shared_ptr<SharedFd> fd, int64_t offset, int64_t length);

// Pieces in order: texts and spans of one file (the parts of a multi-range reply).
struct BodyPiece {
  std::string text;         // used when length is 0
  int64_t offset = 0;       // a span of the file
  int64_t length = 0;
};
std::shared_ptr<BodySource> PiecesSource(std::shared_ptr<SharedFd> fd, std::vector<BodyPiece> pieces);

// A gzip stream of the source (size unknown).
std::shared_ptr<BodySource> GzipSource(std::shared_ptr<BodySource> inner, int level = 6);
// A producer whose output is compressed with gzip on its way to the writer.
BodyProducer GzipProducer(BodyProducer inner, int level = 6);

// Reads a whole source into memory (tests and small bodies).
Result<std::string> ReadAll(BodySource& src);

// How a route's request body is read.
enum class BodyMode {
  kMemory,     // read whole into the request's text (JSON and small forms)
  kMultipart,  // a multipart form parsed as it arrives: files into temporary files, fields into memory
  kFile,       // the raw body streamed into one temporary file
};

struct BodyOptions {
  BodyMode mode = BodyMode::kMemory;
  // The most bytes the body may have; 0: the server's default for the mode (ServerOptions).
  size_t limit = 0;
  // What the route asks of its caller, checked from the request's head before a byte of the body is read
  // (ServerOptions::head_token_check), so that nobody the route refuses can make it read or spool anything: whether a
  // request without a token is refused, whether a presented token is read at all (not on the routes the token step
  // skips), and who may call it.
  bool token_required = false;
  bool token_read = false;
  Who right = Who::kAnyCaller;
};

}  // namespace core::http
