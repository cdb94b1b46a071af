// The joint fitter of the state-preparation experiments: for one sweep position it draws
// the joint-outcome probabilities, the single-qubit populations and the circuit, one panel
// under the other, into a PNG beside an empty result-table file. It fits no model.
//
// Loading the module switches Matplotlib to the file back end "Agg" for the whole process.
#include <solvarin/support.hpp>

#include <algorithm>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule =
    "solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation."
    "state_prep_joint_fitting";
constexpr const char *kStepTitle =
    "If the exp contains sweeping config, please input the data index for plotting (sweeping "
    "step)";

py::object plt() {
  return support::module_attr(kModule, "plt");
}

py::dict fitter_description() {
  return py::dict("title"_a = "State Preparation", "desc"_a = "State Preparation Visualization");
}

void init(py::object self, py::object group) {
  py::object desc = self.attr("get_fitter_description")();
  support::module_attr(kModule, "Fitter")
      .attr("__init__")(self, desc[py::str("title")], desc[py::str("desc")], group);
  self.attr("table_file") = "";
  self.attr("plot_file") = "";
  self.attr("jt") = py::none();
}

void set_fitter_setup(py::object self) {
  py::object form = self.attr("cm");
  py::dict eigen, state;
  eigen["no_eigen"] = "Do not plot eigenstates data";
  eigen["eigen"] = "Use eigenstates data";
  eigen["eigen_raw"] = "Use Raw eigenstates data";
  state["no_state"] = "Do not plot qubit states data";
  state["state"] = "Use qubit states data";
  state["state_raw"] = "Use Raw qubit states data";
  form.attr("add_integer")("field"_a = "exp_id", "title"_a = "Experiment ID", "necessary"_a = true,
                           "default"_a = py::none());
  form.attr("add_enum")("field"_a = "plot_eigen", "title"_a = "Plot Eigenstates",
                        "options"_a = eigen, "necessary"_a = true, "default"_a = "eigen");
  form.attr("add_enum")("field"_a = "plot_state", "title"_a = "Plot Qubit States",
                        "options"_a = state, "necessary"_a = true, "default"_a = "state");
  form.attr("add_boolean")("field"_a = "plot_circuit", "title"_a = "Plot Circuit",
                           "default"_a = true);
  form.attr("add_integer")("field"_a = "step", "title"_a = kStepTitle, "default"_a = 0);
}

void make_result_table(py::object self, py::object exp_id) {
  py::object directory = support::module_attr(kModule, "get_fit_cache_dir")(
      self.attr("group").attr("group_name"), self.attr("exp_detail")[py::str("create_time")],
      self.attr("exp_id"));
  py::str number(support::real_as_int(exp_id, "exp_id"));
  py::str base(directory);
  self.attr("table_file") = py::str("{}/result_table_{}.json").format(base, number);
  self.attr("plot_file") = py::str("{}/plot_{}.png").format(base, number);
  self.attr("jt") = self.attr("make_json_datatable")(self.attr("table_file"));
}

// One bar per label of `group_name`, at its value at sweep position `step`, each labelled
// upright in its middle (at 0.1 for bars lower than 0.2) with its height to 4 decimals.
void bar_panel(py::handle ax, py::handle result, py::handle labels, py::str group_name,
               py::handle step, const char *title) {
  py::list values;
  for (py::handle label : labels) {
    py::str key = group_name + py::str("/") + py::reinterpret_borrow<py::object>(label);
    values.append(result[key][step]);
  }
  py::object bars = ax.attr("bar")(labels, values);
  py::object builtins_repr = support::module_attr("builtins", "repr");
  py::object builtins_round = support::module_attr("builtins", "round");
  for (py::handle bar : bars) {
    py::object height = bar.attr("get_height")();
    const double h = py::cast<double>(py::float_(height));
    const double x = py::cast<double>(py::float_(bar.attr("get_x")())) +
                     py::cast<double>(py::float_(bar.attr("get_width")())) / 2;
    py::object text = builtins_repr(builtins_round(py::float_(height), 4));
    ax.attr("text")(x, std::max(h / 2, 0.1), text, "ha"_a = "center", "va"_a = "center",
                    "rotation"_a = 90);
  }
  ax.attr("set_title")(title);
  ax.attr("set_ylabel")("Probability");
}

py::object fit(py::object self, py::kwargs kwargs) {
  // A run given an experiment object loads no detail; a detail left from an earlier run
  // would put this experiment's files into that experiment's folder.
  self.attr("exp_detail") = py::dict();
  self.attr("input_settings")(**kwargs);

  py::object form = self.attr("cm");
  py::object plot_eigen = form[py::str("plot_eigen")];
  py::object plot_state = form[py::str("plot_state")];
  py::object plot_circuit = form[py::str("plot_circuit")];
  py::object step = form[py::str("step")];

  long n_rows = 0, eigen_row = -1, state_row = -1, circuit_row = -1;
  if (plot_eigen.not_equal(py::str("no_eigen"))) eigen_row = n_rows++;
  if (plot_state.not_equal(py::str("no_state"))) state_row = n_rows++;
  if (plot_circuit.ptr() == Py_True) circuit_row = n_rows++;

  py::object exp_id = self.attr("exp_id");
  self.attr("make_result_table")(exp_id);
  py::object result = self.attr("res");
  py::object res_keys = result.attr("keys")("hierarchy"_a = true);

  py::tuple made =
      plt().attr("subplots")(n_rows, 1, "figsize"_a = py::make_tuple(12, 3 * n_rows + 1));
  py::object axes = made[1];
  if (n_rows == 1) axes = py::list(py::make_tuple(axes));

  if (eigen_row >= 0) {
    bar_panel(axes[py::int_(eigen_row)], result, res_keys[plot_eigen], py::str(plot_eigen), step,
              "Eigenstates");
  }
  if (state_row >= 0) {
    bar_panel(axes[py::int_(state_row)], result, res_keys[plot_state], py::str(plot_state), step,
              "Qubit Population");
  }
  if (circuit_row >= 0) {
    py::object draw =
        support::module_attr("solvarin_client.visualise.qubit_circuit", "draw_qubit_circuit");
    py::object ax = axes[py::int_(circuit_row)];
    ax.attr("set_title")("Circuit");
    draw("circuit"_a = self.attr("exp").attr("circuit"), "ax"_a = ax);
  }

  py::object pyplot = plt();
  pyplot.attr("suptitle")(py::str("Experiment {}: state preparation").format(exp_id));
  pyplot.attr("tight_layout")();
  pyplot.attr("savefig")(self.attr("plot_file"));
  pyplot.attr("close")();
  return py::dict("table_file"_a = self.attr("table_file"), "plot_file"_a = self.attr("plot_file"));
}

}  // namespace

SOLVARIN_MODULE(state_prep_joint_fitting, m) {
  py::module_ matplotlib = py::module_::import("matplotlib");
  matplotlib.attr("use")("Agg");
  m.attr("matplotlib") = matplotlib;
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  support::import_names(m, "solvarin_client.experiment.fitter", {"Fitter"});
  support::import_names(m, "solvarin_client.group.group", {"Group"});
  support::import_names(m, "solvarin_client.experiment.result", {"Result"});
  support::import_names(m, "solvarin_client.utils.local", {"get_fit_cache_dir"});

  support::ClassBuilder(m, "StatePrepJointFitting", py::make_tuple(m.attr("Fitter")))
      .doc(
          "Bar charts of the joint outcomes and qubit populations, and the circuit, of a "
          "state-preparation experiment.")
      .def("__init__", &init, "Makes the fitter for `group`.", py::arg("group"))
      .def("set_fitter_setup", &set_fitter_setup,
           "Declares exp_id, plot_eigen, plot_state, plot_circuit and step on `cm`.")
      .def(
          "get_fitter_description", [](py::object) { return fitter_description(); },
          "{\"title\", \"desc\"} of the fitter.")
      .def("fit", &fit,
           "Draws the experiment's panels for the settings given as keywords and returns "
           "{\"table_file\", \"plot_file\"}.")
      .def("make_result_table", &make_result_table,
           "Chooses the experiment's result files and creates the empty result table.",
           py::arg("exp_id"))
      .finish();
}
