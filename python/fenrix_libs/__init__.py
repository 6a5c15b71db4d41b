"""Components for automated machine learning on tabular data."""

__version__ = "1.13.0"
