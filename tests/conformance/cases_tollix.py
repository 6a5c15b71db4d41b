"""Conformance cases of fenrix_libs.transformers.exportable.tollix."""
import numpy as np

from .cases import case

X = np.array([[1.0, 2.0], [3.0, np.nan]])


@case("fenrix_libs.transformers.exportable.tollix.AllPassPreprocessingTransformer",
      probe=lambda t: t.transform(X))
def all_pass():
    from fenrix_libs.transformers.exportable.tollix import AllPassPreprocessingTransformer
    return AllPassPreprocessingTransformer().fit(X)
