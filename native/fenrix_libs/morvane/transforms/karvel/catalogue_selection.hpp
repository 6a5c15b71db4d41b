// fenrix_libs.morvane.transforms.karvel -- declarations of the catalogue and selection topics
#pragma once
#include <fx/fx.hpp>

namespace py = pybind11;

// Both read their base class MorvaneTransformer from the module, so the module's
// imports must be bound before either runs.
void register_catalogue(py::module_ &m);  // TransformBase (name tables, GetTransformObj), TNoOp, Tproxy
void register_selection(py::module_ &m);  // MakeDFReady, QV1, QV2, FS3, VEXO
