// A wave circuit drawn as a gate diagram: one wire per entity, one column per layer index,
// a box per single-wire gate and symbols for CNOT, SWAP, CZ and the measurement M.
#include <solvarin/support.hpp>

#include <algorithm>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.visualise.qubit_circuit";
constexpr double kBox = 0.5;           // side of every box
constexpr double kDotRadius = 0.0625;  // CNOT control, CZ dots
constexpr double kSwapSpread = 0.05;   // half-width of the SWAP cross

py::object global(const char *name) {
  return support::module_attr(kModule, name);
}

struct GateRecord {
  py::str type;
  py::object wires;  // one wire index (int), or a list of them
  py::object step;   // the layer index, drawn where it falls
};

// Wire index k is drawn at y = N − 1 − k, so the first entity is the top wire. Python's
// subtraction, so a list of wires fails as it would in Python.
py::object wire_y(Py_ssize_t n, py::handle wire) {
  return py::int_(n - 1) - py::reinterpret_borrow<py::object>(wire);
}

std::pair<py::object, py::object> two_wires(py::handle wires) {
  py::list items(py::reinterpret_borrow<py::object>(wires));
  if (py::len(items) > 2)
    support::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (py::len(items) < 2) {
    support::raise(
        PyExc_ValueError,
        py::str("not enough values to unpack (expected 2, got {})").format(py::len(items)));
  }
  return {items[0], items[1]};
}

struct Painter {
  py::object ax;
  py::object patches = global("patches");
  py::object line2d = global("Line2D");

  void box(double x, py::handle y, const char *color) const {
    double yc = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(y)));
    ax.attr("add_patch")(patches.attr("Rectangle")(py::make_tuple(x - kBox / 2, yc - kBox / 2),
                                                   kBox, kBox, "fill"_a = true, "color"_a = color));
  }
  void dot(double x, py::handle y) const {
    ax.attr("add_patch")(patches.attr("Circle")(py::make_tuple(x, y), kDotRadius, "fill"_a = true,
                                                "color"_a = "black"));
  }
  void label(double x, py::handle y, py::handle text) const {
    ax.attr("text")(x, y, text, "ha"_a = "center", "va"_a = "center", "color"_a = "white",
                    "fontsize"_a = 10);
  }
  void stroke(py::object xs, py::object ys) const {
    ax.attr("add_line")(line2d(xs, ys, "color"_a = "black", "linewidth"_a = 1));
  }

  void gate(const GateRecord &g, Py_ssize_t n) const {
    const double x = py::cast<double>(py::float_(g.step));
    const bool one_wire = PyLong_Check(g.wires.ptr());
    if (one_wire && g.type.not_equal(py::str("M"))) {
      py::object y = wire_y(n, g.wires);
      box(x, y, "black");
      label(x, y, g.type);
    } else if (g.type.equal(py::str("CNOT"))) {
      auto [control, target] = two_wires(g.wires);
      py::object yc = wire_y(n, control), yt = wire_y(n, target);
      dot(x, yc);
      box(x, yt, "black");
      label(x, yt, py::str("X"));
      stroke(py::make_tuple(x, x), py::make_tuple(yc, yt));
    } else if (g.type.equal(py::str("SWAP"))) {
      auto [q1, q2] = two_wires(g.wires);
      py::object y1 = wire_y(n, q1), y2 = wire_y(n, q2);
      py::list xs;
      xs.append(x - kSwapSpread);
      xs.append(x + kSwapSpread);
      stroke(xs, py::make_tuple(y1, y2));
      stroke(xs, py::make_tuple(y2, y1));
    } else if (g.type.equal(py::str("CZ"))) {
      auto [q1, q2] = two_wires(g.wires);
      py::object y1 = wire_y(n, q1), y2 = wire_y(n, q2);
      dot(x, y1);
      dot(x, y2);
      stroke(py::make_tuple(x, x), py::make_tuple(y2, y1));
    } else if (g.type.equal(py::str("M"))) {
      py::object y = wire_y(n, g.wires);
      box(x, y, "green");
      label(x, y, py::str("M"));
    }
    // A gate on several wires with any other name is not drawn.
  }
};

std::vector<GateRecord> gate_records(py::handle circuit, py::list qubits) {
  std::vector<GateRecord> records;
  for (py::handle gate : circuit.attr("gates").attr("values")()) {
    py::list wires;
    for (py::handle entity : gate.attr("entity")) wires.append(qubits.attr("index")(entity));
    py::object index = py::len(wires) == 1 ? py::object(wires[0]) : py::object(wires);
    records.push_back({py::str(gate.attr("gate_name")), index, gate.attr("layer_in_circuit")});
  }
  return records;
}

// The columns run from −1 to L′ = max(L, highest layer index + 1, 1), L being the number of
// layer entries: layer indices with gaps (the CNOT chain of a GHZ circuit) keep their last
// column, the measurements, in sight, and an empty circuit still gets a panel.
void draw_qubit_circuit(py::object circuit, py::object fig_width, py::object ax) {
  py::list qubits(circuit.attr("entities"));
  const Py_ssize_t n = py::len(qubits);
  std::vector<GateRecord> records = gate_records(circuit, qubits);
  const Py_ssize_t layer_count = py::len(circuit.attr("layers"));
  long long columns = std::max<long long>(layer_count, 1);
  for (const GateRecord &g : records) columns = std::max(columns, py::cast<long long>(g.step) + 1);
  const Py_ssize_t rows = std::max<Py_ssize_t>(n, 1);

  if (fig_width.is_none()) fig_width = py::float_(1.2 * n > 14 ? 15.0 : 1.2 * n + 1);
  const double fig_height = py::cast<double>(py::float_(fig_width)) / columns * rows;
  if (ax.is_none()) {
    py::tuple made =
        global("plt").attr("subplots")("figsize"_a = py::make_tuple(fig_width, fig_height));
    ax = made[1];
  }

  for (Py_ssize_t i = 0; i < n; ++i) {
    ax.attr("axhline")("y"_a = i, "xmin"_a = 0, "xmax"_a = layer_count, "color"_a = "black",
                       "linewidth"_a = 1, "zorder"_a = 0);
    ax.attr("text")(-1.2, i, qubits[n - 1 - i], "ha"_a = "center", "va"_a = "center",
                    "color"_a = "red", "fontsize"_a = 12, "zorder"_a = 0);
  }
  Painter painter{ax};
  for (const GateRecord &g : records) painter.gate(g, n);

  ax.attr("set_xlim")(-1, columns);
  ax.attr("set_ylim")(-0.5, rows - 0.5);
  ax.attr("axis")("off");
  global("plt").attr("tight_layout")();
}

}  // namespace

SOLVARIN_MODULE(qubit_circuit, m) {
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("patches") = py::module_::import("matplotlib.patches");
  support::import_names(m, "matplotlib.lines", {"Line2D"});
  support::import_names(m, "solvarin_client.waveform", {"WaveCircuit"});
  support::def(m, "draw_qubit_circuit", &draw_qubit_circuit,
               "Draw quantum circuit using matplotlib.", py::arg("circuit"),
               py::arg("fig_width") = py::none(), py::arg("ax") = py::none());
}
