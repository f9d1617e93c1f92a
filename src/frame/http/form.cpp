#include "frame/http/form.h"

#include <cctype>
#include <vector>

#include "util/text_util.h"

namespace core::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "type/sub; a=1; b=\"x;y\"" -> the media type in lower case and its parameters (names in lower case).
std::string MediaType(std::string_view header, std::map<std::string, std::string>& params) {
  size_t semi = header.find(';');
  std::string type = util::AsciiLower(Trim(header.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
  while (!rest.empty()) {
    rest = Trim(rest);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = util::AsciiLower(Trim(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      rest.remove_prefix(std::min(rest.size(), i + 1));
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      size_t next = rest.find(';');
      value = std::string(Trim(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (!name.empty() && !params.contains(name)) params[name] = value;
  }
  return type;
}

Error PartError(std::string_view what) { return Errorf("multipart: NextPart: " + std::string(what)); }

}  // namespace

Result<const FormFile*> MultipartForm::File(const std::string& name) const {
  auto it = files.find(name);
  if (it == files.end()) return Fail(Errorf("http: no such file"));
  return &it->second;
}

std::string MultipartForm::Value(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body) {
  std::map<std::string, std::string> params;
  std::string type = MediaType(content_type, params);
  if (type != "multipart/form-data") return Fail(Errorf("request Content-Type isn't multipart/form-data"));
  auto b = params.find("boundary");
  if (b == params.end() || b->second.empty()) return Fail(Errorf("multipart: boundary is missing"));
  const std::string delimiter = "--" + b->second;

  MultipartForm form;
  // The first delimiter line; a preamble before it is ignored.
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return Fail(PartError("no boundary found"));
  pos += delimiter.size();
  while (true) {
    if (body.substr(pos, 2) == "--") return form;  // the closing delimiter
    // The rest of the delimiter line.
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return Fail(PartError("EOF"));
    pos = eol + 2;
    // The part's header lines, up to the empty line.
    size_t header_end = body.find("\r\n\r\n", pos);
    bool no_headers = body.substr(pos, 2) == "\r\n";
    if (header_end == std::string_view::npos && !no_headers) return Fail(PartError("malformed MIME header"));
    std::string_view headers = no_headers ? std::string_view() : body.substr(pos, header_end - pos);
    pos = no_headers ? pos + 2 : header_end + 4;
    // The content runs to the next "\r\n" + delimiter.
    size_t next = body.find("\r\n" + delimiter, pos);
    if (next == std::string_view::npos) return Fail(PartError("EOF"));
    std::string_view content = body.substr(pos, next - pos);
    pos = next + 2 + delimiter.size();

    std::string name, file_name, part_type;
    bool has_file_name = false;
    size_t line_start = 0;
    while (line_start <= headers.size()) {
      size_t line_end = headers.find("\r\n", line_start);
      std::string_view line = headers.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                             : line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string key = util::AsciiLower(Trim(line.substr(0, colon)));
        std::string_view value = Trim(line.substr(colon + 1));
        if (key == "content-disposition") {
          std::map<std::string, std::string> disp;
          if (MediaType(value, disp) == "form-data") {
            if (auto n = disp.find("name"); n != disp.end()) name = n->second;
            if (auto f = disp.find("filename"); f != disp.end()) {
              has_file_name = true;
              file_name = f->second;
            }
          }
        } else if (key == "content-type") {
          part_type = std::string(value);
        }
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    if (name.empty()) continue;  // not a form field
    if (has_file_name) {
      // Only the last path element of a file name sent by a browser.
      if (auto slash = file_name.find_last_of("/\\"); slash != std::string::npos) file_name.erase(0, slash + 1);
      form.files.emplace(name, FormFile{file_name, part_type, std::string(content)});
    } else {
      form.values.emplace(name, std::string(content));
    }
  }
}

}  // namespace core::http
