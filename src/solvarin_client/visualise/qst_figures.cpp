// The state-tomography figures: an ideal and a measured one-qubit density matrix compared
// in one figure (heat maps of both and of their difference, the fidelity, and the Bloch
// vectors projected onto the three coordinate planes).
#include <solvarin/support.hpp>

#include <pybind11/complex.h>

#include <array>
#include <cmath>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

// Draws on Matplotlib axes through Python objects, with the numerical work done by NumPy and
// SciPy. The comparison function derives the difference, the fidelity and both Bloch vectors from
// the two matrices, then fills a 2 × 3 grid: heat maps above, plane projections below. It calls
// the heat-map and projection functions through the module with keyword arguments, so their
// registered argument names are part of that contract. Those two draw on the axes they are given
// and can be used alone. Pyplot's current figure is shared state, which makes the order of figure,
// subplots, layout and show or save matter.
constexpr const char *kModule = "solvarin_client.visualise.qst_figures";

py::object global(const char *name) {
  return support::module_attr(kModule, name);
}

// Python's own format is used because it writes NumPy scalars and complex numbers alike; the
// fidelity may be either.
py::object format(py::handle value, const char *format_spec) {
  return support::module_attr("builtins", "format")(value, format_spec);
}

// --- Bloch-plane projection ---------------------------------------------------------------

struct BasisState {
  double x, y;
  int dx, dy;  // text offset in points
  const char *color;
};

// top, bottom, right, left: the same places on every plane, the labels differ.
constexpr std::array<BasisState, 4> kBasisStates = {{
    {0, 1, 5, 5, "green"},
    {0, -1, 5, -10, "green"},
    {1, 0, 5, 0, "purple"},
    {-1, 0, -10, 0, "purple"},
}};

struct Plane {
  const char *name;
  // Indices into a Bloch vector ordered x, y, z. They must agree with the two letters of `name`,
  // which become the axis labels.
  int horizontal, vertical;  // the components drawn
  // In the order of kBasisStates (top, bottom, right, left), since one index walks both arrays.
  std::array<const char *, 4> labels;
};

constexpr std::array<Plane, 3> kPlanes = {{
    {"XY", 0, 1, {"$|+i⟩$", "$|-i⟩$", "$|+⟩$", "$|-⟩$"}},
    {"XZ", 0, 2, {"$|0⟩$", "$|1⟩$", "$|+⟩$", "$|-⟩$"}},
    {"YZ", 1, 2, {"$|0⟩$", "$|1⟩$", "$|+i⟩$", "$|-i⟩$"}},
}};

const Plane *find_plane(py::handle plane) {
  for (const Plane &p : kPlanes) {
    // An exact, case-sensitive match: "xy" or None finds no plane and ends in nullptr, which the
    // caller turns into a ValueError.
    if (py::str(p.name).equal(plane)) return &p;
  }
  return nullptr;
}

void arrow(py::handle ax, py::handle x, py::handle y, const char *color, const char *label,
           const char *edge) {
  // With both units set to "xy" and scale 1, the arrow is drawn in data coordinates and ends
  // exactly at (x, y), where the end marker sits. Quiver's default scaling would choose a length
  // of its own.
  ax.attr("quiver")(0, 0, x, y, "angles"_a = "xy", "scale_units"_a = "xy", "scale"_a = 1,
                    "color"_a = color, "width"_a = 0.02, "label"_a = label, "edgecolor"_a = edge,
                    "linewidth"_a = 0.5);
}

void end_marker(py::handle ax, py::handle x, py::handle y, const char *color) {
  ax.attr("plot")(x, y, "o", "color"_a = color, "markersize"_a = 10, "markeredgecolor"_a = "white",
                  "markeredgewidth"_a = 1.5);
}

void plot_bloch_projection(py::object ax, py::object vec1, py::object vec2, py::object plane,
                           py::object title) {
  const Plane *p = find_plane(plane);
  py::object x1, y1, x2, y2;
  // The components are read before the first drawing call, so a vector that is too short raises
  // while the axes are still untouched.
  if (p) {
    x1 = vec1[py::int_(p->horizontal)];
    y1 = vec1[py::int_(p->vertical)];
    x2 = vec2[py::int_(p->horizontal)];
    y2 = vec2[py::int_(p->vertical)];
  }
  ax.attr("add_patch")(global("Circle")(py::make_tuple(0, 0), 1, "color"_a = "gray",
                                        "fill"_a = false, "linestyle"_a = "--", "alpha"_a = 0.3,
                                        "linewidth"_a = 2));
  ax.attr("axhline")(0, "color"_a = "gray", "linestyle"_a = ":", "alpha"_a = 0.3);
  ax.attr("axvline")(0, "color"_a = "gray", "linestyle"_a = ":", "alpha"_a = 0.3);
  // The unit circle and the axis lines are already on the axes when an unknown plane is reported.
  // Below this point p is used without a further check.
  if (!p) {
    support::raise(PyExc_ValueError,
                   py::str("plane must be 'XY', 'XZ' or 'YZ', not {!r}").format(plane));
  }

  arrow(ax, x1, y1, "royalblue", "Ideal", "navy");
  arrow(ax, x2, y2, "crimson", "Real", "darkred");
  end_marker(ax, x1, y1, "royalblue");
  end_marker(ax, x2, y2, "crimson");

  py::object patheffects = global("patheffects");
  // Joins the two end points; plot returns a list of lines, of which this call makes one.
  py::object line = ax.attr("plot")(py::make_tuple(x1, x2), py::make_tuple(y1, y2), "k-",
                                    "alpha"_a = 0.4, "linewidth"_a = 2)[py::int_(0)];
  py::list effects;
  effects.append(
      patheffects.attr("Stroke")("linewidth"_a = 4, "foreground"_a = "gray", "alpha"_a = 0.2));
  // Effects are drawn in list order: first the wide gray stroke, then the line itself. Without
  // Normal just the stroke would appear.
  effects.append(patheffects.attr("Normal")());
  line.attr("set_path_effects")(effects);

  for (size_t k = 0; k < kBasisStates.size(); ++k) {
    const BasisState &s = kBasisStates[k];
    ax.attr("plot")(s.x, s.y, "o", "color"_a = s.color, "markersize"_a = 8, "alpha"_a = 0.6);
    // The offset is in points, not data units, so the label keeps its distance from the marker at
    // whatever size the axes have.
    ax.attr("annotate")(p->labels[k], py::make_tuple(s.x, s.y),
                        "xytext"_a = py::make_tuple(s.dx, s.dy), "textcoords"_a = "offset points",
                        "ha"_a = "center", "va"_a = "center", "color"_a = s.color,
                        "fontsize"_a = 12, "fontweight"_a = "bold",
                        "bbox"_a = py::dict("boxstyle"_a = "round,pad=0.2", "facecolor"_a = "white",
                                            "edgecolor"_a = "none", "alpha"_a = 0.7));
  }

  // The direction and length of the step from the ideal end point to the measured one.
  py::object dx = x2 - x1, dy = y2 - y1;
  const double ddx = py::cast<double>(py::float_(dx)), ddy = py::cast<double>(py::float_(dy));
  // The angle is that of the step within this plane, counted from the horizontal axis, not the
  // angle between the two vectors. From (0, 1) to (0.1, 0.9) the step is (0.1, −0.1), giving
  // −45.0° and a distance of 0.141. Coinciding points give 0.0° and 0.000.
  py::float_ angle(std::atan2(ddy, ddx) / (M_PI / 180.0));  // as math.degrees
  py::float_ distance(std::sqrt(ddx * ddx + ddy * ddy));
  py::str text = py::str("Δθ: {}°\nΔd: {}").format(format(angle, ".1f"), format(distance, ".3f"));
  py::object two = py::float_(2.0);
  // Anchored at the midpoint of the two ends, moved 10 points up and right to keep the connecting
  // line visible.
  ax.attr("annotate")(text, py::make_tuple((x1 + x2) / two, (y1 + y2) / two),
                      "xytext"_a = py::make_tuple(10, 10), "textcoords"_a = "offset points",
                      "bbox"_a = py::dict("boxstyle"_a = "round,pad=0.5", "facecolor"_a = "white",
                                          "edgecolor"_a = "gray", "alpha"_a = 0.8));

  // The margin beyond 1 leaves room for the basis-state markers, which sit on the unit circle; the
  // equal aspect keeps that circle round.
  ax.attr("set_xlim")(-1.15, 1.15);
  ax.attr("set_ylim")(-1.15, 1.15);
  ax.attr("set_aspect")("equal");
  ax.attr("set_xlabel")(std::string(1, p->name[0]), "fontsize"_a = 12, "fontweight"_a = "bold");
  ax.attr("set_ylabel")(std::string(1, p->name[1]), "fontsize"_a = 12, "fontweight"_a = "bold");
  ax.attr("set_title")(title, "pad"_a = 15, "fontsize"_a = 13, "fontweight"_a = "bold");

  // The legend collects the labels of what is already drawn, so it has to come after the two
  // arrows, whose labels are "Ideal" and "Real".
  py::object legend =
      ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 10, "handlelength"_a = 1.5,
                        "handletextpad"_a = 0.5, "borderpad"_a = 0.8, "borderaxespad"_a = 0.8);
  py::object frame = legend.attr("get_frame")();
  frame.attr("set_facecolor")("#f5f5f5");
  frame.attr("set_alpha")(0.8);
  ax.attr("grid")(true, "linestyle"_a = ":", "alpha"_a = 0.3);
  for (double radius : {0.25, 0.5, 0.75, 1.0}) {
    ax.attr("add_patch")(global("Circle")(py::make_tuple(0, 0), radius, "color"_a = "gray",
                                          "fill"_a = false, "linestyle"_a = ":", "alpha"_a = 0.2));
  }
}

// --- Heat map -------------------------------------------------------------------------------

std::pair<py::object, py::object> cell(py::handle index) {
  py::tuple at(py::reinterpret_borrow<py::object>(index));
  // Mirrors the errors of Python's two-name unpacking. An index from a matrix has two entries; one
  // from a 1-D array, such as (0,), ends in "expected 2, got 1".
  if (py::len(at) != 2) {
    const size_t got = py::len(at);
    support::raise(PyExc_ValueError,
                   got > 2
                       ? py::str("too many values to unpack (expected 2)")
                       : py::str("not enough values to unpack (expected 2, got {})").format(got));
  }
  return {at[0], at[1]};
}

void annotate(py::handle ax, py::handle index, py::handle text, py::handle color) {
  auto [row, column] = cell(index);
  // Text takes x before y, so the column comes first.
  ax.attr("text")(column, row, text, "ha"_a = "center", "va"_a = "center", "color"_a = color);
}

// "Difference" in the title writes the real parts, white above vmax/2 (0.5 without vmax);
// otherwise the entries as stored, complex ones with their signed imaginary part, white
// above modulus 0.5.
void plot_heatmap(py::object ax, py::object rho, py::object title, py::object cmap, py::object vmin,
                  py::object vmax, py::object annot_color) {
  py::object np = global("np");
  py::object real = np.attr("real")(rho);
  // Colour shows the real part in both branches below, even where the written text includes an
  // imaginary part.
  py::object image = ax.attr("matshow")(real, "cmap"_a = cmap, "vmin"_a = vmin, "vmax"_a = vmax);
  const bool automatic = annot_color.equal(py::str("auto"));
  py::object builtins_abs = support::module_attr("builtins", "abs");
  if (support::contains(title, py::str("Difference"))) {
    // None and 0 both count as false and fall back to 0.5. With vmax = 0.3 the threshold is 0.15,
    // so a cell of −0.2 is written in white and one of 0.1 in black.
    py::object threshold = support::truth(vmax) ? vmax / py::int_(2) : py::float_(0.5);
    for (py::handle item : np.attr("ndenumerate")(real)) {
      py::object value = item[py::int_(1)];
      py::object color = annot_color;
      if (automatic) color = py::str(builtins_abs(value) > threshold ? "w" : "k");
      annotate(ax, item[py::int_(0)], format(value, ".2f"), color);
    }
  } else {
    for (py::handle item : np.attr("ndenumerate")(rho)) {
      py::object value = item[py::int_(1)];
      py::object imag = np.attr("imag")(value);
      py::object text = format(np.attr("real")(value), ".2f");
      // The "+" in the format writes the sign in either case: 0.5 − 0.25j becomes "0.50-0.25j",
      // while a real 0.5 stays "0.50". The test is for exact zero, so a rounding remainder such as
      // 1e-17 is still written, as "+0.00j".
      if (!imag.equal(py::int_(0))) text = text + format(imag, "+.2f") + py::str("j");
      py::object color = annot_color;
      if (automatic) {
        // For a complex entry abs is the modulus: 0.4 + 0.4j has about 0.57 and is written in
        // white, although neither part exceeds 0.5.
        color = py::str(builtins_abs(value) > py::float_(0.5) ? "w" : "k");
      }
      annotate(ax, item[py::int_(0)], text, color);
    }
  }
  py::list ticks, labels;
  // Ticks and labels are fixed for a 2 × 2 matrix, whatever the shape of `rho`.
  ticks.append(0);
  ticks.append(1);
  labels.append("|0⟩");
  labels.append("|1⟩");
  ax.attr("set_xticks")(ticks);
  ax.attr("set_yticks")(ticks);
  ax.attr("set_xticklabels")(labels, "fontsize"_a = 12);
  ax.attr("set_yticklabels")(labels, "fontsize"_a = 12);
  ax.attr("set_title")(title, "pad"_a = 12, "fontsize"_a = 13, "fontweight"_a = "bold");
  global("plt").attr("colorbar")(image, "ax"_a = ax, "shrink"_a = 0.8);
}

// --- Comparison figure ----------------------------------------------------------------------

py::list pauli_matrices(py::handle np) {
  using namespace std::complex_literals;
  // The order X, Y, Z fixes the order of the Bloch components, which the indices in kPlanes rely
  // on.
  py::list out;
  out.append(np.attr("array")(py::make_tuple(py::make_tuple(0, 1), py::make_tuple(1, 0))));
  out.append(np.attr("array")(py::make_tuple(py::make_tuple(0, -1i), py::make_tuple(1i, 0))));
  out.append(np.attr("array")(py::make_tuple(py::make_tuple(1, 0), py::make_tuple(0, -1))));
  return out;
}

py::object matmul(py::handle a, py::handle b) {
  // The Python `@` operator. The call returns a new reference, which is stolen below so that it is
  // released once; null means a Python error is set, and it is rethrown as a C++ exception.
  PyObject *product = PyNumber_MatrixMultiply(a.ptr(), b.ptr());
  if (!product) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(product);
}

// (Re tr(ρX), Re tr(ρY), Re tr(ρZ)), as a list of three reals.
py::list bloch_vector(py::handle np, py::handle rho, py::handle paulis) {
  py::list out;
  for (py::handle pauli : paulis) {
    out.append(np.attr("real")(np.attr("trace")(np.attr("dot")(rho, pauli))));
  }
  return out;
}

void plot_comparison(py::object rho_ideal, py::object rho_real, py::object title,
                     py::object title_ideal, py::object title_real, py::object save2file) {
  py::object np = global("np");
  py::object plt = global("plt");
  py::list paulis = pauli_matrices(np);
  py::object delta_rho = rho_ideal - rho_real;

  // (Tr √(√ρ_ideal ρ_real √ρ_ideal))², complex where the roots are.
  // SciPy's sqrtm answers a complex128 matrix in complex256: a complex root is brought back
  // to complex128 before it is multiplied (a real root is exact and stays real).
  py::object sqrtm = global("sqrtm");
  auto root_of = [&](py::handle matrix) {
    // Used for both the inner and the outer root, so each is brought to a type the next step can
    // work with.
    py::object root = sqrtm(matrix);
    if (py::str(root.attr("dtype").attr("kind")).equal(py::str("c")))
      root = np.attr("asarray")(root, "dtype"_a = np.attr("complex128"));
    return root;
  };
  py::object root = root_of(rho_ideal);
  // Example: ρ_ideal = I/2 and ρ_real = diag(1, 0). The inner root is about 0.707 · I, the product
  // diag(0.5, 0), its root diag(0.707, 0), and the squared trace 0.5. Equal states of unit trace
  // give 1.
  py::object fidelity =
      np.attr("trace")(root_of(matmul(matmul(root, rho_real), root))).attr("__pow__")(2);

  plt.attr("figure")("figsize"_a = py::make_tuple(14, 10));
  plt.attr("suptitle")(
      py::str("{}\nFidelity = {}").format(py::str(title), format(fidelity, ".4f")));

  py::object heatmap = global("plot_heatmap");
  py::str state_suffix(" State");
  // No colour limits are passed, so each state's map scales to its own entries and equal colours
  // in the two maps need not mean equal values. The explicit "green" switches off the automatic
  // black or white text.
  heatmap(plt.attr("subplot")(231), rho_ideal, py::str(title_ideal) + state_suffix,
          "cmap"_a = "RdBu_r", "annot_color"_a = "green");
  heatmap(plt.attr("subplot")(232), rho_real, py::str(title_real) + state_suffix,
          "cmap"_a = "RdBu_r", "annot_color"_a = "green");
  py::object largest = np.attr("max")(np.attr("abs")(delta_rho));
  // The limit never falls below 0.1: a largest deviation of 0.03 gives the range ±0.1, one of 0.3
  // gives ±0.3. This keeps tiny deviations from filling the whole colour range and equal matrices
  // from yielding an empty one.
  py::object limit = py::float_(0.1) > largest ? py::object(py::float_(0.1)) : largest;
  // The word "Difference" in this title selects the real-part branch of the heat map; rewording it
  // changes how the cells are written.
  heatmap(plt.attr("subplot")(233), delta_rho, "Difference Matrix", "cmap"_a = "RdBu_r",
          "vmin"_a = -limit, "vmax"_a = limit, "annot_color"_a = "green");

  // Computed once and shared by the three projections, each of which picks two of the three
  // components.
  py::list bloch_ideal = bloch_vector(np, rho_ideal, paulis);
  py::list bloch_real = bloch_vector(np, rho_real, paulis);
  py::object projection = global("plot_bloch_projection");
  projection(plt.attr("subplot")(234), bloch_ideal, bloch_real, "plane"_a = "XY",
             "title"_a = "Phase Plane (XY)");
  projection(plt.attr("subplot")(235), bloch_ideal, bloch_real, "plane"_a = "XZ",
             "title"_a = "Computational Basis (XZ)");
  projection(plt.attr("subplot")(236), bloch_ideal, bloch_real, "plane"_a = "YZ",
             "title"_a = "Coherence Plane (YZ)");

  // Runs once the subplots are filled, so that their titles and labels are counted in the spacing.
  plt.attr("tight_layout")();
  if (save2file.is_none()) {
    plt.attr("show")();
  } else {
    plt.attr("savefig")(save2file);
    // Closing must follow saving, as both act on the current figure. It also keeps pyplot from
    // holding on to figures when many are saved in a row.
    plt.attr("close")();
  }
}

}  // namespace

SOLVARIN_MODULE(qst_figures, m) {
  // These attributes are what `global` looks up by name, so renaming one here means changing the
  // lookups as well.
  m.attr("np") = py::module_::import("numpy");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("patheffects") = py::module_::import("matplotlib.patheffects");
  support::import_names(m, "matplotlib.patches", {"Circle"});
  support::import_names(m, "scipy.linalg", {"sqrtm"});

  support::def(m, "plot_comparison", &plot_comparison,
               "Compares an ideal and a measured one-qubit density matrix in one figure: heat "
               "maps, fidelity and Bloch-plane projections; shown, or saved to `save2file` and "
               "closed.",
               py::arg("rho_ideal"), py::arg("rho_real"),
               py::arg("title") = "Quantum State Tomography", py::arg("title_ideal") = "Ideal",
               py::arg("title_real") = "Real", py::arg("save2file") = py::none());
  support::def(m, "plot_heatmap", &plot_heatmap,
               "Draws the real parts of `rho` on `ax` with each cell's value written in it.",
               py::arg("ax"), py::arg("rho"), py::arg("title") = "", py::arg("cmap") = "viridis",
               py::arg("vmin") = py::none(), py::arg("vmax") = py::none(),
               py::arg("annot_color") = "auto");
  support::def(m, "plot_bloch_projection", &plot_bloch_projection,
               "Projects two Bloch vectors (ideal, measured) onto the plane \"XY\", \"XZ\" or "
               "\"YZ\" of `ax`, with the deviation of their end points.",
               py::arg("ax"), py::arg("vec1"), py::arg("vec2"), py::arg("plane") = "XY",
               py::arg("title") = "");
}
