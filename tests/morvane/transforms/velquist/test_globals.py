"""The module globals: what the module binds, in which order, and the imputer fallback."""
import logging

import pytest
from sklearn.impute import SimpleImputer

from fenrix_libs.morvane.transforms import velquist, yarvik
from fenrix_libs.utils import drumlet

PLAIN_CLASSES = ["ImputerWrapper", "StringLabeler", "Frequency", "GroupByMean", "GroupByStd",
                 "GroupByMedian", "GroupByMin", "GroupByMax", "NXOR", "ClusterDBSCAN",
                 "IsolationForestAnomaly"]


def test_module_binds_its_names_in_order():
    names = [n for n in vars(velquist) if not n.startswith("__")]
    assert names == ["uuid", "np", "pd", "DBSCAN", "IsolationForest", "KNeighborsClassifier",
                     "StandardScaler", "FC", "MorvaneTransformer", "Imputer", "logging", "logger",
                     *PLAIN_CLASSES, "ToValues"]
    assert velquist.FC is drumlet
    assert velquist.MorvaneTransformer is yarvik.MorvaneTransformer
    assert velquist.logger is logging.getLogger("fenrix_libs")
    assert velquist.Imputer is SimpleImputer  # scikit-learn 1.7 has no preprocessing.Imputer


@pytest.mark.parametrize("name", PLAIN_CLASSES)
def test_extra_transforms_are_plain_classes(name):
    cls = getattr(velquist, name)
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    for missing in ("get_params", "set_params", "fit_transform"):
        assert not hasattr(cls, missing)


def test_to_values_is_a_transform_base():
    assert velquist.ToValues.__bases__ == (yarvik.MorvaneTransformer,)


def test_an_importable_imputer_is_preferred(python_run):
    code = (
        "import sklearn.preprocessing as p\n"
        "class Imputer:\n"
        "    pass\n"
        "p.Imputer = Imputer\n"
        "from fenrix_libs.morvane.transforms import velquist\n"
        "assert velquist.Imputer is Imputer\n"
        "assert type(velquist.ImputerWrapper().sklimputr) is Imputer\n"
    )
    proc = python_run(code)
    assert proc.returncode == 0, proc.stderr


def test_only_import_error_falls_back(python_run):
    code = (
        "import sklearn.preprocessing as p\n"
        "class Module(type(p)):\n"
        "    def __getattr__(self, name):\n"
        "        if name == 'Imputer':\n"
        "            raise RuntimeError('broken preprocessing')\n"
        "        raise AttributeError(name)\n"
        "p.__class__ = Module\n"
        "import sys\n"
        "try:\n"
        "    from fenrix_libs.morvane.transforms import velquist\n"
        "except Exception as e:\n"
        "    cause = e.__cause__ or e\n"  # a failed extension import names its cause
        "    assert type(cause) is RuntimeError and str(cause) == 'broken preprocessing', repr(e)\n"
        "    assert 'fenrix_libs.morvane.transforms.velquist' not in sys.modules\n"
        "else:\n"
        "    raise SystemExit('imported')\n"
    )
    proc = python_run(code)
    assert proc.returncode == 0, proc.stderr + proc.stdout
