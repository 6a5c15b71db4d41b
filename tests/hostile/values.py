"""The hostile values: each entry makes a fresh value, so a call that empties a
container does not change the next case."""
import os

import numpy as np
import pandas as pd


class Clearing:
    """An element that empties the list holding it when it is hashed, compared or ordered."""

    def __init__(self, owner):
        self.owner = owner

    def _clear(self):
        self.owner.clear()

    def __hash__(self):
        self._clear()
        return 0

    def __eq__(self, other):
        self._clear()
        return False

    def __ne__(self, other):
        self._clear()
        return True

    def __lt__(self, other):
        self._clear()
        return False

    __le__ = __gt__ = __ge__ = __lt__


def clearing_list():
    owner = []
    owner.extend([Clearing(owner), "a", Clearing(owner), 1.0, None, Clearing(owner)])
    return owner


def clearing_dict():
    owner = {}
    owner.update({"a": Clearing(owner), "b": 1})
    return owner


class Raising:
    """An object whose every conversion and comparison raises."""

    def _raise(self, *args, **kwargs):
        raise ZeroDivisionError("hostile")

    __str__ = __repr__ = __float__ = __int__ = __index__ = __bool__ = __len__ = __iter__ = _raise
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __hash__ = __call__ = _raise
    __getitem__ = __getattr__ = _raise


SURROGATE = "col\udc80"


def reversed_object_array():
    return np.array(["a", None, 1.5, "c", "b"], dtype=object)[::-1]


def read_only(a):
    a.flags.writeable = False
    return a


HOSTILE = {
    "clearing-list": clearing_list,
    "clearing-list-in-list": lambda: [clearing_list()],
    "clearing-dict": clearing_dict,
    "clearing-object-column": lambda: np.array(clearing_list(), dtype=object),
    "raising": Raising,
    "raising-in-list": lambda: [Raising(), "a"],
    "raising-in-column": lambda: np.array([Raising(), "a", None], dtype=object),
    "surrogate": lambda: SURROGATE,
    "surrogate-list": lambda: [SURROGATE, "a"],
    "surrogate-series": lambda: pd.Series(["a", SURROGATE, "b"], name=SURROGATE),
    "surrogate-frame": lambda: pd.DataFrame({SURROGATE: ["x", "y"], "b": [1.0, 2.0]}),
    "huge-int": lambda: 10**100,
    "huge-negative-int": lambda: -(10**100),
    "read-only-float-matrix": lambda: read_only(np.arange(6.0).reshape(3, 2)),
    "read-only-object-column": lambda: read_only(np.array(["a", None, 1.0], dtype=object)),
    "reversed-object-column": reversed_object_array,
    "reversed-float-matrix": lambda: np.arange(12.0).reshape(4, 3)[::-1, ::-1],
    "three-d": lambda: np.zeros((2, 2, 2)),
}

# pandas' own string hash table reads freed memory on a text without a UTF-8 form
# (pd.factorize of such a text, in plain Python code, shows it under AddressSanitizer):
# under the sanitizer those values are left out, so that its reports name our faults.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
if UNDER_SANITIZER:
    HOSTILE = {k: v for k, v in HOSTILE.items() if not k.startswith("surrogate")}

BENIGN = [
    lambda: np.array([["a", 1.0], [None, 2.0], ["b", 3.0]], dtype=object),
    lambda: np.array(["a", "b", None, "a"], dtype=object),
    lambda: [0, 1],
]


def is_host_fault(e):
    """A failure a user must never see: a SystemError or a pybind11 cast error."""
    if isinstance(e, SystemError):
        return True
    if type(e) is RuntimeError:
        text = str(e)
        return text.startswith("Unable to ") or "C++ type" in text or "pybind11" in text
    return False
