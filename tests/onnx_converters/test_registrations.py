"""Every converter module's registration as skl2onnx holds it: the alias, the
module's own hooks, its parser or skl2onnx's, and the options it declares."""
import importlib

import pytest
from skl2onnx import get_model_alias
from skl2onnx._parse import sklearn_parsers_map
from skl2onnx.common._registration import get_converter, get_shape_calculator

ZIPMAP = {"zipmap": [True, False, "columns"]}
NOCL = {"nocl": [True, False]}
BASE = "fenrix_libs.onnx_converters."

# module, class attribute, alias, shape calculator, converter, parser, options
REGISTRATIONS = [
    ("transformers.exportable.fendrel", "ColumnSelector", "FenrixColumnSelector",
     "fendrel_transformer_shape_calculator", "fendrel_transformer_converter", "fendrel_transformer_parser", None),
    ("transformers.exportable.fridlo", "NumpyColumnSelector", "FenrixNumpyColumnSelector",
     "fridlo_transformer_shape_calculator", "fridlo_transformer_converter", "fridlo_transformer_parser", None),
    ("transformers.exportable.muxley", "heblin", "Fenrixheblin", "muxley_shape_calculator", "muxley_converter",
     "muxley_parser", None),
    ("transformers.exportable.noggel", "CatImputer", "FenrixCatImputer", "noggel_shape_calculator",
     "noggel_converter", "noggel_parser", None),
    ("transformers.exportable.pabrin", "CatEncoder", "FenrixCatEncoder", "pabrin_shape_calculator",
     "pabrin_converter", "pabrin_parser", None),
    ("transformers.exportable.quessel", "NumpyPermuteArray", "FenrixNumpyPermuteArray",
     "quessel_transformer_shape_calculator", "quessel_transformer_converter", "quessel_transformer_parser", None),
    ("transformers.exportable.sembrak", "NumpyReplaceUnknownValues", "FenrixNumpyReplaceUnknownValues",
     "sembrak_transformer_shape_calculator", "sembrak_transformer_converter", "sembrak_transformer_parser",
     None),
    ("transformers.date_time.pendrox", "DateTransformer", "FenrixDateTransformer", "skelvo_shape_calculator",
     "skelvo_converter", "skelvo_parser", None),
    ("transformers.plovet", "TextTransformer", "FenrixTextTransformer", "plovet_shape_calculator",
     "plovet_converter", "plovet_parser", None),
    ("morvane.ux1", "UX1", "FenrixUX1", "ux1_shape_calculator", "ux1_transformer_converter", "ux1_parser", None),
    ("morvane.uxm", "UXM", "FenrixUXM", "uxm_shape_calculator", "uxm_transformer_converter", None, None),
    ("morvane.vexo", "VEXO", "FenrixVEXO", "vexo_shape_calculator", "vexo_transformer_converter", "vexo_parser",
     None),
    ("ensembles.zabrin", "BatchedTreeEnsembleClassifier", "FenrixLibsBatchedTreeEnsembleClassifier",
     "zabrin_shape_calculator", "zabrin_converter", "zabrin_parser", ZIPMAP),
    ("ensembles.zabrun", "BatchedTreeEnsembleRegressor", "FenrixLibsBatchedTreeEnsembleRegressor",
     "zabrun_shape_calculator", "zabrun_converter", None, None),
    ("estimators.xgboost", "XGBClassifier_fenrix_libs", "FenrixLibsXGBClassifier",
     "fenrix_libs_xgb_converter_shape_calculator", "fenrix_libs_xgb_converter", "fenrix_libs_xgb_parser",
     {**NOCL, **ZIPMAP}),
    ("gammock", "LGBMRegressor", "LightGbmLGBMRegressor", "calculate_linear_regressor_output_shapes",
     "skl2onnx_convert_lightgbm", None, {"split": None}),
    ("gammock", "LGBMClassifier", "LightGbmLGBMClassifier", "calculate_linear_classifier_output_shapes",
     "skl2onnx_convert_lightgbm_classifier", None, {**NOCL, **ZIPMAP}),
    ("gammock", "XGBRegressor", "XGBoostXGBRegressor", "calculate_linear_regressor_output_shapes",
     "skl2onnx_convert_xgboost", None, None),
    ("gammock", "GradientBoostingClassifier", "SklearnGradientBoostingClassifier",
     "calculate_linear_classifier_output_shapes", "convert_sklearn_gradient_boosting_classifier", None,
     {**ZIPMAP, "raw_scores": [True, False], "output_class_labels": [False, True], **NOCL}),
]


@pytest.mark.parametrize("module, cls, alias, shape, converter, parser, options", REGISTRATIONS,
                         ids=[f"{r[0]}:{r[1]}" for r in REGISTRATIONS])
def test_registered_under_the_published_alias_with_the_module_hooks(module, cls, alias, shape, converter, parser,
                                                                    options):
    mod = importlib.import_module(BASE + module)
    model = getattr(mod, cls)
    assert get_model_alias(model) == alias
    assert get_shape_calculator(alias) is getattr(mod, shape)
    registered = get_converter(alias)
    assert registered._fct is getattr(mod, converter)
    assert registered.get_allowed_options() == options
    if options is not None:
        assert list(registered.get_allowed_options()) == list(options)  # in the declared order
    if parser is None:
        assert sklearn_parsers_map.get(model) not in [getattr(mod, n) for n in dir(mod) if n.endswith("_parser")]
    else:
        assert sklearn_parsers_map[model] is getattr(mod, parser)
