// Single-qubit process tomography: the Pauli basis, Bloch-vector conversions, two noise
// channels, and the figures of density matrices and of the process matrix χ.
#include <solvarin/support.hpp>

#include <pybind11/complex.h>

#include <array>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

// Computes on NumPy arrays and draws with Matplotlib, both reached as Python objects. Module
// initialisation stores numpy, pyplot, the Pauli matrices and their labels as module attributes,
// and the functions read them back by name through `global` when they run, so those attributes
// must be set before a call. The conversions and channels return their result and touch no figure.
// The two matrix plots share one drawing routine and differ by a constant `Panel`; the combined
// figure calls both through the module.
constexpr const char *kModule = "solvarin_client.visualise.qpt_figures";

py::object global(const char *name) {
  return support::module_attr(kModule, name);
}

py::object dot(py::handle a, py::handle b) {
  return global("np").attr("dot")(a, b);
}

// --- States and channels --------------------------------------------------------------------

// 0.5 · (I + x·X + y·Y + z·Z), summed left to right.
py::object density_matrix_from_bloch(py::object bloch) {
  // The vector (0, 0, 1) gives 0.5 · (I + Z) = [[1, 0], [0, 0]]. The result is complex even when y
  // is 0, because Y is a complex array.
  py::object x = bloch[py::int_(0)], y = bloch[py::int_(1)], z = bloch[py::int_(2)];
  py::object sum = global("I") + x * global("X") + y * global("Y") + z * global("Z");
  return py::float_(0.5) * sum;
}

py::object bloch_vector_from_density_matrix(py::object rho) {
  py::object np = global("np");
  py::list components;
  for (const char *pauli : {"X", "Y", "Z"}) {
    // Each component is Re tr(ρσ): diag(0.9, 0.1) gives x = y = 0 and z = 0.9 − 0.1 = 0.8. For a
    // Hermitian ρ the trace is real, so taking the real part loses nothing.
    components.append(np.attr("real")(np.attr("trace")(dot(rho, global(pauli)))));
  }
  return np.attr("array")(components);
}

py::object depolarizing_channel(py::object rho, py::object p) {
  // Mixes ρ with I/2; the weights 1 − p and p add up to 1, so a unit trace stays 1. With p = 0.2,
  // diag(1, 0) becomes diag(0.8, 0) + diag(0.1, 0.1) = diag(0.9, 0.1).
  return (py::int_(1) - p) * rho + (p * global("I")) / py::int_(2);
}

// Kraus operators E0 = [[1, 0], [0, √(1 − γ)]], E1 = [[0, √γ], [0, 0]]: E0ρE0ᵀ + E1ρE1ᵀ.
py::object amplitude_damping_channel(py::object rho, py::object gamma) {
  py::object np = global("np");
  py::object sqrt = np.attr("sqrt");
  py::object e0 = np.attr("array")(
      py::make_tuple(py::make_tuple(1, 0), py::make_tuple(0, sqrt(py::int_(1) - gamma))));
  py::object e1 =
      np.attr("array")(py::make_tuple(py::make_tuple(0, sqrt(gamma)), py::make_tuple(0, 0)));
  // The plain transpose serves as the adjoint because both operators are real for γ from 0 to 1.
  // With γ = 0.3, diag(0, 1) becomes diag(0, 0.7) + diag(0.3, 0) = diag(0.3, 0.7).
  return dot(dot(e0, rho), e0.attr("T")) + dot(dot(e1, rho), e1.attr("T"));
}

// --- Figures --------------------------------------------------------------------------------

struct Panel {
  double width, height;  // of a new figure
  // Colour limits, fixed and symmetric in both panels, so zero falls on the middle of the map and
  // two panels of one kind can be compared by colour.
  double vmin, vmax;
  int n;              // rows and columns ticked and written
  bool pauli_labels;  // "I", "X", "Y", "Z", else "0", "1"
};

constexpr Panel kDensityPanel = {4, 4, -0.5, 0.5, 2, false};
constexpr Panel kChiPanel = {5, 4, -1, 1, 4, true};

void matrix_panel(const Panel &panel, py::object matrix, py::object title, py::object ax) {
  py::object plt = global("plt");
  if (ax.is_none()) {
    py::tuple made = plt.attr("subplots")("figsize"_a = py::make_tuple(panel.width, panel.height));
    ax = made[1];
  }
  // The imaginary part is dropped here, so a caller that wants it drawn must first turn it into
  // the real part.
  py::object real = matrix.attr("real");
  py::object image =
      ax.attr("imshow")(real, "cmap"_a = "RdBu", "vmin"_a = panel.vmin, "vmax"_a = panel.vmax);
  py::list ticks, labels;
  for (int k = 0; k < panel.n; ++k) {
    ticks.append(k);
    labels.append(panel.pauli_labels ? py::object(global("pauli_labels")[py::int_(k)])
                                     : py::object(py::str(std::to_string(k))));
  }
  ax.attr("set_xticks")(ticks);
  ax.attr("set_yticks")(ticks);
  ax.attr("set_xticklabels")(labels);
  ax.attr("set_yticklabels")(labels);
  ax.attr("set_title")(title, "pad"_a = 20);
  py::object format = support::module_attr("builtins", "format");
  for (int i = 0; i < panel.n; ++i) {
    for (int j = 0; j < panel.n; ++j) {
      // The matrix is indexed (row, column) but text is placed at (x, y), hence the swap of i and
      // j below. A matrix smaller than n × n raises an IndexError here.
      py::object value = real[py::make_tuple(i, j)];
      ax.attr("text")(j, i, format(value, ".2f"), "ha"_a = "center", "va"_a = "center",
                      "color"_a = "k");
    }
  }
  plt.attr("colorbar")(image, "ax"_a = ax, "shrink"_a = 0.8);
}

void visualize_qpt(py::object input_states, py::object output_states, py::object chi) {
  using namespace std::complex_literals;
  py::object plt = global("plt");
  py::object figure = plt.attr("figure")("figsize"_a = py::make_tuple(10, 8));
  figure.attr("suptitle")("");
  py::object density = global("plot_density_matrix");
  py::object chi_panel = global("plot_chi_matrix");
  // Entry 0 of the input and of the output states is drawn; further entries are ignored.
  density(input_states[py::int_(0)], "Input $\\rho_0$", "ax"_a = figure.attr("add_subplot")(221));
  density(output_states[py::int_(0)], "Output $\\mathcal{E}(\\rho_0)$",
          "ax"_a = figure.attr("add_subplot")(222));
  chi_panel(chi, "Re($\\chi$)", "ax"_a = figure.attr("add_subplot")(223));
  // The panel draws real parts, and Re(−i · (a + bi)) = b, so the factor −i brings up the
  // imaginary part: 0.2 + 0.3i becomes 0.3 − 0.2i, drawn as 0.30.
  chi_panel(py::cast(-1i) * chi, "Im($\\chi$)", "ax"_a = figure.attr("add_subplot")(224));
  plt.attr("tight_layout")();
  plt.attr("show")();
}

}  // namespace

SOLVARIN_MODULE(qpt_figures, m) {
  using namespace std::complex_literals;
  py::object np = py::module_::import("numpy");
  m.attr("np") = np;
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("I") = np.attr("eye")(2);
  m.attr("X") = np.attr("array")(py::make_tuple(py::make_tuple(0, 1), py::make_tuple(1, 0)));
  m.attr("Y") = np.attr("array")(py::make_tuple(py::make_tuple(0, -1i), py::make_tuple(1i, 0)));
  m.attr("Z") = np.attr("array")(py::make_tuple(py::make_tuple(1, 0), py::make_tuple(0, -1)));
  py::list paulis;
  // The list holds the same array objects as the attributes, so an in-place change to one shows in
  // both.
  for (const char *name : {"I", "X", "Y", "Z"}) paulis.append(m.attr(name));
  m.attr("paulis") = paulis;
  m.attr("pauli_labels") = py::list(py::make_tuple("I", "X", "Y", "Z"));

  support::def(m, "density_matrix_from_bloch", &density_matrix_from_bloch,
               "density_matrix_from_bloch(bloch)\n\n从Bloch向量构建密度矩阵", py::arg("bloch"));
  support::def(m, "bloch_vector_from_density_matrix", &bloch_vector_from_density_matrix,
               "bloch_vector_from_density_matrix(rho)\n\n从密度矩阵计算Bloch向量", py::arg("rho"));
  support::def(m, "depolarizing_channel", &depolarizing_channel,
               "depolarizing_channel(rho, p)\n\nDepolarizing信道", py::arg("rho"), py::arg("p"));
  support::def(m, "amplitude_damping_channel", &amplitude_damping_channel,
               "amplitude_damping_channel(rho, gamma)\n\n振幅阻尼信道", py::arg("rho"),
               py::arg("gamma"));
  support::def(
      m, "plot_density_matrix",
      [](py::object rho, py::object title, py::object ax) {
        matrix_panel(kDensityPanel, rho, title, ax);
      },
      "plot_density_matrix(rho, title='', ax=None)\n\n绘制密度矩阵的实部", py::arg("rho"),
      py::arg("title") = "", py::arg("ax") = py::none());
  support::def(
      m, "plot_chi_matrix",
      [](py::object chi, py::object title, py::object ax) {
        matrix_panel(kChiPanel, chi, title, ax);
      },
      "plot_chi_matrix(chi, title='', ax=None)\n\n绘制χ矩阵的实部和虚部", py::arg("chi"),
      py::arg("title") = "", py::arg("ax") = py::none());
  support::def(m, "visualize_qpt", &visualize_qpt,
               "visualize_qpt(input_states, output_states, chi)", py::arg("input_states"),
               py::arg("output_states"), py::arg("chi"));
}
