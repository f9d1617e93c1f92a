/*
 * Answers requests for files and folders below one served directory, and sends single files as
 * downloads. FileServerHandler binds the settings to Serve, which cleans the path, refuses private
 * folders, opens the target beneath the root and then redirects, lists the folder or hands the
 * open file to ServeContent. SendAttachment enters at ServeContent too, which settles the
 * conditional headers, the content type and the byte ranges before it streams the body. The
 * functions in the fileserver namespace are stateless helpers for paths, dates, ranges and types.
 * Requests share nothing but the handler's captured settings.
 */
#include "media/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "frame/auth/http/caller.h"
#include "frame/http/http_server.h"
#include "frame/http/reply.h"
#include "frame/log/log.h"
#include "media/fs_util.h"
#include "media/path_rules.h"
#include "util/html_text.h"

namespace core::media {
namespace fileserver {

std::string CleanPath(std::string_view p) {
  // Rooted, so that ".." never climbs above the root.
  return Clean("/" + std::string(p));
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts digits only, so a sign or an inner blank fails. The limit of 18 digits keeps the loop
// from overflowing, since every 18-digit number fits int64_t.
std::optional<int64_t> ParseNonNegative(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

// Fills `out` with the ranges in the order sent, clipped to the file. With size 1000, "bytes=-500"
// gives start 500 and length 500, and "bytes=900-2000" gives start 900 and length 100. kOk with an
// empty `out` means that the whole file is wanted, as when there is no header.
RangeResult ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (header.empty()) return RangeResult::kOk;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeResult::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  size_t i = 0;
  while (i <= header.size()) {
    size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    std::string_view ra = Trim(header.substr(i, j - i));
    i = j + 1;
    // Empty list elements are passed over, so "bytes=0-1,,5-6" holds two ranges.
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    std::string_view first = Trim(ra.substr(0, dash));
    std::string_view last = Trim(ra.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // "-N": the last N bytes.
      auto n = ParseNonNegative(last);
      if (!n) return RangeResult::kInvalid;
      // "-0" asks for no bytes at all: unsatisfiable, never an empty 206.
      if (*n == 0) {
        no_overlap = true;
        continue;
      }
      int64_t len = std::min(*n, size);
      r.start = size - len;
      r.length = len;
    } else {
      auto start = ParseNonNegative(first);
      if (!start) return RangeResult::kInvalid;
      if (*start >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *start;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto end = ParseNonNegative(last);
        // A reversed range spoils the whole header. This is checked only for a start inside the
        // file: with size 10, "8-5" is invalid while "20-5" has already been counted as not
        // overlapping.
        if (!end || r.start > *end) return RangeResult::kInvalid;
        // The end in the header is inclusive, hence the size - 1 here and the + 1 in the length.
        int64_t e = std::min(*end, size - 1);
        r.length = e - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // One satisfiable range is enough for kOk; the ones outside the file are then dropped silently.
  if (no_overlap && out.empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

namespace {

// One row of kTypes. `ext` must be in lower case and include its dot, because TypeByExtension
// lower-cases the extension of the name and then compares exactly.
struct Ext {
  std::string_view ext;
  std::string_view type;
};

// Types of the files a front end and its media library hold. Text types carry their charset.
constexpr Ext kTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".flac", "audio/flac"},
    {".flv", "video/x-flv"},
    {".gif", "image/gif"},
    {".glb", "model/gltf-binary"},
    {".gltf", "model/gltf+json"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xht", "application/xhtml+xml; charset=utf-8"},
    {".xhtml", "application/xhtml+xml; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".xsl", "text/xsl; charset=utf-8"},
    {".xslt", "application/xslt+xml; charset=utf-8"},
    {".zip", "application/zip"},
};

}  // namespace

// Looks at the last dot of the last path element: "x/a.tar.GZ" is looked up as ".gz", and
// "v1.2/readme" has no extension because the dot belongs to the folder. An empty result makes
// ServeContent look at the bytes instead.
std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const auto& e : kTypes) {
    if (e.ext == ext) return std::string(e.type);
  }
  return "";
}

// Parameters and letter case are removed before comparing, so "Text/HTML; charset=utf-8" matches
// "text/html". ServeContent sandboxes exactly the types accepted here, so a scriptable type added
// to kTypes or to SniffContentType has to be covered by this function as well.
bool RunsInBrowser(std::string_view content_type) {
  std::string t(content_type.substr(0, content_type.find(';')));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static constexpr std::string_view kActive[] = {"text/html",
                                                 "application/xhtml+xml",
                                                 "image/svg+xml",
                                                 "text/xml",
                                                 "application/xml",
                                                 "text/xsl",
                                                 "application/xslt+xml",
                                                 "application/rdf+xml",
                                                 "multipart/x-mixed-replace"};
  for (auto a : kActive) {
    if (t == a) return true;
  }
  // Every other XML document a browser renders as markup.
  return t.ends_with("+xml");
}

namespace {

// Only `s` is folded, so `prefix` must be written in upper case or it never matches.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Control bytes that mark data as binary. Tab, line feed, form feed, carriage return and escape
// (0x1B) are left out and pass as text.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

// Guesses a type from the first 512 bytes at most; the first match wins. The signatures must come
// before the scan for binary bytes, because several of them contain such bytes themselves. An
// empty file matches nothing and ends as plain text.
std::string SniffContentType(std::string_view head) {
  if (head.size() > 512) head = head.substr(0, 512);
  std::string_view text = head;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  // Markup: a tag name followed by a blank or ">".
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto sig : kHtml) {
    // The size test protects the read of the byte behind the tag. That byte tells tags apart from
    // longer words: "<b>" matches "<B", but "<bold>" does not.
    if (StartsWithFold(text, sig) && text.size() > sig.size() && (text[sig.size()] == ' ' || text[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Compares with `head`, not with `text`: leading blanks are forgiven for markup only, and every
  // other signature must start at its exact offset.
  auto has = [&](std::string_view sig) { return head.starts_with(sig); };
  using namespace std::string_view_literals;
  if (has("%PDF-")) return "application/pdf";
  if (has("%!PS-Adobe-")) return "application/postscript";
  if (has("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (has("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (has("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // The sv suffix keeps the full length of the literal. As a C string it would end at its first
  // NUL, and the empty prefix left over would match every file.
  if (has("\x00\x00\x01\x00"sv) || has("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (has("BM")) return "image/bmp";
  if (has("GIF87a") || has("GIF89a")) return "image/gif";
  if (has("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (has("\xFF\xD8\xFF")) return "image/jpeg";
  // Bytes 4 to 7 of a RIFF file hold its length, so the kind of content is read from offset 8.
  if (head.size() >= 14 && has("RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (head.size() >= 12 && has("RIFF") && head.substr(8, 4) == "WAVE") return "audio/wave";
  if (head.size() >= 12 && has("RIFF") && head.substr(8, 4) == "AVI ") return "video/avi";
  if (has("ID3")) return "audio/mpeg";
  if (has("OggS\x00"sv)) return "application/ogg";
  if (has("\x1A\x45\xDF\xA3")) return "video/webm";
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";
  if (has("wOFF")) return "font/woff";
  if (has("wOF2")) return "font/woff2";
  if (has("OTTO")) return "font/otf";
  if (has("\x00\x01\x00\x00"sv)) return "font/ttf";
  if (has("\x1F\x8B\x08")) return "application/x-gzip";
  if (has("PK\x03\x04")) return "application/zip";
  if (has("Rar!\x1A\x07\x00"sv) || has("Rar!\x1A\x07\x01\x00"sv)) return "application/x-rar-compressed";
  // The literal is split because "\x00a" would be read as one longer hexadecimal escape.
  if (has("\x00"
          "asm"sv))
    return "application/wasm";
  for (char ch : head) {
    if (IsBinaryByte(static_cast<unsigned char>(ch))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

namespace {

// Fixed English names, indexed by tm_wday (Sunday is 0) and tm_mon (January is 0), so the dates do
// not depend on the process locale.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// There is no overflow check: the callers pass four characters at most, and a longer input would
// need one.
std::optional<int> Digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

// The match is case-sensitive, and the result counts from 0 as tm_mon does.
std::optional<int> Month(std::string_view s) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == s) return static_cast<int>(i);
  }
  return std::nullopt;
}

// "15:04:05"
bool Clock(std::string_view s, std::tm& tm) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  auto h = Digits(s.substr(0, 2)), m = Digits(s.substr(3, 2)), sec = Digits(s.substr(6, 2));
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return false;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *sec;
  return true;
}

bool AllAlpha(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); });
}

// tm_mon indexes the table, so it must come from Month. February has 29 days here because the year
// is not looked at. timegm reads the fields as UTC, whatever the time zone of the process.
std::optional<int64_t> Finish(std::tm& tm) {
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (tm.tm_mday < 1 || tm.tm_mday > kDaysIn[tm.tm_mon]) return std::nullopt;
  return static_cast<int64_t>(::timegm(&tm));
}

}  // namespace

// Zero gives "Thu, 01 Jan 1970 00:00:00 GMT". The fixed widths matter, since ParseHttpDate
// recognises this form by its length of 29 and the places of its separators.
std::string FormatHttpDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<size_t>(tm.tm_wday)], tm.tm_mday,
                     kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tries the three date forms of HTTP in turn. The weekday must consist of letters but is not
// compared with the date. On nullopt the two "Since" checks act as if their header were absent,
// while IfRange counts it as a mismatch.
std::optional<int64_t> ParseHttpDate(std::string_view s) {
  std::tm tm{};
  // Mon, 02 Jan 2006 15:04:05 GMT
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' && s[25] == ' ' &&
      s.substr(26) == "GMT" && AllAlpha(s.substr(0, 3))) {
    auto d = Digits(s.substr(5, 2));
    auto mon = Month(s.substr(8, 3));
    auto y = Digits(s.substr(12, 4));
    // A text that has this shape but a bad field is refused here; the other forms are not tried.
    if (!d || !mon || !y || !Clock(s.substr(17, 8), tm)) return std::nullopt;
    tm.tm_mday = *d;
    tm.tm_mon = *mon;
    tm.tm_year = *y - 1900;
    return Finish(tm);
  }
  // Monday, 02-Jan-06 15:04:05 GMT
  if (size_t comma = s.find(", "); comma != std::string_view::npos && AllAlpha(s.substr(0, comma))) {
    std::string_view rest = s.substr(comma + 2);
    if (rest.size() == 22 && rest[2] == '-' && rest[6] == '-' && rest[9] == ' ' && rest[18] == ' ' &&
        rest.substr(19) == "GMT") {
      auto d = Digits(rest.substr(0, 2));
      auto mon = Month(rest.substr(3, 3));
      auto y = Digits(rest.substr(7, 2));
      if (!d || !mon || !y || !Clock(rest.substr(10, 8), tm)) return std::nullopt;
      tm.tm_mday = *d;
      tm.tm_mon = *mon;
      // tm_year counts from 1900 and two-digit years turn at 69: "94" stays 94 for 1994, while
      // "06" becomes 106 for 2006.
      tm.tm_year = *y >= 69 ? *y : *y + 100;
      return Finish(tm);
    }
    return std::nullopt;
  }
  // Mon Jan _2 15:04:05 2006
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ' && AllAlpha(s.substr(0, 3))) {
    auto mon = Month(s.substr(4, 3));
    std::string_view day = s.substr(8, 2);
    // This form pads a one-digit day with a blank, which Digits would refuse.
    if (day[0] == ' ') day.remove_prefix(1);
    auto d = Digits(day);
    auto y = Digits(s.substr(20, 4));
    if (!d || !mon || !y || !Clock(s.substr(11, 8), tm)) return std::nullopt;
    tm.tm_mday = *d;
    tm.tm_mon = *mon;
    tm.tm_year = *y - 1900;
    return Finish(tm);
  }
  return std::nullopt;
}

}  // namespace fileserver

namespace {

using fileserver::ByteRange;
using fileserver::RangeResult;

// An open file or folder together with the attributes read from that same descriptor, so that
// type, size and time belong to what is sent even when the name is replaced meanwhile. The
// descriptor is shared because ServeContent passes it on to the body source.
struct Opened {
  std::shared_ptr<http::SharedFd> fd;
  struct stat st {};
};

// Opens `clean` (rooted and cleaned) below the served directory, beneath it: no component below the directory may be
// a symbolic link (the directory itself is taken as configured). Fails when the file is missing or unreadable, for a
// link anywhere on the way, and for anything but a regular file or a folder. O_NONBLOCK: a FIFO never stalls the
// worker.
std::optional<Opened> OpenBelow(const std::string& root, const std::string& clean) {
  auto fd = clean == "/" ? OpenDirBeneath(root, root)
                         : OpenBeneath(root, JoinPath(root, clean.substr(1)), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  Opened o{std::make_shared<http::SharedFd>(fd->Release()), {}};
  // Asks the descriptor and not the path, since the name may lead to something else by now.
  if (::fstat(o.fd->get(), &o.st) != 0) return std::nullopt;
  if (!S_ISREG(o.st.st_mode) && !S_ISDIR(o.st.st_mode)) return std::nullopt;
  return o;
}

// Reads `length` bytes at `offset`; a file that shrank meanwhile gives fewer.
bool ReadAt(int fd, int64_t offset, int64_t length, std::string& out) {
  // The bytes are appended behind what `out` already holds, and an error cuts it back to that
  // length. pread takes its own offset, so the position of the descriptor does not move.
  size_t base = out.size();
  out.resize(base + static_cast<size_t>(length));
  int64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + base + done, static_cast<size_t>(length - done), offset + done);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so the same read is repeated.
      if (errno == EINTR) continue;
      out.resize(base);
      return false;
    }
    // The file ended early; the resize below drops the part of the buffer that was not filled.
    if (n == 0) break;
    done += n;
  }
  out.resize(base + static_cast<size_t>(done));
  return true;
}

// The one answer for refused, private and missing paths, so the reply does not tell which of them
// it was.
void NoRoute(http::Context& c) { http::ResError(c, http::NoRouteError()); }

void PlainError(http::Context& c, int status, std::string_view text) {
  // A length set for another body must not go out with this text.
  c.Res().headers.Del("Content-Length");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Write(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

// A redirect relative to the request's own path, keeping its query.
void LocalRedirect(http::Context& c, std::string target) {
  // The query is appended in its raw form, so its escapes reach the next request unchanged.
  if (!c.RawQuery().empty()) target += "?" + c.RawQuery();
  c.SetHeader("Location", std::move(target));
  c.Write(301, "", "");
}

// The last element of a slash-separated path ("/a/b/" -> "b").
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// A name as a relative link: bytes outside the characters that a path keeps are percent-encoded, and a colon in the
// first element gets "./" in front so the link is not read as a scheme.
std::string PathLink(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    unsigned char b = static_cast<unsigned char>(ch);
    // The list keeps "/" for the ending of folder names but leaves out "?", "#", "%" and quotes,
    // which would change or end the link: "50% off" becomes "50%25%20off".
    if (std::isalnum(b) || std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  size_t colon = out.find(':');
  // Without a "/" find gives npos, which is greater than any colon position: "a:b" becomes
  // "./a:b", while "x/a:b" stays as it is.
  if (colon != std::string::npos && out.find('/') > colon) out.insert(0, "./");
  return out;
}

// The outcome of one conditional header: kNone when it is absent or does not apply, kTrue when its
// condition holds, kFalse when it fails. The callers decide what a failure means, be it 412, 304
// or dropping the range.
enum class Cond { kNone, kTrue, kFalse };

// Files carry no entity tag: only "*" matches one.
bool ListHasStar(std::string_view list) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view item = list.substr(i, j - i);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    i = j + 1;
  }
  return false;
}

bool GetOrHead(const http::Context& c) { return c.Method() == "GET" || c.Method() == "HEAD"; }

// A list of concrete tags fails, since no tag is ever handed out, and the request ends in 412. "*"
// holds because the file is already open at this point.
Cond IfMatch(const http::Context& c) {
  std::string v = c.Header("If-Match");
  if (v.empty()) return Cond::kNone;
  return ListHasStar(v) ? Cond::kTrue : Cond::kFalse;
}

// The reverse of IfMatch: "*" fails because the file exists, while concrete tags hold and let the
// content be sent.
Cond IfNoneMatch(const http::Context& c) {
  std::string v = c.Header("If-None-Match");
  if (v.empty()) return Cond::kNone;
  return ListHasStar(v) ? Cond::kFalse : Cond::kTrue;
}

// An mtime of 0 counts as unknown and switches the check off, in line with ServeContent, which
// sends no Last-Modified for it. Both sides are whole seconds, because the header cannot carry
// fractions.
Cond IfUnmodifiedSince(const http::Context& c, int64_t mtime) {
  std::string v = c.Header("If-Unmodified-Since");
  if (v.empty() || mtime == 0) return Cond::kNone;
  auto t = fileserver::ParseHttpDate(v);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

// kFalse means unchanged since that date and leads to 304. An mtime equal to the date counts as
// unchanged, since clients send back the Last-Modified they were given.
Cond IfModifiedSince(const http::Context& c, int64_t mtime) {
  if (!GetOrHead(c)) return Cond::kNone;
  std::string v = c.Header("If-Modified-Since");
  if (v.empty() || mtime == 0) return Cond::kNone;
  auto t = fileserver::ParseHttpDate(v);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond IfRange(const http::Context& c, int64_t mtime) {
  if (!GetOrHead(c)) return Cond::kNone;
  std::string v = c.Header("If-Range");
  if (v.empty()) return Cond::kNone;
  if (v.starts_with("\"") || v.starts_with("W/\"")) return Cond::kFalse;  // no entity tag to match
  if (mtime == 0) return Cond::kFalse;
  auto t = fileserver::ParseHttpDate(v);
  // Equality is required here, unlike in the other date checks: a part may only be joined to bytes
  // of the very same version. A date that cannot be read fails as well, so the whole file is sent.
  return t && *t == mtime ? Cond::kTrue : Cond::kFalse;
}

// A 304 carries no body, so the headers that describe one are removed. A Last-Modified that was
// set before stays in the reply.
void NotModified(http::Context& c) {
  auto& h = c.Res().headers;
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  c.Write(304, "", "");
}

// The conditional headers in their order of precedence. Returns true when the reply is written; `range` is the
// Range header that still applies.
bool Preconditions(http::Context& c, int64_t mtime, std::string& range) {
  Cond ch = IfMatch(c);
  // The date is consulted only when If-Match is absent; a matching "*" overrules it.
  if (ch == Cond::kNone) ch = IfUnmodifiedSince(c, mtime);
  if (ch == Cond::kFalse) {
    c.Write(412, "", "");
    return true;
  }
  // If-None-Match likewise replaces If-Modified-Since, which is read only in the kNone case. With
  // kTrue the request goes on even when the date alone would have given 304.
  switch (IfNoneMatch(c)) {
    case Cond::kFalse:
      if (GetOrHead(c)) {
        NotModified(c);
      } else {
        c.Write(412, "", "");
      }
      return true;
    case Cond::kNone:
      if (IfModifiedSince(c, mtime) == Cond::kFalse) {
        NotModified(c);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = c.Header("Range");
  // The client's stored part belongs to another version. Without the range the whole file goes out
  // with 200, and the client starts over.
  if (!range.empty() && IfRange(c, mtime) == Cond::kFalse) range.clear();
  return false;
}

// The second number is the last byte itself and not the one after it: start 500 and length 500 of
// 1000 give "bytes 500-999/1000".
std::string ContentRange(const ByteRange& r, int64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Thirty random bytes give 60 hexadecimal digits, within the 70 characters that MIME allows for a
// boundary. The randomness makes it unlikely that the file's own bytes contain the delimiter.
std::string Boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; ++i) {
    unsigned v = rd() & 0xFF;
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

// `name` only helps to choose the type; the bytes come from `f`. Last-Modified is set before
// Preconditions so that a 304 carries it too, and the type is settled before the ranges because
// each part of a multipart body repeats it.
void ServeContent(http::Context& c, std::string_view name, const Opened& f) {
  const int64_t mtime = static_cast<int64_t>(f.st.st_mtim.tv_sec);
  const int64_t size = static_cast<int64_t>(f.st.st_size);
  if (mtime != 0) c.SetHeader("Last-Modified", fileserver::FormatHttpDate(mtime));
  std::string range_header;
  if (Preconditions(c, mtime, range_header)) return;

  std::string ctype = fileserver::TypeByExtension(name);
  if (ctype.empty()) {
    std::string head;
    // Only a name without a known extension costs this extra read.
    if (!ReadAt(f.fd->get(), 0, std::min<int64_t>(size, 512), head)) {
      return PlainError(c, 500, "500 Internal Server Error");
    }
    ctype = fileserver::SniffContentType(head);
  }
  // A page, a drawing or a document a browser would run scripts of is shown in a sandbox of its own: never on the
  // server's origin, next to the API's tokens. Images inside it keep displaying.
  if (fileserver::RunsInBrowser(ctype)) c.SetHeader("Content-Security-Policy", "sandbox");
  c.SetHeader("X-Content-Type-Options", "nosniff");

  std::vector<ByteRange> ranges;
  switch (fileserver::ParseRange(range_header, size, ranges)) {
    case RangeResult::kOk:
      break;
    case RangeResult::kNoOverlap:
      if (size == 0) {
        // Clients that send a Range with every request get an empty file whole.
        ranges.clear();
        break;
      }
      c.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      return PlainError(c, 416, "invalid range: failed to overlap");
    case RangeResult::kInvalid:
      return PlainError(c, 416, "invalid range");
  }
  int64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  // Overlapping ranges can ask for the same bytes repeatedly: "0-999,0-999" on a file of 1000
  // bytes adds up to 2000, so the file is sent once with 200.
  if (total > size) ranges.clear();  // more bytes than the file: send it whole

  // The body is sent from the file as it is read (HEAD included: the transport sends its headers only), so memory
  // stays flat whatever the file's size.
  int status = 200;
  std::shared_ptr<http::BodySource> body;
  if (ranges.size() == 1) {
    status = 206;
    c.SetHeader("Content-Range", ContentRange(ranges[0], size));
    body = http::FileSource(f.fd, ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    status = 206;
    std::string boundary = Boundary();
    std::vector<http::BodyPiece> pieces;
    for (size_t i = 0; i < ranges.size(); ++i) {
      http::BodyPiece part;
      // Each part is a text piece followed by a piece of the file, so two ranges make five pieces
      // with the closing line. The first delimiter has no line break in front of it. `ctype` is
      // still the file's own type here, which is why it is replaced only after the loop.
      part.text = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + ContentRange(ranges[i], size) +
                  "\r\nContent-Type: " + ctype + "\r\n\r\n";
      pieces.push_back(std::move(part));
      http::BodyPiece span;
      span.offset = ranges[i].start;
      span.length = ranges[i].length;
      pieces.push_back(std::move(span));
    }
    http::BodyPiece tail;
    tail.text = "\r\n--" + boundary + "--\r\n";
    pieces.push_back(std::move(tail));
    ctype = "multipart/byteranges; boundary=" + boundary;
    body = http::PiecesSource(f.fd, std::move(pieces));
  } else {
    body = http::FileSource(f.fd, 0, size);
  }
  c.SetHeader("Accept-Ranges", "bytes");
  // A length set earlier need not fit the ranges chosen here.
  c.Res().headers.Del("Content-Length");
  c.WriteStream(status, ctype, std::move(body));
}

void ListDirectory(http::Context& c, const Opened& d) {
  const int64_t mtime = static_cast<int64_t>(d.st.st_mtim.tv_sec);
  // A folder's time changes when entries are added, removed or renamed, not when a file's content
  // changes. That is enough here, because the page shows names only.
  if (IfModifiedSince(c, mtime) == Cond::kFalse) return NotModified(c);
  if (mtime != 0) c.SetHeader("Last-Modified", fileserver::FormatHttpDate(mtime));

  // closedir also closes the descriptor that fdopendir was given, so it gets a duplicate and
  // `d.fd` stays open for its owner.
  int dfd = ::dup(d.fd->get());
  DIR* dir = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (dir == nullptr) {
    // A failed fdopendir has not taken over the duplicate, so it is closed here.
    if (dfd >= 0) ::close(dfd);
    return PlainError(c, 500, "Error reading directory");
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report no type with the entry. The query does not follow links, so a link
    // to a folder is shown without "/" whichever way the type is found.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(n), is_dir);
  }
  ::closedir(dir);
  // readdir promises no order. The names are compared by their bytes, before the "/" of folders is
  // added.
  std::sort(entries.begin(), entries.end());

  std::string body = "<pre>\n";
  for (auto& [n, is_dir] : entries) {
    std::string shown = is_dir ? n + "/" : n;
    // The name is written twice under different rules: percent-encoded as an address and escaped
    // as HTML text. The "/" on folders leads straight to their own address and spares the redirect
    // in Serve.
    body += "<a href=\"" + PathLink(shown) + "\">" + util::EscapeHtml(shown) + "</a>\n";
  }
  body += "</pre>\n";
  c.SetHeader("Content-Security-Policy", "sandbox");
  c.Write(200, "text/html; charset=utf-8", std::move(body));
}

// The users' own folders inside the served directory: whether the cleaned request path lies in one that the caller
// may not read. Only a folder's owner (his token, in its project), root and the project's administrators read it; the
// folder holding them all is read by root and administrators alone.
bool FileServerPrivate(http::Context& c, const OwnFolders& own, const std::string& clean) {
  // Returns true to refuse. When either folder name is not configured, no path counts as private.
  if (own.library.empty() || own.user_files.empty()) return false;
  // <library>/<project>/<user files>[/<user>/...], every part as cleaned as the request path.
  const std::string lib = Clean(own.library);
  // With library "lib" and user files "users", "/lib/p1/users/u7/a.png" gives the project "p1",
  // the rest "users/u7/a.png" and the owner "u7".
  const std::string rel = clean.substr(1);
  if (lib == "." || !IsWithin(lib, rel) || rel == lib) return false;
  const std::string in_lib = rel.substr(lib.size() + 1);
  const size_t slash = in_lib.find('/');
  // This is the project's folder itself, with nothing below it, and it is not private.
  if (slash == std::string::npos) return false;
  const std::string project = in_lib.substr(0, slash);
  const std::string in_project = in_lib.substr(slash + 1);
  const std::string users = Clean(own.user_files);
  if (!IsWithin(users, in_project)) return false;
  // An empty owner stands for the folder that holds all users' folders. The owner test further
  // down skips it, so only reads_all can open it.
  std::string owner = in_project == users ? "" : in_project.substr(users.size() + 1);
  owner = owner.substr(0, owner.find('/'));

  // Without an auther or any token nobody can be identified, so the answer is given without
  // parsing. The token may come in the header or in the query.
  if (!own.auther || (c.Header("Authorization").empty() && c.Query("token").empty())) return true;
  auto caller = auth::ParseUserID(c, *own.auther);
  if (!caller) return true;
  // A token of another project reads nothing here (the service token acts in every project).
  if (caller->project_id != project && !caller->custom.service) return true;
  // The project is compared again because a service token of another project gets this far, and an
  // equal user id there does not make it the owner.
  if (!owner.empty() && caller->user_id == owner && caller->project_id == project) return false;
  // Without a reads_all rule, no one but the owner gets in.
  return !(own.reads_all && own.reads_all(c.ctx(), project, *caller));
}

// The order of the steps matters. The private check comes before the redirects and the open, so
// neither can reveal that something exists there. `name` keeps the trailing "/" that `clean`
// drops, so the form of the address is judged by `name` and the file is found by `clean`.
void Serve(http::Context& c, const std::string& root, const std::string& param, const OwnFolders& own) {
  // Nothing served here is ever taken for another type than the one it is answered with.
  c.SetHeader("X-Content-Type-Options", "nosniff");
  std::string name = c.Param(param);
  // The parameter may arrive empty or without its "/", and the checks below rely on a first
  // character.
  if (name.empty() || name.front() != '/') name.insert(0, "/");
  // Backslashes and NUL never name a file here: refusing them keeps other path syntaxes out.
  if (root.empty() || name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) {
    return NoRoute(c);
  }
  const std::string clean = fileserver::CleanPath(name);
  // Another user's own folder is answered as missing, whatever lies there.
  if (FileServerPrivate(c, own, clean)) return NoRoute(c);
  // A folder's index page is served under the folder's own address.
  if (name.ends_with("/index.html")) return LocalRedirect(c, "./");

  auto f = OpenBelow(root, clean);
  if (!f) return NoRoute(c);

  // The two redirects settle the trailing "/": a folder asked for as "/docs" goes to "docs/", and
  // a file asked for as "/a.png/" goes to "../a.png".
  const bool is_dir = S_ISDIR(f->st.st_mode);
  // Relative links of a folder's page resolve against a path that ends in "/"; a file's against one that does not.
  if (is_dir && name.back() != '/') return LocalRedirect(c, BaseName(name) + "/");
  if (!is_dir && name.back() == '/') return LocalRedirect(c, "../" + BaseName(name));
  if (!is_dir) return ServeContent(c, clean, *f);

  // The root already is "/", so it is left out to avoid "//index.html".
  std::string index = (clean == "/" ? "" : clean) + "/index.html";
  // A folder or a link named index.html does not count as an index page; the listing is sent
  // instead.
  if (auto idx = OpenBelow(root, index); idx && S_ISREG(idx->st.st_mode)) {
    return ServeContent(c, index, *idx);
  }
  ListDirectory(c, *f);
}

}  // namespace

// Sends one file as a download through ServeContent, so ranges and conditional headers work here
// as well. `path` is opened as given, without a root to hold it against, so confining it is up to
// the caller. The type follows the extension of `download_name` and not that of `path`.
void SendAttachment(http::Context& c, const std::string& path, const std::string& download_name) {
  // O_NOFOLLOW refuses a link only as the last element of the path; links in the folders before it
  // are followed.
  Opened f{std::make_shared<http::SharedFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)), {}};
  if (f.fd->get() < 0 || ::fstat(f.fd->get(), &f.st) != 0 || !S_ISREG(f.st.st_mode)) {
    log::WithContext(c.ctx()).Error("下载文件 {} 打开失败: {}", path, std::strerror(errno));
    return PlainError(c, 500, "500 Internal Server Error");
  }
  c.SetHeader("Content-Disposition", "attachment; filename=\"" + download_name + "\"");
  ServeContent(c, download_name, f);
}

http::Handler FileServerHandler(std::string root, std::string param, OwnFolders own) {
  // Logged once, when the handler is built. Serve then answers every request as missing.
  if (root.empty()) log::Warn("静态文件目录未配置 (FileServer.FileServer)，文件路由不提供任何文件");
  // The handler owns its copies of the settings, so it can outlive the strings it was built from.
  return [root = std::move(root), param = std::move(param), own = std::move(own)](http::Context& c) {
    Serve(c, root, param, own);
  };
}

}  // namespace core::media
