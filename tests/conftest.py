import pytest

from sandbox import Sandbox


@pytest.fixture(scope="session")
def sandbox():
    """A worker that runs tasks in forked children with memory and time limits."""
    with Sandbox(timeout=60) as s:
        yield s
