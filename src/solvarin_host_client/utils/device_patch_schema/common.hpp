// What the parts of the device configuration form share: the kind names, the fixed texts
// and Python's look-ups and tests as they read the schema, the snapshot and the form.
#pragma once

#include <solvarin/support.hpp>

#include <string>

namespace solvarin::device_patch_schema {

namespace py = pybind11;
namespace support = solvarin::support;

// The kind names are C strings, so == between two of them compares addresses. A Python value is
// tested against them by text through equals().
inline constexpr const char *kScalar = "scalar";
inline constexpr const char *kCompound = "compound";
inline constexpr const char *kSlots = "slots";
inline constexpr const char *kMap = "map";
inline constexpr const char *kPerDeviceChannel = "per_device_channel";
inline constexpr const char *kPerDeviceChannelScalar = "per_device_channel_scalar";
inline constexpr const char *kPerAdcChannel = "per_adc_channel";
inline constexpr const char *kJson = "json";

inline constexpr const char *kPersistTitle = "本地与连接（persist_file_keys）";
inline constexpr const char *kUpdateTitle = "运行参数（update_device）";
inline constexpr const char *kOtherTitle = "其他运行参数";
inline constexpr const char *kOtherDescription = "未在上文分组中声明的 update_keys。";
inline constexpr const char *kSeparator = " — ";  // with U+2014

// ---------------------------------------------------------------------------------------
// Python's look-ups and tests

inline py::object owned(PyObject *value) {
  // Takes over a new reference, as calls like PyObject_GetItem return. A borrowed one passed here
  // would be released once too often. Null means the call failed with a Python exception set,
  // which is rethrown in C++.
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// `mapping.get(key)`: a dictionary's own look-up, any other object's `get`.
inline py::object get(py::handle mapping, py::handle key) {
  // Only an exact dict takes the short cut, since a subclass may override get and must have its
  // own method called.
  if (PyDict_CheckExact(mapping.ptr())) {
    // The result is a borrowed reference, and null means either a missing key or a failed look-up,
    // such as an unhashable key; PyErr_Occurred tells them apart. A missing key gives None, so
    // callers cannot distinguish it from a stored None.
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value ? value : Py_None);
  }
  return mapping.attr("get")(key);
}

// `mapping[key]`, KeyError carrying the key.
inline py::object item(py::handle mapping, py::handle key) {
  return owned(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

inline bool has_key(py::handle mapping, py::handle key) {
  return support::contains(mapping, key);
}

inline bool equals(py::handle a, const char *text) {
  // The comparison may run Python code and fail, giving -1, which must not be read as true. A
  // value that is no string, such as None, simply compares unequal.
  const int result = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// Accepts subclasses of dict too, unlike the exact check in get().
inline bool is_dict(py::handle value) {
  return PyDict_Check(value.ptr());
}
inline bool is_list(py::handle value) {
  return PyList_Check(value.ptr());
}
inline bool is_list_or_tuple(py::handle value) {
  return is_list(value) || PyTuple_Check(value.ptr());
}
// Wider than is_dict: a read-only mappingproxy passes here but not there.
inline bool is_mapping(py::handle value) {
  return support::is_instance(value, support::module_attr("collections.abc", "Mapping"));
}

// The text form of a value: a string as it is, anything else through str().
inline py::str text_form(py::handle value) {
  // A string comes back as the same object with one more reference, not as a copy.
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::str(value);
}

// `value or fallback`.
inline py::object or_else(py::object value, py::object fallback) {
  // Every falsy value gives way, not just None: 0 with fallback 5 yields 5. Unlike Python's `or`,
  // the fallback has been evaluated before the call, even when it is not used.
  return support::truth(value) ? value : fallback;
}

// The first key of a non-empty options dictionary, else None.
inline py::object first_option(py::handle options) {
  if (!is_dict(options) || PyDict_GET_SIZE(options.ptr()) == 0) return py::none();
  // First means first inserted, as dictionaries keep insertion order. The iterator yields borrowed
  // handles, so the key needs its own reference to outlive the dictionary.
  return py::reinterpret_borrow<py::object>(
      (*py::reinterpret_borrow<py::dict>(options).begin()).first);
}

[[noreturn]] inline void wrong_type(const char *arg_name, const char *expected, py::handle value) {
  // Each %.200s cuts its text at 200 bytes, which bounds the message however long a type name is.
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg_name,
               expected, Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

inline void require_dict(py::handle value, const char *arg_name) {
  if (!is_dict(value)) wrong_type(arg_name, "dict", value);
}

// Calls dict(mapping), so the result is a new plain dict even for a subclass, but a shallow one:
// nested values are shared with the source.
inline py::dict new_dict_of(py::handle mapping) {
  return owned(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), mapping.ptr()));
}

// A new dictionary of `base`'s entries with `over`'s written over them.
inline py::dict overlay(py::handle base, py::handle over) {
  // Neither input is changed. The merge is one level deep: {a: 1, b: 2} overlaid with {b: 3, c: 4}
  // gives {a: 1, b: 3, c: 4}, and a nested dictionary in `over` replaces the one in `base` whole.
  // Replaced keys keep their position from `base`.
  py::dict result;
  if (PyDict_Update(result.ptr(), base.ptr()) < 0) throw py::error_already_set();
  if (PyDict_Update(result.ptr(), over.ptr()) < 0) throw py::error_already_set();
  return result;
}

// Functions of the form and of the updates, called by each other and bound in module.cpp.
py::dict normalize_field_spec(py::handle key, py::handle spec);
bool effective_readonly(py::handle spec, py::handle default_readonly);
py::dict merged_channel_roles(py::handle spec, py::handle schema_channel_roles);
bool map_entry_applicable(py::handle map_key, py::handle spec, py::handle ch_roles);
bool per_channel_field_applicable(py::handle ch, py::handle field_name, py::handle spec,
                                  py::handle ch_roles);
bool scalar_channel_row_applicable(py::handle ch, py::handle spec, py::handle ch_roles);
py::list expand_one_top_key(py::handle key, py::handle spec, py::handle values, py::handle source,
                            py::handle default_readonly, py::handle schema_channel_roles);
py::object expand_group(py::handle group_id, py::handle group_title, py::handle specs,
                        py::handle values, py::handle default_readonly,
                        py::handle group_description, py::handle schema_channel_roles);
py::dict build_device_config_ui_payload(py::handle schema, py::handle values, py::handle connected);

// Members without an initializer start as null handles, not as None, so they must be assigned
// before they are used as Python objects; the others start as a real empty string or None.
// Creating, copying and destroying a row touches reference counts and so needs the GIL.
struct ScalarRow {
  py::object id, title, dtype, value;
  bool readonly = false;
  py::object binding;
  py::object description = py::str(""), unit = py::str("");
  py::object options = py::none(), min_v = py::none(), max_v = py::none();
  py::object source;
};
py::dict scalar_field(const ScalarRow &row);

py::dict collate_updates_from_bindings(py::handle patches);
void validate_patches_against_schema(py::handle schema, py::handle updates,
                                     py::handle allow_persist, py::handle allow_update);
py::dict merge_updates_with_device_state(py::handle updates, py::handle current, py::handle schema);
py::object default_scalar_for_update_spec(py::handle spec);
py::dict default_compound_or_slots(py::handle spec);
py::dict default_map_from_spec(py::handle spec);
py::dict default_per_device_channel(py::handle spec);
py::dict default_per_device_channel_scalar(py::handle spec);
void ensure_update_keys_defaults(py::handle schema, py::handle data);
void overlay_config_ui_field_values(py::handle ui, py::handle values);
py::object compact_config_ui_for_transport(py::handle ui);

}  // namespace solvarin::device_patch_schema
