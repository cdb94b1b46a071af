// Randomized benchmarking: random Clifford sequences with the element that undoes them,
// unitaries compared up to a global phase, and the fit of the fidelity decay.
//
// The draws go through numpy's process-wide generator (numpy.random.choice / randint), so a
// seed given to numpy repeats them. The running products and the inverse search run natively
// over the tables' buffers with the GIL released, as long as the module's own aligning
// distance is in place and the tables hold numeric 2x2 (4x4) arrays; a rebound distance or
// another kind of table is served the same algorithm through Python calls.
//
// Two qubits: while the group is the cliffords module's own class with its own `_unitaries`,
// handing out that module's own table, the inverse is looked up by its phase-canonical key
// instead of measuring all 11520 candidates. The table's elements are pairwise distinct up
// to a phase (any two differ by far more than 1e-6 at every phase), so once the element found
// is measured below 1e-6 it is the only candidate the passes could accept: the same answer.
#include <solvarin/support.hpp>

#include "../two_qubit_table.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;
using namespace solvarin::support::literals;
namespace qc = solvarin::qc;

namespace {

constexpr const char *kModule = "solvarin_client.qc.tomography.rb";
constexpr double kModulusFloor = 1e-10;
constexpr double kExactInverse = 1e-6;
constexpr long kTwoQubitOrder = qc::kTwoQubitOrder;

using Complex = std::complex<double>;
using ComplexArray = py::array_t<Complex, py::array::c_style | py::array::forcecast>;

// The module's own aligning distance, to tell whether a caller has rebound it.
PyObject *own_simple_distance = nullptr;

// The cliffords module's class TwoQubitClifford and its own `_unitaries`, as this module
// imported them; nullptr when that import did not hand over the module's own class.
PyObject *own_two_qubit_class = nullptr;
PyObject *own_unitaries_method = nullptr;

// The own table's elements by their phase-canonical keys (the first index kept for a key),
// built at first use and kept for the process, together with the buffer it was built from.
using KeyIndex = std::unordered_map<qc::Key, long, qc::KeyHash>;
const KeyIndex *table_index = nullptr;
const Complex *indexed_table = nullptr;

py::object numpy(const char *name) {
  return support::module_attr("numpy", name);
}

// A numeric ndarray as a contiguous complex buffer; nothing for anything else.
std::optional<ComplexArray> numeric_array(py::handle value) {
  if (!py::isinstance<py::array>(value)) return std::nullopt;
  const char kind = py::reinterpret_borrow<py::array>(value).dtype().kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c') return std::nullopt;
  return ComplexArray::ensure(value);
}

bool same_shape(const py::array &a, const py::array &b) {
  if (a.ndim() != b.ndim()) return false;
  for (py::ssize_t d = 0; d < a.ndim(); ++d)
    if (a.shape(d) != b.shape(d)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------
// The aligning distance: B's phase turned to A's at the first element, in row-major order,
// where both have a modulus above 1e-10; the Frobenius norm of A - B then.

// ||a - b / divisor||, b scaled by the divisor's reciprocal with the plain complex product
// (the divisor is a phase: this differs from the division in the last bit at most).
double frobenius_of_difference(const Complex *a, const Complex *b, Complex divisor, size_t n) {
  const Complex scale = Complex(1.0, 0.0) / divisor;
  const double sr = scale.real(), si = scale.imag();
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double re = a[i].real() - (b[i].real() * sr - b[i].imag() * si);
    const double im = a[i].imag() - (b[i].real() * si + b[i].imag() * sr);
    sum += re * re + im * im;
  }
  return std::sqrt(sum);
}

double simple_distance(const Complex *a, const Complex *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const double a_modulus = std::abs(a[i]);
    if (!(a_modulus > kModulusFloor)) continue;
    const double b_modulus = std::abs(b[i]);
    if (!(b_modulus > kModulusFloor)) continue;
    const Complex global_phase = (b[i] / b_modulus) / (a[i] / a_modulus);
    return frobenius_of_difference(a, b, global_phase, n);
  }
  return frobenius_of_difference(a, b, Complex(1.0, 0.0), n);
}

py::object simple_distance_numpy(py::handle A, py::handle B) {
  py::object a_flat = A.attr("flatten")(), b_flat = B.attr("flatten")();
  py::object abs = numpy("abs");
  const size_t n = py::len(a_flat);
  for (size_t i = 0; i < n; ++i) {
    py::object a_i = a_flat[py::int_(i)];
    py::object a_modulus = abs(a_i);
    if (!(a_modulus > py::float_(kModulusFloor))) continue;
    py::object phase_factor = a_i / a_modulus;
    py::object b_i = b_flat[py::int_(i)];
    py::object b_modulus = abs(b_i);
    if (!(b_modulus > py::float_(kModulusFloor))) continue;
    py::object global_phase = (b_i / b_modulus) / phase_factor;
    return support::module_attr("numpy.linalg", "norm")(A - B / global_phase);
  }
  return support::module_attr("numpy.linalg", "norm")(A - B);
}

py::object matrix_distance_ignore_global_phase_simple(py::object A, py::object B) {
  auto a = numeric_array(A), b = numeric_array(B);
  if (!a || !b || !same_shape(*a, *b)) return simple_distance_numpy(A, B);
  double result;
  {
    py::gil_scoped_release release;
    result = simple_distance(a->data(), b->data(), static_cast<size_t>(a->size()));
  }
  return numpy("float64")(result);
}

// ---------------------------------------------------------------------------------------
// The minimising distance

py::object matrix_distance_ignore_global_phase(py::object A, py::object B) {
  auto a = numeric_array(A), b = numeric_array(B);
  const bool native = a && b && same_shape(*a, *b);
  py::object objective = support::make_function(
      {"objective", "matrix_distance_ignore_global_phase.<locals>.objective", kModule},
      [A, B, a, b, native](py::object phi) -> py::object {
        if (native && (py::isinstance<py::float_>(phi) || py::isinstance<py::int_>(phi))) {
          const double angle = phi.cast<double>();
          const Complex factor = std::exp(Complex(0.0, angle));
          const Complex *pa = a->data(), *pb = b->data();
          double sum = 0.0;
          for (py::ssize_t i = 0; i < a->size(); ++i) sum += std::norm(pa[i] - pb[i] * factor);
          return py::float_(sum);
        }
        py::object factor =
            numpy("exp")(py::module_::import("builtins").attr("complex")(0.0, 1.0) * phi);
        py::object norm = support::module_attr("numpy.linalg", "norm")(A - B * factor);
        return support::power(norm, py::int_(2));
      },
      py::arg("phi"));
  py::object result = support::module_attr("scipy.optimize", "minimize_scalar")(
      objective, "bounds"_a = py::make_tuple(0, 2 * M_PI), "method"_a = "bounded");
  return numpy("sqrt")(result.attr("fun"));
}

// ---------------------------------------------------------------------------------------
// The inverse search, shared by both generators: the first candidate, in table order, with
// the smallest distance; a first pass accepts a new strict minimum below 1e-6, a second pass
// (only when the first accepted none) takes the first candidate equal to the minimum.

long choose_inverse(size_t candidates, const std::function<double(size_t)> &error_of) {
  double min_error = std::numeric_limits<double>::infinity();
  long best = -1;
  for (size_t k = 0; k < candidates; ++k) {
    const double error = error_of(k);
    if (error < min_error) {
      min_error = error;
      if (error < kExactInverse) best = static_cast<long>(k);
    }
  }
  if (best >= 0) return best;
  for (size_t k = 0; k < candidates; ++k)
    if (error_of(k) == min_error) return static_cast<long>(k);
  return -1;
}

// A table of N x N unitaries in one buffer (count x N x N, row-major), not owned.
template <size_t N>
class NativeTable {
 public:
  using Square = std::array<Complex, N * N>;

  explicit NativeTable(const Complex *matrices) : matrices_(matrices) {
    for (size_t k = 0; k < N; ++k) identity_[k * (N + 1)] = 1.0;
  }

  // The running product of the sequence, the first element applied first.
  Square product_of(const std::vector<long> &sequence) const {
    Square total = identity_;
    for (long index : sequence) total = on_left(static_cast<size_t>(index), total);
    return total;
  }

  long inverse_of(const Square &total, size_t candidates) const {
    return choose_inverse(candidates, [&](size_t k) { return error_of(k, total); });
  }

  // The distance to the identity of U_k · total, as the passes measure it.
  double error_of(size_t k, const Square &total) const {
    const Square product = on_left(k, total);
    return simple_distance(product.data(), identity_.data(), N * N);
  }

 private:
  // U_k · total, with the plain complex product (as numpy's matmul computes it). The
  // complex values are read as (re, im) pairs of doubles, as the standard lays them out.
  Square on_left(size_t k, const Square &total) const {
    const double *u = reinterpret_cast<const double *>(matrices_ + k * N * N);
    const double *t = reinterpret_cast<const double *>(total.data());
    Square out;
    double *o = reinterpret_cast<double *>(out.data());
    for (size_t r = 0; r < N; ++r) {
      for (size_t c = 0; c < N; ++c) {
        double re = 0.0, im = 0.0;
        for (size_t i = 0; i < N; ++i) {
          const double xr = u[2 * (r * N + i)], xi = u[2 * (r * N + i) + 1];
          const double yr = t[2 * (i * N + c)], yi = t[2 * (i * N + c) + 1];
          re += xr * yr - xi * yi;
          im += xr * yi + xi * yr;
        }
        o[2 * (r * N + c)] = re;
        o[2 * (r * N + c) + 1] = im;
      }
    }
    return out;
  }

  const Complex *matrices_;
  Square identity_{};
};

std::vector<long> indices_of(py::handle sequence) {
  auto array = py::array_t<long, py::array::c_style | py::array::forcecast>::ensure(sequence);
  if (!array) throw py::error_already_set();
  return std::vector<long>(array.data(), array.data() + array.size());
}

// The element undoing `total` by the key of total's inverse (its adjoint, as it is unitary),
// kept when the passes' distance of it is below 1e-6; -1 otherwise.
long looked_up_inverse(const NativeTable<4> &table, const NativeTable<4>::Square &total,
                       const KeyIndex &index) {
  qc::Mat4 inverse;
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) inverse[c * 4 + r] = std::conj(total[r * 4 + c]);
  const auto found = index.find(qc::phase_key(inverse));
  if (found == index.end()) return -1;
  return table.error_of(static_cast<size_t>(found->second), total) < kExactInverse ? found->second
                                                                                   : -1;
}

// True while `group` is an instance of exactly the cliffords module's own class and its
// `_unitaries` is that class's own method: not replaced on the class nor in the instance.
bool is_own_group(py::handle group) {
  PyTypeObject *type = Py_TYPE(group.ptr());
  if (!own_two_qubit_class || reinterpret_cast<PyObject *>(type) != own_two_qubit_class)
    return false;
  if (_PyType_Lookup(type, "_unitaries"_n.ptr()) != own_unitaries_method) return false;
  PyObject **dict = _PyObject_GetDictPtr(group.ptr());
  if (!dict || !*dict) return true;
  PyObject *found = PyDict_GetItemWithError(*dict, "_unitaries"_n.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return !found;
}

// The key index of the own table at `data`, built on first use (with the GIL held, so by
// one thread) and never freed: calls running without the GIL read it. There is one own
// table in a process; nullptr should another buffer ever come.
const KeyIndex *index_of_table(const Complex *data) {
  if (table_index) return indexed_table == data ? table_index : nullptr;
  auto built = std::make_unique<KeyIndex>();
  built->reserve(static_cast<size_t>(kTwoQubitOrder));
  for (long k = 0; k < kTwoQubitOrder; ++k) {
    qc::Mat4 u;
    std::copy(data + 16 * k, data + 16 * (k + 1), u.begin());
    built->emplace(qc::phase_key(u), k);
  }
  indexed_table = data;
  table_index = built.release();
  return table_index;
}

bool distance_is_own() {
  return support::module_attr(kModule, "matrix_distance_ignore_global_phase_simple").ptr() ==
         own_simple_distance;
}

py::object complex_identity(long dim) {
  return numpy("eye")(dim, "dtype"_a = numpy("complex128"));
}

// The generic search through Python: `candidate(k)` gives the k-th unitary.
py::object python_search(size_t count, const std::function<py::object(size_t)> &candidate,
                         py::handle total, long dim) {
  py::object distance = support::module_attr(kModule, "matrix_distance_ignore_global_phase_simple");
  py::object identity = complex_identity(dim);
  return py::int_(choose_inverse(count, [&](size_t k) {
    py::object error = distance(support::matmul(candidate(k), total), identity);
    const double value = PyFloat_AsDouble(error.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
  }));
}

py::tuple generate_rb_sequence_1q(py::object length) {
  py::object table = support::module_attr(kModule, "clifford_gates");
  py::list gate_names = py::list(table.attr("keys")());
  const size_t count = py::len(gate_names);

  // Native when every entry is a numeric 2x2 array and the distance is the module's own.
  std::vector<Complex> buffer;
  bool use_native = count > 0 && distance_is_own();
  std::vector<py::object> matrices;
  for (py::handle name : gate_names) {
    matrices.push_back(table[name]);
    if (!use_native) continue;
    auto array = numeric_array(matrices.back());
    if (!array || array->ndim() != 2 || array->shape(0) != 2 || array->shape(1) != 2) {
      use_native = false;
      continue;
    }
    buffer.insert(buffer.end(), array->data(), array->data() + 4);
  }

  if (use_native) {
    // choice over the positions draws exactly as choice over the names does.
    py::object positions = support::module_attr("numpy.random", "choice")(count, "size"_a = length);
    py::object sequence = numpy("array")(gate_names)[positions];
    std::vector<long> drawn = indices_of(positions);
    const NativeTable<2> native(buffer.data());
    long best;
    {
      py::gil_scoped_release release;
      best = native.inverse_of(native.product_of(drawn), count);
    }
    return py::make_tuple(sequence,
                          best < 0 ? py::object(py::none()) : py::object(gate_names[best]));
  }

  py::object sequence =
      support::module_attr("numpy.random", "choice")(gate_names, "size"_a = length);
  py::object total = complex_identity(2);
  for (py::handle name : sequence) total = support::matmul(table[name], total);
  py::object best = python_search(
      count, [&](size_t k) { return matrices[k]; }, total, 2);
  long index = best.cast<long>();
  return py::make_tuple(sequence,
                        index < 0 ? py::object(py::none()) : py::object(gate_names[index]));
}

py::tuple generate_rb_sequence_2q(py::object length) {
  py::object size = support::real_as_int(length, "length");
  py::object sequence =
      support::module_attr("numpy.random", "randint")(0, kTwoQubitOrder, "size"_a = size);
  py::object group = support::module_attr(kModule, "TwoQubitClifford")();
  const bool own_group = is_own_group(group);
  py::object unitaries = group.attr("_unitaries")();
  const Complex *own_table = own_group ? qc::own_table_data(unitaries) : nullptr;

  auto array = numeric_array(unitaries);
  if (array && distance_is_own() && array->ndim() == 3 && array->shape(1) == 4 &&
      array->shape(2) == 4 && array->shape(0) > 0) {
    const size_t count = static_cast<size_t>(array->shape(0));
    std::vector<long> drawn = indices_of(sequence);
    for (long index : drawn) {
      if (index < 0 || static_cast<size_t>(index) >= count) {
        support::raise(PyExc_IndexError, "index " + std::to_string(index) +
                                             " is out of bounds for axis 0 with size " +
                                             std::to_string(count));
      }
    }
    const KeyIndex *index =
        own_table && own_table == array->data() ? index_of_table(own_table) : nullptr;
    long best;
    {
      py::gil_scoped_release release;
      const NativeTable<4> native(array->data());
      const NativeTable<4>::Square total = native.product_of(drawn);
      best = index ? looked_up_inverse(native, total, *index) : -1;
      if (best < 0) best = native.inverse_of(total, count);
    }
    return py::make_tuple(sequence, best < 0 ? py::object(py::none()) : py::object(py::int_(best)));
  }

  py::object total = complex_identity(4);
  for (py::handle index : sequence) total = support::matmul(unitaries[index], total);
  py::object best = python_search(
      py::len(unitaries), [&](size_t k) { return py::object(unitaries[py::int_(k)]); }, total, 4);
  return py::make_tuple(sequence, best.cast<long>() < 0 ? py::object(py::none()) : best);
}

// ---------------------------------------------------------------------------------------
// The decay fit

py::tuple fit_rb_curve(py::object lengths, py::object fidelities) {
  py::object rb_decay = support::make_function(
      {"rb_decay", "fit_rb_curve.<locals>.rb_decay", kModule},
      [](py::object m, py::object A, py::object B, py::object p) -> py::object {
        return A * support::power(p, m) + B;
      },
      py::arg("m"), py::arg("A"), py::arg("B"), py::arg("p"));
  py::list p0;
  p0.append(0.5);
  p0.append(0.5);
  p0.append(0.99);
  py::object fitted = support::module_attr("scipy.optimize", "curve_fit")(rb_decay, lengths,
                                                                          fidelities, "p0"_a = p0);
  py::object popt = fitted[py::int_(0)];
  py::object A = popt[py::int_(0)], B = popt[py::int_(1)], p = popt[py::int_(2)];
  py::object r = (py::int_(1) - p) / py::int_(2);
  return py::make_tuple(A, B, p, r);
}

// Keeps the class imported from the cliffords module and the `_unitaries` it defines itself.
// Whatever they are, the look-up also requires the table they hand out to be that module's
// own (qc::own_table_data).
void remember_own_group_class(py::handle cls) {
  if (!PyType_Check(cls.ptr())) return;
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !type->tp_dict) return;
  PyObject *method = PyDict_GetItemWithError(type->tp_dict, "_unitaries"_n.ptr());
  if (!method) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return;
  }
  own_two_qubit_class = Py_NewRef(cls.ptr());
  own_unitaries_method = Py_NewRef(method);
}

}  // namespace

SOLVARIN_MODULE(rb, m) {
  m.attr("np") = py::module_::import("numpy");
  support::import_names(m, "solvarin_client.qc.cliffords", {"clifford_gates", "TwoQubitClifford"});
  remember_own_group_class(m.attr("TwoQubitClifford"));
  support::import_names(m, "scipy.optimize", {"curve_fit", "minimize_scalar"});

  support::def(m, "matrix_distance_ignore_global_phase", &matrix_distance_ignore_global_phase,
               "The smallest Frobenius distance between `A` and `B` times a phase factor, found by "
               "bounded minimisation over the phase angle.",
               py::arg("A"), py::arg("B"));
  py::object simple = support::def(
      m, "matrix_distance_ignore_global_phase_simple", &matrix_distance_ignore_global_phase_simple,
      "The Frobenius distance of `A` and `B` after turning `B`'s phase to `A`'s at the first "
      "element where both are non-negligible.",
      py::arg("A"), py::arg("B"));
  own_simple_distance = simple.inc_ref().ptr();
  support::def(m, "generate_rb_sequence_1q", &generate_rb_sequence_1q,
               "`length` random single-qubit Clifford names and the name of the element that "
               "undoes their product (None when none could be chosen).",
               py::arg("length"));
  support::def(m, "generate_rb_sequence_2q", &generate_rb_sequence_2q,
               "`length` random two-qubit Clifford indices and the index of the element that "
               "undoes their product (None when none could be chosen).",
               py::arg("length"));
  support::def(m, "fit_rb_curve", &fit_rb_curve,
               "Fits A * p**m + B to the fidelities at the sequence lengths; returns (A, B, p, r) "
               "with r = (1 - p) / 2.",
               py::arg("lengths"), py::arg("fidelities"));
}
