import builtins
import getpass
import os
import stat
import sys

import pytest

from solvarin_client.utils import start

CACHE_PROMPT = "you can leave blank for default: "
SERVER_PROMPT = "Please enter the http address of the cloud server: "
TOKEN_PROMPT = "Please enter your authentication token: "
HEADER = (
    "First-time setup requires cache directory configuration\n"
    "Please enter your desired cache directory path, \n"
)


class Console:
    """Answers prompts from a script: a text, an exception to raise, or a callable."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.prompts = []

    def __call__(self, prompt=""):
        self.prompts.append(prompt)
        sys.stdout.write(prompt)  # as input() shows it: no line end
        answer = self.answers.pop(0)
        if callable(answer) and not isinstance(answer, type):
            answer = answer()
        if isinstance(answer, BaseException) or isinstance(answer, type):
            raise answer
        return answer


class Setter:
    """Stands in for a setter of the configuration module: fails with the given errors
    first, then returns the path of its configuration file."""

    def __init__(self, *failures, path="/cfg/solvarin.ini"):
        self.failures = list(failures)
        self.path = path
        self.calls = []

    def __call__(self, value):
        self.calls.append(value)
        if self.failures:
            raise self.failures.pop(0)
        return self.path


def installer(monkeypatch, owner, name, make):
    """A fixture body: install(*args) puts make(*args) in place of owner.name."""

    def install(*args):
        fake = make(*args)
        monkeypatch.setattr(owner, name, fake)
        return fake

    return install


@pytest.fixture
def console(monkeypatch):
    return installer(monkeypatch, builtins, "input", lambda *answers: Console(answers))


@pytest.fixture
def secret_console(monkeypatch):
    return installer(monkeypatch, getpass, "getpass", lambda *answers: Console(answers))


@pytest.fixture
def setter(monkeypatch):
    def install(name, *failures):
        return installer(monkeypatch, start, name, Setter)(*failures)

    return install


def test_docstrings():
    assert start.first_run_setup.__doc__ == (
        "first_run_setup()\n\nInitial configuration wizard for first-time run")
    assert start.setup_server_addr.__doc__ == "setup_server_addr()"
    assert start.setup_user_token.__doc__ == (
        "setup_user_token()\n\nConfigure and save user authentication token")


@pytest.mark.parametrize("answer, value", [
    ("", ""), ("   ", ""), ("  /data/cache \t", "/data/cache"),
])
def test_first_run_setup_hands_on_the_trimmed_answer(console, setter, capsys, answer, value):
    console(answer)
    set_cache_dir = setter("set_cache_dir")
    assert start.first_run_setup() == value
    assert set_cache_dir.calls == [value]
    assert capsys.readouterr().out == (
        HEADER + CACHE_PROMPT + "Configuration saved to: /cfg/solvarin.ini\n")


def test_first_run_setup_retries_without_the_header(console, setter, capsys):
    console("/bad", " /good ")
    set_cache_dir = setter("set_cache_dir", PermissionError("no write access to /bad"))
    assert start.first_run_setup() == "/good"
    assert set_cache_dir.calls == ["/bad", "/good"]
    assert capsys.readouterr().out == (
        HEADER + CACHE_PROMPT + "Unable to set cache directory: no write access to /bad\n"
        + CACHE_PROMPT + "Configuration saved to: /cfg/solvarin.ini\n")


def test_setup_server_addr_passes_blank_and_retries(console, setter, capsys):
    console("  ", "http://10.0.0.2:8000 ")
    set_server_addr = setter("set_server_addr", ValueError("empty address"))
    assert start.setup_server_addr() == "http://10.0.0.2:8000"
    assert set_server_addr.calls == ["", "http://10.0.0.2:8000"]
    assert capsys.readouterr().out == (
        SERVER_PROMPT + "Unable to set server address: empty address\n"
        + SERVER_PROMPT + "Configuration saved to: /cfg/solvarin.ini\n")


def test_console_failure_other_than_end_is_retried(console, setter, capsys):
    console(UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"), "/c")
    setter("set_cache_dir")
    assert start.first_run_setup() == "/c"
    out = capsys.readouterr().out
    assert "Unable to set cache directory: 'utf-8' codec can't decode byte 0xff" in out


def test_end_of_input_from_a_setter_is_an_ordinary_failure(console, setter, capsys):
    console("a", "b")
    setter("set_server_addr", EOFError("truncated config file"))
    assert start.setup_server_addr() == "b"
    assert "Unable to set server address: truncated config file\n" in capsys.readouterr().out


@pytest.mark.parametrize("function, setter_name, expected_out, text", [
    ("first_run_setup", "set_cache_dir",
     HEADER + CACHE_PROMPT + "Unable to set cache directory: nope\n" + CACHE_PROMPT,
     "Console input ended; cache directory not set."),
    ("setup_server_addr", "set_server_addr",
     SERVER_PROMPT + "Unable to set server address: nope\n" + SERVER_PROMPT,
     "Console input ended; server address not set."),
])
def test_end_of_console_ends_the_dialogue(console, setter, capsys, function, setter_name,
                                          expected_out, text):
    original = EOFError()
    fake = console("x", original, "never read")
    called = setter(setter_name, RuntimeError("nope"))
    with pytest.raises(EOFError) as err:
        getattr(start, function)()
    assert str(err.value) == text
    assert err.value.__context__ is original
    assert called.calls == ["x"]
    assert fake.answers == ["never read"]
    assert capsys.readouterr().out == expected_out + text + "\n"


@pytest.mark.parametrize("function, setter_name", [
    ("first_run_setup", "set_cache_dir"), ("setup_server_addr", "set_server_addr"),
])
@pytest.mark.parametrize("where", ["console", "setter"])
def test_keyboard_interrupt_leaves_at_once(console, setter, function, setter_name, where):
    if where == "console":
        console(KeyboardInterrupt)
        called = setter(setter_name)
    else:
        console("x", "never read")
        called = setter(setter_name, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        getattr(start, function)()
    assert called.calls == ([] if where == "console" else ["x"])


def test_first_run_setup_ends_at_end_of_real_stdin(run_snippet):
    proc = run_snippet(
        """
        from solvarin_client.utils import start
        try:
            start.first_run_setup()
        except EOFError as err:
            print("raised:", err)
        """,
        stdin="", timeout=20)
    assert proc.stdout == (
        HEADER + CACHE_PROMPT + "Console input ended; cache directory not set.\n"
        "raised: Console input ended; cache directory not set.\n")


# --- token ---------------------------------------------------------------------------

def token_file(home):
    return home / "solvarin_kx" / "user_token"


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_token_saved_trimmed_owner_only(fresh_home, secret_console, capsys):
    fake = secret_console("  s3cr\u00e9t-token \t")
    assert start.setup_user_token() is True
    assert fake.prompts == [TOKEN_PROMPT]
    path = token_file(fresh_home)
    assert path.read_bytes() == "s3cr\u00e9t-token".encode()
    assert mode_of(path) == 0o600
    assert os.listdir(path.parent) == ["user_token"]
    assert capsys.readouterr().out == (
        TOKEN_PROMPT + "Token successfully saved with secure permissions\n")


def test_empty_token_is_asked_again(fresh_home, secret_console, capsys):
    secret_console("", "  \t ", "tok")
    assert start.setup_user_token() is True
    again = "Token cannot be empty. Please try again.\n"
    assert capsys.readouterr().out == (
        TOKEN_PROMPT + again + TOKEN_PROMPT + again + TOKEN_PROMPT
        + "Token successfully saved with secure permissions\n")


def test_existing_wide_file_is_replaced_and_narrowed(fresh_home, secret_console):
    config_dir = fresh_home / "solvarin_kx"
    config_dir.mkdir()
    (config_dir / "config.ini").write_text("kept")
    path = token_file(fresh_home)
    path.write_text("an old and much longer token\n")
    os.chmod(path, 0o666)
    secret_console("new")
    start.setup_user_token()
    assert path.read_text() == "new"
    assert mode_of(path) == 0o600
    assert (config_dir / "config.ini").read_text() == "kept"


def test_owner_only_even_with_an_open_umask(fresh_home, secret_console):
    old = os.umask(0)
    try:
        secret_console("tok")
        start.setup_user_token()
    finally:
        os.umask(old)
    assert mode_of(token_file(fresh_home)) == 0o600


def test_plain_file_in_the_way_asks_again(fresh_home, secret_console, capsys):
    blocker = fresh_home / "solvarin_kx"
    blocker.write_text("not a directory")

    def clear_the_way():
        blocker.unlink()
        return "second"

    secret_console("first", clear_the_way)
    assert start.setup_user_token() is True
    assert token_file(fresh_home).read_text() == "second"
    assert capsys.readouterr().out == (
        TOKEN_PROMPT + f"Failed to save token: [Errno 17] File exists: '{blocker}'\n"
        "Please try again\n" + TOKEN_PROMPT
        + "Token successfully saved with secure permissions\n")


@pytest.mark.parametrize("stop", [EOFError, KeyboardInterrupt])
def test_console_errors_leave_the_token_dialogue(fresh_home, secret_console, stop):
    (fresh_home / "solvarin_kx").write_text("in the way")
    fake = secret_console("first", stop, "never read")
    with pytest.raises(stop):
        start.setup_user_token()
    assert fake.answers == ["never read"]


def test_home_is_asked_at_call_time(tmp_path, secret_console, monkeypatch):
    import pathlib

    monkeypatch.setattr(pathlib.Path, "home", classmethod(lambda cls: tmp_path / "elsewhere"))
    secret_console("tok")
    start.setup_user_token()
    assert token_file(tmp_path / "elsewhere").read_text() == "tok"
