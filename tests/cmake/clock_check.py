#!/usr/bin/env python3
"""The one clock: the time of day reaches src/ through the injected core::Clock, never by default or by fallback.

It fails, naming the file and line, when
  - a header of src/ gives a clock member or parameter the system clock as its default (`= SystemClock()`,
    `users_{SystemClock()}`): the wiring that forgets the clock must not compile, or must stop at once;
  - code of src/ falls back to the system clock when it was handed none (`clock ? clock : SystemClock()`,
    `if (!clock_) clock_ = SystemClock();`);
  - code of src/ reads the wall clock (SystemClock(), std::chrono::system_clock::now, std::time, time(nullptr),
    gettimeofday, CLOCK_REALTIME, ...) outside the files ALLOWED names. steady_clock (timeouts, durations) is no
    wall clock, and turning a given instant into calendar fields (localtime_r, gmtime_r) reads nothing;
  - the list of ALLOWED files and the one of docs/development.md (under "The clock", one `path` a line with the
    reason) differ, or an entry names a file that no longer reads the wall clock.
Comments and string literals are not read.

  clock_check.py [--root DIR]   check the tree at DIR (default: the tree holding this script)
  clock_check.py --self-test    run the check on small trees that hold each fault once and on a clean one
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from codes_check import code_only, doc_section_entries, run_check, source_files  # noqa: E402  (one reader of C++ text, one runner)

# The files (a path ending in "/" is a folder) that may read the wall clock, each with its reason. The same list,
# in the same words, is in docs/development.md under "The clock".
ALLOWED = {
    "src/frame/base/clock.h": "the clock itself",
    "src/frame/base/clock.cpp": "the clock itself",
    "src/frame/log/": "the logger: the lines' stamps and the files' rotation",
    "src/app/injector.cpp": "builds the process's one clock (`inj.clock`)",
    "src/entity/base.cpp": "the time part of new object ids",
    "src/frame/mq/mq.cpp": "the time part of the broker messages' object ids",
    "src/frame/trace/trace.cpp": "the start and end of trace spans",
    "src/frame/grpc/chain.cpp": "gRPC deadlines: the caller's deadline turned into a steady one",
    "src/frame/grpc/server.cpp": "gRPC deadlines: the shutdown's",
    "src/platform/call.cpp": "gRPC deadlines of the outgoing calls",
    "src/frame/http/server.cpp": "the HTTP Date header",
    "src/frame/http/profiling.cpp": "the process's start time on the profiling page",
}
OWN_FILES = ("src/frame/base/clock.h", "src/frame/base/clock.cpp")
DOC = os.path.join("docs", "development.md")
DOC_HEADING = re.compile(r"^#+\s+The clock\s*$")
DOC_ENTRY = re.compile(r"^\s*[-*]\s+`([^`]+)`")

# The call of the system clock; every pattern below names it `call`, so that one call is reported once.
SYSTEM_CLOCK = r"(?P<call>(?:\bcore\s*::\s*)?\bSystemClock\s*\(\s*\))"
# A default in a header: a member's or parameter's `= SystemClock()`, or a member's `{SystemClock()}`.
DEFAULTS = (re.compile(r"=\s*" + SYSTEM_CLOCK), re.compile(r"\{\s*" + SYSTEM_CLOCK + r"\s*\}"))
# A fallback: either branch of a conditional, or the assignment under a test for null.
FALLBACK = (
    re.compile(r"\?[^;?{}]*?:\s*" + SYSTEM_CLOCK),
    re.compile(r"\?\s*" + SYSTEM_CLOCK + r"\s*:"),
    re.compile(r"\bif\s*\(\s*!\s*[\w.>\-]+\s*\)\s*[\w.>\-]+\s*=\s*" + SYSTEM_CLOCK),
    re.compile(r"\bif\s*\(\s*[\w.>\-]+\s*==\s*nullptr\s*\)\s*[\w.>\-]+\s*=\s*" + SYSTEM_CLOCK),
)
WALL_READS = (
    (re.compile(SYSTEM_CLOCK), "SystemClock()"),
    (re.compile(r"\b(?:system_clock|high_resolution_clock|utc_clock|tai_clock|gps_clock|file_clock)\s*::\s*now\b"),
     "a system clock's now()"),
    (re.compile(r"\bfile_time_type\s*::\s*clock\s*::\s*now\b"), "the file clock's now()"),
    (re.compile(r"\bstd\s*::\s*time\s*\("), "std::time()"),
    (re.compile(r"(?<![\w.>:])(?:::\s*)?time\s*\(\s*(?:nullptr|NULL|0|&)"), "time()"),
    (re.compile(r"\bgettimeofday\s*\("), "gettimeofday()"),
    (re.compile(r"\bCLOCK_REALTIME(?:_COARSE)?\b"), "CLOCK_REALTIME"),
    (re.compile(r"\b(?:ftime|timespec_get)\s*\("), "a C library clock read"),
)


def rel_path(path, root):
    return os.path.relpath(path, root).replace(os.sep, "/")


def allowed(rel):
    return any(rel == a or (a.endswith("/") and rel.startswith(a)) for a in ALLOWED)


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def doc_entries(root):
    """{path: line of the doc} from the doc's "The clock" section."""
    return {m.group(1): lineno for m, lineno in doc_section_entries(root, DOC, DOC_HEADING, DOC_ENTRY)}


def check(root):
    """The faults of the tree at `root`, each "path:line: text"."""
    faults = []
    readers = set()  # the allowed files that do read the wall clock
    for path in source_files(root):
        rel = rel_path(path, root)
        if rel in OWN_FILES:
            readers.add(rel)
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            code = code_only(f.read())
        header = rel.endswith((".h", ".hpp"))
        reported = set()  # positions of SystemClock() calls already reported as a default or a fallback
        if header:
            for m in (m for pattern in DEFAULTS for m in pattern.finditer(code)):
                reported.add(m.end("call"))
                faults.append(f"{rel}:{line_of(code, m.start())}: gives the system clock as a default; take the "
                              "clock without one (a parameter, or a member the component checks with RequireClock)")
        for pattern in FALLBACK:
            for m in pattern.finditer(code):
                if m.end("call") in reported:
                    continue
                reported.add(m.end("call"))
                faults.append(f"{rel}:{line_of(code, m.end())}: falls back to the system clock; the clock handed "
                              "in is required (RequireClock), never replaced")
        for pattern, what in WALL_READS:
            for m in pattern.finditer(code):
                if "call" in pattern.groupindex and m.end("call") in reported:
                    continue
                if allowed(rel):
                    readers.add(next(a for a in ALLOWED if rel == a or (a.endswith("/") and rel.startswith(a))))
                    continue
                faults.append(f"{rel}:{line_of(code, m.start())}: reads the wall clock ({what}); take the "
                              f"injected core::Clock, or name the file with its reason in ALLOWED and in {DOC}")
    documented = doc_entries(root)
    for entry in ALLOWED:
        if entry not in documented:
            faults.append(f"{DOC}: the clock's exception {entry} is missing under \"The clock\"")
        elif entry not in readers:
            faults.append(f"{DOC}:{documented[entry]}: the clock's exception {entry} reads no wall clock: drop it "
                          "here and in ALLOWED")
    for entry, lineno in documented.items():
        if entry not in ALLOWED:
            faults.append(f"{DOC}:{lineno}: {entry} is no exception of clock_check.py's ALLOWED")
    return faults


def base_tree():
    """A tree whose allowed files each read the wall clock once and whose doc lists them."""
    tree = {}
    for entry in ALLOWED:
        path = entry + "log.cpp" if entry.endswith("/") else entry
        tree[path] = "auto now = std::chrono::system_clock::now();\n"
    doc = "# Development\n## Layout\n### The clock\nOnly these read it:\n\n"
    doc += "".join(f"- `{entry}` ({reason})\n" for entry, reason in ALLOWED.items())
    tree[DOC] = doc + "\n### Function length\n- `src/x.cpp` `Long` (not this list)\n"
    return tree


def with_base(files):
    tree = base_tree()
    tree.update(files)
    return tree


SELF_TEST_TREES = {
    # A clean tree: the injected clock, steady clocks, calendar fields of a given instant, the words in comments and
    # texts, the present through util::Now, and a parameter whose default is no clock.
    "clean": with_base({
        "src/a/a.h": "struct Deps {\n  std::shared_ptr<Clock> clock;  // not = SystemClock()\n};\n"
                     "Run(std::shared_ptr<Clock> clock, std::chrono::seconds wait = std::chrono::seconds(3));\n",
        "src/a/a.cpp": "A::A(Deps d) : d_(std::move(d)) { d_.clock = RequireClock(std::move(d_.clock), \"a::A\"); }\n"
                       "auto until = std::chrono::steady_clock::now() + wait;\n"
                       "localtime_r(&secs, &tm);\n"
                       "const char* t = \"std::time(nullptr) or SystemClock()\";\n"
                       "auto now = util::Now(*d_.clock);\n"
                       "int64_t start_time(int x);\nauto s = start_time(0) + runtime(nullptr);\n",
    }),
    "header_default": with_base({
        "src/a/deps.h": "struct Deps {\n  int n = 0;\n  std::shared_ptr<Clock> clock = SystemClock();\n};\n"
                        "explicit Cache(std::shared_ptr<Clock> clock = core::SystemClock());\n"
                        "mutable ExpiringCache<User> users_{SystemClock()};\n",
    }),
    "fallback": with_base({
        "src/b/b.cpp": "B::B(std::shared_ptr<Clock> clock)\n    : clock_(clock ? std::move(clock) : SystemClock()) {}\n"
                       "auto now = (d_.clock ? d_.clock\n"
                       "                     : core::SystemClock())->Now();\n"
                       "C::C(Deps d) : d_(std::move(d)) {\n  if (!d_.clock) d_.clock = SystemClock();\n}\n",
    }),
    "wall_read": with_base({
        "src/c/c.cpp": "auto a = std::chrono::system_clock::now();\n"
                       "std::time_t b = std::time(nullptr);\n"
                       "auto c = time(NULL);\n"
                       "gettimeofday(&tv, nullptr);\n"
                       "clock_gettime(CLOCK_REALTIME, &ts);\n"
                       "auto d = core::SystemClock()->Now();\n"
                       "auto e = ::time(nullptr);\n",
        "src/c/c.h": "inline int64_t Now() { return core::SystemClock()->Seconds(); }\n",
    }),
    "doc_drift": with_base({
        DOC: "# Development\n### The clock\n" + "".join(
            f"- `{e}` ({r})\n" for e, r in ALLOWED.items() if e != "src/frame/trace/trace.cpp") +
        "- `src/util/old.cpp` (gone)\n",
    }),
    "stale_exception": with_base({
        "src/frame/http/profiling.cpp": "const auto kStarted = std::chrono::steady_clock::now();\n",
    }),
}
SELF_TEST_EXPECT = {
    "clean": [],
    "header_default": ["src/a/deps.h:3: gives the system clock as a default", "src/a/deps.h:5: gives the system",
                       "src/a/deps.h:6: gives the system clock as a default"],
    "fallback": ["src/b/b.cpp:2: falls back to the system clock", "src/b/b.cpp:4: falls back to the system clock",
                 "src/b/b.cpp:6: falls back to the system clock"],
    "wall_read": ["src/c/c.cpp:1: reads the wall clock (a system clock's now())",
                  "src/c/c.cpp:2: reads the wall clock (std::time())", "src/c/c.cpp:3: reads the wall clock (time())",
                  "src/c/c.cpp:4: reads the wall clock (gettimeofday())",
                  "src/c/c.cpp:5: reads the wall clock (CLOCK_REALTIME)",
                  "src/c/c.cpp:6: reads the wall clock (SystemClock())",
                  "src/c/c.cpp:7: reads the wall clock (time())",
                  "src/c/c.h:1: reads the wall clock (SystemClock())"],
    "doc_drift": [f"{DOC}: the clock's exception src/frame/trace/trace.cpp is missing",
                  f"{DOC}:14: src/util/old.cpp is no exception"],
    "stale_exception": [f"{DOC}:17: the clock's exception src/frame/http/profiling.cpp reads no wall clock"],
}


def main(argv):
    return run_check(argv, check, SELF_TEST_TREES, SELF_TEST_EXPECT, __file__,
                     "the time comes from the injected clock; only the exceptions of "
                     f"{DOC} (\"The clock\") read the wall clock",
                     "clock: no default, no fallback, no wall-clock read outside the listed exceptions")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
