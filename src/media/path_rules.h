// Path rules of the file services: joining and lexical cleaning with "/", confinement below a root, and the checks
// on request-derived names (a project id, a category, a client file name, an archive entry). Every path that is
// built from outside input goes through these before the disk sees it.
#pragma once

#include <string>
#include <string_view>

#include "util/checks.h"

namespace core::media {

// The path cleaned lexically: repeated separators collapse, "." elements go, ".." cancels the element before it
// (kept at the start of a relative path, dropped at the root), no trailing "/". An empty path gives ".".
std::string Clean(std::string_view path);

// `dir` and `name` concatenated with "/" and cleaned; an empty name gives the directory itself.
std::string JoinPath(std::string_view dir, std::string_view name);
std::string JoinPath(std::string_view dir, std::string_view a, std::string_view b);

// Whether the cleaned `path` is the cleaned `root` itself or lies below it.
bool IsWithin(std::string_view root, std::string_view path);
// Whether the cleaned `path` lies strictly below the cleaned `root`.
bool IsStrictlyWithin(std::string_view root, std::string_view path);

// One plain path segment (util/checks.h): the rule for every id that becomes a folder name.
using util::IsPlainSegment;

// The stored name of a client's file: the last element of what it sent ("C:\x\a.png" gives "a.png"). Empty when
// the name has no usable last element or climbs with a ".." element (such a client is refused, not renamed).
std::string ClientFileName(std::string_view sent);

// The text without surrounding blanks (spaces, tabs, line breaks): the parameters the routes trim.
std::string TrimSpace(std::string_view s);

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view s);

}  // namespace core::media
