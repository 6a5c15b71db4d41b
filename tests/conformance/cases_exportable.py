"""Conformance cases of the preprocessors of fenrix_libs.transformers.exportable."""
import numpy as np

from .cases import case

PACKAGE = "fenrix_libs.transformers.exportable"
FLOATS = np.array([[1.0, 2.0], [3.0, np.nan]])
TEXTS = np.array([["a b", "1.5"], ["?", "x"]], dtype=object)
# Probes of object results are lists, which compare NaN entries as equal.


def fitted(name, X, **kwargs):
    import fenrix_libs.transformers.exportable as exportable
    return getattr(exportable, name)(**kwargs).fit(X)


@case(f"{PACKAGE}.heblin.heblin", probe=lambda t: t.transform(FLOATS))
def heblin_case():
    return fitted("heblin", FLOATS)


@case(f"{PACKAGE}.klavin.stavro", probe=lambda t: t.transform(FLOATS > 1))
def stavro_case():
    return fitted("stavro", FLOATS > 1)


@case(f"{PACKAGE}.jobbin.CompressStrings", probe=lambda t: t.transform(TEXTS).tolist())
def compress_strings_case():
    return fitted("CompressStrings", TEXTS, compress_type="hash",
                  dtypes_list=["char_str", "float_str"], misslist_list=[["?"], ["?"]])


@case(f"{PACKAGE}.ponsel.FloatStr2Float", probe=lambda t: t.transform(TEXTS).tolist())
def float_str_case():
    return fitted("FloatStr2Float", TEXTS, dtypes_list=["char_str", "float_str"])


@case(f"{PACKAGE}.trossel.NumpyReplaceMissingValues", probe=lambda t: t.transform(TEXTS).tolist())
def replace_missing_case():
    return fitted("NumpyReplaceMissingValues", TEXTS, missing_values=["?"])


@case(f"{PACKAGE}.tollix.AllPassPreprocessingTransformer", probe=lambda t: t.transform(FLOATS))
def all_pass_case():
    return fitted("AllPassPreprocessingTransformer", FLOATS)
