"""Conformance cases of fenrix_libs.utils.hestral."""
from .cases import case

M = "fenrix_libs.utils.hestral"


def _texts_and_range(p):
    return repr(p), p.get_invocation(), p.get_min_max_default_tuple()


@case(f"{M}.Parameter", probe=_texts_and_range)
def _parameter():
    from fenrix_libs.utils.hestral import Parameter

    p = Parameter("p")
    for v in (3, 1, 5):
        p.add(v)
    p.set_default(2)
    return p


@case(f"{M}.NullParameter", probe=_texts_and_range)
def _null():
    from fenrix_libs.utils.hestral import Parameter

    return Parameter.construct_from_range("n", None)


@case(f"{M}.BooleanParameter", probe=lambda p: (_texts_and_range(p), p.get_as_values_list(), p.encode(True)))
def _boolean():
    from fenrix_libs.utils.hestral import BooleanParameter

    return BooleanParameter("b", default=False)


@case(f"{M}.IntegerParameter", probe=_texts_and_range)
def _integer():
    from fenrix_libs.utils.hestral import Parameter

    return Parameter.construct_from_range("depth", (1, 10, 5))


@case(f"{M}.FloatParameter", probe=_texts_and_range)
def _float():
    from fenrix_libs.utils.hestral import FloatParameter

    p = FloatParameter("rate", 0.01, 0.1, 0.05)
    p.add(0.5)
    return p


@case(f"{M}.CategoricalParameter",
      probe=lambda p: (_texts_and_range(p), p.get_as_values_list(), p.outliers, p.encode("q")))
def _categorical():
    from fenrix_libs.utils.hestral import CategoricalParameter

    p = CategoricalParameter("loss", ["l2", "l1", "huber"], "l2")
    p.surround("q")
    return p
