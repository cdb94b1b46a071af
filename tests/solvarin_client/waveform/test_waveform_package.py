import pytest

import solvarin_client.waveform as package
from solvarin_client.waveform import waveform

CLASSES = ["WaveBase", "Sequence", "Waveform", "WavePackage", "WaveGate", "WaveCircuit"]


def test_package_offers_the_six_classes():
    assert package.__all__ == CLASSES
    for name in CLASSES:
        assert getattr(package, name) is getattr(waveform, name)
    namespace = {}
    exec("from solvarin_client.waveform import *", namespace)
    assert [n for n in CLASSES if n in namespace] == CLASSES
    assert set(CLASSES) <= set(dir(package))
    with pytest.raises(AttributeError, match="has no attribute 'lang'"):
        package.lang


def test_importing_the_registry_loads_neither_the_model_nor_the_gates(run_snippet):
    out = run_snippet("""
        import sys
        import solvarin_client.waveform.waveform_registry
        print(sorted(m for m in ("solvarin_client.waveform.waveform", "solvarin_client.qc.gates")
                     if m in sys.modules))
        from solvarin_client.waveform import WavePackage
        print(WavePackage().serialize(), "solvarin_client.waveform.waveform" in sys.modules)
    """)
    assert out.stdout.splitlines()[-2:] == ["[]", "{'waves': []} True"]
