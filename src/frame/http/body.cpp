/*
 * Implements reply bodies that are read or written in chunks: file spans, mixed lists of texts and
 * spans, and gzip wrapped around either a source or a producer. Sources are pulled through Read,
 * where 0 bytes means the end, while producers push into a writer. File sources share the
 * descriptor through SharedFd and read at explicit offsets, so they don't disturb each other's
 * position. Both gzip forms drive the same Deflater, which must be finished exactly once to
 * complete the stream.
 */
#include "frame/http/body.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace core::http {

// A negative descriptor stands for none and is not closed.
SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Reads up to `cap` bytes at `offset`; 0 when the file ends there.
Result<size_t> PreadSome(int fd, char* buf, size_t cap, int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, cap, offset);
    if (n >= 0) return static_cast<size_t>(n);
    // A read interrupted by a signal is repeated; other errors are reported with the system's
    // text.
    if (errno != EINTR) return Fail(Errorf(std::string("read file: ") + std::strerror(errno)));
  }
}

class FileSpanSource : public BodySource {
 public:
  // The span takes the descriptor from the member fd_, since the parameter has been moved from by
  // then. This relies on fd_ being declared before span_.
  FileSpanSource(std::shared_ptr<SharedFd> fd, int64_t offset, int64_t length)
      : fd_(std::move(fd)), span_{fd_->get(), offset, length}, pos_(offset) {}
  int64_t Size() const override { return span_.length; }
  const FileSpan* File() const override { return &span_; }
  Result<size_t> Read(char* buf, size_t cap) override {
    int64_t left = span_.offset + span_.length - pos_;
    if (left <= 0) return size_t{0};
    auto n = PreadSome(span_.fd, buf, static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(cap))), pos_);
    if (!n) return n;
    // Bytes are still owed here, so an end of file is an error: returning 0 would pass for a
    // normal end although Size promised more.
    if (*n == 0) return Fail(Errorf("read file: the file shrank while it was sent"));
    pos_ += static_cast<int64_t>(*n);
    return n;
  }

 private:
  std::shared_ptr<SharedFd> fd_;
  FileSpan span_;
  int64_t pos_;
};

// Walks the pieces with two cursors: index_ is the current piece and done_ the bytes of it already
// handed out. A read never crosses a piece boundary: with a text of 100 bytes, a span of 500 and a
// text of 20, Size is 620 and reads with a large buffer return 100, 500, 20 and then 0.
class Pieces : public BodySource {
 public:
  Pieces(std::shared_ptr<SharedFd> fd, std::vector<BodyPiece> pieces) : fd_(std::move(fd)), pieces_(std::move(pieces)) {
    for (const auto& p : pieces_) size_ += p.length > 0 ? p.length : static_cast<int64_t>(p.text.size());
  }
  int64_t Size() const override { return size_; }
  Result<size_t> Read(char* buf, size_t cap) override {
    while (index_ < pieces_.size()) {
      const auto& p = pieces_[index_];
      if (p.length == 0) {
        if (done_ < static_cast<int64_t>(p.text.size())) {
          size_t n = std::min(cap, p.text.size() - static_cast<size_t>(done_));
          std::memcpy(buf, p.text.data() + done_, n);
          done_ += static_cast<int64_t>(n);
          return n;
        }
      } else if (done_ < p.length) {
        size_t want = static_cast<size_t>(std::min<int64_t>(p.length - done_, static_cast<int64_t>(cap)));
        auto n = PreadSome(fd_->get(), buf, want, p.offset + done_);
        if (!n) return n;
        if (*n == 0) return Fail(Errorf("read file: the file shrank while it was sent"));
        done_ += static_cast<int64_t>(*n);
        return n;
      }
      // Reached when the current piece is used up, or at once for an empty text, so an empty piece
      // does not end the body early.
      ++index_;
      done_ = 0;
    }
    return size_t{0};
  }

 private:
  std::shared_ptr<SharedFd> fd_;
  std::vector<BodyPiece> pieces_;
  int64_t size_ = 0;
  size_t index_ = 0;
  int64_t done_ = 0;
};

// One deflate stream in gzip framing.
class Deflater {
 public:
  explicit Deflater(int level) {
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own.
    ok_ = deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  // zlib's internal state points back to its z_stream, so the object must not be copied or moved.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool ok() const { return ok_; }

  // Compresses `in` (finishing the stream when `finish`), appending to `out`.
  Status Run(std::string_view in, bool finish, std::string& out) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    char tmp[32 << 10];
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(tmp);
      zs_.avail_out = sizeof(tmp);
      int rc = deflate(&zs_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return Fail(Errorf("gzip: compression failed"));
      out.append(tmp, sizeof(tmp) - zs_.avail_out);
      // When finishing, only Z_STREAM_END means that everything is out. Otherwise the input must
      // be consumed and the output buffer left with room; a full buffer may hide pending output,
      // so the loop goes round again.
      if (finish ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) return Ok();
    }
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

class GzipSourceImpl : public BodySource {
 public:
  GzipSourceImpl(std::shared_ptr<BodySource> inner, int level) : inner_(std::move(inner)), z_(level) {}
  int64_t Size() const override { return -1; }
  Result<size_t> Read(char* buf, size_t cap) override {
    if (!z_.ok()) return Fail(Errorf("gzip: init failed"));
    // Deflate may swallow a whole chunk without giving output. Returning 0 then would signal the
    // end of the body, so input is fed until there is output or the stream is finished.
    while (out_.size() - out_pos_ == 0 && !finished_) {
      out_.clear();
      out_pos_ = 0;
      std::string in(64 << 10, '\0');
      auto n = inner_->Read(in.data(), in.size());
      if (!n) return n;
      in.resize(*n);
      // The end of the inner source triggers the finishing run, so even an empty source yields a
      // valid gzip stream.
      finished_ = *n == 0;
      if (auto st = z_.Run(in, finished_, out_); !st) return Fail(st.error());
    }
    size_t n = std::min(cap, out_.size() - out_pos_);
    std::memcpy(buf, out_.data() + out_pos_, n);
    out_pos_ += n;
    return n;
  }

 private:
  std::shared_ptr<BodySource> inner_;
  Deflater z_;
  std::string out_;
  size_t out_pos_ = 0;
  bool finished_ = false;
};

class GzipWriter : public BodyWriter {
 public:
  GzipWriter(BodyWriter& out, int level) : out_(out), z_(level) {}
  Status Write(std::string_view data) override {
    if (!z_.ok()) return Fail(Errorf("gzip: init failed"));
    buf_.clear();
    if (auto st = z_.Run(data, false, buf_); !st) return st;
    // Small writes often stay inside the compressor, in which case nothing is passed on yet.
    return buf_.empty() ? Ok() : out_.Write(buf_);
  }
  // Writes out what the compressor still holds plus the gzip trailer. It must be called once,
  // after the last Write.
  Status Close() {
    buf_.clear();
    if (auto st = z_.Run({}, true, buf_); !st) return st;
    return out_.Write(buf_);
  }

 private:
  BodyWriter& out_;
  Deflater z_;
  std::string buf_;
};

}  // namespace

std::shared_ptr<BodySource> FileSource(std::shared_ptr<SharedFd> fd, int64_t offset, int64_t length) {
  return std::make_shared<FileSpanSource>(std::move(fd), offset, length);
}

std::shared_ptr<BodySource> PiecesSource(std::shared_ptr<SharedFd> fd, std::vector<BodyPiece> pieces) {
  return std::make_shared<Pieces>(std::move(fd), std::move(pieces));
}

std::shared_ptr<BodySource> GzipSource(std::shared_ptr<BodySource> inner, int level) {
  return std::make_shared<GzipSourceImpl>(std::move(inner), level);
}

BodyProducer GzipProducer(BodyProducer inner, int level) {
  return [inner = std::move(inner), level](BodyWriter& w) -> Status {
    GzipWriter z(w, level);
    // A failed producer skips Close, so the stream lacks its trailer and cannot pass for a
    // complete one.
    if (auto st = inner(z); !st) return st;
    return z.Close();
  };
}

Result<std::string> ReadAll(BodySource& src) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = src.Read(buf, sizeof(buf));
    // What was read before the failure is dropped.
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace core::http
