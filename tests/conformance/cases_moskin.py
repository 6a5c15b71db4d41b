"""Conformance cases of fenrix_libs.utils.moskin."""
from tests.frames import Frame

from .cases import case, trigger


@case("fenrix_libs.utils.moskin.DatasetS", probe=lambda ds: (ds.df.columns, ds.df["logb"]))
def make_datasets():
    from fenrix_libs.utils.moskin import DatasetS

    ds = DatasetS(Frame({"a": [1.0, 2.0], "b": [3.0, 4.0]}))
    ds.AddNewColumns(lambda column: [2 * v for v in column])
    return ds


# ---------------------------------------------------------------- rebindable names
def _obj(*values):
    import numpy as np

    return np.array(list(values), dtype=object)


@trigger("fenrix_libs.utils.moskin.isint")
def _isint(mod):
    mod.numpy_whatis(_obj("1", "2"))


@trigger("fenrix_libs.utils.moskin.isfloat")
def _isfloat(mod):
    mod.numpy_whatis(_obj("1.5", "2.5"))


@trigger("fenrix_libs.utils.moskin.get_unique_values")
def _get_unique_values(mod):
    mod.numpy_whatis(_obj("a", "b"))


@trigger("fenrix_libs.utils.moskin.numpy_compute_missing_indicator")
def _missing_indicator(mod):
    mod.numpy_whatis(_obj("a", "?"), ["?"])


@trigger("fenrix_libs.utils.moskin.numpy_whatis")
def _whatis(mod):
    mod.numpy_get_categories(_obj("a", "b").reshape(-1, 1), [0], ["?"])


@trigger("fenrix_libs.utils.moskin.compress_string")
def _compress_string(mod):
    mod.numpy_get_categories(_obj("a b", "c d", "a b").reshape(-1, 1), [0], ["?"])
