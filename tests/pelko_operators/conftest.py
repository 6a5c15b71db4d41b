"""Helpers of the operator-wrapper tests (fenrix_libs.pelko): schema paths, a real
JSON-schema validator and a recorder of the calls a wrapped class gets.

The folder is not called tests/pelko: some suites put tests/ on sys.path, where a
package of that name would shadow the library pelko in every subprocess."""
import importlib

import jsonschema
import pytest


def hyper(schema):
    """The object of the operator schema that lists the hyperparameters."""
    return schema["properties"]["hyperparams"]["allOf"][0]


def accepts(schema, value):
    """Whether `value` is valid against `schema`, as a JSON-schema validator sees it."""
    return jsonschema.Draft7Validator(schema).is_valid(value)


def hyperparams_valid(module, **values):
    """Whether the hyperparameters `values` satisfy the operator's whole hyperparameter
    schema (the object of every hyperparameter and any constraints beside it)."""
    schema = module.schema_with_metadata["properties"]["hyperparams"]
    return accepts(schema, values)


def defaults(module):
    """Every hyperparameter's schema default, as an optimiser would start from them."""
    props = hyper(module.schema_with_metadata)["properties"]
    return {name: s["default"] for name, s in props.items() if "default" in s}


@pytest.fixture
def wrapper(request):
    return importlib.import_module(request.param)


@pytest.fixture
def record(monkeypatch):
    """Put in place of a wrapped class a subclass that records every call it gets
    (and keeps what its fit and transform returned), for the rest of the test."""
    def install(owner, name):
        calls = []

        class Recording(getattr(owner, name)):
            def __init__(self, *args, **kwargs):
                calls.append(("init", args, kwargs))
                super().__init__(*args, **kwargs)

            def fit(self, *args, **kwargs):
                calls.append(("fit", args, kwargs))
                self.fit_returned = super().fit(*args, **kwargs)
                return self.fit_returned

            def transform(self, *args, **kwargs):
                calls.append(("transform", args, kwargs))
                self.transform_returned = super().transform(*args, **kwargs)
                return self.transform_returned

        Recording.__name__ = Recording.__qualname__ = name
        monkeypatch.setattr(owner, name, Recording)
        return calls
    return install
