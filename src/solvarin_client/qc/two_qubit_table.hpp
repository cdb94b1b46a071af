// The two-qubit Clifford table as the cliffords module hands it out, and the phase-canonical
// key of a two-qubit Clifford unitary. The cliffords module numbers its group by these keys;
// randomized benchmarking looks inverses up by them in the same table.
#pragma once

#include <solvarin/support.hpp>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>

namespace solvarin::qc {

namespace py = pybind11;

using Complex = std::complex<double>;
using Mat4 = std::array<Complex, 16>;  // row-major, qubit 0 the most significant

constexpr long kTwoQubitOrder = 11520;

// The element's key: the matrix with its phase turned so that its first entry of modulus
// above 1/4 is real and positive (every non-zero entry of a two-qubit Clifford unitary has
// modulus 1/2, 1/sqrt(2) or 1), rounded to a grid far coarser than the rounding errors.
using Key = std::array<int32_t, 32>;

struct KeyHash {
  size_t operator()(const Key &key) const {
    uint64_t h = 1469598103934665603ull;
    for (int32_t v : key) {
      h ^= static_cast<uint32_t>(v);
      h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
  }
};

inline Key phase_key(const Mat4 &u) {
  Complex phase(1.0, 0.0);
  for (const Complex &z : u) {
    if (std::abs(z) > 0.25) {
      phase = std::conj(z) / std::abs(z);
      break;
    }
  }
  Key key{};
  for (int k = 0; k < 16; ++k) {
    const Complex z = u[k] * phase;
    key[2 * k] = static_cast<int32_t>(std::lround(z.real() * 65536.0));
    key[2 * k + 1] = static_cast<int32_t>(std::lround(z.imag() * 65536.0));
  }
  return key;
}

// The name of the capsule at the base of the table view: it owns nothing (the group lives
// for the process) and points at the table's first element.
inline constexpr const char *kTableCapsule = "solvarin_client.qc.cliffords.two_qubit_unitaries";

// The table's buffer when `value` is the cliffords module's own view of its group: the
// read-only (11520, 4, 4) complex array laid over the buffer its named capsule points at,
// whose elements are pairwise distinct up to a global phase. nullptr for anything else
// (a copy, a slice, another view, another array).
inline const Complex *own_table_data(py::handle value) {
  if (!py::isinstance<py::array>(value)) return nullptr;
  const auto array = py::reinterpret_borrow<py::array>(value);
  if (array.writeable() || array.ndim() != 3 || array.shape(0) != kTwoQubitOrder ||
      array.shape(1) != 4 || array.shape(2) != 4 || array.dtype().kind() != 'c' ||
      array.itemsize() != static_cast<py::ssize_t>(sizeof(Complex)) ||
      array.strides(0) != static_cast<py::ssize_t>(16 * sizeof(Complex)) ||
      array.strides(1) != static_cast<py::ssize_t>(4 * sizeof(Complex)) ||
      array.strides(2) != static_cast<py::ssize_t>(sizeof(Complex))) {
    return nullptr;
  }
  const py::object base = array.base();
  if (!PyCapsule_CheckExact(base.ptr())) return nullptr;
  const char *name = PyCapsule_GetName(base.ptr());
  if (!name) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return nullptr;
  }
  if (std::strcmp(name, kTableCapsule) != 0) return nullptr;
  void *pointer = PyCapsule_GetPointer(base.ptr(), kTableCapsule);
  if (!pointer) throw py::error_already_set();
  if (pointer != array.data()) return nullptr;
  return static_cast<const Complex *>(pointer);
}

}  // namespace solvarin::qc
