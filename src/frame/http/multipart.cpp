/*
 * Turns a request body that arrives in pieces into an UploadForm, keeping plain fields in memory
 * and writing files to disk. One sink runs a state machine over a small buffer to split multipart
 * bodies, the other writes the whole body into a single file. The caller feeds the bytes in order
 * and then calls Finish once to get the form. The sink owns the open descriptor, whereas the form
 * owns the paths and unlinks whatever was not taken, so an upload broken off halfway leaves no
 * file behind once both are gone.
 */
#include "frame/http/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "frame/http/context.h"
#include "frame/log/log.h"

namespace core::http {

UploadForm::~UploadForm() {
  for (const auto& f : files_) {
    // A taken file belongs to the caller, so its path must not be touched here.
    if (!f.taken && !f.path.empty()) ::unlink(f.path.c_str());
  }
}

std::optional<std::string> UploadForm::Value(std::string_view name) const {
  for (const auto& [k, v] : values_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Finds a file even after it was taken. The pointer goes into the vector and becomes invalid when
// another file is added.
const UploadedFile* UploadForm::File(std::string_view field) const {
  for (const auto& f : files_) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::string UploadForm::Take(std::string_view field) {
  for (auto& f : files_) {
    // Skipping taken entries lets repeated calls walk through several files of one field: with two
    // files under "f", the first call returns the first path, the second call the other, and the
    // third "".
    if (f.field == field && !f.taken) {
      f.taken = true;
      return f.path;
    }
  }
  return "";
}

namespace {

std::string_view TrimWs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The parameters of a header value ("form-data; name=\"a\"; filename=\"b.txt\""), names lower-cased.
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  // Whatever stands before the first semicolon, such as "form-data", is skipped; without a
  // semicolon the loop does not run and the list is empty.
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = LowerText(TrimWs(v.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash is dropped and the character after it kept as it is, so an escaped quote
        // does not end the value: a\"b is read as a"b.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i++];
      }
      if (i < v.size()) ++i;  // the closing quote
      // Moves to the next semicolon; at the end of the text this gives npos, which stops the loop.
      i = v.find(';', i);
    } else {
      size_t end = v.find(';', i);
      value = std::string(TrimWs(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Error Invalid(std::string text) { return KindError(ErrorKind::kInvalidInput, std::move(text)); }

Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same data is tried
      // again.
      if (errno == EINTR) continue;
      return Fail(Errorf(std::string("upload: write temporary file: ") + std::strerror(errno)));
    }
    // write may accept fewer bytes than asked; the loop goes on with the remainder until none is
    // left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

class MultipartSink : public BodySink {
 public:
  MultipartSink(std::string boundary, UploadLimits limits)
      : delim_("\r\n--" + boundary), limits_(std::move(limits)), form_(std::make_shared<UploadForm>()) {
    // The first delimiter has no line break in front: one is supplied so that every delimiter looks alike.
    buf_ = "\r\n";
  }
  ~MultipartSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Feed(std::string_view data) override {
    // An error is final: the buffer and the current part are in an undefined place after it, so
    // neither more data nor Finish is accepted.
    if (failed_) return Fail(Invalid("multipart: body after an error"));
    // Bytes after the closing boundary carry no meaning and are dropped without being buffered.
    if (state_ == State::kEpilogue) return Ok();
    buf_.append(data);
    auto st = Process();
    if (!st) failed_ = true;
    return st;
  }

  Result<std::shared_ptr<UploadForm>> Finish() override {
    if (failed_) return Fail(Invalid("multipart: body after an error"));
    // Only the closing boundary leads to the epilogue, so a body cut off earlier, or one without
    // any part or boundary, is refused here.
    if (state_ != State::kEpilogue) return Fail(Invalid("multipart: body ends before its closing boundary"));
    return form_;
  }

 private:
  enum class State { kPreamble, kAfterDelim, kHeaders, kBody, kEpilogue };

  // Consumes as much of the buffer as it can and leaves the loop when a state needs more bytes.
  // The state and the unconsumed tail carry over to the next Feed, so it does not matter where the
  // transport splits the data.
  Status Process() {
    size_t pos = 0;  // consumed bytes of buf_
    for (;;) {
      std::string_view rest = std::string_view(buf_).substr(pos);
      if (state_ == State::kPreamble) {
        size_t at = rest.find(delim_);
        if (at == std::string_view::npos) {
          // Text before the first delimiter is discarded, except for a tail that may hold the
          // start of one. With a delimiter of 5 bytes and 12 bytes waiting, 7 are dropped and 5
          // kept.
          if (rest.size() > delim_.size()) pos += rest.size() - delim_.size();
          break;
        }
        pos += at + delim_.size();
        state_ = State::kAfterDelim;
      } else if (state_ == State::kAfterDelim) {
        size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;  // transport padding
        // Two bytes are needed to tell a closing "--" from a line break, so a split between them
        // waits for the next piece.
        if (rest.size() - i < 2) break;
        if (rest.substr(0, 2) == "--") {
          state_ = State::kEpilogue;
          pos = buf_.size();
          break;
        }
        if (rest.substr(i, 2) != "\r\n") return Fail(Invalid("multipart: malformed boundary line"));
        pos += i + 2;
        state_ = State::kHeaders;
      } else if (state_ == State::kHeaders) {
        // A part may have no headers at all; its block is then just one line break, which the
        // search for the empty line would miss.
        size_t end = rest.starts_with("\r\n") ? 0 : rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          // Without this test, a header block that never ends would make the buffer grow with the
          // body.
          if (rest.size() > limits_.max_part_header_bytes) return Fail(Invalid("multipart: part header too large"));
          break;
        }
        if (end > limits_.max_part_header_bytes) return Fail(Invalid("multipart: part header too large"));
        auto st = StartPart(rest.substr(0, end));
        if (!st) return st;
        // Skips the terminator as well: 2 bytes for the lone line break of an empty block,
        // otherwise the 4 of the empty line.
        pos += end + (end == 0 ? 2 : 4);
        state_ = State::kBody;
      } else if (state_ == State::kBody) {
        size_t at = rest.find(delim_);
        if (at == std::string_view::npos) {
          // Everything but a tail that may be the start of a delimiter belongs to the part.
          if (rest.size() >= delim_.size()) {
            // No whole delimiter was found, so at most its length less one can be a beginning of
            // one. With a delimiter of 5 bytes and 9 waiting, 5 go to the part and 4 stay.
            size_t take = rest.size() - (delim_.size() - 1);
            if (auto st = PartData(rest.substr(0, take)); !st) return st;
            pos += take;
          }
          break;
        }
        // The line break in front of the boundary is part of the delimiter and so does not end up
        // in the content.
        if (auto st = PartData(rest.substr(0, at)); !st) return st;
        if (auto st = EndPart(); !st) return st;
        pos += at + delim_.size();
        state_ = State::kAfterDelim;
      } else {
        pos = buf_.size();
        break;
      }
    }
    // Erased only once, after the loop, because the views taken from the buffer above would dangle
    // otherwise.
    buf_.erase(0, pos);
    return Ok();
  }

  Status StartPart(std::string_view head) {
    // The count is raised before the comparison, so a limit of 1000 admits the 1000th part and
    // refuses the next.
    if (++parts_ > limits_.max_parts) return Fail(KindError(ErrorKind::kTooLarge, "multipart: too many parts"));
    std::string name, filename, ctype;
    bool has_filename = false;
    size_t i = 0;
    while (i < head.size()) {
      size_t e = head.find("\r\n", i);
      // The last header line has no line break, since the block was cut in front of the empty
      // line.
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(i, e - i);
      i = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Fail(Invalid("multipart: malformed part header"));
      std::string key = LowerText(TrimWs(line.substr(0, colon)));
      std::string_view value = TrimWs(line.substr(colon + 1));
      if (key == "content-disposition") {
        for (auto& [k, v] : HeaderParams(value)) {
          if (k == "name") name = v;
          if (k == "filename") {
            filename = v;
            has_filename = true;
          }
        }
      } else if (key == "content-type") {
        ctype = std::string(value);
      }
    }
    // The presence of the parameter decides, not its value: filename="" still makes a file part,
    // with an empty name.
    if (has_filename) {
      auto tf = CreateTempFile(limits_.folder, "upload-");
      if (!tf) return Fail(tf.error());
      fd_ = tf->first;
      UploadedFile f;
      f.field = std::move(name);
      // Only the last element of the client's name is kept, for display; it never names a file here.
      size_t slash = filename.find_last_of("/\\");
      // Both kinds of slash separate folders: "dir/a.txt" is kept as "a.txt".
      f.filename = slash == std::string::npos ? filename : filename.substr(slash + 1);
      f.sent_filename = filename;
      f.content_type = std::move(ctype);
      f.path = tf->second;
      form_->MutableFiles().push_back(std::move(f));
      in_file_ = true;
    } else {
      // The entry is added before any data arrives, so a field with an empty value is present as
      // "" and not absent. PartData then appends to this last entry.
      form_->MutableValues().emplace_back(std::move(name), std::string());
      in_file_ = false;
    }
    return Ok();
  }

  Status PartData(std::string_view data) {
    if (data.empty()) return Ok();
    if (in_file_) {
      // Relies on StartPart having added the entry of the current part last.
      form_->MutableFiles().back().size += static_cast<int64_t>(data.size());
      return WriteAllFd(fd_, data);
    }
    auto& v = form_->MutableValues().back().second;
    // Both limits are tested before the bytes are appended, and reaching one exactly is allowed.
    // With the defaults, eight fields of 1 MiB fit, and the first byte of a ninth exceeds the
    // total.
    if (v.size() + data.size() > limits_.max_value_bytes) {
      return Fail(KindError(ErrorKind::kTooLarge, "multipart: form field too large"));
    }
    values_bytes_ += data.size();
    if (values_bytes_ > limits_.max_values_bytes) {
      return Fail(KindError(ErrorKind::kTooLarge, "multipart: form fields too large together"));
    }
    v.append(data);
    return Ok();
  }

  Status EndPart() {
    if (in_file_ && fd_ >= 0) {
      int rc = ::close(fd_);
      // Cleared before the result is looked at, because the descriptor must not be closed a second
      // time by the destructor. The result matters, since a delayed write error may only show up
      // on close.
      fd_ = -1;
      if (rc != 0) return Fail(Errorf(std::string("upload: close temporary file: ") + std::strerror(errno)));
    }
    in_file_ = false;
    return Ok();
  }

  std::string delim_;
  UploadLimits limits_;
  std::shared_ptr<UploadForm> form_;
  // Bytes received but not yet consumed, at most a partial line, header block or delimiter between
  // calls.
  std::string buf_;
  State state_ = State::kPreamble;
  size_t parts_ = 0;
  size_t values_bytes_ = 0;
  int fd_ = -1;
  bool in_file_ = false;
  bool failed_ = false;
};

class FileSink : public BodySink {
 public:
  FileSink(std::string content_type, UploadLimits limits)
      : ctype_(std::move(content_type)), limits_(std::move(limits)), form_(std::make_shared<UploadForm>()) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Feed(std::string_view data) override {
    if (auto st = Open(); !st) return st;
    form_->MutableFiles().back().size += static_cast<int64_t>(data.size());
    return WriteAllFd(fd_, data);
  }

  Result<std::shared_ptr<UploadForm>> Finish() override {
    // Opening here as well gives an empty body its file, of size 0, even when Feed was never
    // called.
    if (auto st = Open(); !st) return Fail(st.error());
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(Errorf(std::string("upload: close temporary file: ") + std::strerror(errno)));
    return form_;
  }

 private:
  Status Open() {
    // The entry in the form marks the file as created, so later calls do nothing. It remains after
    // Finish has closed the descriptor, which is why Feed must not be called after Finish.
    if (!form_->Files().empty()) return Ok();
    auto tf = CreateTempFile(limits_.folder, "body-");
    if (!tf) return Fail(tf.error());
    fd_ = tf->first;
    UploadedFile f;
    f.content_type = ctype_;
    f.path = tf->second;
    form_->MutableFiles().push_back(std::move(f));
    return Ok();
  }

  std::string ctype_;
  UploadLimits limits_;
  std::shared_ptr<UploadForm> form_;
  int fd_ = -1;
};

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  size_t semi = content_type.find(';');
  if (LowerText(TrimWs(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  // Parameter names arrive lower-cased, so "Boundary=" is found too, while the value keeps its
  // case. The first boundary decides, even if it is invalid.
  for (auto& [k, v] : HeaderParams(content_type)) {
    if (k != "boundary") continue;
    // RFC 2046: 1 to 70 characters, no line breaks.
    if (v.empty() || v.size() > 70 || v.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::unique_ptr<BodySink> NewMultipartSink(std::string boundary, UploadLimits limits) {
  return std::make_unique<MultipartSink>(std::move(boundary), std::move(limits));
}

std::unique_ptr<BodySink> NewFileSink(std::string content_type, UploadLimits limits) {
  return std::make_unique<FileSink>(std::move(content_type), std::move(limits));
}

Result<std::pair<int, std::string>> CreateTempFile(const std::string& folder, std::string_view prefix) {
  std::error_code ec;
  // An existing folder is not an error, so this may run for each file.
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail(Errorf("upload: create folder " + folder + ": " + ec.message()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name(prefix);
    // 16 random bytes give 32 hex digits, the high half of each byte first: 0xA7 becomes "a7".
    for (int i = 0; i < 16; ++i) {
      unsigned v = rd() & 0xFF;
      name += kHex[v >> 4];
      name += kHex[v & 15];
    }
    std::string path = folder + "/" + name + ".part";
    // O_EXCL lets the call succeed only if it creates the file itself, so two uploads cannot share
    // one. The caller owns the descriptor and the file from here on.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    // Only a name that is already in use is worth another attempt; other errors, such as a full
    // disk, would repeat.
    if (errno != EEXIST) {
      return Fail(Errorf("upload: create temporary file in " + folder + ": " + std::strerror(errno)));
    }
  }
  return Fail(Errorf("upload: no free temporary file name in " + folder));
}

}  // namespace core::http
