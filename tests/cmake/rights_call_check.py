#!/usr/bin/env python3
"""The administrator check kept private: only src/user asks the store who is an administrator.

Everything else asks the cached caller view (user/caller_view.h, user::RootOrAdminOf in user/caller_admin.h), so
the rights guard and the item rules give one answer, also while the store is away. It fails, naming the file and
line, when code outside src/user (and outside its tests, tests/user)
  - includes user/stored_admin.h, the header of the store's own check;
  - calls user::detail::StoredAdminCheck or StoredRootOrAdmin;
  - calls the check by the names it had before it became private (entity::AdminRoleCheck, user::RootOrAdmin over a
    store client), so that it is not put back beside the view.
Comments and string literals are not read.

  rights_call_check.py [--root DIR]   check the tree at DIR (default: the tree holding this script)
  rights_call_check.py --self-test    run the check on small trees that hold each fault once and on a clean one
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from codes_check import code_only, run_check  # noqa: E402

SCANNED = ("src", "tests")
ALLOWED = (os.path.join("src", "user") + os.sep, os.path.join("tests", "user") + os.sep)
SKIP_DIRS = ("node_modules",)
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]user/stored_admin\.h[>"]')
CALLS = (
    (re.compile(r"\b(StoredAdminCheck|StoredRootOrAdmin)\b"), "the store's administrator check"),
    (re.compile(r"\b(entity::AdminRoleCheck)\s*\("), "the store's administrator check under its old name"),
    (re.compile(r"\b(user::RootOrAdmin)\s*\("), "the store's root-or-administrator check under its old name"),
)


def source_files(root):
    for top_name in SCANNED:
        for top, dirs, files in os.walk(os.path.join(root, top_name)):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
            for name in sorted(files):
                if name.endswith((".h", ".hpp", ".cpp", ".cc")):
                    yield os.path.join(top, name)


def check(root):
    """The faults of the tree at `root`, each "path:line: text"."""
    faults = []
    for path in source_files(root):
        rel = os.path.relpath(path, root)
        if rel.startswith(ALLOWED):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            raw = f.read()
        for lineno, line in enumerate(raw.split("\n"), 1):
            if INCLUDE.match(line):
                faults.append(f"{rel}:{lineno}: includes user/stored_admin.h; ask the caller view instead")
        for lineno, line in enumerate(code_only(raw).split("\n"), 1):
            for pattern, what in CALLS:
                for m in pattern.finditer(line):
                    faults.append(f"{rel}:{lineno}: {m.group(1)} is {what}; ask the caller view instead "
                                  "(user::RootOrAdminOf, CallerView::RootOrAdmin)")
    return faults


SELF_TEST_TREES = {
    # A clean tree: the view asked outside src/user, the store's check inside it, the names in comments and texts,
    # the gRPC method that happens to be named AdminRoleCheck.
    "clean": {
        "src/user/caller_view.cpp": '#include "user/stored_admin.h"\n'
                                    "auto a = detail::StoredRootOrAdmin(ctx, *db_, p, root, id);\n",
        "tests/user/stored_admin_test.cpp": '#include "user/stored_admin.h"\n'
                                            "auto r = detail::StoredAdminCheck(ctx_, *db_, p, \"u\");\n",
        "src/schema/s.cpp": "// not StoredRootOrAdmin(ctx, db, ...), which is src/user's own\n"
                            "auto a = user::RootOrAdminOf(callers, ctx, p, id);\n"
                            'const char* t = "entity::AdminRoleCheck(";\n'
                            "auto b = service_->AdminRoleCheck(ctx, p, caller);\n",
    },
    "include": {
        "src/schema/s.cpp": '#include "user/stored_admin.h"\n',
    },
    "call": {
        "src/auth/a.cpp": "Status F() {\n  auto a = user::detail::StoredRootOrAdmin(ctx, db, p, root, id);\n}\n",
    },
    "old_names": {
        "src/dashboard/d.cpp": "auto a = entity::AdminRoleCheck(ctx, db, p, id);\n"
                               "auto b = user::RootOrAdmin (ctx, db, p, root, id);\n",
    },
    "test_outside": {
        "tests/entity/e_test.cpp": "auto r = core::user::detail::StoredAdminCheck(ctx_, *db_, p, \"u\");\n",
    },
}
SELF_TEST_EXPECT = {
    "clean": [],
    "include": ["src/schema/s.cpp:1: includes user/stored_admin.h"],
    "call": ["src/auth/a.cpp:2: StoredRootOrAdmin is the store's administrator check"],
    "old_names": ["src/dashboard/d.cpp:1: entity::AdminRoleCheck is", "src/dashboard/d.cpp:2: user::RootOrAdmin is"],
    "test_outside": ["tests/entity/e_test.cpp:1: StoredAdminCheck is"],
}


def main(argv):
    return run_check(argv, check, SELF_TEST_TREES, SELF_TEST_EXPECT, __file__,
                     "only src/user asks the store who is an administrator",
                     "rights calls: nothing outside src/user asks the store who is an administrator")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
