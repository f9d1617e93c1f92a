// Reading a whole multipart/form-data body held in memory (small forms): its text values and its files. Large
// uploads are read as a stream instead (multipart.h).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "frame/base/error.h"

namespace core::http {

struct FormFile {
  std::string file_name;
  std::string content_type;
  std::string content;
};

struct MultipartForm {
  std::map<std::string, std::string> values;  // the first value of each name
  std::map<std::string, FormFile> files;      // the first file of each name

  // The file of a form name; "http: no such file" when the form has none.
  Result<const FormFile*> File(const std::string& name) const;
  // The value of a form name, "" when absent.
  std::string Value(const std::string& name) const;
};

// Parses the body under its Content-Type header. Fails with "request Content-Type isn't multipart/form-data" for
// another type, "multipart: boundary is missing" and "multipart: NextPart: <what>" for a malformed body.
Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body);

}  // namespace core::http
