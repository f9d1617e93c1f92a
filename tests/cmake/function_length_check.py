#!/usr/bin/env python3
"""The function-length rule: no function body of src/ runs past LIMIT lines, but the exceptions that
docs/development.md names (under "Function length", one `path` `name` pair a line, with the reason).

A body is counted from the line of its opening brace to the line of its closing brace. Only functions defined at
namespace or class scope are measured; the lambdas and local classes inside one count towards it. Data literals
(`const Row kRows[] = {...}`) are no functions and are not measured. An exception that names a function which no
longer runs past the limit (or no longer exists) is a fault too, so the list stays true.

  function_length_check.py [--root DIR]   check the tree at DIR (default: the tree holding this script)
  function_length_check.py --self-test    run the check on small trees that hold each fault once and on a clean one
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from codes_check import code_only, doc_section_entries, run_check, source_files  # noqa: E402  (one reader of C++ text, one runner)

LIMIT = 120
DOC = os.path.join("docs", "development.md")
DOC_HEADING = re.compile(r"^#+\s+Function length\s*$")
DOC_ENTRY = re.compile(r"^\s*[-*]\s+`([^`]+)`\s+`([^`]+)`")
QUALIFIERS = re.compile(r"(?:\s*(?:const|noexcept(?:\s*\([^()]*\))?|override|final|mutable|volatile|try|&&|&))*\s*$")
TRAILING_RETURN = re.compile(r"\)\s*(?:const\s*)?(?:noexcept\s*)?->\s*[\w:<>,\s*&]+$")


def exceptions(root):
    """{(path, name): line of the doc} from the doc's "Function length" section."""
    return {(m.group(1), m.group(2)): lineno for m, lineno in doc_section_entries(root, DOC, DOC_HEADING, DOC_ENTRY)}


def top_level(head, char):
    """Whether `char` occurs in `head` outside every (), [] and <> group."""
    depth = 0
    for i, c in enumerate(head):
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        elif c == char and depth == 0:
            if char == ":" and (head[i - 1:i] == ":" or head[i + 1:i + 2] == ":"):
                continue
            if char == "=" and (head[i + 1:i + 2] == "=" or head[i - 1:i] in "!<>=" or
                                re.search(r"\boperator\s*\S?$", head[:i])):
                continue
            return True
    return False


def initialisers_at(head):
    """Where a constructor's member initialisers start in `head` (its top-level ':'), or -1."""
    depth = 0
    for i, c in enumerate(head):
        if c in "([<":
            depth += 1
        elif c in ")]>":
            depth -= 1
        elif c == ":" and depth == 0 and head[i - 1:i] != ":" and head[i + 1:i + 2] != ":" and ")" in head[:i]:
            return i
    return -1


def function_name(head):
    """The name of the function whose head (the text before its body) is `head`."""
    cut = initialisers_at(head)
    if cut >= 0:
        head = head[:cut]
    depth = 0
    for i in range(len(head) - 1, -1, -1):
        c = head[i]
        if c == ")":
            depth += 1
        elif c == "(":
            depth -= 1
            if depth == 0:
                m = re.search(r"((?:[\w~]+(?:<[^()]*>)?::)*(?:operator\s*\S+|~?\w+))\s*$", head[:i])
                if m and m.group(1) not in ("decltype", "noexcept", "alignas", "requires"):
                    return re.sub(r"\s+", "", m.group(1))
    return "?"


def classify(head):
    """What a brace opened at namespace or class scope after `head` opens."""
    h = head.strip()
    if re.search(r"\bnamespace\b", h) or re.match(r"^extern\s*\"?\s*\"?$", h):
        return "scope"
    if re.match(r"^(?:template\s*<.*>\s*)?(?:class|struct|union)\b", h, re.S) and not top_level(h, "("):
        return "scope"
    if re.match(r"^(?:template\s*<.*>\s*)?enum\b", h, re.S) or top_level(h, "="):
        return "other"
    # A constructor's member initialisers: `X::X(int a) : a_(a), b_{a}` before the body.
    if initialisers_at(h) >= 0 and h.endswith((")", "}")):
        return "function"
    body = QUALIFIERS.sub("", h)
    if body.endswith(")") or TRAILING_RETURN.search(h):
        return "function"
    return "other"


def long_functions(text):
    """(name, first line, lines) of each function of `text` (code only) whose body runs past LIMIT lines."""
    out = []
    stack = []  # per open brace: kind, line of the brace, name
    head = []
    line = 1
    for c in text:
        if c == "\n":
            line += 1
        scope_level = all(kind == "scope" for kind, _, _ in stack)
        if c == "{":
            if scope_level:
                h = "".join(head)
                kind = classify(h)
                stack.append((kind, line, function_name(h) if kind == "function" else ""))
                if kind != "other":
                    head = []
                else:
                    head.append(c)
            else:
                stack.append(("inner", line, ""))
        elif c == "}":
            if not stack:
                continue
            kind, first, name = stack.pop()
            if kind == "function" and line - first + 1 > LIMIT:
                out.append((name, first, line - first + 1))
            if kind == "other" and all(k == "scope" for k, _, _ in stack):
                head.append(c)  # a member initialiser's braces or a literal: its statement goes on
            elif kind in ("function", "scope"):
                head = []
        elif scope_level:
            if c == ";":
                head = []
            else:
                head.append(c)
    return out


def strip_preprocessor(text):
    """The text with preprocessor lines blanked (their braces and semicolons are no code); line breaks are kept."""
    lines = text.split("\n")
    out, continued = [], False
    for l in lines:
        if continued or l.lstrip().startswith("#"):
            continued = l.endswith("\\")
            out.append("")
        else:
            out.append(l)
    return "\n".join(out)


def check(root):
    faults = []
    allowed = exceptions(root)
    seen = set()
    for path in source_files(root):
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = strip_preprocessor(code_only(f.read()))
        for name, first, lines in long_functions(text):
            if (rel, name) in allowed:
                seen.add((rel, name))
                continue
            faults.append(f"{rel}:{first}: {name} is {lines} lines long (the limit is {LIMIT}; cut it into steps, "
                          f"or name it with its reason under \"Function length\" in {DOC})")
    for (rel, name), lineno in sorted(allowed.items(), key=lambda kv: kv[1]):
        if (rel, name) not in seen:
            faults.append(f"{DOC}:{lineno}: the exception {rel} {name} is no function over {LIMIT} lines: drop it")
    return faults


def body(lines, name="F"):
    return f"void {name}() {{\n" + "  x();\n" * lines + "}\n"


SELF_TEST_TREES = {
    # A clean tree: short functions, a long data literal, a long namespace and class, a named exception.
    "clean": {
        DOC: "# Development\n## Function length\n- `src/a/a.cpp` `Big` (a table of steps)\n## Next\n"
             "- `src/a/a.cpp` `NotAnException` (another section)\n",
        "src/a/a.cpp": "namespace a {\nstruct S {\n  int F() const { return 1; }\n};\n"
                       "const int kRows[] = {\n" + "  1,\n" * 200 + "};\n" + body(130, "Big") +
                       "S::S(int v) : v_(v), w_{v} {\n  x();\n}\n}  // namespace a\n",
    },
    "long": {
        DOC: "# Development\n",
        "src/b/b.cpp": "namespace b {\nclass C {\n public:\n  void M() {\n" + "    y();\n" * 125 +
                       "  }\n};\n}  // namespace b\n",
    },
    "long_constructor": {
        DOC: "# Development\n",
        "src/c/c.cpp": "C::C(int v) : v_(v), w_{v} {\n" + "  if (v) { z(); }\n" * 121 + "}\n",
    },
    "stale_exception": {
        DOC: "# Development\n## Function length\n- `src/d/d.cpp` `Gone` (cut since)\n",
        "src/d/d.cpp": body(10, "Gone"),
    },
}
SELF_TEST_EXPECT = {
    "clean": [],
    "long": ["src/b/b.cpp:4: M is 127 lines long"],
    "long_constructor": ["src/c/c.cpp:1: C::C is 123 lines long"],
    "stale_exception": [f"{DOC}:3: the exception src/d/d.cpp Gone is no function over"],
}


def main(argv):
    return run_check(argv, check, SELF_TEST_TREES, SELF_TEST_EXPECT, __file__,
                     f"functions of src/ stay within {LIMIT} lines but the exceptions of {DOC}",
                     f"function length: every function of src/ within {LIMIT} lines but the named exceptions")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
