"""Conformance cases of fenrix_libs.detectors.date_time.olvane."""
import numpy as np

from .cases import case

M = "fenrix_libs.detectors.date_time.olvane"


@case(f"{M}.DateDatasetDetector", probe=lambda d: (d.get_date_columns_indices(), d.get_date_columns()))
def _date_dataset_detector():
    from fenrix_libs.detectors.date_time.olvane import DateDatasetDetector

    d = DateDatasetDetector(np.array([["2020-01-01", "1"], ["2020-01-02", "2"]], dtype=object))
    d.detect()
    return d
