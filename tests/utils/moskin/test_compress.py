"""String compression and transform_row."""
import hashlib

import numpy as np
import pytest
from sklearn.preprocessing import StandardScaler

from fenrix_libs.utils import moskin

from . import reference as ref

NAN = np.nan


def obj(*values):
    return np.array(values, dtype=object)


def md5_int(text):
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)


@pytest.mark.parametrize(
    "s",
    [" a b\tc\nd ", "", "abc", "\u2003x\u00a0y\u2028", "\x1cz\x1f", "日本 語", "a\x00b", "🙂 🙂", "x" * 10000 + " y"],
    ids=["ascii-space", "empty", "no-space", "unicode-space", "separators", "cjk", "nul", "astral", "long"],
)
def test_compress_string_agrees_with_the_host(s):
    assert moskin.compress_string(s) == "".join(s.split())
    assert moskin.compress_string(s, "hash") == md5_int(s)


@pytest.mark.parametrize("kind", ["hash", None, "HASH", 0], ids=["hash", "none", "upper", "number"])
def test_every_other_kind_hashes(kind):
    h = moskin.compress_string("same text", kind)
    assert h == md5_int("same text") and 0 <= h < 2 ** 128


def test_compress_string_on_text_subclass_and_errors():
    assert moskin.compress_string(np.str_(" a b")) == "ab"
    assert moskin.compress_string(np.str_("a"), "hash") == md5_int("a")
    for bad, error in [(None, AttributeError), (5, AttributeError), (b"a b", TypeError)]:
        with pytest.raises(error):
            moskin.compress_string(bad)
    with pytest.raises(AttributeError):
        moskin.compress_string(b"a", "hash")
    with pytest.raises(UnicodeEncodeError):
        moskin.compress_string("\ud800", "hash")


# ---------------------------------------------------------------- compress_str_column

@pytest.mark.parametrize("kind", ["string", "hash"])
def test_column_of_other_dtypes_is_returned_itself(kind):
    for X in (np.array([1.5, 2.0]), np.array([1, 2])):
        assert moskin.compress_str_column(X, ["?"], kind) is X


def test_column_from_a_list():
    got = moskin.compress_str_column(["a b", "c d"], [], "string")
    assert isinstance(got, np.ndarray) and got.tolist() == ["ab", "cd"]


def test_string_kind_on_an_object_column():
    letters = "letters"
    X = obj("a b", letters, 1.5, 7, "?", "x-y", None, NAN)
    got = moskin.compress_str_column(X, ["?"])
    assert got.tolist()[:6] == ["ab", "letters", "1.5", 7, "?", "x-y"]
    assert got[1] is letters and got[3] == 7 and type(got[3]) is int
    assert got[6] is None and got[7] is NAN                  # missing entries left as they are
    assert X.tolist()[:6] == ["a b", "letters", 1.5, 7, "?", "x-y"]


def test_hash_kind_on_an_object_column():
    got = moskin.compress_str_column(obj("word", "?", "word", None, NAN, "abc1"), ["?"], "hash")
    assert got.dtype == object
    assert got[0] == got[2] == md5_int("word") and got[5] == md5_int("abc1")
    assert all(isinstance(v, float) and np.isnan(v) for v in got[[1, 3, 4]])


@pytest.mark.parametrize("kind, dtype", [("string", "<U1"), ("hash", np.float64)])
def test_empty_column(kind, dtype):
    got = moskin.compress_str_column(np.array([], dtype="<U1"), ["?"], kind)
    assert got.shape == (0,) and got.dtype == dtype


def test_all_missing_hash_column_is_float():
    got = moskin.compress_str_column(obj("?", None), ["?"], "hash")
    assert got.dtype == np.float64 and np.isnan(got).all()


def test_column_errors():
    with pytest.raises(TypeError):
        moskin.compress_str_column(obj("a b"), None)


COLUMNS = {
    "object": obj("a b", "?", "", "x\ty", 1.5, 7, True, None, NAN, "ok", b"b y", np.str_("s t"), "t\x00", "é è",
                  np.float64(2.0)),
    "text-dtype": np.array([" a", "?", "bc", "d e"]),
    "bytes-dtype": np.array([b"a b", b"?", b"cd"]),
    "strided": obj("a b", 1, "c d", 2, "?")[::2],
}


@pytest.mark.parametrize("X", COLUMNS.values(), ids=COLUMNS.keys())
@pytest.mark.parametrize("kind", ["string", "hash"])
@pytest.mark.parametrize("misslist", [["?", ""], moskin.global_missing_values_reference_list, {"?"}],
                         ids=["list", "default-tuple", "set"])
def test_column_agrees_with_the_plain_loop(X, kind, misslist):
    got, want = moskin.compress_str_column(X, misslist, kind), ref.compress_str_column(X, misslist, kind)
    assert got.dtype == want.dtype and got.shape == want.shape
    for g, w in zip(got.tolist(), want.tolist()):
        assert (isinstance(w, float) and np.isnan(w) and np.isnan(g)) or (type(g) is type(w) and g == w)


# ---------------------------------------------------------------- transform_row

class Recorder:
    def __init__(self):
        self.calls = []

    def transform(self, X):
        self.calls.append(X)
        return X * 2


def test_transform_row():
    rec = Recorder()
    row = []
    assert moskin.transform_row(rec, row) is row and rec.calls == []
    got = moskin.transform_row(rec, [1, 2, 3])
    assert got.tolist() == [2, 4, 6] and len(rec.calls) == 1 and rec.calls[0].shape == (1, 3)
    odd = [[], []]
    assert moskin.transform_row(rec, odd) is odd


def test_transform_row_with_a_fitted_scaler():
    scaler = StandardScaler().fit(np.array([[0.0, 10.0], [2.0, 30.0]]))
    np.testing.assert_allclose(moskin.transform_row(scaler, (1.0, 30.0)), [0.0, 1.0])
    with pytest.raises(TypeError):
        moskin.transform_row(scaler, 5)
