"""Fails when native code outside native/fx makes a raw host call without giving its reason.

A pybind11 cast raises its own "Unable to cast" error on caller data; the raw C
calls checked here skip the host's error convention (PySequence_Contains,
PyObject_IsInstance: fx::contains, fx::isinstance raise the host's error) or read
a list through borrowed pointers (PyList_GET_ITEM: sound only while no host code
can change the list). Outside the helper layer each use carries its reason in a
comment on the same line or on a comment line just before, led by "cannot fail:"
(a cast) or "safe:" (a raw call):

    // cannot fail: a Python int we built
    PyObject *p = PyList_GET_ITEM(own.ptr(), i);  // safe: our own copy, no host code runs

Prints file:line for every use without one and exits with 1; `make test` runs it
before the suite.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
NATIVE = ROOT / "native"
HELPERS = NATIVE / "fx"

RAW = re.compile(
    r"\bPySequence_Contains\s*\(|\bPyObject_IsInstance\s*\(|\bPyList_GET_ITEM\s*\("
    r"|\bpy::cast\s*[<(]|\.cast\s*<"
)
REASON = re.compile(r"(//|/\*).*\b(cannot fail|safe):")

def code_of(line, in_block):
    """The code of a line without comments and literals; whether a block comment stays open."""
    out, i, n = [], 0, len(line)
    while i < n:
        if in_block:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i, in_block = end + 2, False
        elif line.startswith("//", i):
            break
        elif line.startswith("/*", i):
            in_block, i = True, i + 2
        elif line[i] in "\"'":
            quote, i = line[i], i + 1
            while i < n and line[i] != quote:
                i += 2 if line[i] == "\\" else 1
            i += 1
        else:
            out.append(line[i])
            i += 1
    return "".join(out), in_block


def is_comment_line(line):
    s = line.lstrip()
    return s.startswith(("//", "/*", "*"))


def unexplained(text):
    """The numbers of the lines of a source text making a raw call without a reason."""
    lines = text.splitlines()
    found, in_block = [], False
    for number, line in enumerate(lines, 1):
        code, next_in_block = code_of(line, in_block)
        if RAW.search(code) and not REASON.search(line):
            before = lines[number - 2] if number >= 2 else ""
            if not (is_comment_line(before) and REASON.search(before)):
                found.append(number)
        in_block = next_in_block
    return found


def main():
    failures = []
    for path in sorted(NATIVE.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h"} or HELPERS in path.parents:
            continue
        relative = path.relative_to(ROOT).as_posix()
        failures += [f"{relative}:{n}" for n in unexplained(path.read_text(encoding="utf-8"))]
    for failure in failures:
        print(f"{failure}: raw host call without a reason (a comment led by 'cannot fail:' or 'safe:')")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
