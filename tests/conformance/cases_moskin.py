"""Conformance cases of fenrix_libs.utils.moskin."""
from .cases import case


class TinyFrame:
    """A frame of the kind DatasetS holds: columns, item access and withColumn."""

    def __init__(self, data):
        self.data = dict(data)

    @property
    def columns(self):
        return list(self.data)

    def __getitem__(self, name):
        return self.data[name]

    def withColumn(self, name, values):
        return TinyFrame({**self.data, name: values})


@case("fenrix_libs.utils.moskin.DatasetS", probe=lambda ds: (ds.df.columns, ds.df["logb"]))
def make_datasets():
    from fenrix_libs.utils.moskin import DatasetS

    ds = DatasetS(TinyFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}))
    ds.AddNewColumns(lambda column: [2 * v for v in column])
    return ds
