"""The |2⟩ template: the gates, the calibrated 1-2 pulse per qubit and the missing values."""
import pytest

from solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation.double_photon_excitation import (
    DoublePhotonExcitation)

CALIBRATION = {
    "/qubits/q1/freq/f12": 4.8, "/qubits/q1/wave/pi_12_duration": 40.0,
    "/qubits/q1/wave/pi_12_amp": 0.3,
    "/qubits/q2/freq/f12": 4.9, "/qubits/q2/wave/pi_12_duration": 0.0,
    "/qubits/q2/wave/pi_12_amp": 0.25,
}


@pytest.fixture
def calibrated(template_group):
    return template_group({"/basic/qubits": ["q1", "q2"], **CALIBRATION})


def test_form_and_description(calibrated):
    t = DoublePhotonExcitation(group=calibrated)
    assert t.get_template_description() == {
        "title": "Excited State |2⟩", "desc": "Excited state  preparation(double-photon)."}
    items = t.cm.config_items
    assert list(items) == ["text1", "qubits", "use_gate", "shots"]
    assert items["text1"]["title"] == "Please configure the excited setting:"
    assert list(items["use_gate"]["options"]) == ["X", "Y", "-X", "-Y"]
    assert (items["use_gate"]["default"], items["shots"]["default"]) == ("X", 1000)


def test_experiment(calibrated, shots_option, gaussian, gates):
    exp = DoublePhotonExcitation(calibrated).make_experiment(
        qubits=["q1", "q2"], use_gate="-Y", shots=500)
    assert (exp.title, exp.desc) == (
        "Excited State |2⟩", "Excited state (double-photon) preparation on q1,q2 using gate -Y.")
    assert exp.options == {"shots": 500}
    assert exp.template == "state_preparation/double_photon_excitation"
    assert gates(exp) == [(0, "-Y", ["q1"]), (1, "X", ["q1"]), (2, "M", ["q1"]),
                          (0, "-Y", ["q2"]), (1, "X", ["q2"]), (2, "M", ["q2"])]
    pulses = [g.waves for g in exp.circuit.gates.values() if g.gate_name == "X"]
    assert [len(w) for w in pulses] == [1, 1]
    for (wave,), q in zip(pulses, ["q1", "q2"]):
        assert (wave.channel, wave.func_name, wave.t0, wave.ratio) == (q + "X", "gaussian", 0, 1.0)
        assert wave.wave_parameters == {
            "t": CALIBRATION[f"/qubits/{q}/wave/pi_12_duration"],
            "amp": CALIBRATION[f"/qubits/{q}/wave/pi_12_amp"], "tau": 0.5, "sigma": 0.15,
            "freq": CALIBRATION[f"/qubits/{q}/freq/f12"]}
    assert all(g.waves == [] for g in exp.circuit.gates.values() if g.gate_name != "X")


@pytest.mark.parametrize("missing, text", [
    (["/qubits/q2/freq/f12", "/qubits/q2/wave/pi_12_amp"], "`/qubits/q2/freq/f12` of does not exist."),
    (["/qubits/q2/wave/pi_12_duration"], "`/qubits/q2/wave/pi_12_duration` of does not exist."),
    (["/qubits/q2/wave/pi_12_amp"], "`/qubits/q2/wave/pi_12_amp` of does not exist."),
])
def test_a_missing_calibration_value(template_group, gaussian, missing, text):
    space = {"/basic/qubits": ["q1", "q2"], **CALIBRATION}
    for key in missing:
        del space[key]
    with pytest.raises(RuntimeError) as info:
        DoublePhotonExcitation(template_group(space)).make_experiment(qubits=["q1", "q2"])
    assert str(info.value) == text


def test_without_the_gaussian_waveform(calibrated):
    with pytest.raises(RuntimeError, match="gaussian"):
        DoublePhotonExcitation(calibrated).make_experiment(qubits=["q1"])
