"""Conformance cases of fenrix_libs.transformers.ambrix."""
import numpy as np

from .cases import case

M = "fenrix_libs.transformers.ambrix"


@case(f"{M}.SmallDataColumnTransformer", probe=lambda t: t.fit_transform(np.arange(6.0).reshape(3, 2)))
def _small_data_column_transformer():
    from fenrix_libs.transformers.ambrix import SmallDataColumnTransformer

    t = SmallDataColumnTransformer(np.negative, cols_to_be_transformed=[1], delete_source_columns=True)
    t.fit_transform(np.zeros((2, 2)))
    return t
