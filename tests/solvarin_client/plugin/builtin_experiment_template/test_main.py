"""The built-in plugin of the state-preparation templates: what it offers, and the
registries handing its templates and fitter out."""
import pytest

SP = "solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation"


def test_offers_in_a_fresh_interpreter(run_snippet):
    """Loading the plugin imports the templates; the fitter (and Agg) only when asked for."""
    proc = run_snippet(f"""\
        import sys
        from solvarin_client.plugin.built_in.builtin_experiment_template import main
        from {SP}.ghz_template import GHZ
        print(main.GHZ is GHZ, "{SP}.state_prep_joint_fitting" in sys.modules,
              "matplotlib" in sys.modules)
        plugin = main.Main()
        offer = plugin.experiment_template_extension()
        group = offer["state_preparation"]
        print(plugin.plugin_name, group["title"], "|", group["desc"])
        for name, entry in group["exp"].items():
            print(name, entry["class"].__name__, entry["title"], "|", entry["desc"])
        fitters = plugin.fitter_extension()["state_preparation"]["fitter"]
        entry = fitters["state_prep_joint_fitting"]
        print(entry["class"].__name__, entry["title"], "|", entry["desc"])
        import matplotlib
        print(matplotlib.get_backend(), main.__VQ_PLUGIN_HOOKS__, main.__VQ_PLUGIN_VERSION__)
        """)
    assert proc.stdout.splitlines() == [
        "True False False",
        "builtin_experiment_template State Preparation | Built-in state-preparation templates.",
        "superposed_state SuperposedState Superposition State | Superposition state preparation",
        "excitation_state ExcitationState Excited State |1⟩ | Excited state preparation",
        "ghz GHZ GHZ Preparation | GHZ state preparation.",
        "double_photon_excitation DoublePhotonExcitation Excited State |2⟩ | "
        "Excited state  preparation(double-photon).",
        "circuit_run RunQASMCircuit Run QASM Circuit | Run a quantum circuit by QASM script.",
        "StatePrepJointFitting State Preparation | State Preparation Visualization",
        "agg ['experiment_template_extension', 'fitter_extension'] [1, 0, 0]",
    ]


@pytest.fixture
def registries():
    from solvarin_client.experiment.experiment_template_registry import experiment_template_registry
    from solvarin_client.experiment.fitter_registry import fitter_registry

    experiment_template_registry.clear()
    fitter_registry.clear()
    yield experiment_template_registry, fitter_registry
    experiment_template_registry.clear()
    fitter_registry.clear()


def test_the_registries_hand_them_out(registries, group, shots_option, gates):
    templates, fitters = registries
    assert list(templates.list_templates("state_preparation")) == [
        "superposed_state", "excitation_state", "ghz", "double_photon_excitation", "circuit_run"]
    ghz = templates.get_template("state_preparation", "ghz", group=group)
    exp = ghz.make_experiment()
    assert (exp.title, exp.desc, exp.template, exp.options) == (
        "GHZ state", "GHZ state", "state_preparation/ghz", {"shots": 1000})
    assert gates(exp) == [(0, "H", ["Q1"]), (2, "CNOT", ["Q1", "Q2"]), (5, "CNOT", ["Q2", "Q3"]),
                          (7, "M", ["Q1"]), (7, "M", ["Q2"]), (7, "M", ["Q3"])]
    with pytest.raises(RuntimeError, match="^GHZ Experiment does not support cr gates yet.$"):
        ghz.make_experiment(cz_cr_cnot="cr")
    # The form keeps what it was given: the choice "cr" stays until another is entered.
    with pytest.raises(RuntimeError, match="^GHZ can must be applied to multi qubits.$"):
        ghz.make_experiment(qubits=["Q1"])
    assert gates(ghz.make_experiment(qubits=["Q1", "Q3"], cz_cr_cnot="cnot"))[1] == (
        2, "CNOT", ["Q1", "Q3"])
    fitter = fitters.get_fitter("state_preparation", "state_prep_joint_fitting", group=group)
    assert type(fitter).__name__ == "StatePrepJointFitting" and fitter.group is group
