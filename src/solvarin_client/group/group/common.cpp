// The group base: protocol helpers and the declared-argument checks.
#include "group.hpp"

namespace solvarin::group_module {

// ---------------------------------------------------------------------------------------
// Python protocol helpers
// ---------------------------------------------------------------------------------------

// `mapping.get(key)`, through the mapping's own method (dict subclasses included).
py::object get_or_none(py::handle mapping, py::handle key) {
  return mapping.attr("get")(key);
}

// The text of a type tag, or an empty view for anything that is not a text or has no
// UTF-8 form (no tag is empty, so such a tag matches none).
std::string_view tag_text(py::handle tag) {
  if (!PyUnicode_Check(tag.ptr())) return {};
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(tag.ptr(), &size);
  if (!utf8) {
    PyErr_Clear();
    return {};
  }
  return {utf8, static_cast<size_t>(size)};
}

// ---------------------------------------------------------------------------------------
// Declared argument types
// ---------------------------------------------------------------------------------------

void require_text(py::handle value, const char *name) {
  support::require_exact(value, &PyUnicode_Type, name);
}
void require_text_or_none(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyUnicode_Type, name);
}
void require_dict(py::handle value, const char *name) {
  support::require_exact(value, &PyDict_Type, name);
}
void require_dict_or_none(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyDict_Type, name);
}
void require_list(py::handle value, const char *name) {
  support::require_exact(value, &PyList_Type, name);
}
void require_list_or_none(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyList_Type, name);
}

}  // namespace solvarin::group_module
