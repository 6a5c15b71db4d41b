"""Stand-in for the outside exportable package fenrix_libs.transformers.exportable."""
from fenrix_libs.transformers.exportable.cat_encoder import CatEncoder
from fenrix_libs.transformers.exportable.cat_imputer import CatImputer
from fenrix_libs.transformers.exportable.column_selector import ColumnSelector
from fenrix_libs.transformers.exportable.heblin import heblin
from fenrix_libs.transformers.exportable.jobbin import CompressStrings
from fenrix_libs.transformers.exportable.klavin import stavro
from fenrix_libs.transformers.exportable.num_imputer import NumImputer
from fenrix_libs.transformers.exportable.numpy_column_selector import NumpyColumnSelector
from fenrix_libs.transformers.exportable.numpy_permute_array import NumpyPermuteArray
from fenrix_libs.transformers.exportable.numpy_replace_unknown_values import NumpyReplaceUnknownValues
from fenrix_libs.transformers.exportable.opt_standard_scaler import OptStandardScaler
from fenrix_libs.transformers.exportable.ponsel import FloatStr2Float
from fenrix_libs.transformers.exportable.tollix import AllPassPreprocessingTransformer
from fenrix_libs.transformers.exportable.trossel import NumpyReplaceMissingValues

__all__ = [
    "AllPassPreprocessingTransformer",
    "CatEncoder",
    "CatImputer",
    "ColumnSelector",
    "CompressStrings",
    "FloatStr2Float",
    "NumImputer",
    "NumpyColumnSelector",
    "NumpyPermuteArray",
    "NumpyReplaceMissingValues",
    "NumpyReplaceUnknownValues",
    "OptStandardScaler",
    "heblin",
    "stavro",
]
