"""The forms a user's column comes in, each built from the same values.

A column is given by its kind and its values, None marking a missing one. The kinds:
int, float, bool, text, date (date texts as a file holds them) and stamp (Timestamps in an
object array, as `to_numpy()` gives a frame's date column beside other columns). `plain` builds
the form the package's routines were written for (pandas 2 and numpy as they handed columns
out: numbers in numeric dtypes, texts and flags with a gap in object arrays, NaN for a
missing value); `forms` builds every other form a user may hand in with the same values:
other missing values in object arrays (None, pd.NA, NaT), pandas' nullable dtypes, pyarrow
dtypes, numpy 'U' and 'S' texts, date-times of every unit and Series on other indexes than
0..n-1. A test runs an entry point on each form and expects the answer of the plain form (or
the documented error).

    for name, column in forms("int", [1, None, 3]).items():
        assert outcome(f, column) == outcome(f, plain("int", [1, None, 3]))
"""
import copy
import math
import warnings

import numpy as np
import pandas as pd

pa = None
try:
    import pyarrow as pa  # noqa: F811 - the test extra installs it
except ImportError:  # pragma: no cover - the forms without it are still built
    pass

PANDAS_MAJOR = int(pd.__version__.split(".")[0])
KINDS = ("int", "float", "bool", "text", "date", "stamp")
UNITS = ("s", "ms", "us", "ns")


def _missing(values):
    return any(v is None for v in values)


def plain(kind, values):
    """The values in the plain form: what the package's routines were written for."""
    if kind == "int":
        if _missing(values):
            return np.array([np.nan if v is None else float(v) for v in values])
        return np.array(values, dtype=np.int64)
    if kind == "float":
        return np.array([np.nan if v is None else v for v in values], dtype=np.float64)
    if kind == "bool":
        if _missing(values):
            return np.array([np.nan if v is None else bool(v) for v in values], dtype=object)
        return np.array(values, dtype=bool)
    if kind == "text":
        return np.array([np.nan if v is None else v for v in values], dtype=object)
    if kind in ("date", "stamp"):
        # date texts as a user's file holds them, or Timestamps; NaN for a gap
        return _object(values, np.nan)
    raise ValueError(kind)


def _object(values, gap):
    out = np.empty(len(values), dtype=object)
    out[:] = [gap if v is None else v for v in values]
    return out


def _series(values, dtype):
    return pd.Series(pd.array(values, dtype=dtype))


def forms(kind, values, containers=("numpy", "series", "indexed")):
    """Every other form of the same values, by name.

    Each pandas dtype comes as a Series and, with "numpy" among `containers`, as what its
    `to_numpy()` hands out; with "indexed", the plain values come as Series on other
    indexes (indexed_forms). A form that cannot hold the values (a 'U' array with a gap)
    is left out."""
    out = {}
    gaps = {"None": None, "pd.NA": pd.NA}
    if kind in ("date", "stamp"):
        gaps["NaT"] = pd.NaT
    for name, gap in gaps.items():
        out[f"object-{name}"] = _object(values, gap)
    dtypes = {
        "int": ["Int64", "Int32", "UInt16"] + (["int64[pyarrow]", "uint8[pyarrow]"] if pa else []),
        "float": ["Float64", "Float32"] + (["double[pyarrow]", "float[pyarrow]"] if pa else []),
        "bool": ["boolean"] + (["bool[pyarrow]"] if pa else []),
        "text": ["string", "str"] + (["string[pyarrow]", "large_string[pyarrow]"] if pa else []),
        # date texts as pandas holds texts
        "date": ["string", "str"] + (["string[pyarrow]"] if pa else []),
        # pandas holds Timestamps as datetime64, a form of its own (the date kind's)
        "stamp": [],
    }[kind]
    for dtype in dtypes:
        if dtype == "str" and PANDAS_MAJOR < 3:
            continue  # pandas 2 takes "str" for numpy's str, which holds a gap as the text "None"
        series = _series(values, dtype)
        if "series" in containers:
            out[f"Series[{dtype}]"] = series
        if "array" in containers:
            out[f"array[{dtype}]"] = series.array
        if "numpy" in containers:
            out[f"to_numpy[{dtype}]"] = series.to_numpy()
    if kind == "text" and not _missing(values):
        out["numpy-U"] = np.array(values, dtype=str)
        if all(v.isascii() for v in values):
            out["numpy-S"] = np.array([v.encode() for v in values], dtype="S")
    if kind == "date":
        stamps = pd.to_datetime(pd.Series([None if v is None else v for v in values]), format="mixed")
        for unit in UNITS:
            out[f"datetime64[{unit}]"] = stamps.to_numpy().astype(f"M8[{unit}]")
            if "series" in containers:
                out[f"Series[datetime64[{unit}]]"] = stamps.astype(f"datetime64[{unit}]")
        if "series" in containers:
            out["Series[datetime64[unit, UTC]]"] = stamps.dt.tz_localize("UTC")
        if pa is not None:
            for unit in ("s", "ns"):
                # from copies: pandas 3.0 writes the epoch over a NaT of the Series it casts
                naive = stamps.copy().astype(f"timestamp[{unit}][pyarrow]")
                zoned = stamps.dt.tz_localize("UTC").copy().astype(f"timestamp[{unit}, tz=UTC][pyarrow]")
                if "series" in containers:
                    out[f"Series[timestamp[{unit}][pyarrow]]"] = naive
                    out[f"Series[timestamp[{unit}, tz=UTC][pyarrow]]"] = zoned
                if "numpy" in containers:
                    out[f"values[timestamp[{unit}, tz=UTC][pyarrow]]"] = zoned.values
        if not _missing(values):
            out["numpy-U"] = np.array(values, dtype=str)
            if all(v.isascii() for v in values):
                out["numpy-S"] = np.array([v.encode() for v in values], dtype="S")
    if "indexed" in containers:
        out.update(indexed_forms(kind, values))
    return out


# The indexes of a Series cut from a frame: rows filtered or shuffled (labels that lack 0,
# out of order), rows reversed (the labels 0..n-1, each at another row: a read by label
# answers silently for another row) and a text index (df.set_index("id")["x"]). pandas 2
# read a text label that is no label by position; an integer one never.
INDEXES = {
    "index-10": lambda n: pd.Index(range(n + 9, 9, -1), dtype="int64"),
    "index-reversed": lambda n: pd.Index(range(n - 1, -1, -1), dtype="int64"),
    "index-text": lambda n: pd.Index([f"id{i}" for i in range(n)], dtype=object),
}


def indexed_forms(kind, values):
    """The plain values as a Series on each index of INDEXES, named "Series@<index>[<dtype>]"
    (a date column also parsed, as datetime64[ns]). Each answers as `by_position(form)`
    does, its values on 0..n-1, with the caller's index on a Series it hands back
    (`on_index`)."""
    columns = [plain(kind, values)]
    if kind == "date":
        columns.append(pd.to_datetime(pd.Series([None if v is None else v for v in values], dtype=object),
                                      format="mixed").astype("datetime64[ns]").to_numpy())
    out = {}
    for label, index in INDEXES.items():
        for column in columns:
            out[f"Series@{label}[{column.dtype}]"] = pd.Series(column, index=index(len(values)), dtype=column.dtype)
    return out


def is_indexed(name):
    """Whether a form is one of indexed_forms."""
    return name.startswith("Series@")


def by_position(form):
    """The Series its values make on 0..n-1."""
    return form.reset_index(drop=True)


def on_index(answer, index):
    """An answer with each Series or frame in it of len(index) rows on 0..n-1 put on
    `index`: what the answer for by_position(form) is for the form itself."""
    if isinstance(answer, (pd.Series, pd.DataFrame)):
        if answer.index.equals(pd.RangeIndex(len(index))):
            return answer.set_axis(index)
        return answer
    if isinstance(answer, tuple):
        return tuple(on_index(a, index) for a in answer)
    if isinstance(answer, list):
        return [on_index(a, index) for a in answer]
    if isinstance(answer, dict):
        return {k: on_index(a, index) for k, a in answer.items()}
    return answer


def frame_dtypes(kind, missing):
    """The dtype texts `df.dtypes` gives a column of each nullable and pyarrow form, with
    the plain dtype text the same values have."""
    texts = {
        "int": ["Int64", "Int32"] + (["int64[pyarrow]"] if pa else []),
        "float": ["Float64"] + (["double[pyarrow]"] if pa else []),
    }[kind]
    plain_text = "float64" if kind == "float" or missing else "int64"
    return texts, plain_text


def canon(value):
    """A comparable form: containers as lists with their dtype, NaN and None as marks."""
    if isinstance(value, (tuple, list)):
        return [canon(v) for v in value]
    if isinstance(value, dict):
        return {k: canon(v) for k, v in value.items()}
    if isinstance(value, np.ndarray):
        items = value.tolist() if value.dtype != object else [canon(v) for v in value.tolist()]
        return ("ndarray", str(value.dtype), value.shape, canon(items) if value.dtype != object else items)
    if isinstance(value, pd.Series):
        return ("Series", value.name, value.index.tolist(), canon(value.to_numpy(dtype=object)))
    if isinstance(value, pd.DataFrame):
        return ("DataFrame", value.columns.tolist(), value.index.tolist(),
                [canon(value[c].to_numpy(dtype=object)) for c in value.columns])
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if value is None or value is pd.NA or value is pd.NaT:
        return repr(value)
    return value


def outcome(call, *args):
    """What a call gives: its result, or its exception's type and text."""
    try:
        return "ok", canon(call(*args))
    except Exception as e:  # noqa: BLE001 - the failure is part of the answer
        return "raises", type(e).__name__, str(e)


def kind_of(case):
    """The kind of a table case named "<kind>" or "<kind>-gap"."""
    return case.split("-")[0]


def plain_table(values, case, rows=slice(None)):
    """The two columns `values[case]` side by side in their plain numpy form."""
    a, b = values[case]
    return np.column_stack([plain(kind_of(case), a), plain(kind_of(case), b)])[rows]


def plain_column(series):
    """A nullable or pyarrow number column as numpy holds the same values: its own
    width, float64 with NaN for integers with a gap."""
    dtype = series.dtype.numpy_dtype
    if series.isna().any() and dtype.kind in "iu":
        dtype = np.dtype("float64")
    return series.to_numpy(dtype=dtype, na_value=np.nan)


def quietly(call, *args, category=Warning):
    """`outcome` with the warnings of `category` silenced: both forms warn alike."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", category)
        return outcome(call, *args)


def frozen(x):
    """A copy of a caller's input and its comparable form, to check later that a call left it as it was."""
    return copy.deepcopy(x), canon(x)


def assert_unchanged(before, x):
    """`x` holds what `frozen` saw: the same values, and a Series or frame the same dtypes."""
    kept, seen = before
    assert canon(x) == seen
    if isinstance(x, (pd.Series, pd.DataFrame)):
        assert str(getattr(x, "dtypes", None)) == str(getattr(kept, "dtypes", None))
