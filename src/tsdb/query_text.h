// The text of history statements: the literal writers for values taken from a request, and one lexer for the
// query-language fragments callers send (conditions, select items, groups, fill and order), which keeps each
// fragment inside the clause it was written into.
//
// A fragment is refused when it could end its statement or reach past the clauses that narrow a query to the
// caller's records: a ";", a comment, an unbalanced quote or regular expression, a ")" below its own depth (or a "("
// left open), a control character, or a statement or clause keyword outside a literal. The TDengine, Cassandra and
// Flux translations write their values with the same writers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"

namespace core::tsdb {

// A value inside single quotes: backslashes and apostrophes escaped with a backslash.
std::string StringLiteral(std::string_view value);
// A CQL text literal: the value inside apostrophes, each apostrophe in it doubled (CQL knows no backslash escapes).
std::string CqlString(std::string_view value);
// A value inside a regular expression between slashes, matching exactly itself: every character with a meaning in
// regular expressions, and the slash, escaped with a backslash.
std::string RegexLiteral(std::string_view value);
// A name inside double quotes: backslashes and double quotes escaped with a backslash.
std::string QuotedName(std::string_view name);

// A Flux string literal, quotes included: backslashes and double quotes escaped, "${" (which would start an
// interpolated expression) written as "\${", line ends and tabs as \n, \r and \t.
std::string FluxString(std::string_view value);
// A value inside a Flux regular expression between slashes, matching exactly itself: RegexLiteral's escapes, and
// every control character as \x{hh} so that the literal stays on its line.
std::string FluxRegex(std::string_view value);

enum class TokenKind {
  kWord,         // identifier or keyword
  kQuotedName,   // "..."
  kString,       // '...'
  kRegex,        // /.../ (after =~ or !~)
  kNumber,       // 12, 1.5, 10m (a duration: digits followed by a unit)
  kOperator,     // = != <> < <= > >= =~ !~ + - * / % & | ^ ::
  kOpen,         // (
  kClose,        // )
  kComma,        // ,
  kDot,          // .
};

struct Token {
  TokenKind kind;
  std::string text;  // as written, quotes included
};

// Lexes a fragment; fails (kind kInvalidInput) on what no fragment may hold (see the top of this file).
Result<std::vector<Token>> LexFragment(std::string_view text);

// Refuses tokens holding a word (in any letter case) that is one of `words`: a driver's own statement and clause
// keywords.
Status RefuseKeywords(const std::vector<Token>& tokens, std::span<const std::string_view> words);

// Where a fragment goes; decides the keywords it may not hold and the shape it must have.
enum class FragmentKind {
  kCondition,   // a `where` item, the joined `otherCondition`
  kSelectItem,  // a `fields` item (also refuses WHERE)
};
// Nothing when the fragment may be written; otherwise the reason (a short Chinese text).
Status CheckFragment(std::string_view text, FragmentKind kind);

// A `group` item: a tag name (bare or in double quotes), "*", or time(n unit) with a whole n above 0 and a unit of
// ns u µ ms s m h d w (plain buckets) or mo q y n (calendar windows).
Status CheckGroupItem(std::string_view text);
// `fill`: none, null, previous, linear or a number.
Status CheckFill(std::string_view text);
// `order`: time, optionally followed by asc or desc (any letter case).
Status CheckOrder(std::string_view text);

}  // namespace core::tsdb
