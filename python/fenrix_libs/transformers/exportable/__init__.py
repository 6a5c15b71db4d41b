"""Stand-in for the outside exportable package fenrix_libs.transformers.exportable."""
from fenrix_libs.transformers.exportable.heblin import heblin
from fenrix_libs.transformers.exportable.jobbin import CompressStrings
from fenrix_libs.transformers.exportable.klavin import stavro
from fenrix_libs.transformers.exportable.num_imputer import NumImputer
from fenrix_libs.transformers.exportable.opt_standard_scaler import OptStandardScaler
from fenrix_libs.transformers.exportable.ponsel import FloatStr2Float
from fenrix_libs.transformers.exportable.tollix import AllPassPreprocessingTransformer
from fenrix_libs.transformers.exportable.trossel import NumpyReplaceMissingValues

__all__ = [
    "AllPassPreprocessingTransformer",
    "CompressStrings",
    "FloatStr2Float",
    "NumImputer",
    "NumpyReplaceMissingValues",
    "OptStandardScaler",
    "heblin",
    "stavro",
]
