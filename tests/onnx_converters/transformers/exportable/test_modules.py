"""What each converter module binds, in the order it binds it: the names it
imports, its constants, its hooks, then the converted class as `transformer`."""
import importlib

import pytest
from skl2onnx import get_model_alias
from skl2onnx.common._topology import Operator, Scope

import fenrix_libs.transformers.exportable as exportable

HOOK_TYPES = ["update_registered_converter", "ModelComponentContainer", "Operator", "Scope"]
CUSTOM_NODE = ["np", "apply_identity", "get_model_alias", *HOOK_TYPES, "FloatTensorType", "concatenate_variables",
               "onnx_proto"]

MODULES = {
    "fendrel": (["apply_gather", "apply_identity", "get_model_alias", *HOOK_TYPES, "Variable", "onnx_proto",
                 "ColumnSelector", "PREFIX", "handle_multi_feature_single_input",
                 "fendrel_transformer_shape_calculator", "fendrel_transformer_converter",
                 "fendrel_transformer_parser"], "ColumnSelector"),
    "fridlo": (["apply_identity", "get_model_alias", *HOOK_TYPES, "Variable", "NumpyColumnSelector", "PREFIX",
                "fridlo_transformer_shape_calculator", "fridlo_transformer_converter", "fridlo_transformer_parser"],
               "NumpyColumnSelector"),
    "muxley": (["onnx", "apply_cast", "apply_identity", "get_model_alias", *HOOK_TYPES, "DoubleTensorType",
                "FloatTensorType", "concatenate_variables", "heblin", "muxley_shape_calculator", "muxley_converter",
                "muxley_parser"], "heblin"),
    "sembrak": ([*CUSTOM_NODE, "NumpyReplaceUnknownValues", "sembrak_transformer_shape_calculator",
                 "sembrak_transformer_converter", "sembrak_transformer_parser"], "NumpyReplaceUnknownValues"),
    "quessel": ([*CUSTOM_NODE, "NumpyPermuteArray", "quessel_transformer_shape_calculator",
                 "quessel_transformer_converter", "quessel_transformer_parser"], "NumpyPermuteArray"),
    "noggel": (["apply_concat", "apply_identity", "get_model_alias", "update_registered_converter",
                "OnnxSubEstimator", *HOOK_TYPES[1:], "concatenate_variables", "is_all_non_numeric", "is_all_numeric",
                "CatImputer", "noggel_shape_calculator", "noggel_converter", "noggel_parser"], "CatImputer"),
    "pabrin": (["np", "apply_concat", "apply_identity", "get_model_alias", "update_registered_converter",
                "OnnxSubEstimator", *HOOK_TYPES[1:], "FloatTensorType", "Int64TensorType", "concatenate_variables",
                "is_all_non_numeric", "is_all_numeric", "CatEncoder", "pabrin_shape_calculator", "pabrin_converter",
                "pabrin_parser"], "CatEncoder"),
}


@pytest.mark.parametrize("name", sorted(MODULES))
def test_module_binds_its_names_in_order(name):
    module = importlib.import_module(f"fenrix_libs.onnx_converters.transformers.exportable.{name}")
    names, cls = MODULES[name]
    assert [k for k in vars(module) if not k.startswith("__")] == [*names, "transformer"]
    assert module.transformer is getattr(exportable, cls) is getattr(module, cls)
    assert module.Operator is Operator and module.Scope is Scope
    assert get_model_alias(module.transformer) == "Fenrix" + cls
