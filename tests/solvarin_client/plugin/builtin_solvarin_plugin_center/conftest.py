"""Plugin-centre fixtures: a distribution centre of our own on 127.0.0.1.

`fake_centre` is a `fake_centre.FakeCentre` serving plain HTTP at a free port, started for
the test and stopped after it; `fake_centre_tls` is the same over HTTPS with a self-signed
certificate (made by `openssl` in the test's temporary folder; its path is `cert_path`), so
a client that verifies certificates refuses it.

    def test_catalogue(fake_centre):
        fake_centre.reply("/api/open/v1/software", {"items": [], "total": 0})
        fake_centre.reply("/api/open/v1/me", {"username": "alice"})
        fake_centre.reply("/api/open/v1/software/7/versions", status=503, once=True)
        fake_centre.file("/files/p1.zip", zip_bytes)            # no token, exact bytes
        fake_centre.reply("/static/img/logo.png", body=png, content_type="image/png",
                          auth=False)
        ...  # the client under test talks to fake_centre.url
        (seen,) = fake_centre.seen("/api/open/v1/software")
        assert seen.query == [("keyword", ""), ("page", "1"), ("page_size", "100")]
        assert seen.authorization == "Bearer slvr_abcdefgh1234"

Token check: paths scripted with `auth=True` (the default) need "Bearer <t>" with `t` in
`fake_centre.tokens` (initially {"slvr_abcdefgh1234"}, `fake_centre_module.DEFAULT_TOKEN`);
otherwise the reply is 401 with the body `fake_centre.refusal` ({"detail": "token
refused"}). Unscripted paths answer 404 {"detail": "Not Found"}. `reply(..., once=True)`
queues a one-off reply (served before the standing one: retries, changing answers);
`break_after=n` sends n body bytes, then drops the line (a transfer that breaks off);
`method=` restricts a reply to one method. `requests`/`seen(path)` give every request
(method, path, query pairs, lower-cased headers, body); `reset()` forgets replies and
requests.

The folder is on `sys.path` while these tests run, so `import fake_centre` gives the module
(`Reply`, `DEFAULT_TOKEN`, `free_port()` for a port nothing listens on). The client reads
its base address at import from SOLVARIN_RELEASE_CENTER_URL: child processes get
`fake_centre.url` there; in-process tests pass `base_url=` or patch the module constant.
"""
import sys
from pathlib import Path

import pytest

_HERE = str(Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.append(_HERE)

import fake_centre as fake_centre_module  # noqa: E402


@pytest.fixture
def fake_centre():
    with fake_centre_module.FakeCentre() as centre:
        yield centre


@pytest.fixture
def fake_centre_tls(tmp_path):
    with fake_centre_module.FakeCentre(tls_dir=tmp_path / "tls") as centre:
        yield centre
