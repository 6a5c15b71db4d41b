"""The preprocessors report transformer tags to scikit-learn, with their bases as they are."""
import importlib
import pkgutil

import pytest
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils import get_tags

import fenrix_libs.transformers.exportable as exportable

MEMBERS = []
for info in pkgutil.iter_modules(exportable.__path__):
    if info.name.startswith("_"):
        continue
    mod = importlib.import_module(f"{exportable.__name__}.{info.name}")
    for name, cls in vars(mod).items():
        if isinstance(cls, type) and cls.__module__ == mod.__name__ and issubclass(cls, TransformerMixin):
            MEMBERS.append(pytest.param(cls, id=f"{info.name}.{name}"))


@pytest.mark.parametrize("cls", MEMBERS)
def test_transformer_tags_with_the_bases_unchanged(cls):
    assert cls.__bases__ == (BaseEstimator, TransformerMixin)
    tags = get_tags(cls.__new__(cls))  # tags depend on the class alone
    assert tags.transformer_tags is not None
    assert tags.target_tags.required is False
