// ConfigForms: the typed option form with which templates, plugins, fitters, space seeders
// and device models declare their settings, and through which user values are converted,
// validated and handed out with the defaults filled in.
//
// Everything here works on Python objects through the runtime's own protocols (truth value,
// comparison, membership, int()/float(), json.loads), because the form's behaviour is
// defined by what those give for whatever a caller passes in, subclasses included.
#include <solvarin/support.hpp>

#include <utility>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// ---------------------------------------------------------------------------------------
// Python protocol helpers
// ---------------------------------------------------------------------------------------

bool equals_text(py::handle value, const char *text) {
  return support::compare(value, py::str(text), Py_EQ);
}

bool is_text(py::handle value) {
  return PyUnicode_Check(value.ptr());
}
bool is_list(py::handle value) {
  return PyList_Check(value.ptr());
}
bool is_dict(py::handle value) {
  return PyDict_Check(value.ptr());
}
bool is_exact_bool(py::handle value) {
  return Py_IS_TYPE(value.ptr(), &PyBool_Type);
}

py::object length_of(py::handle value) {
  const Py_ssize_t size = PyObject_Length(value.ptr());
  if (size < 0) throw py::error_already_set();
  return py::int_(size);
}

// Looked up at every call, as a Python module's global names would be.
py::object to_int(py::handle value) {
  return support::module_attr("builtins", "int")(value);
}
py::object to_float(py::handle value) {
  return support::module_attr("builtins", "float")(value);
}
py::object json_loads(py::handle text) {
  return support::module_attr("json", "loads")(text);
}

py::object entry(py::handle mapping, const char *key) {
  return py::reinterpret_borrow<py::object>(mapping)[py::str(key)];
}

// The two private tables, under the names that `self.__x` takes in the class body.
py::object item_table(py::handle self) {
  return self.attr("_ConfigForms__config_items");
}
py::object value_table(py::handle self) {
  return self.attr("_ConfigForms__user_input");
}

// A declaration refused (ValueError) or a user value rejected (RuntimeError), with the
// message looked up in the active language at the moment of the failure.
template <typename... Args>
py::str message(const char *key, const Args &...args) {
  return support::msg(key, py::reinterpret_borrow<py::object>(py::handle(args))...);
}
template <typename... Args>
[[noreturn]] void refuse(const char *key, const Args &...args) {
  support::raise(PyExc_ValueError, message(key, args...));
}
template <typename... Args>
[[noreturn]] void refuse_in_handler(const py::error_already_set &caught, const char *key,
                                    const Args &...args) {
  support::raise_in_handler(PyExc_ValueError, message(key, args...), caught);
}
template <typename... Args>
[[noreturn]] void reject(const char *key, const Args &...args) {
  support::raise(PyExc_RuntimeError, message(key, args...));
}
template <typename... Args>
[[noreturn]] void reject_in_handler(const py::error_already_set &caught, const char *key,
                                    const Args &...args) {
  support::raise_in_handler(PyExc_RuntimeError, message(key, args...), caught);
}

bool is_value_or_type_error(const py::error_already_set &caught) {
  return support::matches(caught, PyExc_ValueError) || support::matches(caught, PyExc_TypeError);
}

// Inclusive bounds, the lower one tested first; None is no bound.
bool below(py::handle number, py::handle low) {
  return !low.is_none() && support::compare(number, low, Py_LT);
}
bool above(py::handle number, py::handle high) {
  return !high.is_none() && support::compare(number, high, Py_GT);
}

// ---------------------------------------------------------------------------------------
// Converting what `input` receives
// ---------------------------------------------------------------------------------------

py::object input_as_bool(py::handle value) {
  if (is_text(value)) return py::bool_(equals_text(value.attr("lower")(), "true"));
  if (PyLong_Check(value.ptr())) return py::bool_(support::compare(value, py::int_(1), Py_EQ));
  return py::reinterpret_borrow<py::object>(value);
}

py::object convert_input(py::handle dtype, py::handle value) {
  if (equals_text(dtype, "int")) {
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    return to_int(value);
  }
  if (equals_text(dtype, "float")) return to_float(value);
  if (equals_text(dtype, "dict") || equals_text(dtype, "list")) {
    if (is_text(value)) return json_loads(value);
    return py::reinterpret_borrow<py::object>(value);
  }
  if (equals_text(dtype, "bool")) return input_as_bool(value);
  return py::reinterpret_borrow<py::object>(value);
}

// The one fixed English text: the value as given, not the text of the conversion error,
// so that the user sees what they typed.
py::str conversion_failure_text(py::handle field, py::handle dtype, py::handle value) {
  py::list parts;
  parts.append(py::str("Cannot read the value of field `"));
  parts.append(py::str(field));
  parts.append(py::str("` as type "));
  parts.append(py::str(dtype));
  parts.append(py::str(": "));
  parts.append(py::str(value));
  return py::str("").attr("join")(parts);
}

void input_value(py::object self, py::object field, py::object value) {
  py::object items = item_table(self);
  if (!support::contains(items, field)) return;
  py::object dtype = entry(items[field], "dtype");
  py::object converted;
  try {
    converted = convert_input(dtype, value);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::raise_in_handler(PyExc_RuntimeError, conversion_failure_text(field, dtype, value),
                              caught);
  }
  value_table(self)[field] = converted;
}

// ---------------------------------------------------------------------------------------
// Validation and the settings dictionary
// ---------------------------------------------------------------------------------------

// None when the form has no such attribute; any other failure of the lookup passes through.
py::object find_validator(py::handle self, py::handle dtype) {
  py::str name = py::str("_validate_") + py::str(dtype);
  PyObject *found = PyObject_GetAttr(self.ptr(), name.ptr());
  if (found) return py::reinterpret_steal<py::object>(found);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// An optional field whose default is None, holding None, was never really given a value:
// reading `user_input` writes that None in, and no validator but the text one accepts
// None, so counting it as given would make every read after the first fail.
bool counts_as_absent(py::handle value, py::handle item) {
  return value.is_none() && entry(item, "default").is_none();
}

void validate_values(py::object self) {
  py::object items = item_table(self);
  for (py::handle pair : value_table(self).attr("items")()) {
    py::object field = pair[py::int_(0)];
    py::object value = pair[py::int_(1)];
    if (!support::contains(items, field)) continue;
    py::object item = items[field];
    if (support::truth(entry(item, "necessary"))) {
      if (value.is_none()) reject("config_forms_required", entry(item, "title"));
    } else if (counts_as_absent(value, item)) {
      continue;
    }
    py::object dtype = entry(item, "dtype");
    py::object validator = find_validator(self, dtype);
    if (validator.is_none()) reject("config_forms_unsupported_dtype", dtype);
    validator(value, item);
  }
}

py::object read_user_input(py::object self) {
  self.attr("validate")();
  py::object values = value_table(self);
  for (py::handle pair : item_table(self).attr("items")()) {
    py::object field = pair[py::int_(0)];
    py::object item = pair[py::int_(1)];
    if (support::contains(values, field)) continue;
    py::object default_value = entry(item, "default");
    if (support::truth(entry(item, "necessary")) && default_value.is_none()) {
      reject("config_forms_required", entry(item, "title"));
    }
    values[field] = default_value;
  }
  return values;
}

// ---------------------------------------------------------------------------------------
// The validators: (value, item) -> None, RuntimeError on failure; none changes the value.
// ---------------------------------------------------------------------------------------

void check_input_bounds(py::handle number, py::handle item) {
  py::object low = entry(item, "min");
  py::object high = entry(item, "max");
  if (below(number, low) || above(number, high)) {
    reject("config_forms_input_between", entry(item, "title"), low, high);
  }
}

template <py::object (*Convert)(py::handle)>
void validate_number(py::handle value, py::handle item, const char *not_a_number_key) {
  py::object number;
  try {
    number = Convert(value);
  } catch (py::error_already_set &caught) {
    if (!is_value_or_type_error(caught)) throw;
    reject_in_handler(caught, not_a_number_key, entry(item, "title"));
  }
  check_input_bounds(number, item);
}

void check_length(py::handle value, py::handle item) {
  py::object max_length = entry(item, "max_length");
  if (max_length.is_none()) return;
  if (support::compare(length_of(value), max_length, Py_GT)) {
    reject("config_forms_exceed_length", entry(item, "title"), max_length);
  }
}

void validate_enum(py::object value, py::object item) {
  py::object options = entry(item, "options");
  auto check_option = [&](py::handle choice) {
    if (!options.is_none() && !support::contains(options, choice)) {
      reject("config_forms_invalid_option", entry(item, "title"), choice);
    }
  };
  if (support::truth(entry(item, "multi_choose"))) {
    if (!is_list(value)) reject("config_forms_multi_selection", entry(item, "title"));
    for (py::handle element : value) check_option(element);
    return;
  }
  check_option(value);
}

void validate_str(py::object value, py::object item) {
  if (!is_text(value)) reject("config_forms_require_string", entry(item, "title"));
  check_length(value, item);
}

// A JSON container: the length first (of whatever is stored, so a text counts characters),
// then the type, where a text passes whenever it parses, whatever it holds.
template <bool (*IsContainer)(py::handle)>
void validate_json_container(py::object value, py::object item) {
  check_length(value, item);
  if (is_text(value)) {
    try {
      json_loads(value);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      reject_in_handler(caught, "config_forms_require_json", entry(item, "title"));
    }
    return;
  }
  if (!IsContainer(value)) reject("config_forms_require_json", entry(item, "title"));
}

void validate_bool(py::object value, py::object item) {
  if (!is_exact_bool(value)) reject("config_forms_require_boolean", entry(item, "title"));
}

// ---------------------------------------------------------------------------------------
// Declarations: each add_* checks its own arguments, then stores the item in its dtype's
// key order (a field added again keeps its first place) and returns the form.
// ---------------------------------------------------------------------------------------

py::object store_item(py::object self, py::object field, py::dict item) {
  item_table(self)[field] = item;
  return self;
}

py::dict item_head(py::handle field, py::handle title, const char *dtype) {
  py::dict item;
  item["field"] = field;
  item["title"] = title;
  item["dtype"] = py::str(dtype);
  return item;
}

void check_numeric_default(py::object /*self*/, py::object dtype, py::object default_value,
                           py::object min_val, py::object max_val) {
  if (default_value.is_none()) return;
  py::object number = default_value;
  try {
    if (equals_text(dtype, "integer")) {
      number = to_int(default_value);
    } else if (equals_text(dtype, "float")) {
      number = to_float(default_value);
    }
  } catch (py::error_already_set &caught) {
    if (!is_value_or_type_error(caught)) throw;
    refuse_in_handler(caught, "config_forms_number_check", dtype);
  }
  if (below(number, min_val) || above(number, max_val)) {
    refuse("config_forms_number_between", min_val, max_val);
  }
}

py::object add_numeric(py::object self, const char *dtype, const char *dtype_word, py::object field,
                       py::object title, py::object min_val, py::object max_val,
                       py::object necessary, py::object default_value, py::object flag) {
  self.attr("_validate_numeric_default")(py::str(dtype_word), default_value, min_val, max_val);
  py::dict item = item_head(field, title, dtype);
  item["min"] = min_val;
  item["max"] = max_val;
  item["necessary"] = necessary;
  item["default"] = default_value;
  item["flag"] = flag;
  return store_item(self, field, item);
}

void check_max_length(py::handle max_length, py::handle field) {
  if (!max_length.is_none() && !PyLong_Check(max_length.ptr())) {
    refuse("config_forms_max_length", field);
  }
}

// A text default is replaced by its JSON parse, whatever that holds; any other default
// must already be the container itself.
template <bool (*IsContainer)(py::handle)>
py::object settle_json_default(py::object default_value, py::handle field, const char *key) {
  if (default_value.is_none()) return default_value;
  if (is_text(default_value)) {
    try {
      return json_loads(default_value);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      refuse_in_handler(caught, key, field);
    }
  }
  if (!IsContainer(default_value)) refuse(key, field);
  return default_value;
}

template <bool (*IsContainer)(py::handle)>
py::object add_json_container(py::object self, const char *dtype, const char *key, py::object field,
                              py::object title, py::object max_length, py::object necessary,
                              py::object default_value, py::object flag) {
  py::object settled = settle_json_default<IsContainer>(default_value, field, key);
  check_max_length(max_length, field);
  py::dict item = item_head(field, title, dtype);
  item["max_length"] = max_length;
  item["necessary"] = necessary;
  item["default"] = settled;
  item["flag"] = flag;
  return store_item(self, field, item);
}

py::object options_from_list(py::handle options) {
  py::dict table;
  for (py::handle element : options) table[element] = element;
  return table;
}

// Without options there is nothing a text could be found among, so a text default is
// refused rather than stored unchecked.
void require_option(py::handle options, py::handle choice) {
  if (options.is_none() || !support::contains(options, choice)) {
    refuse("config_forms_default_value_not_found", choice);
  }
}

py::object settle_enum_default(py::handle options, py::object default_value) {
  if (default_value.is_none()) {
    if (options.is_none()) return default_value;
    // next(iter(options)): a mapping that iterates empty raises StopIteration.
    return support::module_attr("builtins", "next")(py::iter(options));
  }
  if (is_text(default_value)) {
    require_option(options, default_value);
  } else if (is_list(default_value)) {
    for (py::handle element : default_value) {
      if (is_text(element)) require_option(options, element);
    }
  }
  return default_value;
}

py::object add_enum(py::object self, py::object field, py::object title, py::object options,
                    py::object multi_choose, py::object necessary, py::object default_value,
                    py::object flag) {
  if (is_list(options)) options = options_from_list(options);
  if (!options.is_none() && (!is_dict(options) || !support::truth(options))) {
    refuse("config_forms_options_empty");
  }
  py::object settled = settle_enum_default(options, default_value);
  py::dict item = item_head(field, title, "enum");
  item["options"] = options;
  item["multi_choose"] = multi_choose;
  item["necessary"] = necessary;
  item["default"] = settled;
  item["flag"] = flag;
  return store_item(self, field, item);
}

py::object add_string(py::object self, py::object field, py::object title, py::object max_length,
                      py::object necessary, py::object multi_line, py::object default_value,
                      py::object flag, py::object is_python_script) {
  const bool script = support::truth(is_python_script);
  if (!default_value.is_none() && !is_text(default_value)) {
    refuse("config_forms_string_default", field);
  }
  check_max_length(max_length, field);
  py::dict item = item_head(field, title, "str");
  item["max_length"] = max_length;
  item["necessary"] = necessary;
  item["multi_line"] = multi_line;
  item["default"] = default_value;
  item["flag"] = flag;
  item["is_python_script"] = py::bool_(script);
  return store_item(self, field, item);
}

py::object add_boolean(py::object self, py::object field, py::object title, py::object necessary,
                       py::object default_value, py::object flag) {
  if (!is_exact_bool(default_value)) refuse("config_forms_boolean_default", field);
  py::dict item = item_head(field, title, "bool");
  item["necessary"] = necessary;
  item["default"] = default_value;
  item["flag"] = flag;
  return store_item(self, field, item);
}

py::object add_text(py::object self, py::object field, py::object title, py::object flag) {
  py::dict item = item_head(field, title, "text");
  item["necessary"] = py::bool_(false);
  item["default"] = py::str("");
  item["flag"] = flag;
  return store_item(self, field, item);
}

// ---------------------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------------------

constexpr const char *kClassDoc =
    "A typed options form.\n\n"
    "Declaring code adds one item per setting (add_integer, add_string, ...); the user's\n"
    "values are given with input(), checked with validate() and read back, defaults\n"
    "filled in, through the property user_input.";

constexpr const char *kAddEnumDoc =
    "Add an enumeration configuration item\n\n"
    "field: the field name. title: the title shown to the user.\n"
    "options: a non-empty dictionary of allowed value -> description, a list of allowed\n"
    "values, or None for no set of options.\n"
    "multi_choose: whether several options may be chosen (the value is then a list).\n"
    "necessary: whether the field must have a value.\n"
    "default: an option, or a list of options; None takes the first option.\n"
    "flag: a free text for whoever reads the item table.";

constexpr const char *kAddIntegerDoc =
    "Add an integer configuration item\n\n"
    "field: the field name. title: the title shown to the user.\n"
    "min_val, max_val: inclusive bounds, None for no bound.\n"
    "necessary: whether the field must have a value.\n"
    "default: the value used when none is given; int() of it must lie within the bounds.\n"
    "flag: a free text for whoever reads the item table.";

constexpr const char *kAddFloatDoc =
    "Add a floating-point configuration item\n\n"
    "field: the field name. title: the title shown to the user.\n"
    "min_val, max_val: inclusive bounds, None for no bound.\n"
    "necessary: whether the field must have a value.\n"
    "default: the value used when none is given; float() of it must lie within the bounds.\n"
    "flag: a free text for whoever reads the item table.";

constexpr const char *kAddDictDoc =
    "Add a dictionary configuration item\n\n"
    "field: the field name. title: the title shown to the user.\n"
    "max_length: the largest number of keys, None for no limit.\n"
    "necessary: whether the field must have a value.\n"
    "default: a dictionary, a JSON text (stored parsed) or None.\n"
    "flag: a free text for whoever reads the item table.";

constexpr const char *kAddListDoc =
    "Add a list configuration item\n\n"
    "field: the field name. title: the title shown to the user.\n"
    "max_length: the largest number of elements, None for no limit.\n"
    "necessary: whether the field must have a value.\n"
    "default: a list, a JSON text (stored parsed) or None.\n"
    "flag: a free text for whoever reads the item table.";

constexpr const char *kAddStringDoc =
    "Add a string configuration item\n\n"
    "field: the field name. title: the title shown to the user.\n"
    "max_length: the largest number of characters, None for no limit.\n"
    "necessary: whether the field must have a value.\n"
    "multi_line: display hint, the text is edited on several lines.\n"
    "default: a text or None.\n"
    "flag: a free text for whoever reads the item table.\n"
    "is_python_script: display hint, the text is a Python script.";

constexpr const char *kAddBooleanDoc =
    "Add a boolean configuration item\n\n"
    "field: the field name. title: the title shown to the user.\n"
    "necessary: whether the field must have a value.\n"
    "default: True or False.\n"
    "flag: a free text for whoever reads the item table.";

constexpr const char *kAddTextDoc =
    "Add a descriptive text item (non-configurable)\n\n"
    "field: the field name. title: the text shown (a note, a heading).\n"
    "flag: a free text for whoever reads the item table.";

constexpr const char *kNumericDefaultDoc =
    "Internal method to validate numeric default values\n\n"
    "dtype: \"integer\" or \"float\". default: the default to check (None passes).\n"
    "min_val, max_val: inclusive bounds, None for no bound.";

void bind_accessors(support::ClassBuilder &cls) {
  cls.def("__init__",
          [](py::object self) {
            self.attr("_ConfigForms__config_items") = py::dict();
            self.attr("_ConfigForms__user_input") = py::dict();
          })
      .def(
          "__getitem__",
          [](py::object self, py::object item) -> py::object {
            if (!support::contains(value_table(self), item)) return py::none();
            py::object values = self.attr("user_input");
            return values[item];
          },
          "The field's value (after validating every value), or None if it has none.",
          py::arg("item"))
      // With __getitem__ alone, `x in form` and iter(form) would fall back to reading
      // form[0], form[1], ... for ever (every missing field reads as None): the form is
      // declared not iterable instead.
      .attr("__iter__", py::none())
      .def(
          "keys", [](py::object self) { return self.attr("user_input").attr("keys")(); },
          "The fields of user_input.")
      .def(
          "items", [](py::object self) { return self.attr("user_input").attr("items")(); },
          "The (field, value) pairs of user_input.")
      .def(
          "values", [](py::object self) { return self.attr("user_input").attr("values")(); },
          "The values of user_input.")
      .def(
          "len", [](py::object self) { return length_of(value_table(self)); },
          "The number of values held, without validating or filling in defaults.")
      .def_property_readonly(
          "config_items", [](py::object self) { return item_table(self); },
          "The item table: field name -> item dictionary.")
      .def_property_readonly("user_input", &read_user_input,
                             "The values after validation, with the defaults filled in.")
      .def(
          "clear_configs",
          [](py::object self) {
            self.attr("_ConfigForms__config_items") = py::dict();
            self.attr("_ConfigForms__user_input") = py::dict();
          },
          "Forget every item and every value.")
      .def("input", &input_value, "Take the user's value for a declared field.", py::arg("field"),
           py::arg("value"))
      .def("validate", &validate_values, "Check every value held against its item.");
}

// add_integer and add_float: the same item with another dtype and default check.
void def_numeric_adder(support::ClassBuilder &cls, const char *name, const char *dtype,
                       const char *dtype_word, const char *doc) {
  cls.def(
      name,
      [dtype, dtype_word](py::object self, py::object field, py::object title, py::object min_val,
                          py::object max_val, py::object necessary, py::object default_value,
                          py::object flag) {
        return add_numeric(self, dtype, dtype_word, field, title, min_val, max_val, necessary,
                           default_value, flag);
      },
      doc, py::arg("field"), py::arg("title"), py::arg("min_val") = py::none(),
      py::arg("max_val") = py::none(), py::arg("necessary") = true, py::arg("default") = py::none(),
      py::arg("flag") = "");
}

// add_dict and add_list: the same item with another container type and message.
template <bool (*IsContainer)(py::handle)>
void def_json_adder(support::ClassBuilder &cls, const char *name, const char *dtype,
                    const char *key, const char *doc) {
  cls.def(
      name,
      [dtype, key](py::object self, py::object field, py::object title, py::object max_length,
                   py::object necessary, py::object default_value, py::object flag) {
        return add_json_container<IsContainer>(self, dtype, key, field, title, max_length,
                                               necessary, default_value, flag);
      },
      doc, py::arg("field"), py::arg("title"), py::arg("max_length") = py::none(),
      py::arg("necessary") = true, py::arg("default") = py::none(), py::arg("flag") = "");
}

void bind_declarations(support::ClassBuilder &cls) {
  cls.def("add_enum", &add_enum, kAddEnumDoc, py::arg("field"), py::arg("title"),
          py::arg("options"), py::arg("multi_choose") = false, py::arg("necessary") = true,
          py::arg("default") = py::none(), py::arg("flag") = "");
  def_numeric_adder(cls, "add_integer", "int", "integer", kAddIntegerDoc);
  def_numeric_adder(cls, "add_float", "float", "float", kAddFloatDoc);
  def_json_adder<is_dict>(cls, "add_dict", "dict", "config_forms_dict_default", kAddDictDoc);
  def_json_adder<is_list>(cls, "add_list", "list", "config_forms_list_default", kAddListDoc);
  cls.def("add_string", &add_string, kAddStringDoc, py::arg("field"), py::arg("title"),
          py::arg("max_length") = py::none(), py::arg("necessary") = true,
          py::arg("multi_line") = false, py::arg("default") = "", py::arg("flag") = "",
          py::arg("is_python_script") = false)
      .def("add_boolean", &add_boolean, kAddBooleanDoc, py::arg("field"), py::arg("title"),
           py::arg("necessary") = true, py::arg("default") = false, py::arg("flag") = "")
      .def("add_text", &add_text, kAddTextDoc, py::arg("field"), py::arg("title"),
           py::arg("flag") = "")
      .def("_validate_numeric_default", &check_numeric_default, kNumericDefaultDoc,
           py::arg("dtype"), py::arg("default"), py::arg("min_val"), py::arg("max_val"));
}

void bind_validators(support::ClassBuilder &cls) {
  cls.def(
         "_validate_enum",
         [](py::object, py::object value, py::object config) { validate_enum(value, config); },
         py::arg("value"), py::arg("config"))
      .def(
          "_validate_int",
          [](py::object, py::object value, py::object config) {
            validate_number<to_int>(value, config, "config_forms_require_integer");
          },
          py::arg("value"), py::arg("config"))
      .def(
          "_validate_float",
          [](py::object, py::object value, py::object config) {
            validate_number<to_float>(value, config, "config_forms_require_float");
          },
          py::arg("value"), py::arg("config"))
      .def(
          "_validate_str",
          [](py::object, py::object value, py::object config) { validate_str(value, config); },
          py::arg("value"), py::arg("config"))
      .def(
          "_validate_dict",
          [](py::object, py::object value, py::object config) {
            validate_json_container<is_dict>(value, config);
          },
          py::arg("value"), py::arg("config"))
      .def(
          "_validate_list",
          [](py::object, py::object value, py::object config) {
            validate_json_container<is_list>(value, config);
          },
          py::arg("value"), py::arg("config"))
      .def(
          "_validate_bool",
          [](py::object, py::object value, py::object config) { validate_bool(value, config); },
          py::arg("value"), py::arg("config"))
      .def(
          "_validate_text", [](py::object, py::object, py::object) {}, py::arg("value"),
          py::arg("config"));
}

}  // namespace

SOLVARIN_MODULE(config_forms, m) {
  support::ClassBuilder cls(m, "ConfigForms");
  cls.doc(kClassDoc);
  bind_accessors(cls);
  bind_declarations(cls);
  bind_validators(cls);
  cls.finish();
}
