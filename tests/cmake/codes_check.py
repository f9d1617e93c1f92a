#!/usr/bin/env python3
"""The error-code table check: every nine-digit code of src/ lives in src/frame/base/codes.h, once, under one name.

It fails, naming the file and line, when
  - two names of the table hold one number, or one name is given two numbers;
  - a code is defined outside the table anywhere in src/ (a `k...` constant whose value is a code);
  - code in src/ passes a bare nine-digit code where the table's name belongs (New400Response(120010002, ...)).
A number is a code when the table holds it or it lies in the code families (100000000-100999999,
120000000-129999999). Comments and string literals are not read, so texts may quote codes.

  codes_check.py [--root DIR]   check the tree at DIR (default: the tree holding this script)
  codes_check.py --self-test    run the check on small trees that hold each fault once and on a clean one
"""
import os
import re
import sys
import tempfile

TABLE = os.path.join("src", "frame", "base", "codes.h")
SKIP_DIRS = ("node_modules",)
TABLE_ENTRY = re.compile(r"^\s*inline\s+constexpr\s+(?:std::)?int64_t\s+(k\w+)\s*=\s*([0-9]+)\s*;")
DEFINITION = re.compile(r"\b(k\w+)\s*(?:=|\{)\s*([0-9]{9})\b(?!\s*[.'])")
LITERAL = re.compile(r"(?<![\w.'])([0-9]{9})(?![\w.'])")


def is_code(number, table_numbers):
    return number in table_numbers or 100000000 <= number <= 100999999 or 120000000 <= number <= 129999999


def code_only(text):
    """The text with comments and string and character literals blanked out; line breaks are kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isdigit():  # a digit separator (1'000'000)
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def source_files(root):
    for top, dirs, files in os.walk(os.path.join(root, "src")):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for name in sorted(files):
            if name.endswith((".h", ".hpp", ".cpp", ".cc")):
                yield os.path.join(top, name)


def check(root):
    """The faults of the tree at `root`, each "path:line: text"."""
    faults = []
    table_path = os.path.join(root, TABLE)
    names, numbers = {}, {}
    if not os.path.isfile(table_path):
        return [f"{TABLE}:1: the code table is missing"]
    with open(table_path, encoding="utf-8") as f:
        for lineno, line in enumerate(code_only(f.read()).split("\n"), 1):
            m = TABLE_ENTRY.match(line)
            if not m:
                continue
            name, number = m.group(1), int(m.group(2))
            if name in names and names[name][0] != number:
                faults.append(f"{TABLE}:{lineno}: {name} holds {number} here and {names[name][0]} on line "
                              f"{names[name][1]}: one name, two numbers")
            elif name in names:
                faults.append(f"{TABLE}:{lineno}: {name} is defined again (line {names[name][1]})")
            if number in numbers and numbers[number][0] != name:
                faults.append(f"{TABLE}:{lineno}: {number} is named {name} here and {numbers[number][0]} on line "
                              f"{numbers[number][1]}: one number, two names")
            names.setdefault(name, (number, lineno))
            numbers.setdefault(number, (name, lineno))
    by_number = {number: name for number, (name, _) in numbers.items()}
    for path in source_files(root):
        rel = os.path.relpath(path, root)
        if rel == TABLE:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = code_only(f.read())
        for lineno, line in enumerate(text.split("\n"), 1):
            defined = set()
            for m in DEFINITION.finditer(line):
                number = int(m.group(2))
                if is_code(number, by_number):
                    defined.add(m.start(2))
                    faults.append(f"{rel}:{lineno}: {m.group(1)} = {number} defines a code outside {TABLE}")
            for m in LITERAL.finditer(line):
                number = int(m.group(1))
                if m.start(1) in defined or not is_code(number, by_number):
                    continue
                name = by_number.get(number)
                hint = f"use {name}" if name else "add it to the table"
                faults.append(f"{rel}:{lineno}: bare code {number} ({hint} from {TABLE})")
    return faults


SELF_TEST_TREES = {
    # A clean tree: codes by name, texts and comments that quote numbers, a nine-digit constant that is no code.
    "clean": {
        TABLE: "inline constexpr int64_t kCodeNameEmpty = 120010002;\n"
               "inline constexpr int64_t kCodeStore = 100030001;\n",
        "src/a/a.cpp": '// 400 / 120010002 when the name is blank\n'
                       'Error E() { return New400Response(kCodeNameEmpty, "120010002"); }\n'
                       'constexpr int64_t kNanosLimit = 999999999;\n'
                       'const char* k = R"(New400Response(120010002, ""))";\n',
    },
    "two_names": {
        TABLE: "inline constexpr int64_t kCodeNameEmpty = 120010002;\n"
               "inline constexpr int64_t kCodeBlankName = 120010002;\n",
    },
    "two_numbers": {
        TABLE: "inline constexpr int64_t kCodeLoginContext = 120080001;\n"
               "inline constexpr int64_t kCodeLoginContext = 120210028;\n",
    },
    "outside": {
        TABLE: "inline constexpr int64_t kCodeNameEmpty = 120010002;\n",
        "src/b/b_store.h": "#pragma once\nnamespace core::b {\ninline constexpr int64_t kCodeBlank = 120010002;\n}\n",
    },
    "bare": {
        TABLE: "inline constexpr int64_t kCodeNameEmpty = 120010002;\n",
        "src/c/c.cpp": 'Error E() {\n  return Fail(New400Response(\n      120010002, "名称不能为空"));\n}\n'
                       "Error W(const Error& e) { return Wrap400Err(e, 120299999); }\n",
    },
}
SELF_TEST_EXPECT = {
    "clean": [],
    "two_names": [f"{TABLE}:2: 120010002 is named kCodeBlankName here and kCodeNameEmpty on line 1"],
    "two_numbers": [f"{TABLE}:2: kCodeLoginContext holds 120210028 here and 120080001 on line 1"],
    "outside": ["src/b/b_store.h:3: kCodeBlank = 120010002 defines a code outside"],
    "bare": ["src/c/c.cpp:3: bare code 120010002 (use kCodeNameEmpty", "src/c/c.cpp:5: bare code 120299999 (add it"],
}


def doc_section_entries(root, doc, heading, entry):
    """[(match, line)] of the lines of `doc` that match `entry` within the sections whose heading matches `heading`
    (the lists of named exceptions the checks keep in docs/development.md)."""
    out = []
    path = os.path.join(root, doc)
    if not os.path.isfile(path):
        return out
    inside = False
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            if line.startswith("#"):
                inside = bool(heading.match(line))
                continue
            m = entry.match(line) if inside else None
            if m:
                out.append((m, lineno))
    return out


def run_self_test(check, trees, expect):
    """Runs `check` on small trees written from `trees` ({case: {path: text}}) and compares each tree's faults with
    `expect` ({case: [the start of each fault]}); 0 when every case finds exactly what it expects."""
    failed = False
    with tempfile.TemporaryDirectory() as work:
        for case, files in trees.items():
            root = os.path.join(work, case)
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
            faults = check(root)
            want = expect[case]
            missing = [w for w in want if not any(f.startswith(w) for f in faults)]
            extra = [f for f in faults if not any(f.startswith(w) for w in want)]
            status = "ok" if not missing and not extra else "FAILED"
            failed |= status != "ok"
            print(f"{case}: {status}")
            for f in faults:
                print(f"  found: {f}")
            for w in missing:
                print(f"  missing: {w}")
    return 1 if failed else 0


def run_check(argv, check, trees, expect, script, fault_line, clean_line):
    """The command line of a source check: --self-test, or the check of the tree at --root (default: the tree holding
    `script`), printing each fault and then `fault_line` (with the count) or `clean_line`."""
    if "--self-test" in argv:
        return run_self_test(check, trees, expect)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(script))))
    if "--root" in argv:
        root = argv[argv.index("--root") + 1]
    faults = check(root)
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} fault(s): {fault_line}")
        return 1
    print(clean_line)
    return 0


def main(argv):
    return run_check(argv, check, SELF_TEST_TREES, SELF_TEST_EXPECT, __file__,
                     f"codes live in {TABLE}, defined once under one name and used by name",
                     f"codes: every code of src/ is named in {TABLE}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
