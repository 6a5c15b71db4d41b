"""A small mixed table through the predicates and array utilities."""
import numpy as np
import pandas as pd

from fenrix_libs.utils import drumlet as FC

table = pd.DataFrame({
    "age": [34, 51, 29, 51, 42, 34],
    "lat": [48.1, 52.5, -33.9, 40.4, 35.7, 48.1],
    "visit__dt": np.array([1, 2, 3, 4, 5, 6], dtype="int64"),
    "city": ["Rome", "Oslo", "?", "Lima", "", "Rome"],
})

print("feature constraints per column")
for name in table:
    column = table[name]
    print(f"  {name:10s} categorical={FC.is_categorical(column.to_numpy())!s:5s} "
          f"epoch={FC.is_epoch(column)!s:5s} latitude={FC.is_latitude(column)!s:5s}")
