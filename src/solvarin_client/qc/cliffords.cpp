// The Clifford material of randomized benchmarking: the 24 single-qubit Clifford elements
// (matrices and decompositions) and the two-qubit Clifford group of 11520 elements.
//
// The two-qubit group is enumerated once per process, natively. A breadth-first search from
// the identity over 13 labelled steps, each product kept when it is new up to a global
// phase, reaches every element; a shortest-path search then gives each element the
// decomposition with the fewest CZ gates and, among those, the fewest steps (the CZ gate's
// error dominates a sequence's, and two-qubit benchmarking quotes 1.5 CZ gates per Clifford
// on average, which only such decompositions reach). Elements are numbered by that cost,
// ties in the order the breadth-first search reached them; each has its index, unitary and
// phase-canonical key, so composing and inverting indices are products and look-ups of real
// group elements. Instances of TwoQubitClifford only hand out the shared, immutable tables
// (gates_db is built per instance, as callers may change it).
#include <solvarin/support.hpp>

#include "two_qubit_table.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.qc.cliffords";
constexpr long kGroupOrder = solvarin::qc::kTwoQubitOrder;

using solvarin::qc::Complex;
using solvarin::qc::Key;
using solvarin::qc::KeyHash;
using solvarin::qc::Mat4;
using solvarin::qc::phase_key;
using Mat2 = std::array<Complex, 4>;  // row-major

// ---------------------------------------------------------------------------------------
// The single-qubit tables

struct OneQubitRow {
  const char *name;
  std::vector<const char *> factors;        // gate functions, multiplied left to right
  std::vector<const char *> decomposition;  // gate names, the first applied first
};

const std::vector<OneQubitRow> &one_qubit_rows() {
  static const std::vector<OneQubitRow> rows = {
      {"C1", {"I"}, {"I"}},
      {"C2", {"X"}, {"X"}},
      {"C3", {"Y"}, {"Y"}},
      {"C4", {"X", "Y"}, {"Y", "X"}},
      {"C5", {"HX", "HY"}, {"HY", "HX"}},
      {"C6", {"HX", "dHY"}, {"-HY", "HX"}},
      {"C7", {"dHX", "HY"}, {"HY", "-HX"}},
      {"C8", {"dHX", "dHY"}, {"-HY", "-HX"}},
      {"C9", {"HY", "HX"}, {"HX", "HY"}},
      {"C10", {"HY", "dHX"}, {"-HX", "HY"}},
      {"C11", {"dHY", "HX"}, {"HX", "-HY"}},
      {"C12", {"dHY", "dHX"}, {"-HX", "-HY"}},
      {"C13", {"HX"}, {"HX"}},
      {"C14", {"dHX"}, {"-HX"}},
      {"C15", {"HY"}, {"HY"}},
      {"C16", {"dHY"}, {"-HY"}},
      {"C17", {"dHX", "HY", "HX"}, {"HX", "HY", "-HX"}},
      {"C18", {"dHX", "dHY", "HX"}, {"HX", "-HY", "-HX"}},
      {"C19", {"X", "HY"}, {"HY", "X"}},
      {"C20", {"X", "dHY"}, {"-HY", "X"}},
      {"C21", {"Y", "HX"}, {"HX", "Y"}},
      {"C22", {"Y", "dHX"}, {"-HX", "Y"}},
      {"C23", {"HX", "HY", "HX"}, {"HX", "HY", "HX"}},
      {"C24", {"dHX", "HY", "dHX"}, {"-HX", "HY", "-HX"}},
  };
  return rows;
}

// The matrix of a fresh gate from this module's gate function `name`.
py::object gate_matrix(py::module_ &m, const char *name) {
  return m.attr(name)().attr("matrix");
}

// Products through numpy's `@`, left to right, as the table defines them.
py::dict build_clifford_gates(py::module_ &m) {
  py::dict table;
  for (const OneQubitRow &row : one_qubit_rows()) {
    py::object product = gate_matrix(m, row.factors[0]);
    for (size_t k = 1; k < row.factors.size(); ++k) {
      product = support::matmul(product, gate_matrix(m, row.factors[k]));
    }
    table[row.name] = product;
  }
  return table;
}

py::dict build_decompositions() {
  py::dict table;
  for (const OneQubitRow &row : one_qubit_rows()) {
    py::list names;
    for (const char *name : row.decomposition) names.append(name);
    table[row.name] = names;
  }
  return table;
}

// ---------------------------------------------------------------------------------------
// The two-qubit group

Mat2 mat2_product(const Mat2 &a, const Mat2 &b) {
  Mat2 out{};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) out[r * 2 + c] = a[r * 2] * b[c] + a[r * 2 + 1] * b[2 + c];
  return out;
}

Mat4 mat4_product(const Mat4 &a, const Mat4 &b) {
  Mat4 out{};
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) {
      const Complex x = a[r * 4 + k];
      if (x == Complex(0.0, 0.0)) continue;
      for (int c = 0; c < 4; ++c) out[r * 4 + c] += x * b[k * 4 + c];
    }
  return out;
}

Mat4 adjoint(const Mat4 &a) {
  Mat4 out{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[c * 4 + r] = std::conj(a[r * 4 + c]);
  return out;
}

// kron(u, I) for qubit 0, kron(I, u) for qubit 1.
Mat4 on_qubit(const Mat2 &u, int qubit) {
  Mat4 out{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      const int r0 = r >> 1, r1 = r & 1, c0 = c >> 1, c1 = c & 1;
      if (qubit == 0) {
        out[r * 4 + c] = r1 == c1 ? u[r0 * 2 + c0] : Complex(0.0, 0.0);
      } else {
        out[r * 4 + c] = r0 == c0 ? u[r1 * 2 + c1] : Complex(0.0, 0.0);
      }
    }
  return out;
}

struct Step {
  const char *label;
  int target;  // 0 or 1; -1 for the two-qubit gate on (0, 1)
};

// The 13 steps, in the order in which the search multiplies them on.
const std::array<Step, 13> &steps() {
  static const std::array<Step, 13> all = {{{"X", 0},
                                            {"X", 1},
                                            {"Y", 0},
                                            {"Y", 1},
                                            {"X/2", 0},
                                            {"X/2", 1},
                                            {"Y/2", 0},
                                            {"Y/2", 1},
                                            {"X/2_Y/2", 0},
                                            {"X/2_Y/2", 1},
                                            {"Y/2_X/2", 0},
                                            {"Y/2_X/2", 1},
                                            {"CZ", -1}}};
  return all;
}

class CliffordGroup {
 public:
  // `x`, `y`, `hx`, `hy`: the gate set's matrices of X, Y, HX and HY.
  CliffordGroup(const Mat2 &x, const Mat2 &y, const Mat2 &hx, const Mat2 &hy) {
    const std::array<Mat2, 6> labels = {x, y, hx, hy, mat2_product(hy, hx), mat2_product(hx, hy)};
    std::array<Mat4, 13> step_unitaries{};
    for (int k = 0; k < 12; ++k) step_unitaries[k] = on_qubit(labels[k / 2], k % 2);
    step_unitaries[12] = Mat4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1};

    Mat4 identity{};
    for (int k = 0; k < 4; ++k) identity[k * 5] = 1.0;
    const std::vector<Mat4> reached = breadth_first(identity, step_unitaries);
    number_by_cost(reached, step_unitaries);
    inverses_.resize(unitaries_.size());
    for (size_t k = 0; k < unitaries_.size(); ++k) inverses_[k] = find(adjoint(unitaries_[k]));
  }

  size_t size() const { return unitaries_.size(); }
  const Mat4 &unitary(size_t k) const { return unitaries_[k]; }
  const Complex *data() const { return unitaries_.front().data(); }
  const std::vector<uint8_t> &decomposition(size_t k) const { return decompositions_[k]; }
  long inverse(long k) const { return inverses_[k]; }
  // The index of U_b·U_a: a applied first.
  long compose(long a, long b) const { return find(mat4_product(unitaries_[b], unitaries_[a])); }

 private:
  // Every element once, in the order a breadth-first search over the steps reaches them.
  static std::vector<Mat4> breadth_first(const Mat4 &identity,
                                         const std::array<Mat4, 13> &step_unitaries) {
    std::vector<Mat4> reached{identity};
    reached.reserve(kGroupOrder);
    std::unordered_map<Key, long, KeyHash> seen{{phase_key(identity), 0}};
    for (size_t parent = 0; parent < reached.size(); ++parent) {
      for (const Mat4 &step : step_unitaries) {
        Mat4 product = mat4_product(step, reached[parent]);
        if (seen.emplace(phase_key(product), static_cast<long>(reached.size())).second) {
          reached.push_back(product);
        }
      }
    }
    if (static_cast<long>(reached.size()) != kGroupOrder) {
      throw std::runtime_error("the two-qubit Clifford search found " +
                               std::to_string(reached.size()) + " elements, not 11520");
    }
    return reached;
  }

  // The cost of a decomposition: CZ gates first, then steps, compared in that order.
  struct Cost {
    int cz = 0;
    int steps = 0;
    friend auto operator<=>(const Cost &, const Cost &) = default;
    Cost after(int step) const { return {cz + (step == kCzStep ? 1 : 0), steps + 1}; }
  };
  static constexpr int kCzStep = 12;

  // Numbers the elements by their least cost (a shortest-path search over the steps, costs
  // compared as (CZ gates, steps)), ties in breadth-first order, and gives each the
  // decomposition of its parent plus one step: the parent is the element of lowest index
  // one step before it at that cost, the step the first such one in step order.
  void number_by_cost(const std::vector<Mat4> &reached, const std::array<Mat4, 13> &step_unitaries) {
    const size_t n = reached.size();
    std::unordered_map<Key, long, KeyHash> first_reached;
    for (size_t k = 0; k < n; ++k) first_reached.emplace(phase_key(reached[k]), static_cast<long>(k));
    // Each element's neighbours by step, as breadth-first indices.
    std::vector<std::array<long, 13>> next(n);
    for (size_t k = 0; k < n; ++k) {
      for (size_t s = 0; s < step_unitaries.size(); ++s) {
        next[k][s] = first_reached.at(phase_key(mat4_product(step_unitaries[s], reached[k])));
      }
    }
    std::vector<Cost> cost(n, Cost{1 << 20, 1 << 20});
    std::vector<bool> settled(n, false);
    using Entry = std::pair<Cost, long>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    cost[0] = Cost{};
    queue.push({cost[0], 0});
    while (!queue.empty()) {
      auto [c, k] = queue.top();
      queue.pop();
      if (settled[k]) continue;
      settled[k] = true;
      for (int s = 0; s < static_cast<int>(step_unitaries.size()); ++s) {
        const long child = next[k][s];
        const Cost through = c.after(s);
        if (through < cost[child]) {
          cost[child] = through;
          queue.push({through, child});
        }
      }
    }
    std::vector<long> order(n);  // new index -> breadth-first index
    for (size_t k = 0; k < n; ++k) order[k] = static_cast<long>(k);
    std::stable_sort(order.begin(), order.end(),
                     [&](long a, long b) { return cost[a] < cost[b]; });
    std::vector<long> new_index(n);
    for (size_t k = 0; k < n; ++k) new_index[order[k]] = static_cast<long>(k);

    // The parents: scanning elements by new index, the first parent met for a child is
    // the one of lowest index, and its first step reaching the child at cost wins.
    std::vector<long> parent(n, -1);
    std::vector<uint8_t> step_in(n, 0);
    for (long p_new = 0; p_new < static_cast<long>(n); ++p_new) {
      const long p = order[p_new];
      for (int s = 0; s < static_cast<int>(step_unitaries.size()); ++s) {
        const long child = next[p][s];
        if (parent[child] < 0 && child != 0 && cost[p].after(s) == cost[child]) {
          parent[child] = p;
          step_in[child] = static_cast<uint8_t>(s);
        }
      }
    }
    unitaries_.reserve(n);
    decompositions_.reserve(n);
    for (long k_new = 0; k_new < static_cast<long>(n); ++k_new) {
      const long k = order[k_new];
      std::vector<uint8_t> decomposition;
      if (k != 0) {
        decomposition = decompositions_[new_index[parent[k]]];
        decomposition.push_back(step_in[k]);
      }
      index_.emplace(phase_key(reached[k]), k_new);
      unitaries_.push_back(reached[k]);
      decompositions_.push_back(std::move(decomposition));
    }
  }

  long find(const Mat4 &u) const {
    auto it = index_.find(phase_key(u));
    if (it == index_.end())
      throw std::runtime_error("product outside the two-qubit Clifford group");
    return it->second;
  }

  std::vector<Mat4> unitaries_;
  std::vector<std::vector<uint8_t>> decompositions_;
  std::vector<long> inverses_;
  std::unordered_map<Key, long, KeyHash> index_;
};

// Built on first use and kept for the life of the process (never destroyed, so no Python
// object outlives the interpreter through it).
CliffordGroup *the_group = nullptr;
PyObject *the_unitaries = nullptr;  // read-only numpy view of the group's unitaries
PyObject *the_steps = nullptr;      // tuple of the 13 step tuples, shared by every gates_db

Mat2 as_mat2(py::handle matrix) {
  auto array = py::array_t<Complex, py::array::c_style | py::array::forcecast>::ensure(matrix);
  if (!array) throw py::error_already_set();
  if (array.ndim() != 2 || array.shape(0) != 2 || array.shape(1) != 2) {
    support::raise(PyExc_ValueError, "a single-qubit gate matrix must be 2x2");
  }
  const Complex *p = array.data();
  return Mat2{p[0], p[1], p[2], p[3]};
}

const CliffordGroup &group() {
  if (the_group) return *the_group;
  py::module_ m = py::module_::import(kModule);
  Mat2 x = as_mat2(gate_matrix(m, "X")), y = as_mat2(gate_matrix(m, "Y"));
  Mat2 hx = as_mat2(gate_matrix(m, "HX")), hy = as_mat2(gate_matrix(m, "HY"));
  if (the_group) return *the_group;  // built by another thread while the gates were called
  auto built = std::make_unique<CliffordGroup>(x, y, hx, hy);

  py::tuple step_tuples(steps().size());
  for (size_t s = 0; s < steps().size(); ++s) {
    const Step &step = steps()[s];
    py::object target = step.target < 0 ? py::object(py::make_tuple(0, 1)) : py::int_(step.target);
    step_tuples[s] = py::make_tuple(step.label, target);
  }
  // The capsule owns nothing (the group is never destroyed); its name and pointer let
  // randomized benchmarking tell this view from any other array.
  py::capsule owner(built->data(), solvarin::qc::kTableCapsule);
  py::array view(py::dtype::of<Complex>(),
                 {static_cast<py::ssize_t>(built->size()), py::ssize_t{4}, py::ssize_t{4}},
                 {py::ssize_t{16 * sizeof(Complex)}, py::ssize_t{4 * sizeof(Complex)},
                  py::ssize_t{sizeof(Complex)}},
                 built->data(), owner);
  view.attr("setflags")("write"_a = false);

  the_steps = step_tuples.release().ptr();
  the_unitaries = view.release().ptr();
  the_group = built.release();
  return *the_group;
}

// ---------------------------------------------------------------------------------------
// TwoQubitClifford

long reduced_index(py::handle value, const char *name) {
  py::object index = support::real_as_int(value, name);
  return support::steal(PyNumber_Remainder(index.ptr(), py::int_(kGroupOrder).ptr())).cast<long>();
}

void init(py::object self) {
  py::list labels;
  for (const char *label : {"I", "X", "Y", "X/2", "Y/2", "X/2_Y/2", "Y/2_X/2"})
    labels.append(label);
  self.attr("SINGLE_QUBIT_CLIFFORDS") = labels;
  self.attr("TWO_QUBIT_GATE") = "CZ";
  self.attr("gates_db") = py::dict();
  self.attr("_generate_clifford_group")();
}

// The element indices as int objects, made once: every gates_db keys its entries by them.
PyObject *the_keys = nullptr;      // tuple of the ints 0 .. 11519
PyObject *the_key_table = nullptr; // dict of the same ints to None, in that order

PyObject *shared_keys() {
  if (the_keys) return the_keys;
  py::tuple keys(kGroupOrder);
  py::dict table;
  for (long k = 0; k < kGroupOrder; ++k) {
    keys[k] = py::int_(k);
    table[keys[k]] = py::none();
  }
  the_key_table = table.release().ptr();
  the_keys = keys.release().ptr();
  return the_keys;
}

// Keeps the cyclic collector from running while it is alive (as gc.disable() would), and
// lets it run again afterwards if it ran before. Used while one instance's lists are made:
// they all live until the instance dies, so collecting them part-built only walks them over
// and over (and with them, the rest of the heap, once they push a full collection).
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause &) = delete;
  CollectorPause &operator=(const CollectorPause &) = delete;

 private:
  int was_enabled_;
};

// A new list of element k's steps (the shared step tuples).
PyObject *new_decomposition(const CliffordGroup &g, size_t k) {
  const std::vector<uint8_t> &steps_of = g.decomposition(k);
  PyObject *decomposition = PyList_New(static_cast<Py_ssize_t>(steps_of.size()));
  if (!decomposition) return nullptr;
  for (size_t i = 0; i < steps_of.size(); ++i) {
    PyObject *step = PyTuple_GET_ITEM(the_steps, steps_of[i]);
    Py_INCREF(step);
    PyList_SET_ITEM(decomposition, i, step);
  }
  return decomposition;
}

void generate_clifford_group(py::object self) {
  const CliffordGroup &g = group();
  PyObject *keys = shared_keys();
  py::object db = self.attr("gates_db");
  // 11520 new lists of the shared step tuples under the shared keys, built with the C API:
  // this runs once for every instance, and randomized benchmarking makes one instance per
  // sequence.
  if (PyDict_CheckExact(db.ptr())) {
    // All lists first, with the collector paused (making them runs no Python code), then the
    // insertions, with the collector as it was (an entry replaced may run a finaliser).
    std::vector<PyObject *> made(g.size(), nullptr);
    struct Release {
      std::vector<PyObject *> &objects;
      ~Release() {
        for (PyObject *o : objects) Py_XDECREF(o);
      }
    } release{made};
    {
      CollectorPause pause;
      for (size_t k = 0; k < g.size(); ++k) {
        made[k] = new_decomposition(g, k);
        if (!made[k]) throw py::error_already_set();
      }
    }
    // An empty dict takes the keys in one copy of the key table (no growing step by step);
    // the values are then replaced in place, the keys' order staying that of the indices.
    if (PyDict_GET_SIZE(db.ptr()) == 0 && PyDict_Update(db.ptr(), the_key_table) < 0)
      throw py::error_already_set();
    for (size_t k = 0; k < g.size(); ++k) {
      if (PyDict_SetItem(db.ptr(), PyTuple_GET_ITEM(keys, k), made[k]) < 0)
        throw py::error_already_set();
    }
  } else {
    for (size_t k = 0; k < g.size(); ++k) {
      py::object decomposition = py::reinterpret_steal<py::object>(new_decomposition(g, k));
      if (!decomposition) throw py::error_already_set();
      if (PyObject_SetItem(db.ptr(), PyTuple_GET_ITEM(keys, k), decomposition.ptr()) < 0)
        throw py::error_already_set();
    }
  }
  // The closing check of the enumeration, as an `assert` (skipped under -O).
  if (!support::module_attr("sys", "flags").attr("optimize").cast<long>() &&
      py::len(db) != static_cast<size_t>(kGroupOrder)) {
    support::raise(PyExc_AssertionError, "生成的Clifford门数量不正确");
  }
}

py::object get_decomposition(py::object self, py::object clifford_idx) {
  py::object index = support::real_as_int(clifford_idx, "clifford_idx");
  py::object db = self.attr("gates_db");
  if (support::contains(db, index)) return db[index];
  return py::list();
}

py::tuple generate_sequence(py::object self, py::object length) {
  py::object size = support::real_as_int(length, "length");
  py::object sequence =
      support::module_attr("numpy.random", "choice")(kGroupOrder, "size"_a = size);
  py::object compose = self.attr("_compose");
  py::object combined = py::int_(0);
  for (py::handle gate_idx : sequence) combined = compose(combined, gate_idx);
  return py::make_tuple(sequence, self.attr("_inverse")(combined));
}

long compose(py::object, py::object idx1, py::object idx2) {
  long a = reduced_index(idx1, "idx1"), b = reduced_index(idx2, "idx2");
  return group().compose(a, b);
}

long inverse(py::object, py::object idx) {
  return group().inverse(reduced_index(idx, "idx"));
}

py::object unitaries(py::object) {
  group();
  return py::reinterpret_borrow<py::object>(the_unitaries);
}

}  // namespace

SOLVARIN_MODULE(cliffords, m) {
  m.attr("np") = py::module_::import("numpy");
  support::import_names(m, "solvarin_client.qc.gates", {"X", "Y", "HX", "HY", "dHX", "dHY", "I"});
  m.attr("clifford_gates") = build_clifford_gates(m);
  m.attr("clifford_gates_decom_1q") = build_decompositions();

  support::ClassBuilder(m, "TwoQubitClifford")
      .doc(
          "The two-qubit Clifford group: its 11520 elements modulo a global phase, each with a "
          "decomposition into single-qubit steps and CZ with the fewest CZ gates and, among "
          "those, the fewest steps.")
      .def("__init__", &init)
      .def("_generate_clifford_group", &generate_clifford_group,
           "Fills gates_db: every element's decomposition under its index.")
      .def("get_decomposition", &get_decomposition,
           "The steps (label, target) of element `clifford_idx`, in the order of application; "
           "an empty list for an index without entry.",
           py::arg("clifford_idx"))
      .def("generate_sequence", &generate_sequence,
           "`length` random element indices and the index of the element that undoes them.",
           py::arg("length"))
      .def("_compose", &compose, "The index of `idx1` followed by `idx2`.", py::arg("idx1"),
           py::arg("idx2"))
      .def("_inverse", &inverse, "The index of the inverse of `idx`.", py::arg("idx"))
      .def("_unitaries", &unitaries,
           "The elements' 4x4 unitaries by index: a read-only (11520, 4, 4) complex array.")
      .finish();
}
