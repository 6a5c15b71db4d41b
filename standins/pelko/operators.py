"""Stand-in for the outside module pelko.operators (operators made from impl classes and schemas)."""
import copy

import pelko.datasets.data_schemas  # noqa: F401  (operators type-check data through it)


def _default_schemas(impl):
    anything = {"pelkoType": "Any"}
    return {
        "description": impl.__doc__ or "",
        "type": "object",
        "properties": {
            "hyperparams": {"allOf": [{"type": "object", "properties": {}}]},
            "input_fit": {"type": "object", "properties": {"X": dict(anything)}},
            "input_transform": {"type": "object", "properties": {"X": dict(anything)}},
            "output_transform": dict(anything),
        },
    }


class Operator:
    """An operator: an impl class with its schema dictionary."""

    def __init__(self, name, impl, schemas):
        self._name = name
        self._impl = impl
        self._schemas = schemas

    def name(self):
        return self._name

    def impl_class(self):
        return self._impl

    def hyperparam_schema(self, name=None):
        hp = self._schemas["properties"]["hyperparams"]["allOf"][0]
        return hp if name is None else hp["properties"][name]

    def hyperparam_defaults(self):
        props = self.hyperparam_schema()["properties"]
        return {k: v["default"] for k, v in props.items() if "default" in v}

    def __repr__(self):
        return f"{type(self).__name__}({self._name!r})"


class PlannedIndividualOp(Operator):
    """An operator whose hyperparameters are not yet chosen."""

    def customize_schema(self, schemas=None, relevantToOptimizer=None, constraint=None,
                         tags=None, set_as_available=False, **hyperparams):
        """A new operator with its own copy of the schema, changed as asked."""
        s = copy.deepcopy(schemas) if schemas is not None else copy.deepcopy(self._schemas)
        hp = s["properties"]["hyperparams"]["allOf"]
        if relevantToOptimizer is not None:
            hp[0]["relevantToOptimizer"] = list(relevantToOptimizer)
        for name, schema in hyperparams.items():
            hp[0].setdefault("properties", {})[name] = copy.deepcopy(schema)
        if constraint is not None:
            hp.extend(copy.deepcopy(c) for c in constraint)
        if tags is not None:
            s["tags"] = copy.deepcopy(tags)
        out = type(self)(self._name, self._impl, s)
        out._available = bool(set_as_available) or getattr(self, "_available", False)
        return out

    def __call__(self, **hyperparams):
        return TrainableIndividualOp(self._name, self._impl, self._schemas, hyperparams)


class TrainableIndividualOp(PlannedIndividualOp):
    """An operator with chosen hyperparameters; fitting it builds the impl object."""

    def __init__(self, name, impl, schemas, hyperparams):
        super().__init__(name, impl, schemas)
        self._hyperparams = dict(hyperparams)

    def hyperparams(self):
        return dict(self._hyperparams)

    def fit(self, X, y=None, **fit_params):
        impl = self._impl(**self._hyperparams)
        if y is None:
            impl.fit(X, **fit_params)
        else:
            impl.fit(X, y, **fit_params)
        return TrainedIndividualOp(self._name, self._impl, self._schemas, self._hyperparams, impl)


class TrainedIndividualOp(TrainableIndividualOp):
    """A fitted operator: it transforms through its impl object."""

    def __init__(self, name, impl, schemas, hyperparams, impl_instance):
        super().__init__(name, impl, schemas, hyperparams)
        self._impl_instance = impl_instance

    def impl(self):
        return self._impl_instance

    def transform(self, X):
        return self._impl_instance.transform(X)


def make_operator(impl, schemas=None, name=None):
    """An operator over `impl`, carrying `schemas` (a default schema when None)."""
    if name is None:
        name = impl.__name__
        if name.startswith("_") and name.endswith("Impl"):
            name = name[1:-4]
    return PlannedIndividualOp(name, impl, schemas if schemas is not None else _default_schemas(impl))
