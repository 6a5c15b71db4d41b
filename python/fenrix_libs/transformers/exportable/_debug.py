"""Stand-in for the outside debugging module fenrix_libs.transformers.exportable._debug."""
import logging

logger = logging.getLogger("fenrix_libs")
debug_timings = False
debug_transform_return = False
