// Streamed request bodies: a multipart form parsed as its bytes arrive, file parts written into temporary files of
// the upload folder (named by the server, never by the client), and a raw body spooled into one temporary file. The
// files are removed when the form goes away (at the end of the request) unless a handler takes them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"

namespace core::http {

struct UploadedFile {
  std::string field;         // the form field's name
  std::string filename;      // the last element of the name the client gave (for display only: never a path)
  std::string sent_filename; // the name exactly as sent, folder parts included (to refuse names that climb)
  std::string content_type;  // the part's "Content-Type", "" when absent
  std::string path;          // the temporary file holding the bytes
  int64_t size = 0;
  bool taken = false;        // a handler took the file: it is no longer removed
};

// What a streamed request body became.
class UploadForm {
 public:
  UploadForm() = default;
  ~UploadForm();  // removes every file not taken
  UploadForm(const UploadForm&) = delete;
  UploadForm& operator=(const UploadForm&) = delete;

  // The first value of a plain field, nullopt when absent.
  std::optional<std::string> Value(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Values() const { return values_; }
  // The first file of the field, nullptr when absent.
  const UploadedFile* File(std::string_view field) const;
  const std::vector<UploadedFile>& Files() const { return files_; }
  // Hands the file to the caller (who must move or remove it) and returns its path; "" when the field has no file.
  std::string Take(std::string_view field);

  // For the readers below.
  std::vector<std::pair<std::string, std::string>>& MutableValues() { return values_; }
  std::vector<UploadedFile>& MutableFiles() { return files_; }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<UploadedFile> files_;
};

struct UploadLimits {
  std::string folder;                  // where temporary files go (created when missing)
  size_t max_value_bytes = 1 << 20;    // one plain field
  size_t max_values_bytes = 8 << 20;   // all plain fields together (they are held in memory)
  size_t max_parts = 1000;
  size_t max_part_header_bytes = 16 << 10;
};

// The boundary of a "multipart/form-data" content type; nullopt when the type is another or has no valid boundary.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// A consumer of a streamed body, fed in order by the transport.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Errors: kInvalidInput for a malformed body, kTooLarge for a part over its limit, other kinds for disk failures.
  virtual Status Feed(std::string_view data) = 0;
  // The body ended; the form is complete (a truncated form is an error).
  virtual Result<std::shared_ptr<UploadForm>> Finish() = 0;
};

std::unique_ptr<BodySink> NewMultipartSink(std::string boundary, UploadLimits limits);
// The whole body into one temporary file (the form's only file, field "" and the request's content type).
std::unique_ptr<BodySink> NewFileSink(std::string content_type, UploadLimits limits);

// Creates an empty temporary file (mode 0600) in the folder; returns its descriptor and path.
Result<std::pair<int, std::string>> CreateTempFile(const std::string& folder, std::string_view prefix);

}  // namespace core::http
