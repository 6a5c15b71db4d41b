"""Stand-in for the outside module pelko.docstrings (operator documentation)."""


def set_docstrings(operator):
    """Attach the operator schema's description as the operator's documentation."""
    operator.__doc__ = operator._schemas.get("description")
