import pytest


@pytest.fixture
def hostile_pool(warm_pools):
    return warm_pools[False]
