"""Stand-in for the outside module pelko.schemas (JSON-schema constructors)."""

_UNSET = object()


def _with(schema, desc=None, default=_UNSET, forOptimizer=True, **extra):
    if desc is not None:
        schema["description"] = desc
    if default is not _UNSET:
        schema["default"] = default
    if not forOptimizer:
        schema["forOptimizer"] = False
    schema.update(extra)
    return schema


def JSON(body):
    """The schema given as a dictionary, as it stands."""
    return body


def AllOf(types=None, *, desc=None, default=_UNSET, forOptimizer=True):
    return _with({"allOf": list(types or [])}, desc, default, forOptimizer)


def AnyOf(types=None, *, desc=None, default=_UNSET, forOptimizer=True):
    return _with({"anyOf": list(types or [])}, desc, default, forOptimizer)


def Array(items=None, *, desc=None, default=_UNSET, forOptimizer=True, minItems=None,
          maxItems=None):
    schema = {"type": "array"}
    if items is not None:
        schema["items"] = items
    if minItems is not None:
        schema["minItems"] = minItems
    if maxItems is not None:
        schema["maxItems"] = maxItems
    return _with(schema, desc, default, forOptimizer)


def Bool(*, desc=None, default=_UNSET, forOptimizer=True):
    return _with({"type": "boolean"}, desc, default, forOptimizer)


def Enum(values=None, *, desc=None, default=_UNSET, forOptimizer=True):
    return _with({"enum": list(values or [])}, desc, default, forOptimizer)


def _number(kind, desc, default, forOptimizer, minimum, maximum):
    schema = {"type": kind}
    if minimum is not None:
        schema["minimum"] = minimum
    if maximum is not None:
        schema["maximum"] = maximum
    return _with(schema, desc, default, forOptimizer)


def Float(*, desc=None, default=_UNSET, forOptimizer=True, minimum=None, maximum=None):
    return _number("number", desc, default, forOptimizer, minimum, maximum)


def Int(*, desc=None, default=_UNSET, forOptimizer=True, minimum=None, maximum=None):
    return _number("integer", desc, default, forOptimizer, minimum, maximum)


def Not(body, *, desc=None):
    return _with({"not": body}, desc)


def Null(*, desc=None, forOptimizer=True):
    return _with({"enum": [None]}, desc, forOptimizer=forOptimizer)


def Object(*, desc=None, default=_UNSET, forOptimizer=True, additionalProperties=_UNSET,
           required=None, **properties):
    schema = {"type": "object"}
    if required is not None:
        schema["required"] = list(required)
    if additionalProperties is not _UNSET:
        schema["additionalProperties"] = additionalProperties
    schema["properties"] = dict(properties)
    return _with(schema, desc, default, forOptimizer)


def String(*, desc=None, default=_UNSET, forOptimizer=True):
    return _with({"type": "string"}, desc, default, forOptimizer)
