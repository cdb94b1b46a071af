// JSON-ready values for the plot reply: numpy arrays as nested lists, NaN as None, and double
// precision lowered to single for the plot view.
#include <pybind11/numpy.h>
#include <solvarin/support/once.hpp>

#include "json_kernel.hpp"
#include "plot.hpp"

#include <cmath>

namespace solvarin::plot_module {

namespace {

using kernel::Element;

// The element type of an array that the native pass reads: native byte order, one of the
// four floating and complex types; none otherwise.
std::optional<Element> native_element(const py::array &array) {
  const py::dtype dtype = array.dtype();
  const char kind = dtype.kind();
  if (kind != 'f' && kind != 'c') return std::nullopt;
  if (!support::truth(dtype.attr("isnative"))) return std::nullopt;
  const py::ssize_t size = dtype.itemsize();
  if (kind == 'f' && size == 4) return Element::float32;
  if (kind == 'f' && size == 8) return Element::float64;
  if (kind == 'c' && size == 8) return Element::complex64;
  if (kind == 'c' && size == 16) return Element::complex128;
  return std::nullopt;
}

py::object element_object(const double *at, bool complex) {
  if (complex) return support::steal(PyComplex_FromDoubles(at[0], at[1]));
  if (std::isnan(at[0])) return py::none();
  return support::steal(PyFloat_FromDouble(at[0]));
}

// The nested lists of `shape` over the flat values, as ndarray.tolist() lays them out.
py::object nest(const std::vector<std::ptrdiff_t> &shape, std::size_t axis, const double *&at,
                bool complex) {
  if (axis == shape.size()) {
    py::object value = element_object(at, complex);
    at += complex ? 2 : 1;
    return value;
  }
  const std::ptrdiff_t extent = shape[axis];
  PyObject *list = PyList_New(extent);
  if (!list) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(list);
  if (axis + 1 == shape.size() && !complex) {
    // The innermost row of real values: the hot loop, without per-element wrappers.
    for (std::ptrdiff_t i = 0; i < extent; ++i, ++at) {
      PyObject *item;
      if (std::isnan(*at)) {
        item = Py_None;
        Py_INCREF(item);
      } else if (!(item = PyFloat_FromDouble(*at))) {
        throw py::error_already_set();
      }
      PyList_SET_ITEM(list, i, item);
    }
    return owned;
  }
  for (std::ptrdiff_t i = 0; i < extent; ++i) {
    PyList_SET_ITEM(list, i, nest(shape, axis + 1, at, complex).release().ptr());
  }
  return owned;
}

py::object native_tolist(const py::array &array, Element element, bool single) {
  kernel::StridedView view{static_cast<const char *>(array.data()), element, {}, {}};
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    view.shape.push_back(array.shape(axis));
    view.strides.push_back(array.strides(axis));
  }
  std::vector<double> values;
  {
    py::gil_scoped_release unlocked;
    kernel::gather(view, single, values);
  }
  const bool complex = element == Element::complex64 || element == Element::complex128;
  const double *at = values.data();
  static const double nothing[2] = {0.0, 0.0};
  if (values.empty()) at = nothing;
  return nest(view.shape, 0, at, complex);
}

// The conversion written with numpy, for the arrays that the native pass does not read.
py::object numpy_tolist(py::handle array) {
  py::object numpy = G("numpy");
  const char kind = py::reinterpret_borrow<py::array>(array).dtype().kind();
  if (kind != 'f') return array.attr("tolist")();
  py::object mask = numpy.attr("isnan")(array);
  if (!support::truth(mask.attr("any")())) return array.attr("tolist")();
  py::object copy = numpy.attr("array")(array, "dtype"_a = py::module_::import("builtins").attr("object"),
                                        "copy"_a = true);
  copy[mask] = py::none();
  return copy.attr("tolist")();
}

py::object convert(py::handle obj);

py::object convert_array(py::handle obj, bool single) {
  auto array = py::reinterpret_borrow<py::array>(obj);
  if (auto element = native_element(array)) return native_tolist(array, *element, single);
  return numpy_tolist(obj);
}

bool is_numpy_floating(py::handle obj) {
  static support::Once<py::object> floating;
  return support::is_instance(
      obj, floating.get([] { return py::object(py::module_::import("numpy").attr("floating")); }));
}

// Nested lists and dicts are levels of the walk: deeper than the recursion limit, or holding
// themselves, they give RecursionError as Python's own conversion would.
constexpr const char *kWalk = " while converting a value for JSON";

py::object convert(py::handle obj) {
  if (py::isinstance<py::array>(obj)) return convert_array(obj, false);
  if (PyList_Check(obj.ptr())) {
    support::RecursionGuard level(kWalk);
    const Py_ssize_t count = PyList_GET_SIZE(obj.ptr());
    py::list out(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject *item = PyList_GetItem(obj.ptr(), i);
      if (!item) {  // the list shrank meanwhile
        PyErr_Clear();
        return py::list(out[py::slice(0, i, 1)]);
      }
      out[i] = convert(py::reinterpret_borrow<py::object>(item));
    }
    return out;
  }
  if (PyDict_Check(obj.ptr())) {
    support::RecursionGuard level(kWalk);
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::object>(obj).attr("items")()) {
      auto pair = py::reinterpret_borrow<py::tuple>(item);
      out[pair[0]] = convert(pair[1]);
    }
    return out;
  }
  if (PyFloat_Check(obj.ptr())) {
    if (std::isnan(PyFloat_AS_DOUBLE(obj.ptr()))) return py::none();
    return py::reinterpret_borrow<py::object>(obj);
  }
  if (is_numpy_floating(obj)) {
    if (support::truth(G("numpy").attr("isnan")(obj))) return py::none();
  }
  return py::reinterpret_borrow<py::object>(obj);
}

py::object ndarray_to_jsonable(py::handle data) {
  if (!py::isinstance<py::array>(data)) return convert(data);
  auto array = py::reinterpret_borrow<py::array>(data);
  if (auto element = native_element(array)) {
    const bool wide = *element == Element::float64 || *element == Element::complex128;
    return native_tolist(array, *element, wide);
  }
  // Other byte orders and dtypes: the same steps in numpy.
  py::object numpy = G("numpy");
  py::object lowered = py::reinterpret_borrow<py::object>(data);
  py::object dtype = array.attr("dtype");
  if (support::compare(dtype, numpy.attr("float64"), Py_EQ)) {
    lowered = array.attr("astype")(numpy.attr("float32"), "copy"_a = false);
  } else if (support::compare(dtype, numpy.attr("complex128"), Py_EQ)) {
    lowered = array.attr("astype")(numpy.attr("complex64"), "copy"_a = false);
  }
  return convert(lowered);
}

}  // namespace

void define_conversion(py::module_ &m) {
  support::def(m, "convert_nan_to_none_numpy", [](py::object obj) { return convert(obj); },
               "Convert NaN to None for JSON. Prefer vectorized ndarray path; recurse only for "
               "nested list/dict.",
               py::arg("obj"));
  support::def(m, "_ndarray_to_jsonable", [](py::object data) { return ndarray_to_jsonable(data); },
               "Convert ndarray to JSON-friendly nested lists with lower CPU/size cost:\n"
               "downcast float64/complex128 before tolist (plot display does not need double "
               "precision).",
               py::arg("data"));
}

}  // namespace solvarin::plot_module
