"""FastOrdinalEncoder fit + transform against pd.factorize(sort=True) per column.

A 1,000,000 x 10 object array of texts, 1,000 categories per column. The
baseline writes each column's sorted factorize codes into a preallocated
float64 array, the encoder's output; scikit-learn's OrdinalEncoder is the
second column. In the first case a repeated text is one shared object, as
pandas' CSV reader and numpy's fancy indexing leave them; in the second every
cell holds its own text object. A last line times transform alone on a float
column whose missing cells are distinct NaN objects, as
DataFrame.to_numpy(dtype=object) gives them, against scikit-learn.

Then fit_transform of one column read from CSV (5% of its cells empty, so
NaN), of few (1,000) or many (60% of the rows) distinct texts, each text
shared by its cells as the reader leaves them or one object per cell, from 100
to 1,000,000 rows, against pd.factorize(sort=True) with NaN kept as NaN; the
third way is scikit-learn's fit on the column's distinct values alone, the
part of the work the encoder hands its base and cannot do faster.

Then transform at serving sizes (1 and 100 rows) against Index.get_indexer
per column, with 100 and 100,000 fitted categories.

Then fit_transform of one column of each kind (object texts, texts mixed with
None and NaN objects, int64 of 1,000 values and of about as many values as
rows, int32, int8, uint16, float64 with NaN, bool) at 1, 100, 10,000 and
1,000,000 rows against pd.factorize(sort=True) (NaN kept as NaN) and
scikit-learn's OrdinalEncoder; the int64 columns also against
np.unique(return_inverse=True), with the floor of the encoder's time (the
base's fit on the distinct values and the kept table, on values found
beforehand). Then transform of 1 to 1,000,000 rows against 100,000 fitted
integers, against Index.get_indexer and scikit-learn.

Then fit_transform of one text column in the forms a user hands in: numpy 'U'
texts, pandas' pyarrow-backed texts as a frame (pandas 3's str, string[pyarrow],
ArrowDtype large_string and dictionary<int32, string>, 5% of the cells missing),
which the encoder reads in their Arrow memory, and object texts shared across
cells, at 1, 100, 200,000 and 1,000,000 rows against pd.factorize(sort=True)
(NaN kept as NaN) and scikit-learn's OrdinalEncoder on the same input (where it
takes it: it cannot sort pd.NA, the gap of the pyarrow dtypes but str, beside
texts; elsewhere scikit-learn's fit of the distinct texts alone, the part of the
work the encoder hands its base). `--forms` runs this part alone; run it on
pinned cores, as `taskset -c 2,3 python bench_ordinal_encoder.py --forms` (the
cores it may use are printed first).

Then the shapes category texts take, each as a frame of string[pyarrow] of 1,000
distinct texts, without and with gaps (5% of the cells): random texts (1 to 15
letters and digits), short codes with a fixed prefix (cat_0000, category_0000,
w00000), with a fixed suffix (0000_x), digits (0000), "ab-12" codes, and
random texts of 16 to 40 bytes (longer than a key holds whole). fit_transform
at 1, 100, 200,000 and 1,000,000 rows against pd.factorize(sort=True) (NaN kept
as NaN); transform of as many rows by an encoder fitted on 200,000 rows,
against Index.get_indexer over the fitted categories (the same codes at every
size; factorize's codes of a few rows are not the fitted ones), with its time
per row. Then fit_transform of 1,000 and of 8,836 distinct texts at 200,000
rows, with scikit-learn's fit on the distinct texts alone (the part of the work
the encoder hands its base) beside it, and at 200,000 rows fit_transform of
each shape on pandas 3's str and ArrowDtype string and large_string frames.
`--shapes` runs this part alone; run it on pinned cores, as `taskset -c 2,3
python bench_ordinal_encoder.py --shapes`. What else the process ran moves
pd.factorize's times: in a fresh process, one case alone, it takes up to 1.5
times as long as within these runs.

Then the peak memory of each way on both text arrays, each call in a process
of its own, as a multiple of the int64 codes plus the float64 output: the most
the encoder should hold.
"""
import string
import io
import os

import numpy as np
import pandas as pd
from sklearn.preprocessing import OrdinalEncoder

from _common import compare, peak_memory, report_memory, scaling, serving
from fenrix_libs.sklearn.quimbel import FastOrdinalEncoder

N_ROWS, N_COLS, N_CATS = 1_000_000, 10, 1_000
REPEAT = 5


def factorize_way(X):
    out = np.empty(X.shape, dtype=np.float64)
    for j in range(X.shape[1]):
        codes, _ = pd.factorize(X[:, j], sort=True)
        out[:, j] = codes
    return out


def factorize_with_nan(X):
    """Sorted factorize codes per column, NaN where the cell is missing (the encoder's output)."""
    out = np.empty(X.shape, dtype=np.float64)
    for j in range(X.shape[1]):
        codes, _ = pd.factorize(X[:, j], sort=True)
        out[:, j] = np.where(codes < 0, np.nan, codes)
    return out


def csv_column(n, distinct, per_cell, seed=0):
    """One text column as pandas' CSV reader gives it: 5% of the cells empty
    (NaN), the others among `distinct` texts; `per_cell` copies every text
    into an object of its own."""
    rng = np.random.default_rng(seed)
    cells = np.array([f"value_{i:07d}" for i in rng.integers(0, distinct, n)], dtype=object)
    cells[rng.random(n) < 0.05] = ""
    col = pd.read_csv(io.StringIO("c\n" + "\n".join(cells) + "\n"), dtype=object)["c"].to_numpy()
    if per_cell:
        col = np.array(["".join(list(v)) if isinstance(v, str) else float("nan") for v in col], dtype=object)
    return col[:, None]


def distinct_fit(X):
    return OrdinalEncoder().fit(pd.unique(X[:, 0])[:, None])


def csv_cases():
    for many in (False, True):
        for per_cell in (False, True):
            scaling(f"FastOrdinalEncoder, CSV column, {'60% distinct' if many else '1,000 distinct'}, "
                    f"{'one object per cell' if per_cell else 'shared texts'}",
                    [100, 1_000, 10_000, 100_000, 1_000_000],
                    lambda n, many=many, per_cell=per_cell: csv_column(n, int(0.6 * n) + 1 if many else 1_000, per_cell),
                    lambda X: FastOrdinalEncoder().fit_transform(X), factorize_with_nan, "pd.factorize(sort=True)",
                    lambda X, a, b: np.array_equal(a, b, equal_nan=True), repeat=lambda n: 3 if n >= 10**6 else REPEAT,
                    plain=distinct_fit, plain_label="floor: sklearn fit of distinct", plain_is_part=True)


def serving_cases():
    for kind in ("texts", "integers"):
        for k in (100, 100_000):
            cats = (np.array([f"category_{i:06d}" for i in range(k)], dtype=object) if kind == "texts"
                    else np.arange(k, dtype=np.int64) * 7)
            enc = FastOrdinalEncoder().fit(cats[:, None])
            index = pd.Index(cats)
            rng = np.random.default_rng(1)
            serving(f"FastOrdinalEncoder.transform, {k:,} {kind}", [1, 100],
                    lambda n: cats[rng.integers(0, k, n)][:, None], enc.transform,
                    lambda X: index.get_indexer(X[:, 0]), "Index.get_indexer",
                    lambda X, a, b: np.array_equal(a[:, 0], b))


KIND_SIZES = [1, 100, 10_000, 1_000_000]


def kind_column(kind, n, seed=0):
    """One column of `kind` and n rows, as a (n, 1) array."""
    rng = np.random.default_rng(seed)
    if kind == "object texts":
        col = np.array([f"category_{i:04d}" for i in range(1_000)], dtype=object)[rng.integers(0, 1_000, n)]
    elif kind == "object texts, None, NaN":
        pool = np.array([f"category_{i:04d}" for i in range(1_000)] + [None, np.nan], dtype=object)
        col = pool[rng.integers(0, len(pool), n)]
        col[rng.random(n) < 0.05] = None
        col[rng.random(n) < 0.05] = np.nan
    elif kind == "int64, 1,000 values":
        col = rng.integers(-500, 500, n) * 1_000_003
    elif kind == "int64, ~n values":
        col = rng.integers(0, max(n, 2), n)
    elif kind == "int32":
        col = rng.integers(0, 1_000, n).astype(np.int32)
    elif kind == "int8":
        col = rng.integers(-100, 100, n).astype(np.int8)
    elif kind == "uint16":
        col = rng.integers(0, 60_000, n).astype(np.uint16)
    elif kind == "float64 with NaN":
        col = rng.integers(0, 1_000, n) * 0.25
        col[rng.random(n) < 0.05] = np.nan
    elif kind == "bool":
        col = rng.random(n) < 0.3
    else:
        raise ValueError(kind)
    return col[:, None]


def unique_way(X):
    out = np.empty(X.shape, dtype=np.float64)
    for j in range(X.shape[1]):
        out[:, j] = np.unique(X[:, j], return_inverse=True)[1]
    return out


def number_floor(distinct):
    """What fit_transform of a number column cannot do faster: scikit-learn's fit
    on the column's distinct values, which it hands its base, and the table from
    each category to its code, which it keeps (built by dict's own loop)."""
    OrdinalEncoder().fit(distinct[:, None])
    return dict(zip(distinct, range(len(distinct))))


def kind_cases():
    for kind in ("object texts", "object texts, None, NaN", "int64, 1,000 values", "int64, ~n values", "int32",
                 "int8", "uint16", "float64 with NaN", "bool"):
        for n in KIND_SIZES:
            X = kind_column(kind, n)
            loops = 100 if n <= 100 else 1
            repeat = 3 if n >= 10**6 else 11 if n <= 100 else REPEAT
            if "None" in kind:
                # None is a category of its own, no way of pandas' codes it so: scikit-learn alone
                compare(f"fit_transform, {kind}", n, lambda: FastOrdinalEncoder().fit_transform(X),
                        lambda: OrdinalEncoder().fit_transform(X), "scikit-learn", check=equal_nan,
                        repeat=repeat, loops=loops)
                continue
            compare(f"fit_transform, {kind}", n, lambda: FastOrdinalEncoder().fit_transform(X),
                    lambda: factorize_with_nan(X), "pd.factorize(sort=True)", check=equal_nan, repeat=repeat,
                    loops=loops, plain=lambda: OrdinalEncoder().fit_transform(X), plain_label="scikit-learn")
            if kind.startswith("int64"):
                distinct = np.unique(X[:, 0])
                compare(f"fit_transform, {kind}", n, lambda: FastOrdinalEncoder().fit_transform(X),
                        lambda: unique_way(X), "np.unique(return_inverse=True)", check=equal_nan,
                        repeat=repeat, loops=loops, plain=lambda: number_floor(distinct),
                        plain_label="floor: sklearn fit of distinct + table", plain_is_part=True)


def integer_transform_cases():
    k = 100_000
    cats = np.arange(k, dtype=np.int64) * 7
    enc, sk = FastOrdinalEncoder().fit(cats[:, None]), OrdinalEncoder().fit(cats[:, None])
    index = pd.Index(cats)
    rng = np.random.default_rng(2)
    for n in KIND_SIZES:
        X = cats[rng.integers(0, k, n)][:, None]
        loops = 200 if n <= 100 else 10 if n <= 10_000 else 1
        compare(f"transform, {k:,} int64 categories", n, lambda: enc.transform(X),
                lambda: index.get_indexer(X[:, 0]), "Index.get_indexer",
                check=lambda a, b: np.array_equal(np.ravel(a), np.ravel(b)), repeat=5 if n >= 10**6 else 21, loops=loops,
                plain=lambda: sk.transform(X), plain_label="scikit-learn")


FORM_SIZES = [1, 100, 200_000, 1_000_000]


def text_forms(n, seed=0):
    """One column of n texts among 1,000, 5% missing where the form holds a gap: as
    shared object texts, a numpy 'U' array (no gap) and a frame of each pyarrow text dtype."""
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    pool = np.array([f"category_{i:04d}" for i in range(1_000)], dtype=object)
    texts = pool[rng.integers(0, 1_000, n)]
    gappy = texts.copy()
    gappy[rng.random(n) < 0.05] = np.nan
    out = {"object texts, shared": texts[:, None], "numpy 'U'": texts.astype(str)[:, None]}
    for dtype in ("str", "string[pyarrow]"):
        try:
            column = pd.Series(gappy, dtype=dtype)
        except TypeError:  # pandas 2 knows no "str"
            continue
        if getattr(column.dtype, "storage", None) == "pyarrow":
            out[f"frame, {dtype}"] = column.to_frame("c")
    cells = [None if v is np.nan else v for v in gappy]
    out["frame, large_string[pyarrow]"] = pd.Series(cells, dtype=pd.ArrowDtype(pa.large_string())).to_frame("c")
    out["frame, dictionary[pyarrow]"] = pd.Series(
        pd.arrays.ArrowExtensionArray(pa.chunked_array([pa.array(cells, pa.string()).dictionary_encode()]))).to_frame("c")
    return out


def factorize_frame(X):
    """Sorted factorize codes of each column, NaN where the cell is missing."""
    if isinstance(X, pd.DataFrame):
        out = np.empty(X.shape, dtype=np.float64)
        for j in range(X.shape[1]):
            codes, _ = pd.factorize(X.iloc[:, j], sort=True)
            out[:, j] = np.where(codes < 0, np.nan, codes)
        return out
    return factorize_with_nan(X)


def distinct_texts(X):
    """The rows the encoder hands its base for a frame of one text column: its distinct
    texts in order, NaN after them where one is missing."""
    column = X.iloc[:, 0]
    texts = sorted(column.dropna().unique())
    return np.array(texts + ([np.nan] if column.isna().any() else []), dtype=object)[:, None]


def sklearn_or_none(X):
    try:
        return OrdinalEncoder().fit_transform(X)
    except TypeError:  # pd.NA, which scikit-learn cannot sort beside texts
        return None


def form_cases():
    print(f"cores: {sorted(os.sched_getaffinity(0))}", flush=True)
    for n in FORM_SIZES:
        for name, X in text_forms(n).items():
            loops = 100 if n <= 100 else 1
            # a few milliseconds a call at 200,000 rows: more repeats steady the median
            repeat = 5 if n >= 10**6 else 11
            # asked of the whole column: a gap may lie anywhere in it
            if sklearn_or_none(X) is not None:
                plain, label, part = (lambda X=X: OrdinalEncoder().fit_transform(X)), "scikit-learn", False
            else:
                # where scikit-learn cannot take the column (pd.NA), the part of the work the
                # encoder hands its base: its fit of the distinct texts (pd.factorize reads a
                # dictionary by its indices alone, and sorts the dictionary)
                plain = lambda d=distinct_texts(X): OrdinalEncoder().fit(d)  # noqa: E731
                label, part = "floor: sklearn fit of distinct", True
            compare(f"fit_transform, {name}", n, lambda X=X: FastOrdinalEncoder().fit_transform(X),
                    lambda X=X: factorize_frame(X), "pd.factorize(sort=True)", check=equal_nan, repeat=repeat,
                    loops=loops, plain=plain, plain_label=label, plain_is_part=part)


SHAPE_SIZES = [1, 100, 200_000, 1_000_000]
SHAPES = ["random", "cat_0000", "category_0000", "w00000", "0000_x", "0000", "ab-12", "random, 16 to 40 bytes"]


def shape_texts(shape, k=1_000, seed=0):
    """k distinct category texts of a shape."""
    rng = np.random.default_rng(seed)
    if shape.startswith("random"):
        letters = np.array(list(string.ascii_letters + string.digits))
        low, high = (1, 16) if shape == "random" else (16, 41)
        out = set()
        while len(out) < k:
            out.add("".join(rng.choice(letters, int(rng.integers(low, high)))))
        return sorted(out)
    if shape == "ab-12":
        codes = [f"{a}{b}-{d:02d}" for a in string.ascii_lowercase for b in string.ascii_lowercase for d in range(100)]
        return sorted(rng.choice(codes, k, replace=False))
    return [{"cat_0000": "cat_{:04d}", "category_0000": "category_{:04d}", "w00000": "w{:05d}",
             "0000_x": "{:04d}_x", "0000": "{:04d}"}[shape].format(i) for i in range(k)]


def shape_frame(texts, n, gaps, form="string[pyarrow]", seed=1):
    """A frame of one column of n cells among `texts`, 5% of them missing with `gaps`."""
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    cells = np.array(texts, dtype=object)[rng.integers(0, len(texts), n)]
    if gaps:
        cells[rng.random(n) < 0.05] = None
    if form in ("string", "large_string"):
        column = pd.Series(list(cells), dtype=pd.ArrowDtype(getattr(pa, form)()))
    else:
        column = pd.Series(cells, dtype=form)
    return column.to_frame("c")


def indexer_way(index, X):
    """The fitted categories' positions of each cell, NaN for a gap, written into a float64 array."""
    out = np.empty(X.shape, dtype=np.float64)
    codes = index.get_indexer(X.iloc[:, 0])
    out[:, 0] = np.where(codes < 0, np.nan, codes)
    return out


def shape_cases():
    print(f"cores: {sorted(os.sched_getaffinity(0))}", flush=True)
    per_row = []
    for shape in SHAPES:
        texts = shape_texts(shape)
        for gaps in (False, True):
            name = f"{shape}{', gaps' if gaps else ''}"
            fitted = FastOrdinalEncoder().fit(shape_frame(texts, 200_000, gaps, seed=2))
            index = pd.Index(fitted.categories_[0][:len(texts)])
            for n in SHAPE_SIZES:
                X = shape_frame(texts, n, gaps)
                loops = 100 if n <= 100 else 1
                repeat = 5 if n >= 10**6 else 11
                compare(f"fit_transform, {name}", n, lambda X=X: FastOrdinalEncoder().fit_transform(X),
                        lambda X=X: factorize_frame(X), "pd.factorize(sort=True)", check=equal_nan, repeat=repeat,
                        loops=loops)
                times = compare(f"transform, {name}", n, lambda X=X: fitted.transform(X),
                                lambda X=X: indexer_way(index, X), "Index.get_indexer", check=equal_nan,
                                repeat=repeat, loops=loops)
                if n == 1_000_000:
                    per_row.append((name, times[0] / n * 1e9))
    for name, ns in per_row:
        print(f"{'transform per row, ' + name:44s} n={1_000_000:>11,d}  {ns:6.1f} ns", flush=True)
    # many distinct texts: the base's fit on them (the floor) against factorize's whole work
    for k in (1_000, 8_836):
        texts = shape_texts("category_0000", k)
        X = shape_frame(texts, 200_000, True)
        distinct = np.array(sorted(set(texts)) + [np.nan], dtype=object)[:, None]
        compare(f"fit_transform, {k:,} distinct texts, gaps", 200_000, lambda X=X: FastOrdinalEncoder().fit_transform(X),
                lambda X=X: factorize_frame(X), "pd.factorize(sort=True)", check=equal_nan, repeat=11,
                plain=lambda d=distinct: OrdinalEncoder().fit(d), plain_label="floor: sklearn fit of distinct",
                plain_is_part=True)
    forms = ["string", "large_string"] + (["str"] if int(pd.__version__.split(".")[0]) >= 3 else [])
    for form in forms:
        for shape in SHAPES:
            texts = shape_texts(shape)
            for gaps in (False, True):
                X = shape_frame(texts, 200_000, gaps, form)
                compare(f"fit_transform, {form}, {shape}{', gaps' if gaps else ''}", 200_000,
                        lambda X=X: FastOrdinalEncoder().fit_transform(X), lambda X=X: factorize_frame(X),
                        "pd.factorize(sort=True)", check=equal_nan, repeat=11)


def fit_transform_case(name, X):
    compare(name, X.size,
            lambda: FastOrdinalEncoder().fit_transform(X),
            lambda: factorize_way(X), "pd.factorize(sort=True)",
            check=np.array_equal, repeat=REPEAT,
            plain=lambda: OrdinalEncoder().fit_transform(X), plain_label="scikit-learn")


def texts(codes, shared):
    """The category of each cell as text: shared text objects, or one per cell."""
    if shared:
        cats = np.array([f"category_{i:04d}" for i in range(N_CATS)], dtype=object)
        return cats[codes]
    own = np.empty(codes.shape, dtype=object)
    own[...] = [[f"category_{c:04d}" for c in row] for row in codes]
    return own


def memory_input(way, rows, shared):
    X = texts(np.random.default_rng(0).integers(0, N_CATS, size=(rows, N_COLS)), shared)
    return way, (FastOrdinalEncoder().fit(X) if way == "transform" else None), X


def encode_once(inputs):
    way, fitted, X = inputs
    if way == "fit + transform":
        return FastOrdinalEncoder().fit_transform(X)
    if way == "transform":
        return fitted.transform(X)
    if way == "sklearn":
        return OrdinalEncoder().fit_transform(X)
    return factorize_way(X)


def memory(case, shared):
    for way, label in [("fit + transform", "FastOrdinalEncoder fit+transform"),
                       ("transform", "FastOrdinalEncoder transform"),
                       ("sklearn", "OrdinalEncoder fit+transform"),
                       ("factorize", "pd.factorize(sort=True)")]:
        rss, traced, result = peak_memory(memory_input, encode_once, way, N_ROWS, shared,
                                          warm_args=(way, 1_000, shared))
        codes = N_ROWS * N_COLS * 8
        report_memory(f"{label}, {case}", N_ROWS * N_COLS, rss, traced, codes + result, "int64 codes + output")


def equal_nan(a, b):
    return np.array_equal(a, b, equal_nan=True)


def main():
    if "--forms" in __import__("sys").argv:
        form_cases()
        return
    if "--shapes" in __import__("sys").argv:
        shape_cases()
        return
    form_cases()
    shape_cases()
    serving_cases()
    csv_cases()
    rng = np.random.default_rng(0)
    codes = rng.integers(0, N_CATS, size=(N_ROWS, N_COLS))
    fit_transform_case("FastOrdinalEncoder, shared texts", texts(codes, True))
    fit_transform_case("FastOrdinalEncoder, one text per cell", texts(codes, False))

    # 20,000 float values and 20,000 missing cells, each NaN its own object
    values = pd.Series(np.where(rng.random(40_000) < 0.5, np.nan, rng.integers(0, 20_000, 40_000) + 0.5))
    floats = values.to_frame().to_numpy(dtype=object)
    assert len({id(v) for v in floats[:, 0] if v != v}) > 1
    native, sk = FastOrdinalEncoder().fit(floats), OrdinalEncoder().fit(floats)
    compare("FastOrdinalEncoder.transform, NaN objects", floats.size,
            lambda: native.transform(floats), lambda: sk.transform(floats), "sklearn OrdinalEncoder",
            check=equal_nan, repeat=REPEAT)

    kind_cases()
    integer_transform_cases()
    memory("shared", True)
    memory("one per cell", False)


if __name__ == "__main__":
    main()
