"""Conformance cases of fenrix_libs.sklearn.quimbel."""
import numpy as np

from .cases import case

X = np.array([["a", 1.0], ["b", np.nan], [None, 2.0]], dtype=object)


@case("fenrix_libs.sklearn.quimbel.FastOrdinalEncoder", probe=lambda enc: enc.transform(X))
def fast_ordinal_encoder():
    from fenrix_libs.sklearn.quimbel import FastOrdinalEncoder
    return FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(X)
