"""Objects that pass for numpy arrays without being one, where native code reads arrays.

An object may answer isinstance(x, np.ndarray) through its __class__, and an
ndarray subclass's astype or copy may give anything. Native code that took such
a result for an array read past the object's end (a crash or garbage values).
Each case runs in a process of its own, so a crash fails that case alone.
"""
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import numpy as np
    from fenrix_libs.morvane.transforms.karvel import DataUtils
    from fenrix_libs.transformers import brellik

    class Tiny:  # a small object that is no array
        __slots__ = ()
        def reshape(self, *args):
            return Tiny()

    class GivesNoArray(np.ndarray):
        def astype(self, *args, **kwargs):
            return Tiny()
        def copy(self, *args, **kwargs):
            return Tiny()

    class PassesForAnArray:
        __slots__ = ()
        __class__ = property(lambda self: np.ndarray)

    def read_only(a):
        a = a.view(GivesNoArray)
        a.flags.writeable = False
        return a

    def outcome(call):
        try:
            return repr(call())
        except Exception as e:
            return type(e).__name__ + ": " + str(e)
""")

CASES = {
    "replace_nan_and_inf on an object passing for an array": (
        "DataUtils.replace_nan_and_inf(PassesForAnArray())", "TypeError"),
    "replace_nan on bytes whose astype gives no array": (
        "brellik.replace_nan(np.array([b'a', b'b'], dtype='S1').view(GivesNoArray)).tolist()", "['a', 'b']"),
    "replace_nan on a read-only column whose copy gives no array": (
        "brellik.replace_nan(read_only(np.array(['a'] * 10_000, dtype=object)))",
        "TypeError: copy() of a read-only GivesNoArray gave no numpy array"),
    "replace_special_chars on a read-only table whose copy gives no array": (
        "brellik.TextTransformer.replace_special_chars(None, read_only(np.array([['a']] * 10_000, dtype=object)))",
        "TypeError: copy() of a read-only GivesNoArray gave no numpy array"),
}


@pytest.mark.parametrize("call, expected", CASES.values(), ids=CASES.keys())
def test_no_array_is_read_as_one(python_run, call, expected):
    done = python_run(PRELUDE + f"print(outcome(lambda: {call}))\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().startswith(expected), done.stdout
