// State classification of single-shot IQ samples with readout-error correction, and the
// projection of corrected populations onto probability vectors. The kernels are in
// readout_kernels.cpp; this file reads the Python arguments, has numpy decide the shots the
// kernel leaves undecided, and builds the result.
#include <solvarin/support.hpp>

#include <pybind11/numpy.h>

#include <complex>
#include <string>
#include <unordered_map>
#include <vector>

#include "readout_kernels.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace readout = solvarin::readout;

namespace {

// The joint correction works on 2^n joint states, a 2^n x 2^n matrix: at most 256.
constexpr size_t kMaxCorrectedQubits = 8;

py::object global(py::handle ns, const char *name) {
  return support::global(ns, name);
}

// ---------------------------------------------------------------------------------------
// normalization

py::object normalization(py::handle ns, py::handle vec) {
  py::object np = global(ns, "np");
  py::object flat = np.attr("asarray")(vec.attr("flatten")());
  const bool complex_input = py::str(flat.attr("dtype").attr("kind")).equal(py::str("c"));
  py::object real = complex_input ? flat.attr("real") : flat;
  py::array_t<double> values = np.attr("array")(real, py::arg("dtype") = np.attr("float64"));
  if (values.ndim() != 1) values = np.attr("ravel")(values);
  {
    auto data = values.mutable_unchecked<1>();
    double *first = data.shape(0) ? data.mutable_data(0) : nullptr;
    const size_t n = static_cast<size_t>(data.shape(0));
    py::gil_scoped_release release;
    readout::project_onto_simplex(first, n);
  }
  if (complex_input) return values.attr("astype")(np.attr("complex128"));
  return values;
}

// ---------------------------------------------------------------------------------------
// state_classification

struct Qubit {
  py::str name;
  py::object samples;  // the complex128 array the kernel reads
  py::object inverse;  // M^-1, or None when M is singular
  readout::QubitShots shots{};
};

py::object item(py::handle mapping, py::handle key) {
  PyObject *value = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

py::object item(py::handle mapping, const char *key) {
  return item(mapping, py::str(key));
}

// A centre counts only as a list of at least two entries: entry[0] + 1j * entry[1].
bool read_centre(py::handle core, std::complex<double> &centre) {
  if (!PyList_Check(core.ptr()) || PyList_GET_SIZE(core.ptr()) < 2) return false;
  py::object i = py::reinterpret_steal<py::object>(PyComplex_FromDoubles(0.0, 1.0));
  py::object value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(core.ptr(), 0)) +
                     i * py::reinterpret_borrow<py::object>(PyList_GET_ITEM(core.ptr(), 1));
  const Py_complex c = PyComplex_AsCComplex(value.ptr());
  if (c.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  centre = {c.real, c.imag};
  return true;
}

// The qubit's samples as a complex128 vector of `shots` entries, or of one entry that
// stands for every shot.
void read_samples(py::handle ns, py::handle value, size_t shots, Qubit &qubit) {
  py::object np = global(ns, "np");
  py::array samples = np.attr("asarray")(value, py::arg("dtype") = np.attr("complex128"));
  const auto misaligned = [&] {
    return reinterpret_cast<std::uintptr_t>(samples.data()) % alignof(std::complex<double>) ||
           (samples.ndim() == 1 && samples.strides(0) % sizeof(std::complex<double>));
  };
  if (samples.ndim() > 1) {
    support::raise(PyExc_ValueError,
                   py::str("Samples of qubit {!r} must be one-dimensional, got shape {}")
                       .format(qubit.name, samples.attr("shape")));
  }
  if (samples.ndim() == 0) samples = np.attr("reshape")(samples, 1);
  if (misaligned()) samples = np.attr("ascontiguousarray")(samples);
  const size_t count = static_cast<size_t>(samples.shape(0));
  if (count != shots && count != 1) {
    support::raise(PyExc_ValueError,
                   py::str("Qubit {!r} has {} samples; expected shots={} or one sample")
                       .format(qubit.name, count, shots));
  }
  qubit.shots.samples = static_cast<const std::complex<double> *>(samples.data());
  qubit.shots.stride = samples.strides(0) / static_cast<py::ssize_t>(sizeof(std::complex<double>));
  qubit.shots.count = count;
  qubit.samples = std::move(samples);
}

// M^-1 through numpy.linalg.inv, None when numpy finds M singular.
py::object inverse_or_none(py::handle ns, py::handle matrix) {
  py::object linalg = global(ns, "linalg");
  try {
    return linalg.attr("inv")(matrix);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(linalg.attr("LinAlgError"))) throw;
    return py::none();
  }
}

// Reads the calibration of one qubit and its samples, raising as the steps would, in their
// order: the calibration look-ups, the centres, the samples, then the matrix.
Qubit read_qubit(py::handle ns, py::str name, py::handle value, size_t shots,
                 py::handle ro_mat_dict) {
  Qubit qubit;
  qubit.name = std::move(name);
  py::object np = global(ns, "np");
  py::object calibration = item(ro_mat_dict, qubit.name);
  py::object mat;
  int centres = 0;
  if (calibration.is_none()) {
    mat = py::make_tuple(1.0, 0.0, 0.0, 1.0);
    centres = 2;  // both at the origin
  } else {
    mat = item(calibration, "mat");
    py::object core0 = item(calibration, "core0");
    py::object core1 = item(calibration, "core1");
    std::complex<double> found[2];
    if (read_centre(core0, found[centres])) ++centres;
    if (read_centre(core1, found[centres])) ++centres;
    if (centres == 2) {
      qubit.shots.centre0 = found[0];
      qubit.shots.centre1 = found[1];
    }
  }
  if (centres != 2) {
    support::raise(PyExc_ValueError,
                   py::str("Qubit {!r} needs 'core0' and 'core1' as lists of at least two "
                           "entries; {} of them usable")
                       .format(qubit.name, centres));
  }
  if (shots == 0) {
    support::raise(PyExc_ValueError,
                   py::str("shots must be positive to classify qubit {!r}").format(qubit.name));
  }
  read_samples(ns, value, shots, qubit);
  py::object matrix =
      np.attr("array")(mat, py::arg("dtype") = np.attr("float64")).attr("reshape")(2, 2);
  qubit.inverse = inverse_or_none(ns, matrix);
  return qubit;
}

// Decides qubit `p`'s undecided shots as numpy does, by numpy itself: argmin over np.abs of
// the differences from the two centres, laid out as the 2 x k C-contiguous complex128 array
// that `np.abs(samples[None, :] - centres)` takes. numpy's modulus is picked by CPU and by
// the layout (contiguous output and input), never by an element's place in the array, its
// length or alignment; the differences are exact componentwise subtractions in both.
void settle_by_numpy(py::handle ns, const std::vector<readout::QubitShots> &qubits, size_t p,
                     readout::Marks &marks) {
  const std::vector<size_t> &undecided = marks.undecided[p];
  if (undecided.empty()) return;
  const readout::QubitShots &qubit = qubits[p];
  const auto k = static_cast<py::ssize_t>(undecided.size());
  py::array_t<std::complex<double>> differences({py::ssize_t{2}, k});
  {
    std::complex<double> *to_centre0 = differences.mutable_data(0, 0);
    std::complex<double> *to_centre1 = differences.mutable_data(1, 0);
    py::gil_scoped_release release;
    for (size_t i = 0; i < undecided.size(); ++i) {
      const std::complex<double> sample =
          qubit.samples[static_cast<std::ptrdiff_t>(undecided[i]) * qubit.stride];
      to_centre0[i] = {sample.real() - qubit.centre0.real(), sample.imag() - qubit.centre0.imag()};
      to_centre1[i] = {sample.real() - qubit.centre1.real(), sample.imag() - qubit.centre1.imag()};
    }
  }
  py::object np = global(ns, "np");
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> classes =
      np.attr("argmin")(np.attr("abs")(differences), py::arg("axis") = 0);
  if (classes.ndim() != 1 || classes.shape(0) != k) {
    support::raise(PyExc_RuntimeError, "numpy's argmin gave classes of an unexpected shape");
  }
  readout::settle(marks, qubits, p, classes.data());
}

py::list one_float(double value) {
  py::list list(1);
  list[0] = py::float_(value);
  return list;
}

// The bit string of a joint state: its binary digits least significant first, n of them
// ("0" for no qubits).
std::string bit_string(const readout::JointCounts &joint, size_t state, size_t n) {
  if (n == 0) return "0";
  std::string text(n, '0');
  for (size_t bit = 0; bit < n; ++bit) {
    if (joint.bit(state, bit)) text[bit] = '1';
  }
  return text;
}

// Joint index of a state that fits in one word (n <= 8 here).
size_t joint_index(const readout::JointCounts &joint, size_t state) {
  return static_cast<size_t>(joint.patterns[state * joint.words + joint.words - 1]);
}

// The corrected joint populations by joint index, or None when a LinAlgError keeps the
// measured ones. The inverse of the Kronecker product of the readout matrices is the
// Kronecker product of their inverses, which step 3 has already taken: a singular factor is
// exactly a singular product, and no 2^n x 2^n inversion is needed.
py::object corrected_populations(py::handle ns, const std::vector<Qubit> &qubits,
                                 const readout::JointCounts &joint, size_t shots) {
  py::list inverses;
  for (const Qubit &qubit : qubits) {
    if (qubit.inverse.is_none()) return py::none();
    inverses.append(qubit.inverse);
  }
  py::object np = global(ns, "np");
  const size_t size = size_t{1} << qubits.size();
  py::array_t<double> population({static_cast<py::ssize_t>(size), py::ssize_t{1}});
  {
    auto column = population.mutable_unchecked<2>();
    for (size_t k = 0; k < size; ++k) column(k, 0) = 0.0;
    for (size_t state = 0; state < joint.states(); ++state) {
      column(joint_index(joint, state), 0) =
          static_cast<double>(joint.counts[state]) / static_cast<double>(shots);
    }
  }
  py::object total_inverse = global(ns, "reduce")(global(ns, "kron"), inverses);
  py::object corrected = np.attr("dot")(total_inverse, population);
  py::object linalg = global(ns, "linalg");
  try {
    return global(ns, "normalization")(corrected);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(linalg.attr("LinAlgError"))) throw;
    return py::none();
  }
}

void put_qubit_states(py::dict &result, const Qubit &qubit, std::uint64_t ones, size_t shots) {
  const double raw[2] = {static_cast<double>(shots - ones) / static_cast<double>(shots),
                         static_cast<double>(ones) / static_cast<double>(shots)};
  double corrected[2] = {raw[0], raw[1]};
  if (!qubit.inverse.is_none()) {
    py::array_t<double> inverse = qubit.inverse;
    auto m = inverse.unchecked<2>();
    corrected[0] = m(0, 0) * raw[0] + m(0, 1) * raw[1];
    corrected[1] = m(1, 0) * raw[0] + m(1, 1) * raw[1];
  }
  const std::string name = py::str(qubit.name);
  for (int s = 0; s < 2; ++s) {
    const std::string suffix = name + "_pop_" + std::to_string(s);
    result[py::str("state/" + suffix)] = one_float(corrected[s]);
    result[py::str("state_raw/" + suffix)] = one_float(raw[s]);
  }
}

py::object state_classification(py::handle ns, py::handle iq_res, py::handle shots_arg,
                                py::handle ro_mat_dict) {
  py::object shots_int = support::real_as_int(shots_arg, "shots");
  const Py_ssize_t shots_signed = PyLong_AsSsize_t(shots_int.ptr());
  if (shots_signed == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (shots_signed < 0) {
    support::raise(PyExc_ValueError,
                   "shots must not be negative, got " + std::to_string(shots_signed));
  }
  const size_t shots = static_cast<size_t>(shots_signed);

  // The qubits in key order, named by the last three characters of their keys.
  std::vector<std::pair<py::str, py::object>> entries;
  py::dict first_key;
  const py::str prefix("full_iq/");
  for (py::handle entry : iq_res.attr("items")()) {
    py::object key = entry[py::int_(0)];
    if (!PyUnicode_Check(key.ptr()) || !support::truth(key.attr("startswith")(prefix))) continue;
    const Py_ssize_t length = PyUnicode_GetLength(key.ptr());
    py::str name = py::reinterpret_steal<py::str>(
        PyUnicode_Substring(key.ptr(), std::max<Py_ssize_t>(length - 3, 0), length));
    if (first_key.contains(name)) {
      support::raise(PyExc_ValueError, py::str("Two full_iq keys name qubit {!r}: {!r} and {!r}")
                                           .format(name, first_key[name], key));
    }
    first_key[name] = key;
    entries.emplace_back(std::move(name), entry[py::int_(1)]);
  }

  std::vector<Qubit> qubits;
  qubits.reserve(entries.size());
  for (auto &[name, value] : entries)
    qubits.push_back(read_qubit(ns, name, value, shots, ro_mat_dict));

  std::vector<readout::QubitShots> kernel_input;
  for (const Qubit &qubit : qubits) kernel_input.push_back(qubit.shots);
  readout::Marks marks;
  {
    py::gil_scoped_release release;
    marks = readout::mark_shots(kernel_input, shots);
  }
  for (size_t p = 0; p < kernel_input.size(); ++p) settle_by_numpy(ns, kernel_input, p, marks);
  readout::Classification classes;
  {
    py::gil_scoped_release release;
    classes = readout::count_joint(std::move(marks));
  }

  py::dict result;
  for (size_t p = 0; p < qubits.size(); ++p)
    put_qubit_states(result, qubits[p], classes.ones[p], shots);

  const readout::JointCounts &joint = classes.joint;
  const size_t n = qubits.size();
  std::vector<double> measured(joint.states());
  std::vector<std::string> labels(joint.states());
  for (size_t state = 0; state < joint.states(); ++state) {
    measured[state] = static_cast<double>(joint.counts[state]) / static_cast<double>(shots);
    labels[state] = bit_string(joint, state, n);
    result[py::str("eigen_raw/" + labels[state])] = one_float(measured[state]);
  }
  py::object corrected = py::none();
  if (n >= 1 && n <= kMaxCorrectedQubits)
    corrected = corrected_populations(ns, qubits, joint, shots);
  for (size_t state = 0; state < joint.states(); ++state) {
    double value = measured[state];
    if (!corrected.is_none()) {
      value = py::float_(item(corrected, py::int_(joint_index(joint, state))));
    }
    result[py::str("eigen/" + labels[state])] = one_float(value);
  }
  return result;
}

}  // namespace

SOLVARIN_MODULE(state_classification, m) {
  py::module_ np = py::module_::import("numpy");
  m.attr("np") = np;
  for (const char *name : {"kron", "array", "zeros", "ones", "vstack", "hstack", "argmin", "arange",
                           "linalg", "sum"}) {
    m.attr(name) = np.attr(name);
  }
  m.attr("reduce") = py::module_::import("functools").attr("reduce");
  m.attr("copy") = py::module_::import("copy");
  m.attr("Any") = py::module_::import("typing").attr("Any");
  m.attr("scipy") = py::module_::import("scipy");

  py::object ns = m.attr("__dict__");
  support::def_fast(
      m, "normalization", {"vec"}, 1,
      [ns](const py::handle *args) { return normalization(ns, args[0]); },
      py::str("normalization(vec)\n\nNormalization"));
  support::def_fast(
      m, "state_classification", {"iq_res", "shots", "ro_mat_dict"}, 3,
      [ns](const py::handle *args) { return state_classification(ns, args[0], args[1], args[2]); },
      py::str("state_classification(iq_res, shots, ro_mat_dict)\n\n"
              "Classify single-shot IQ samples into qubit states and correct the per-qubit "
              "and joint populations for readout error"));
}
