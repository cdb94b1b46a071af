import pytest

from solvarin_host_client.utils import local


@pytest.fixture
def cache(fresh_home):
    """The host's cache folder, made in a fresh home and set as the host's setting."""
    path = fresh_home / "cache"
    path.mkdir()
    local.set_cache_dir(str(path))
    return path
