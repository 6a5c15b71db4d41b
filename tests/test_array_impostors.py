"""Objects that pass for numpy arrays without being one, where native code reads arrays.

An object may answer isinstance(x, np.ndarray) through its __class__, and an
ndarray subclass's astype or copy may give anything: no array, an array of
another dtype or shape, a read-only one. Native code that took such a result
for the array it asked for read past the object's end or read numbers as
objects (a crash or garbage values).
Each case runs in a process of its own, so a crash fails that case alone.
"""
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import numpy as np
    from fenrix_libs.morvane.transforms.karvel import DataUtils
    from fenrix_libs.transformers import brellik
    from fenrix_libs.utils import moskin

    class Tiny:  # a small object that is no array
        __slots__ = ()
        def reshape(self, *args):
            return Tiny()

    class GivesNoArray(np.ndarray):
        def astype(self, *args, **kwargs):
            return Tiny()
        def copy(self, *args, **kwargs):
            return Tiny()

    class CopiesAsIntegers(np.ndarray):  # its copy: another dtype, read as objects it would crash
        def copy(self, *args, **kwargs):
            return np.ones(self.shape, dtype=np.int64)

    class CopiesShorter(np.ndarray):
        def copy(self, *args, **kwargs):
            return np.asarray(self)[:1].copy()

    class CopiesReadOnly(np.ndarray):
        def copy(self, *args, **kwargs):
            out = np.asarray(self).copy()
            out.flags.writeable = False
            return out

    class TablesReadOnly(np.ndarray):  # the astype of a table gives a read-only array
        def astype(self, *args, **kwargs):
            out = np.asarray(self).astype(*args, **kwargs)
            out.flags.writeable = self.ndim != 2
            return out

    class PassesForAnArray:
        __slots__ = ()
        __class__ = property(lambda self: np.ndarray)

    def read_only(a, kind=GivesNoArray):
        a = a.view(kind)
        a.flags.writeable = False
        return a

    long_texts = np.array(['a'] * 10_000, dtype=object)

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
    "replace_nan on a read-only column whose copy holds integers": (
        "brellik.replace_nan(read_only(long_texts, CopiesAsIntegers))",
        "TypeError: copy() of a read-only CopiesAsIntegers gave an array of another dtype"),
    "replace_special_chars on a read-only table whose copy holds integers": (
        "brellik.TextTransformer.replace_special_chars(None, read_only(long_texts.reshape(-1, 1), CopiesAsIntegers))",
        "TypeError: copy() of a read-only CopiesAsIntegers gave an array of another dtype"),
    "replace_nan on a read-only column whose copy is shorter": (
        "brellik.replace_nan(read_only(long_texts, CopiesShorter))",
        "TypeError: copy() of a read-only CopiesShorter gave an array of another shape"),
    "replace_nan on a read-only column whose copy is read-only": (
        "brellik.replace_nan(read_only(long_texts, CopiesReadOnly))",
        "TypeError: copy() of a read-only CopiesReadOnly gave a read-only array"),
    "custom_unique on a read-only column whose copy holds integers": (
        "brellik.custom_unique(read_only(np.array(['b', 'a'], dtype=object), CopiesAsIntegers))",
        "TypeError: copy() of a read-only CopiesAsIntegers gave an array of another dtype"),
    "numpy_column_float2str on a read-only column whose copy holds integers": (
        "moskin.numpy_column_float2str(read_only(np.array([1.5, 'a'], dtype=object), CopiesAsIntegers), False)",
        "TypeError: copy() of a read-only CopiesAsIntegers gave an array of another dtype"),
    "replace_special_chars on a table whose astype gives a read-only array": (
        "brellik.TextTransformer.replace_special_chars(None, np.array([[1.5, 2.0]]).view(TablesReadOnly)).tolist()",
        "[['1.5', '2.0']]"),
}


@pytest.mark.parametrize("call, expected", CASES.values(), ids=CASES.keys())
def test_no_array_is_read_as_one(python_run, call, expected):
    done = python_run(PRELUDE + f"print(outcome(lambda: {call}))\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().startswith(expected), done.stdout
