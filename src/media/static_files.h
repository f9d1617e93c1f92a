// The static file route: serves the files below one directory with content types by extension, byte ranges,
// conditional requests on the modification time, index.html for a folder and a listing of folders without one.
//
// The request path is cleaned as a rooted path before it is joined to the directory, so ".." never climbs above it
// (the transport has already decoded %2e%2e and %2f into the path). The file is opened beneath the directory without
// following any symbolic link below it (the directory itself may be one). Paths holding a backslash or NUL, and
// paths through a link, are answered as missing. A file that cannot
// be opened gets the no-route answer (404, code 100030003).
//
// The reply body is streamed from the open file (the kernel copies it to the socket where it can), so memory stays
// flat whatever the file's size and however many downloads run; HEAD reads nothing but the first bytes needed to
// guess an unknown type. A range "-0" names no bytes and is answered 416.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/auth/auther.h"
#include "frame/http/context.h"

namespace core::media {

// The users' own folders of the media library inside the served directory, which only their owners read:
// <library>/<project>/<user files>/<user>/... .
struct OwnFolders {
  std::string library;     // the projects' library folder, relative to the served directory ("mediaLibrary")
  std::string user_files;  // the folder of each project folder that holds the users' folders ("userFiles")
  std::shared_ptr<const auth::Auther> auther;  // reads the caller's token; null: no caller reads any own folder
  // Whether the caller reads every user's folder of the project (root and administrators); null: nobody does.
  std::function<bool(const Ctx&, std::string_view project, const auth::TokenUser&)> reads_all;
};

// The handler of a route ending in the catch-all `param` ("/core/fileServer/*filepath"). An empty `root` serves
// nothing: every request gets the no-route answer (an unset directory must not expose the working directory).
// Every answer carries "X-Content-Type-Options: nosniff"; pages and every other type a browser runs get
// "Content-Security-Policy: sandbox". A path in another user's own folder (`own`) is answered as missing.
http::Handler FileServerHandler(std::string root, std::string param = "filepath", OwnFolders own = {});

// Sends a file the server made (an export, a template) as a download: "Content-Disposition: attachment;
// filename=\"<download_name>\"" (the name must already be safe inside a quoted header value, for example
// percent-encoded), the content type by the name's extension, ranges and conditional requests as the static route
// answers them. The reply is streamed from the file opened here, so the caller may remove the file as soon as this
// returns. A file that cannot be opened is answered with status 500.
void SendAttachment(http::Context& c, const std::string& path, const std::string& download_name);

namespace fileserver {

// The path as a rooted, clean path: "." and empty elements dropped, ".." removes the element before it and stops at
// the root; no trailing slash except for "/" itself.
std::string CleanPath(std::string_view p);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};
enum class RangeResult { kOk, kInvalid, kNoOverlap };
// Parses a "Range" header ("bytes=0-99,-5") against the content size. An empty header gives no ranges. kNoOverlap:
// every range starts at or past the end.
RangeResult ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>& out);

// The content type of a file name by its extension (case-insensitive); "" when the extension is unknown.
std::string TypeByExtension(std::string_view name);
// Whether a browser runs what a reply of the content type holds (pages, SVG, XML): such replies are sandboxed.
bool RunsInBrowser(std::string_view content_type);
// The content type guessed from the first bytes of a file (at most 512 are looked at).
std::string SniffContentType(std::string_view head);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(int64_t unix_seconds);
// Reads the three date forms of HTTP (IMF-fixdate, RFC 850 and asctime); nullopt when none fits.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace fileserver
}  // namespace core::media
