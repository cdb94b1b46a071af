// The fidelity of two density matrices, Re[(Tr sqrt(sqrt(rho1) rho2 sqrt(rho1)))^2].
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kModule = "solvarin_client.qc.fidelity";

// SciPy's sqrtm answers a complex128 matrix in extended precision (complex256); multiplying
// such roots loses digits against the double-precision input, so a complex root is brought
// back to complex128 before it is used. A real root is exact and stays real.
py::object root_of(py::handle sqrtm, py::handle matrix) {
  py::object root = sqrtm(matrix);
  if (py::str(root.attr("dtype").attr("kind")).equal(py::str("c")))
    root = support::module_attr("numpy", "asarray")(root, support::module_attr("builtins", "complex"));
  return root;
}

py::object rho_fidelity(py::object rho1, py::object rho2) {
  py::object sqrtm = support::module_attr(kModule, "sqrtm");
  py::object sqrt_rho = root_of(sqrtm, rho1);
  py::object sqrt_m = root_of(sqrtm, support::matmul(support::matmul(sqrt_rho, rho2), sqrt_rho));
  py::object trace = support::module_attr(kModule, "trace")(sqrt_m);
  return support::module_attr(kModule, "real")(support::power(trace, py::int_(2)));
}

}  // namespace

SOLVARIN_MODULE(fidelity, m) {
  support::import_names(m, "scipy.linalg", {"sqrtm"});
  support::import_names(m, "numpy", {"trace", "real"});
  support::def(m, "rho_fidelity", &rho_fidelity,
               "The fidelity of two density matrices of equal size (squared convention).",
               py::arg("rho1"), py::arg("rho2"));
}
