"""The stage base: a named stage of a device group with its channels and interval."""
import pytest

from solvarin_host_client.base.server import Server


def test_keeps_its_five_values_and_its_hooks_do_nothing():
    s = Server("stage", "G")
    assert (s.name, s.group_name, s.in_chl, s.out_chl, s.interval) == ("stage", "G", None, None, 10.0)
    s = Server("stage", "G", "in", out_chl="out", interval=0.5)
    assert (s.in_chl, s.out_chl, s.interval) == ("in", "out", 0.5)
    assert s.finished_starting() is None and s.stop() is None
    assert "group_name" not in vars(Server)


def test_subclasses_override_the_hooks():
    class Stage(Server):
        def finished_starting(self):
            return "started " + self.name

    assert Stage("s", "G").finished_starting() == "started s"
    with pytest.raises(TypeError):
        Server("only a name")
