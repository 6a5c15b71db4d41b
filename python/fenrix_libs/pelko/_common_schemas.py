"""Stand-in for the outside module fenrix_libs.pelko._common_schemas (shared hyperparameter schemas)."""


def _any(description, default=None):
    return {"description": description, "pelkoType": "Any", "default": default}


def _list_or_none(description, items):
    return {"description": description,
            "anyOf": [{"type": "array", "items": items}, {"enum": [None]}],
            "default": None}


# Values: one schema each, shared by the operators that name it.

_hparam_activate_flag_unmodified = {
    "description": "If False, the input is returned unmodified.",
    "type": "boolean",
    "default": True,
}

_hparam_activate_flag_active = {
    "description": "If False, date columns are neither detected nor converted.",
    "type": "boolean",
    "default": True,
}

_hparam_activate_flag_features = {
    "description": "If False, no text features are added.",
    "type": "boolean",
    "default": True,
}

_hparam_sklearn_version_family = {
    "description": "The scikit-learn version family whose imputer semantics to follow.",
    "anyOf": [{"type": "string"}, {"enum": [None]}],
    "default": None,
}

_hparam_dtypes_list = {
    "description": "List of the type words of the input columns (e.g. ``float_str``, ``char_str``).",
    "type": "array",
    "items": {"type": "string"},
    "default": [],
}

_hparam_fs_cols_ids_must_keep = {
    "description": "Indices of the columns that are always kept.",
    "type": "array",
    "items": {"type": "integer", "minimum": 0},
    "default": [],
}

_hparams_fs_additional_col_count_to_keep = {
    "description": "How many further columns to keep: a count when at least 1, a share of the "
                   "other columns when between 0 and 1, else the columns scoring above the mean.",
    "type": "number",
    "minimum": 0,
    "default": 0.5,
}

_hparams_fs_ptype = {
    "description": "Problem type.",
    "enum": ["classification", "regression"],
    "default": "classification",
}

_hparams_transformer_name = {
    "description": "Name of the transform; None takes the function's name.",
    "anyOf": [{"type": "string"}, {"enum": [None]}],
    "default": None,
}

_hparams_tgraph = _any("Should be the invoking TGraph() object.")

_hparams_apply_all = {
    "description": "Only use apply_all=True.",
    "type": "boolean",
    "default": True,
}

_hparams_col_names = _list_or_none("The column names.", {"type": "string"})

_hparam_col_dtypes = _list_or_none("The column dtypes.", {"pelkoType": "Any"})

_hparams_col_as_json_objects = _list_or_none("The column descriptions as JSON objects.",
                                             {"pelkoType": "Any"})

_hparams_tans_class = _any("A class that implements fit() and transform() in accordance "
                           "with the transformation function definition.")


# Factories: a new schema per call, with the caller's description.

def _hparam_column_headers_list(description):
    return _list_or_none(description, {"type": "string"})


def _hparams_fun_pointer(description):
    return _any(description)


def _hparams_datatypes(description):
    return _list_or_none(description, {"type": "string"})


def _hparams_feat_constraints(description):
    return _list_or_none(description, {"pelkoType": "Any"})
