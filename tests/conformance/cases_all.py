"""Imports every module's conformance cases (one cases_<module>.py each)."""
import importlib
import pathlib

for _path in sorted(pathlib.Path(__file__).parent.glob("cases_*.py")):
    if _path.stem != "cases_all":
        importlib.import_module(f"{__package__}.{_path.stem}")
