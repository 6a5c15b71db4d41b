"""What the package declares to installers: ranges that other environments can meet,
the tested versions inside them, and the license shipped with it."""
import importlib.metadata
import pathlib
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())


def requirements(extra=None):
    project = PROJECT["project"]
    texts = project["dependencies"] if extra is None else project["optional-dependencies"][extra]
    return [Requirement(t) for t in texts]


def runtime_requirements():
    return requirements() + [r for extra in ("onnx", "boost") for r in requirements(extra)]


def test_runtime_dependencies_are_ranges_not_pins():
    pinned = [str(r) for r in runtime_requirements() if any(s.operator in ("==", "===") for s in r.specifier)]
    assert pinned == []


@pytest.mark.parametrize("name, version", [
    ("numpy", "2.0.2"), ("numpy", "2.2.6"), ("numpy", "2.4.6"),
    ("pandas", "2.2.3"),
    ("scikit-learn", "1.6.1"),
    ("scipy", "1.13.1"), ("scipy", "1.17.1"),
    ("packaging", "22.0"), ("packaging", "26.4"),
    ("six", "1.16.0"),
])
def test_releases_the_package_was_run_with_are_admitted(name, version):
    (req,) = [r for r in requirements() if r.name == name]
    assert Version(version) in req.specifier


@pytest.mark.parametrize("name, version", [
    ("pandas", "3.0.0"),         # its default string dtype changes the type words
    ("scikit-learn", "1.8.0"),   # rewords the small-class split error the hold-out split reads
    ("onnxruntime", "1.30.0"),   # ends the process on an empty batch to a nearest-neighbour step
    ("protobuf", "7.34.0"),      # refuses the bools skl2onnx 1.19 writes into int attributes
    ("xgboost-cpu", "3.0.0"),    # saves its base score as a list
])
def test_releases_known_to_break_it_are_refused(name, version):
    (req,) = [r for r in runtime_requirements() if r.name == name]
    assert Version(version) not in req.specifier


def test_every_tested_pin_lies_in_its_declared_range():
    declared = {r.name: r for r in runtime_requirements()}
    for text in PROJECT["tool"]["fenrix"]["tested-pins"]:
        pin = Requirement(text)
        (version,) = [s.version for s in pin.specifier]
        assert pin.name in declared, pin.name
        assert Version(version) in declared[pin.name].specifier, (text, str(declared[pin.name]))


def test_license_file_is_declared_and_shipped():
    assert PROJECT["project"]["license"] == "Apache-2.0"
    assert PROJECT["project"]["license-files"] == ["LICENSE"]
    assert "Apache License" in (ROOT / "LICENSE").read_text()
    try:
        dist = importlib.metadata.distribution("fenrix_libs")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the package is not installed (in-place build)")
    assert dist.metadata["License-Expression"] == "Apache-2.0"
    assert any(f.name == "LICENSE" for f in dist.files or [])
