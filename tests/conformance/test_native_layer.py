"""The native function type behaves like a `def` function to its callers."""
import inspect
import re

import pytest

from fenrix_libs.morvane.transforms import yarvik
from fenrix_libs.utils import drumlet


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: drumlet.is_categorical(), "is_categorical() missing 1 required positional argument: 'dfc'"),
        (lambda: drumlet.is_latitude(1, 2, 3),
         "is_latitude() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: drumlet.is_latitude(1, nme=2), "is_latitude() got an unexpected keyword argument 'nme'"),
        (lambda: drumlet.is_latitude(1, column=2), "is_latitude() got multiple values for argument 'column'"),
        (lambda: yarvik.MorvaneTransformer().reduce_count_of_candidates([1]),
         "MorvaneTransformer.reduce_count_of_candidates() missing 1 required positional argument: "
         "'max_feature_generate_one_node'"),
        # a keyword name that UTF-8 cannot hold (what os.fsdecode gives for undecodable bytes)
        (lambda: drumlet.is_latitude(1, **{"\udc80": 2}),
         "is_latitude() got an unexpected keyword argument '\udc80'"),
        (lambda: yarvik.MorvaneTransformer(**{"col\udc80": 1}),
         "MorvaneTransformer.__init__() got an unexpected keyword argument 'col\udc80'"),
    ],
    ids=["missing", "too-many", "unexpected-keyword", "twice", "method", "surrogate-keyword",
         "surrogate-keyword-class"],
)
def test_wrong_calls_get_the_host_message(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()


def test_methods_bind_like_functions():
    obj = yarvik.MorvaneTransformer()
    bound = obj.get_params
    assert bound.__self__ is obj
    assert list(inspect.signature(bound).parameters) == ["deep"]
    assert inspect.signature(drumlet.is_latitude).parameters["name"].default is None
