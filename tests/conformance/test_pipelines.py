"""Every transforming class of the package as a step of a scikit-learn Pipeline, the
road a user takes by default: the Pipeline's fit then transform, and its fit_transform,
give what the class's own fit then transform give, with neither the NotFittedError of
scikit-learn 1.8 and later nor the FutureWarning of the releases before it; and
check_is_fitted tells a fitted instance from a new one."""
import logging

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer
from sklearn.utils import get_tags
from sklearn.utils.validation import check_is_fitted

import fenrix_libs.transformers.exportable as exportable

from .test_sklearn_conventions import CLASSES, key_of, run_of, same
from .transformer_runs import fit_with_columns, fit_without_y, plain_transform

# scikit-learn before 1.8 warns where later releases raise: the warning fails the test too
pytestmark = pytest.mark.filterwarnings("error:This Pipeline instance is not fitted yet:FutureWarning")


@pytest.fixture(autouse=True)
def quiet_logs():
    """The classes log about their inputs; none of it is under test here."""
    logging.disable(logging.CRITICAL)
    yield
    logging.disable(logging.NOTSET)


def pipeline_road(run):
    """(y, fit parameters) of the run's fit as a Pipeline passes them to its step "step":
    the feature transforms' column lists as the step's fit parameters, y only where
    the run's fit takes one."""
    X = run.X()
    params = {}
    if run.fit is fit_with_columns:
        width = X.shape[1]
        params = {"step__col_names": [f"c{j}" for j in range(width)],
                  "step__col_dtypes": [str(X.dtype)] * width}
    return (None if run.fit is fit_without_y else run.y()), params


def own_output(run):
    est = run.described()
    run.fit(est, run.X(), run.y())
    return run.transform(est, run.X())


def outcome(run, pipe):
    """What the pipeline gives back as the run reads its step's result."""
    if run.transform is plain_transform:
        return pipe.transform(run.X())
    return run.transform(pipe[-1], run.X())  # the detector: what its fit found


# TB2 returns a frame whose labels mix the input's integer positions with the new
# columns' names, which scikit-learn's feature-name check refuses in the next step
MIXED_LABELS = pytest.mark.xfail(raises=TypeError, strict=True, reason="labels of mixed types in the frame TB2 returns")
FOLLOWED = [pytest.param(*p.values, id=p.id, marks=MIXED_LABELS) if p.values[0].__qualname__ == "TB2" else p
            for p in CLASSES]


@pytest.mark.parametrize("cls", CLASSES)
def test_as_the_last_step(cls):
    run = run_of(cls)
    y, params = pipeline_road(run)
    pipe = Pipeline([("step", run.described())])
    if get_tags(pipe[-1]).requires_fit:
        with pytest.raises(NotFittedError):
            check_is_fitted(pipe)
    pipe.fit(run.X(), y, **params)
    check_is_fitted(pipe)
    want = own_output(run)
    assert same(outcome(run, pipe), want)
    if run.transform is plain_transform:
        assert same(Pipeline([("step", run.described())]).fit_transform(run.X(), y, **params), want)


@pytest.mark.parametrize("cls", FOLLOWED)
def test_as_a_middle_step(cls):
    """Followed by scikit-learn's identity FunctionTransformer: the pipeline gives the
    step's output."""
    run = run_of(cls)
    if not hasattr(run.described(), "transform"):
        pytest.skip(f"{key_of(cls)} has no transform: it can only be a pipeline's last step")
    y, params = pipeline_road(run)
    pipe = Pipeline([("step", run.described()), ("then", FunctionTransformer())]).fit(run.X(), y, **params)
    want = own_output(run)
    assert same(pipe.transform(run.X()), want)
    fitted_at_once = Pipeline([("step", run.described()), ("then", FunctionTransformer())])
    assert same(fitted_at_once.fit_transform(run.X(), y, **params), want)


@pytest.mark.parametrize("cls", CLASSES)
def test_check_is_fitted_before_and_after_fit(cls):
    """A class that needs a fit is not fitted until its fit has run; one that does not
    (its requires_fit tag) is fitted from the start."""
    run = run_of(cls)
    est = run.described()
    if get_tags(est).requires_fit:
        with pytest.raises(NotFittedError):
            check_is_fitted(est)
    else:
        check_is_fitted(est)
    run.fit(est, run.X(), run.y())
    check_is_fitted(est)


# ---------------------------------------------------------------- the exportable stand-ins

NUMBERS = np.array([[1.0, 2.0], [np.nan, 3.0], [2.0, 4.0], [1.0, 5.0], [2.0, 2.0]])
STAND_INS = {
    "CatEncoder": lambda on: exportable.CatEncoder(activate_flag=on),
    "CatImputer": lambda on: exportable.CatImputer(activate_flag=on),
    "ColumnSelector": lambda on: exportable.ColumnSelector([1, 0], activate_flag=on),
    "NumImputer": lambda on: exportable.NumImputer(activate_flag=on),
    "OptStandardScaler": lambda on: exportable.OptStandardScaler(use_scaler_flag=on),
    "NumpyColumnSelector": lambda on: exportable.NumpyColumnSelector([1]),
    "NumpyPermuteArray": lambda on: exportable.NumpyPermuteArray([1, 0]),
    "NumpyReplaceUnknownValues": lambda on: exportable.NumpyReplaceUnknownValues([[1.0], [2.0, 3.0]]),
}
# the steps that learn something while switched on
LEARNING = {"CatEncoder", "CatImputer", "NumImputer", "OptStandardScaler"}


@pytest.mark.parametrize("on", [True, False], ids=["on", "switched-off"])
@pytest.mark.parametrize("name", sorted(STAND_INS))
def test_exportable_stand_ins_as_pipeline_steps(name, on):
    """Switched off, a step hands its input back and learns nothing: fitted from the start."""
    make = STAND_INS[name]
    new = make(on)
    if name in LEARNING and on:
        with pytest.raises(NotFittedError):
            check_is_fitted(new)
    else:
        check_is_fitted(new)
    want = make(on).fit(NUMBERS).transform(NUMBERS)
    for steps in ([("step", make(on))], [("step", make(on)), ("then", FunctionTransformer())]):
        pipe = Pipeline(steps).fit(NUMBERS)
        check_is_fitted(pipe[0])
        np.testing.assert_array_equal(pipe.transform(NUMBERS), want)
