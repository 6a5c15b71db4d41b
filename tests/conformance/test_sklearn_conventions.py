"""scikit-learn's conventions over every transforming class of the package: the tags
say what the class does, and scikit-learn's estimator checks pass but for those the
table of docs/CONVENTIONS.md lists, each with the reason the design gives."""
import pathlib
import re

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import sklearn
from packaging.version import Version
from sklearn.utils import estimator_checks, get_tags
from sklearn.utils.estimator_checks import check_estimator, estimator_checks_generator

from .test_exports import exports
from .transformer_runs import RUNS

CONVENTIONS = pathlib.Path(__file__).resolve().parents[2] / "docs" / "CONVENTIONS.md"
TABLE_HEADING = "## Checks that fail by design"


def transforming_classes():
    """The classes that fit and transform (or fit_transform), as conformance finds classes."""
    return [p for p in exports("class")
            if hasattr(p.values[0], "fit") and (hasattr(p.values[0], "transform")
                                                 or hasattr(p.values[0], "fit_transform"))]


CLASSES = transforming_classes()


def key_of(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def run_of(cls):
    run = RUNS.get(key_of(cls))
    assert run is not None, f"add a Run for {key_of(cls)} in tests/conformance/transformer_runs.py"
    return run


# ---------------------------------------------------------------- the tags


OWN_TARGET = object()  # the run's own y


def fitted_output(run, X, y=OWN_TARGET):
    est = run.described()
    run.fit(est, X, run.y() if y is OWN_TARGET else y)
    return run.transform(est, X)


def succeeds(step):
    try:
        step()
    except Exception:
        return False
    return True


def holds(step):
    try:
        return bool(step())
    except Exception:
        return False


def same(a, b):
    if isinstance(a, pd.DataFrame | pd.Series):
        a, b = a.to_numpy(), b.to_numpy()
    a = a.toarray() if sp.issparse(a) else a
    try:
        np.testing.assert_equal(np.asarray(a, dtype=object), np.asarray(b, dtype=object))
    except AssertionError:
        return False
    return True


def with_nan(X, at):
    X = X.copy()
    if isinstance(X, pd.DataFrame):
        X.iloc[at] = np.nan
        return X
    X = X.astype(np.float64) if X.dtype.kind in "iub" else X
    X[at] = np.nan
    return X


def keeps(out, dtype):
    if isinstance(out, pd.DataFrame):
        return bool((out.dtypes == dtype).all())
    return getattr(out, "dtype", None) == dtype


def observed_tags(run):
    """What the class does, in the terms of its tags."""
    numbers = run.numeric_input()
    return {
        "preserves_dtype": [d for d in ("float64", "float32")
                            if holds(lambda: keeps(fitted_output(run, numbers.astype(d)), d))],
        "allow_nan": succeeds(lambda: fitted_output(run, with_nan(run.X(), run.nan_at))),
        "sparse": isinstance(numbers, np.ndarray) and holds(
            lambda: same(fitted_output(run, sp.csr_matrix(numbers)), fitted_output(run, numbers))),
        "string": succeeds(lambda: fitted_output(run, run.texts())),
        "requires_y": not succeeds(lambda: fitted_output(run, run.X(), None)),
        "requires_fit": not holds(
            lambda: same(run.transform(run.described(), run.X()), fitted_output(run, run.X()))),
    }


def stated_tags(est):
    tags = get_tags(est)
    return {
        "preserves_dtype": list(tags.transformer_tags.preserves_dtype),
        "allow_nan": tags.input_tags.allow_nan,
        "sparse": tags.input_tags.sparse,
        # scikit-learn's encoders, which take texts as categories, say so by "categorical"
        "string": tags.input_tags.string or tags.input_tags.categorical,
        "requires_y": tags.target_tags.required,
        "requires_fit": tags.requires_fit,
    }


@pytest.mark.parametrize("cls", CLASSES)
def test_tags_say_what_the_class_does(cls, quiet):
    """The float dtypes transform keeps, NaN and sparse and text input taken (a sparse
    result as the dense one), y needed, and transform before fit giving what it gives
    after (requires_fit false), each as the class's run shows it."""
    run = run_of(cls)
    est = run.described()
    assert isinstance(est, cls)
    assert get_tags(est).transformer_tags is not None, "a transforming class carries transformer tags"
    assert stated_tags(est) == observed_tags(run)


# ---------------------------------------------------------------- scikit-learn's checks

CELL_NAMES = re.compile(r"`([^`]+)`")


def design_table():
    """The rows of the table in docs/CONVENTIONS.md: (class names, check names or None for
    every check, check names that pass for "every check but", reason)."""
    text = CONVENTIONS.read_text()
    assert TABLE_HEADING in text, f"{CONVENTIONS} lacks the heading {TABLE_HEADING!r}"
    section = text.split(TABLE_HEADING, 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("|")][2:]  # header and rule
    table = []
    for line in rows:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        assert len(cells) == 3 and all(cells), f"a row needs classes, checks and a reason: {line}"
        classes, checks, reason = cells
        names = CELL_NAMES.findall(checks)
        if checks.startswith("every check"):
            table.append((CELL_NAMES.findall(classes), None, names, reason))
        else:
            table.append((CELL_NAMES.findall(classes), names, [], reason))
    return table


def check_name(check):
    while hasattr(check, "func"):
        check = check.func
    return check.__name__


def generated_checks(est):
    return {check_name(check) for _, check in estimator_checks_generator(est, mark=None)}


# The checks that releases the ranges admit added after the lowest one, each with the
# release that added it: on an older release a row naming one holds nothing for it.
# Any other check the table names must be one that scikit-learn runs on the class.
ADDED_IN = {"check_estimator_sparse_tag": "1.6.1"}


def runs_here(name):
    """Whether this scikit-learn release has the check: false only for one it added later."""
    added = ADDED_IN.get(name)
    return added is None or Version(sklearn.__version__) >= Version(added)


def expected_failures(cls, generated):
    """{check: reason} for the class; a row naming the check gives its reason before a
    row of "every check but"."""
    rows = [row for row in design_table() if cls.__qualname__ in row[0]]
    expected = {}
    for _, checks, _, reason in rows:
        for name in checks or ():
            if runs_here(name):
                expected.setdefault(name, reason)
    for _, checks, passing, reason in rows:
        if checks is None:
            for name in sorted(generated - set(passing)):
                expected.setdefault(name, reason)
    return expected


def named_checks(cls):
    """Every check the table names for the class, failing or passing."""
    return {name for classes, checks, passing, _ in design_table() if cls.__qualname__ in classes
            for name in (checks or []) + passing}


def test_the_table_names_each_class_once_and_only_transforming_classes():
    names = [p.values[0].__qualname__ for p in CLASSES]
    assert len(names) == len(set(names)), "short class names in the table would be ambiguous"
    listed = {name for classes, *_ in design_table() for name in classes}
    assert listed <= set(names), f"rows for classes the package does not define: {listed - set(names)}"


def test_checks_added_after_the_lowest_release_are_known_by_name():
    """A check scikit-learn added within the admitted range is absent before its release
    and present from it on."""
    for name, added in ADDED_IN.items():
        assert hasattr(estimator_checks, name) == (Version(sklearn.__version__) >= Version(added)), name


@pytest.mark.parametrize("cls", CLASSES)
def test_scikit_learn_checks_fail_only_as_the_table_says(cls, quiet):
    est = run_of(cls).make()
    generated = generated_checks(est)
    not_run = {name for name in named_checks(cls) if runs_here(name)} - generated
    assert not not_run, f"listed checks scikit-learn does not run: {not_run}"
    expected = expected_failures(cls, generated)
    results = check_estimator(est, expected_failed_checks=expected, on_fail=None, on_skip=None)
    failing, skipped = {}, set()
    for r in results:
        if r["status"] in ("failed", "xfail"):
            failing.setdefault(r["check_name"], f"{type(r['exception']).__name__}: {r['exception']}"[:300])
        elif r["status"] == "skipped":  # not run here (a missing optional dependency): neither way
            skipped.add(r["check_name"])
    unexpected = {name: error for name, error in failing.items() if name not in expected}
    passing_yet_listed = sorted(set(expected) - set(failing) - skipped)
    assert not unexpected and not passing_yet_listed, (
        f"failing, not in {CONVENTIONS.name}: {unexpected}; listed, yet passing: {passing_yet_listed}")


# ---------------------------------------------------------------- tags of subclasses


@pytest.mark.parametrize(
    "qualified",
    [
        "fenrix_libs.transformers.exportable.heblin.heblin",  # on BaseEstimator
        "fenrix_libs.morvane.transforms.karvel.UX1",  # on the transform base, on TransformerMixin alone
        "fenrix_libs.transformers.brellik.TfIdfTransformer",  # on the text base
        "fenrix_libs.morvane.transforms.velquist.Frequency",  # on nothing
        "fenrix_libs.transformers.date_time.lurvane.HourExtractTransformer",  # on outside bases
    ],
    ids=["heblin", "UX1", "TfIdfTransformer", "Frequency", "HourExtractTransformer"],
)
def test_a_python_subclass_extends_the_tags_through_super(qualified):
    from .transformer_runs import cls as class_of

    base = class_of(qualified)

    class Inherits(base):
        pass

    class Extends(base):
        def __sklearn_tags__(self):
            tags = super().__sklearn_tags__()
            tags.input_tags.positive_only = True
            return tags

    tags = get_tags(base.__new__(base))
    assert get_tags(Inherits.__new__(Inherits)) == tags
    extended = get_tags(Extends.__new__(Extends))
    assert extended.input_tags.positive_only and not tags.input_tags.positive_only
    extended.input_tags.positive_only = False
    assert extended == tags
