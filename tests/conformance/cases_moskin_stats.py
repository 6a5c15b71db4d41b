"""Conformance cases of the column statistics of fenrix_libs.utils.moskin."""
from .cases import NO_INSTANCE

NO_INSTANCE["fenrix_libs.utils.moskin.FCplus"] = (
    "groups static methods only; nothing builds an instance (their behaviour is tested in tests/utils/moskin)")
