import pytest

from tests.hostile.run import Pool


@pytest.fixture(scope="session")
def hostile_pool():
    pool = Pool()
    yield pool
    pool.close()
