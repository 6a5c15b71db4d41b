"""Stand-in for the outside module fenrix_libs.detectors.small_data_detector."""


class SmallDataDetector:
    pass
