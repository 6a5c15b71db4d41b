"""Conformance cases of fenrix_libs.utils.moskin."""
from tests.frames import Frame

from .cases import case


@case("fenrix_libs.utils.moskin.DatasetS", probe=lambda ds: (ds.df.columns, ds.df["logb"]))
def make_datasets():
    from fenrix_libs.utils.moskin import DatasetS

    ds = DatasetS(Frame({"a": [1.0, 2.0], "b": [3.0, 4.0]}))
    ds.AddNewColumns(lambda column: [2 * v for v in column])
    return ds
