// Decoding of experiment files packed with msgpack, and the conversion of the byte strings
// that older packers (raw mode) leave in the decoded value into text.
#include <solvarin/support.hpp>

#include <utility>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kModule = "solvarin_client.utils.msgpack_unpack";

constexpr const char *kLibraryHint =
    "Cannot decode msgpack data, make sure that `msgpack-python` is not installed`, and install "
    "`msgpack` instead.";

py::object msgpack_loads(py::object raw_data) {
  // The library is found through the module's global name at every call, as in a module
  // that imported it, so that rebinding that name takes effect.
  py::object msgpack = support::module_attr(kModule, "msgpack");
  try {
    // Integer map keys occur in experiment files; the library refuses them by default.
    return msgpack.attr("loads")(raw_data, py::arg("strict_map_key") = false);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::HandlingScope handling(caught);
    // The usual cause is the old `msgpack-python` distribution, whose loads() has no
    // strict_map_key; its plain call still decodes.
    support::print(kLibraryHint);
    return msgpack.attr("loads")(raw_data);
  }
}

// The interpreter's own recursion limit bounds the nesting: deep or self-containing input
// ends in RecursionError instead of exhausting the C stack.
constexpr const char *kWhere = " while converting msgpack data";

// Containers only: leaves cost no bookkeeping.
inline bool needs_conversion(PyObject *value) {
  return PyBytes_Check(value) || PyDict_Check(value) || PyList_Check(value);
}

py::object decode_utf8(PyObject *bytes) {
  PyObject *text =
      PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), "strict");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// One conversion of a decoded value. Plain bytes, dicts and lists (the library's own
// output) take the C-level paths; their subclasses are walked through their Python
// protocol, so that overridden iteration is honoured.
//
// The new containers stay out of the cyclic garbage collector until the whole tree is
// built. They form a fresh tree, so there is nothing for it to find, and a collector that
// walks the growing result (and the source) again and again costs more than the
// conversion itself. They are handed back to it when the tree is complete.
class Converter {
 public:
  py::object run(PyObject *value) {
    py::object result = convert(value);
    for (const py::object &container : held_back_) {
      if (!PyObject_GC_IsTracked(container.ptr())) PyObject_GC_Track(container.ptr());
    }
    return result;
  }

 private:
  // Keeps a reference: a container replaced in its parent (colliding keys) dies early.
  void hold_back(PyObject *container) {
    if (!PyObject_GC_IsTracked(container)) return;
    PyObject_GC_UnTrack(container);
    held_back_.push_back(py::reinterpret_borrow<py::object>(container));
  }

  PyObject *convert_new_ref(PyObject *value) {
    if (!needs_conversion(value)) return Py_NewRef(value);
    // The source may drop `value` while a nested subclass runs Python code.
    py::object held = py::reinterpret_borrow<py::object>(value);
    return convert(held.ptr()).release().ptr();
  }

  void store(PyObject *dict, PyObject *key, PyObject *value) {
    py::object k = py::reinterpret_steal<py::object>(convert_new_ref(key));
    py::object v = py::reinterpret_steal<py::object>(convert_new_ref(value));
    if (PyDict_SetItem(dict, k.ptr(), v.ptr()) < 0) throw py::error_already_set();
  }

  py::object convert_exact_dict(PyObject *source) {
    py::dict result;
    const Py_ssize_t size = PyDict_GET_SIZE(source);
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(source, &position, &key, &value)) {
      py::object held_key = py::reinterpret_borrow<py::object>(key);
      py::object held_value = py::reinterpret_borrow<py::object>(value);
      store(result.ptr(), held_key.ptr(), held_value.ptr());
      // As Python's own dict iteration: a walk over a dict that code run meanwhile resized
      // would skip or repeat entries.
      if (PyDict_GET_SIZE(source) != size) {
        support::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      }
    }
    hold_back(result.ptr());  // a dict is tracked once it holds a container
    return result;
  }

  py::object convert_dict_subclass(PyObject *source) {
    py::dict result;
    py::object items = py::reinterpret_borrow<py::object>(source).attr("items")();
    for (py::handle item : items) {
      auto [key, value] = support::unpack_pair(item);
      store(result.ptr(), key.ptr(), value.ptr());
    }
    hold_back(result.ptr());
    return result;
  }

  py::object convert_exact_list(PyObject *source) {
    const Py_ssize_t expected = PyList_GET_SIZE(source);
    py::list result(expected);
    hold_back(result.ptr());
    Py_ssize_t index = 0;
    // The live size is re-read at every step, as list iteration does: nested subclasses
    // may run code that changes the source.
    for (; index < PyList_GET_SIZE(source); ++index) {
      PyObject *converted = convert_new_ref(PyList_GET_ITEM(source, index));
      if (index < expected) {
        PyList_SET_ITEM(result.ptr(), index, converted);
      } else {
        py::object owned = py::reinterpret_steal<py::object>(converted);
        if (PyList_Append(result.ptr(), owned.ptr()) < 0) throw py::error_already_set();
      }
    }
    if (index < expected) Py_SET_SIZE(result.ptr(), index);  // the source shrank meanwhile
    return result;
  }

  py::object convert_list_subclass(PyObject *source) {
    py::list result;
    hold_back(result.ptr());
    for (py::handle element : py::reinterpret_borrow<py::object>(source)) {
      py::object converted = py::reinterpret_steal<py::object>(convert_new_ref(element.ptr()));
      if (PyList_Append(result.ptr(), converted.ptr()) < 0) throw py::error_already_set();
    }
    return result;
  }

  py::object convert(PyObject *value) {
    if (PyBytes_Check(value)) return decode_utf8(value);
    if (PyDict_Check(value)) {
      support::RecursionGuard guard(kWhere);
      return PyDict_CheckExact(value) ? convert_exact_dict(value) : convert_dict_subclass(value);
    }
    if (PyList_Check(value)) {
      support::RecursionGuard guard(kWhere);
      return PyList_CheckExact(value) ? convert_exact_list(value) : convert_list_subclass(value);
    }
    return py::reinterpret_borrow<py::object>(value);
  }

  std::vector<py::object> held_back_;
};

}  // namespace

SOLVARIN_MODULE(msgpack_unpack, m) {
  // Bound at load: without the library the module (and every module that loads
  // msgpack_loads from it) fails to import.
  m.attr("msgpack") = py::module_::import("msgpack");

  support::def(m, "msgpack_loads", &msgpack_loads, py::arg("raw_data"));
  support::def(
      m, "msgpack_unpack", [](py::object data) { return Converter().run(data.ptr()); },
      py::arg("data"));
}
