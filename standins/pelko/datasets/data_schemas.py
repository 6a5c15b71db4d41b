"""Stand-in for the outside module pelko.datasets.data_schemas (data carrying a JSON schema)."""
import numpy as np
import pandas as pd


class NDArrayWithSchema(np.ndarray):
    """An array view that carries the JSON schema of its data."""

    json_schema = None

    def __array_finalize__(self, obj):
        self.json_schema = getattr(obj, "json_schema", None)


class DataFrameWithSchema(pd.DataFrame):
    """A data frame that carries the JSON schema of its data."""

    _metadata = ["json_schema"]

    @property
    def _constructor(self):
        return DataFrameWithSchema


def _item_schema(dtype):
    if dtype.kind == "b":
        return {"type": "boolean"}
    if dtype.kind in "iu":
        return {"type": "integer"}
    if dtype.kind in "fc":
        return {"type": "number"}
    if dtype.kind in "US":
        return {"type": "string"}
    return {"pelkoType": "Any"}


def to_schema(data):
    """The JSON schema of an array or frame: its attached schema, else one derived from it."""
    attached = getattr(data, "json_schema", None)
    if attached is not None:
        return attached
    if isinstance(data, pd.DataFrame):
        n, m = data.shape
        return {"type": "array", "minItems": n, "maxItems": n,
                "items": {"type": "array", "minItems": m, "maxItems": m,
                          "items": [dict(_item_schema(t), description=str(c))
                                    for c, t in zip(data.columns, data.dtypes)]}}
    data = np.asarray(data)
    schema = _item_schema(data.dtype)
    for n in reversed(data.shape):
        schema = {"type": "array", "minItems": n, "maxItems": n, "items": schema}
    return schema


def add_schema(data, schema, recalc=False):
    """The data carrying `schema` (derived from the data when None and `recalc`)."""
    if schema is None and recalc:
        schema = to_schema(strip_schema(data))
    if isinstance(data, pd.DataFrame):
        out = DataFrameWithSchema(data)
    else:
        out = np.asarray(data).view(NDArrayWithSchema)
    out.json_schema = schema
    return out


def strip_schema(data):
    """The data without an attached schema (the very object when it carries none)."""
    if isinstance(data, NDArrayWithSchema):
        return data.view(np.ndarray)
    if isinstance(data, DataFrameWithSchema):
        return pd.DataFrame(data)
    return data
