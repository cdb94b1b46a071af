"""FinalServer and TasksServer: the stage base under their own names."""
import pytest

from solvarin_host_client.base.channel import Channel
from solvarin_host_client.base.server import Server
from solvarin_host_client.server import final, tasks
from solvarin_host_client.server.final import FinalServer
from solvarin_host_client.server.tasks import TasksServer

STAGES = [(final, FinalServer), (tasks, TasksServer)]


@pytest.mark.parametrize("module, cls", STAGES)
def test_module_holds_its_stage_and_the_imported_base(module, cls):
    names = sorted(n for n in vars(module) if not n.startswith("_"))
    assert names == sorted(["Channel", "Server", cls.__name__])
    assert module.Server is Server and module.Channel is Channel
    assert cls.__bases__ == (Server,) and cls.__doc__ is None
    assert sorted(n for n in vars(cls) if not n.startswith("__")) == []


@pytest.mark.parametrize("module, cls", STAGES)
def test_constructor_checks_and_forwards(monkeypatch, module, cls):
    seen = []
    monkeypatch.setattr(Server, "__init__", lambda self, *args, **kwargs: seen.append((args, kwargs)))
    c_in, c_out = Channel(), Channel()
    cls("t", "G")
    cls("t", "G", out_chl=c_out, in_chl=c_in)
    cls("t", "G", c_in)
    assert seen == [(("t", "G", None, None), {}), (("t", "G", c_in, c_out), {}),
                    (("t", "G", c_in, None), {})]
    for args, kwargs, name in [((1, 2), {}, "name"), (("t", 2), {}, "group_name"),
                               (("t",), {}, None), (("t", "G", None, None, None), {}, None),
                               (("t", "G"), {"interval": 1}, None)]:
        with pytest.raises(TypeError) as err:
            cls(*args, **kwargs)
        if name:
            assert f"'{name}'" in str(err.value)
    assert len(seen) == 3


def test_the_base_keeps_what_the_stage_passed():
    s = TasksServer("t", "G", out_chl="c")
    assert (s.name, s.group_name, s.in_chl, s.out_chl, s.interval) == ("t", "G", None, "c", 10.0)
