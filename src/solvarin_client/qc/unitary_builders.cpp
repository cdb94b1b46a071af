// The u1, u2 and u3 single-qubit unitaries as 2x2 complex128 numpy arrays.
//
// The element formulas are numpy's, operation for operation: e^(ix) is the complex
// exponential of (0.0 + x i), a real factor multiplies as the complex number (r + 0i) and
// products use the plain (ac - bd, ad + bc) rule, so the values agree with a numpy
// transcription of the same formulas, down to how infinities and NaN spread.
#include <solvarin/support.hpp>

#include <array>
#include <cmath>
#include <complex>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

using Complex = std::complex<double>;
using Matrix2 = std::array<Complex, 4>;  // row-major

Complex times(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

Complex times(double r, Complex z) {
  return times(Complex(r, 0.0), z);
}

Complex exp_i(double x) {
  return {std::cos(x), std::sin(x)};
}

Matrix2 u1(double lamda) {
  return {Complex(1.0), Complex(0.0), Complex(0.0), exp_i(lamda)};
}

Matrix2 u2(double phi, double lamda) {
  const double s = 1.0 / std::sqrt(2.0);
  return {times(s, Complex(1.0)), times(s, -exp_i(lamda)), times(s, exp_i(phi)),
          times(s, exp_i(phi + lamda))};
}

Matrix2 u3(double theta, double phi, double lamda) {
  const double h = theta * 0.5;
  const double c = std::cos(h);
  const double s = std::sin(h);
  return {Complex(c), times(-exp_i(lamda), Complex(s, 0.0)), times(exp_i(phi), Complex(s, 0.0)),
          times(exp_i(lamda + phi), Complex(c, 0.0))};
}

py::array_t<Complex> to_array(const Matrix2 &values) {
  py::array_t<Complex> array({2, 2});
  std::copy(values.begin(), values.end(), array.mutable_data());
  return array;
}

}  // namespace

SOLVARIN_MODULE(unitary_builders, m) {
  m.doc() =
      "The u1, u2 and u3 single-qubit unitaries, built from one, two or three angles in "
      "radians as 2x2 complex128 numpy arrays.";
  m.attr("np") = py::module_::import("numpy");
  support::def(
      m, "unitary1", [](py::object lamda) { return to_array(u1(support::as_double(lamda))); },
      "The phase gate u1(lamda): [[1, 0], [0, e^(i lamda)]].", py::arg("lamda"));
  support::def(
      m, "unitary2",
      [](py::object phi, py::object lamda) {
        const double p = support::as_double(phi);
        return to_array(u2(p, support::as_double(lamda)));
      },
      "u2(phi, lamda) = 1/sqrt(2) [[1, -e^(i lamda)], [e^(i phi), e^(i (phi + lamda))]].",
      py::arg("phi"), py::arg("lamda"));
  support::def(
      m, "unitary3",
      [](py::object theta, py::object phi, py::object lamda) {
        const double t = support::as_double(theta);
        const double p = support::as_double(phi);
        return to_array(u3(t, p, support::as_double(lamda)));
      },
      "u3(theta, phi, lamda) = [[cos(theta/2), -e^(i lamda) sin(theta/2)], "
      "[e^(i phi) sin(theta/2), e^(i (lamda + phi)) cos(theta/2)]].",
      py::arg("theta"), py::arg("phi"), py::arg("lamda"));
}
