"""The module globals: constants, logger, bound names and definition order."""
import logging

import pytest

from fenrix_libs.morvane.transforms import karvel


def test_constants_and_logger():
    assert (karvel.JSON_FUNCTION_NAME_TOKEN, karvel.JSON_PARAMETER_TOKEN, karvel.JSON_TYPE_TOKEN,
            karvel.JSON_TYPE_FEATURE_VALUE, karvel.JSON_TYPE_FUNCTION_VALUE) == (
        "functionName", "parameter", "type", "feature", "function")
    assert karvel.logger is logging.getLogger("fenrix_libs")


def test_imported_names_are_the_real_objects():
    import numpy as np
    import pandas as pd
    from sklearn.decomposition import PCA

    from fenrix_libs.morvane.transforms import textras_methods, yarvik
    from fenrix_libs.utils import drumlet, moskin

    assert karvel.np is np and karvel.pd is pd and karvel.PCA is PCA
    assert karvel.FC is drumlet and karvel.TExtras is textras_methods
    assert karvel.MorvaneTransformer is yarvik.MorvaneTransformer
    assert karvel.QVX_raise_exception is moskin.QVX_raise_exception


def test_definitions_keep_the_module_order():
    names = [n for n in vars(karvel) if not n.startswith("__")]
    order = ["copy", "uuid", "ABC", "np", "pd", "FeatureAgglomeration", "StandardScaler", "TExtras",
             "FC", "MorvaneTransformer", "QVX_raise_exception", "JSON_FUNCTION_NAME_TOKEN",
             "JSON_TYPE_FUNCTION_VALUE", "logger", "resolve_basic_datatypes",
             "AbstractCandidatesSpaceDescriptor", "SingletonCandidateSpaceDescriptor",
             "CandidatesSpaceDescriptor", "DatasetS", "DataUtils", "UX1", "UX2", "NGor", "UY1", "TB2",
             "UXM", "TransformBase"]
    assert [n for n in names if n in order] == order


@pytest.mark.parametrize("cls", ["UX1", "UX2", "UY1", "TB2", "UXM", "NGor"])
def test_transforms_derive_from_the_base(cls):
    assert getattr(karvel, cls).__bases__ == (karvel.MorvaneTransformer,)


def test_import_leaves_the_extra_transforms_unloaded(python_run):
    proc = python_run(
        "import sys\n"
        "import fenrix_libs.morvane.transforms.karvel\n"
        "print('fenrix_libs.morvane.transforms.velquist' in sys.modules)\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "False"


def test_transform_base_commutative_names_are_fresh_lists():
    first = karvel.TransformBase.GetCommutativeTransformNames()
    assert first == ["product", "min", "max", "sum"]
    first.append("diff")
    assert karvel.TransformBase.GetCommutativeTransformNames() == ["product", "min", "max", "sum"]
