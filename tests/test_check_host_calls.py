"""tools/check_host_calls.py: raw host calls outside native/fx only with their reason."""
import importlib.util
import pathlib

import pytest

TOOL = pathlib.Path(__file__).resolve().parent.parent / "tools" / "check_host_calls.py"
spec = importlib.util.spec_from_file_location("check_host_calls", TOOL)
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)


@pytest.mark.parametrize("source, flagged", [
    ("Py_ssize_t n = X.attr(\"n\").cast<Py_ssize_t>();", [1]),
    ("auto v = py::cast<int>(o);", [1]),
    ("py::object o = py::cast(values);", [1]),
    ("int r = PySequence_Contains(c.ptr(), v);", [1]),
    ("int r = PyObject_IsInstance(o, cls);", [1]),
    ("PyObject *p = PyList_GET_ITEM(l, i);", [1]),
    # a reason on the line or on the comment line before
    ("PyObject *p = PyList_GET_ITEM(l, i);  // safe: our own list", []),
    ("// cannot fail: a Python int we built\nPy_ssize_t n = py::cast<Py_ssize_t>(k);", []),
    # a comment that gives no reason, or a reason before a line of code, does not count
    ("// the number of columns\nPy_ssize_t n = a.cast<Py_ssize_t>();", [2]),
    ("// safe: about the line below only\nint x = 0;\nint r = PyObject_IsInstance(o, cls);", [3]),
    # names in comments and texts are not calls
    ("// PyList_GET_ITEM would borrow\nfx::raise(PyExc_TypeError, \"use .cast<int>() here\");", []),
    ("/* py::cast<int>(o)\n   PySequence_Contains(c, v) */ int x = 0;", []),
    # the fx helpers are the vocabulary
    ("if (fx::contains(c, v) && fx::isinstance(o, cls)) n = fx::index(k);", []),
], ids=["method-cast", "function-cast", "cast-to-host", "contains", "isinstance", "borrowed-item",
        "reason-same-line", "reason-line-before", "no-reason", "reason-too-far", "in-texts",
        "in-block-comment", "fx-helpers"])
def test_raw_calls_need_their_reason(source, flagged):
    assert check.unexplained(source) == flagged


def test_the_tree_gives_every_reason(capsys):
    assert check.main() == 0, capsys.readouterr().out
