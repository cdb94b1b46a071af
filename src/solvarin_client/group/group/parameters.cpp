// The group base: the typed parameter encoding, the group's state, reading and writing
// parameters, and the group extension settings.
#include "group.hpp"

namespace solvarin::group_module {

namespace {

// ---------------------------------------------------------------------------------------
// Typed parameter encoding
// ---------------------------------------------------------------------------------------

py::object wave_package_class() {
  return support::module_attr("solvarin_client.waveform.waveform", "WavePackage");
}

// Calls the type's own tp_repr slot instead of repr(), so a subclass that overrides __repr__ still
// gives plain text: an IntEnum member worth 3 is written as "3", which decode_common can read
// back.
py::object base_repr(PyTypeObject *type, py::handle value) {
  return support::steal(type->tp_repr(value.ptr()));
}

// str() of a value for an error text. A value whose str() itself fails (an integer beyond
// the runtime's digit limit) is shown by its type, so the error being reported survives.
py::object display_text(py::handle value) {
  PyObject *text = PyObject_Str(value.ptr());
  if (text) return support::steal(text);
  // Only errors derived from Exception are swallowed; a KeyboardInterrupt or SystemExit goes on to
  // the caller. The pending error has to be cleared before the format call below, because Python
  // code must not run with one set.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return py::str("<{} object>").format(py::str(Py_TYPE(value.ptr())->tp_name));
}

py::tuple pair(py::handle text, const char *tag) {
  return py::make_tuple(text, tag);
}

// Picks the tag by the first test that matches, so the order matters. bool is a subclass of int
// and must come before it, or True would be written as ("1", "int") instead of ("True", "bool").
// The built-in types come first, so plain values need neither the WavePackage class nor numpy to
// be looked up. Each tag written here has a matching branch on the reading side.
py::tuple serialize_unguarded(py::handle key, py::handle value, bool compact) {
  PyObject *raw = value.ptr();
  // The empty text only fills the place: the reader goes by the "none" tag and ignores the text.
  if (value.is_none()) return pair(py::str(""), "none");
  if (PyUnicode_Check(raw)) return pair(value, "str");
  if (PyBool_Check(raw)) return pair(py::str(raw == Py_True ? "True" : "False"), "bool");
  if (PyLong_Check(raw)) return pair(base_repr(&PyLong_Type, value), "int");
  if (PyFloat_Check(raw)) return pair(base_repr(&PyFloat_Type, value), "float");
  if (PyList_Check(raw)) return pair(json_dumps(value, compact), "list");
  if (PyTuple_Check(raw)) return pair(json_dumps(value, compact), "tuple");
  if (PyDict_Check(raw)) return pair(json_dumps(value, compact), "dict");
  if (support::is_instance(value, wave_package_class())) {
    // The object's serialize() result is what becomes JSON; decode_common undoes the two steps in
    // reverse, parsing first and then calling deserialize.
    return pair(json_dumps(value.attr("serialize")(), compact), "wave_package");
  }
  if (PyComplex_Check(raw)) return pair(base_repr(&PyComplex_Type, value), "complex");
  if (support::is_instance(value, support::module_attr("numpy", "ndarray"))) {
    return pair(array_json(value, compact), "ndarray");
  }
  support::raise(PyExc_RuntimeError,
                 support::msg("group_unknown_parameter_type", support::borrow(key.ptr())));
}

}  // namespace

py::tuple serialize_parameter(py::object key, py::object value, py::object json_compact) {
  try {
    // json_compact is evaluated inside the try as well, so a failing truth test is reported as a
    // dump failure of this key, like an error from the encoding itself.
    return serialize_unguarded(key, value, support::truth(json_compact));
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::raise_from(
        PyExc_RuntimeError,
        support::msg("group_wrong_space_param_dump_failed", key, display_text(value)), caught);
  }
}

namespace {

// Calls the built-in type on the value as Python's list(x) or dict(x) would. For a list or dict
// this gives a new shallow copy; for "tuple" it is what restores the type, since JSON "[1, 2]"
// parses to a list and must become (1, 2).
py::object call_type(PyTypeObject *type, py::handle value) {
  return support::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(type), value.ptr()));
}

// Uses str.lower itself, so a str subclass cannot substitute its own. "True" and "TRUE" count as
// true; any other text, including "1" and " true" with its space, counts as false.
bool text_means_true(py::handle text) {
  py::object lowered =
      support::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type)).attr("lower")(text);
  return PyUnicode_CompareWithASCIIString(lowered.ptr(), "true") == 0;
}

// The tags whose reading is the same for a single text and inside the parallel lists.
std::optional<py::object> decode_common(py::handle value, std::string_view tag) {
  if (tag == "none") return py::none();
  // The value is handed back without conversion or a type check, so in the parallel lists a
  // non-text value under "str" keeps its type.
  if (tag == "str") return support::borrow(value.ptr());
  // Accepts numbers as well as texts, as int() does: "12" gives 12 and the float 3.7 gives 3,
  // while the text "3.7" raises ValueError.
  if (tag == "int") return support::steal(PyNumber_Long(value.ptr()));
  if (tag == "float") return support::steal(PyNumber_Float(value.ptr()));
  if (tag == "list") return call_type(&PyList_Type, json_loads(value));
  if (tag == "tuple") return call_type(&PyTuple_Type, json_loads(value));
  if (tag == "dict") return call_type(&PyDict_Type, json_loads(value));
  if (tag == "wave_package") {
    return wave_package_class().attr("deserialize")(json_loads(value));
  }
  if (tag == "complex") return call_type(&PyComplex_Type, value);
  if (tag == "ndarray") return array_from_json(value);
  // An empty optional means the tag is not handled here, which keeps it apart from a decoded None.
  // "bool" also ends here, so both callers deal with it before calling.
  return std::nullopt;
}

}  // namespace

// Decodes one text by its tag. An unknown tag gives None here, whereas decode_position raises for
// it, and decoding errors reach the caller without the wrapping that deserialize_parameter adds.
py::object deserialize_single_parameter(py::object text, py::object tag) {
  require_text(text, "_v");
  require_text(tag, "_t");
  const std::string_view name = tag_text(tag);
  if (name == "bool") return py::bool_(text_means_true(text));
  if (auto decoded = decode_common(text, name)) return *decoded;
  return py::none();
}

namespace {

// One position of the parallel lists. A value under "bool" that is neither a text nor an
// integer is refused rather than dropped, so a caller never gets a map that silently
// lacks a key it sent.
py::object decode_position(py::handle key, py::handle value, py::handle tag) {
  const std::string_view name = tag_text(tag);
  if (name == "bool") {
    if (PyUnicode_Check(value.ptr())) return py::bool_(text_means_true(value));
    // Only an integer equal to 1 is true: 1 gives True, 0 and 2 give False. Python's own True and
    // False take this branch too, being integers.
    if (PyLong_Check(value.ptr())) return py::bool_(support::compare(value, py::int_(1), Py_EQ));
    PyErr_Format(PyExc_TypeError, "a bool parameter must be a text or an integer, not %.200s",
                 Py_TYPE(value.ptr())->tp_name);
    // error_already_set picks up the error PyErr_Format has just set; deserialize_parameter then
    // wraps it with the key, tag and value.
    throw py::error_already_set();
  }
  if (auto decoded = decode_common(value, name)) return *decoded;
  support::raise(PyExc_RuntimeError,
                 support::msg("group_unknown_parameter_type", support::borrow(key.ptr())));
}

// The argument must be a real list, because the PyList_GET_ macros check nothing;
// deserialize_parameter makes sure of that with require_list before calling.
std::vector<py::object> items_of(py::handle list) {
  std::vector<py::object> items;
  const Py_ssize_t size = PyList_GET_SIZE(list.ptr());
  items.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i)
    items.push_back(support::borrow(PyList_GET_ITEM(list.ptr(), i)));
  return items;
}

}  // namespace

py::dict deserialize_parameter(py::object keys, py::object values, py::object tags) {
  require_list(keys, "_keys");
  require_list(values, "_values");
  require_list(tags, "_types");
  // Held references: a decoder that runs Python code cannot pull items out from under us.
  const auto key_items = items_of(keys);
  const auto value_items = items_of(values);
  const auto tag_items = items_of(tags);
  // The shortest list sets the number of entries, as zip() does: three keys, three values and two
  // tags give two entries, and the surplus is ignored.
  const size_t count = std::min({key_items.size(), value_items.size(), tag_items.size()});
  py::dict result;
  for (size_t i = 0; i < count; ++i) {
    const py::object &key = key_items[i];
    const py::object &value = value_items[i];
    const py::object &tag = tag_items[i];
    py::object decoded;
    // The first position that fails ends the whole call, so no partly filled map is returned.
    try {
      decoded = decode_position(key, value, tag);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      support::raise_from(
          PyExc_RuntimeError,
          support::msg("group_wrong_space_param_parse_failed", key, tag, display_text(value)),
          caught);
    }
    // A repeated key keeps its last value. The store is outside the try, so an unhashable key
    // raises its own TypeError, not the parse error.
    result[key] = decoded;
  }
  return result;
}

namespace {

// ---------------------------------------------------------------------------------------
// Group state
// ---------------------------------------------------------------------------------------

py::object group_class() {
  return support::module_attr(kModuleName, "Group");
}

}  // namespace

py::object temporaries(py::handle self) {
  // The attribute name is written in Python's mangled form for a `__` name in class Group, since
  // C++ gets no mangling. It stays the same for subclasses, so their instances reach the same
  // state.
  return self.attr("_Group__temporary_parameters");
}
py::object queue_of(py::handle self) {
  return self.attr("_Group__space_parameter_waiting_for_submit");
}

namespace {
py::object space_maps(py::handle self) {
  // One dict per space, keyed by space id. space_parameters_of returns the entry of the selected
  // space.
  return self.attr("_Group__space_parameters");
}

[[noreturn]] void space_not_set() {
  support::raise(PyExc_RuntimeError, support::msg("group_space_id_not_set"));
}

}  // namespace

// Checks and converts every argument before the first setattr, so a refused argument leaves no
// half-written state on the object.
void group_init(py::object self, py::object group_name, py::object space_id,
                py::object space_version, py::object space_parameters,
                py::object temporary_parameters) {
  require_text(group_name, "group_name");
  space_id = support::real_as_int_or_none(space_id, "space_id");
  space_version = support::real_as_int_or_none(space_version, "space_version");
  require_dict_or_none(space_parameters, "space_parameters");
  require_dict_or_none(temporary_parameters, "temporary_parameters");

  py::setattr(self, "_Group__group_name", group_name);
  py::setattr(self, "_Group__space_id", space_id);
  py::setattr(self, "_Group__space_version", space_version);
  // A dict passed in is kept itself, not copied, so later temporary values show up in the caller's
  // dict and clearing them empties it too.
  py::setattr(self, "_Group__temporary_parameters",
              temporary_parameters.is_none() ? py::dict() : temporary_parameters);
  py::setattr(self, "_Group__parameter_description", py::dict());
  py::setattr(self, "_Group__space_parameter_waiting_for_submit", py::dict());
  // Zero makes the first read count as stale, because the current time minus 0.0 is far above the
  // two-second limit in refresh_if_stale.
  py::setattr(self, "last_download_space_parameter_time", py::float_(0.0));
  py::dict maps;
  // Without a space id the map of spaces starts empty and space_parameters is not stored, as there
  // is no id to file it under.
  if (!space_id.is_none()) {
    maps[space_id] = space_parameters.is_none() ? py::dict() : space_parameters;
  }
  py::setattr(self, "_Group__space_parameters", maps);
}

void set_space_id(py::object self, py::object space_id) {
  py::setattr(self, "_Group__space_id", space_id);
  py::object maps = space_maps(self);
  // An id seen before keeps its values, so switching away and back loses nothing; a new id gets an
  // empty dict, so that looking up the selected space finds an entry.
  if (!support::contains(maps, space_id)) maps[space_id] = py::dict();
}

py::object space_parameters_of(py::object self) {
  py::object space_id = self.attr("space_id");
  if (space_id.is_none()) space_not_set();
  // Returns the stored dict itself, not a copy, so writes to the result change the group's own
  // state.
  return space_maps(self)[space_id];
}

py::list parent_space_ids(py::object self) {
  return support::copy_list(space_maps(self).attr("keys")());  // a new list
}

namespace {

// The parameter-key syntax "^/([^/]+)(/[^/]+)*$" as a full match: a leading slash, no empty
// segment and no trailing slash.
bool key_format_ok(py::handle key) {
  // Reads the characters directly, so the key must already be known to be a text. The length test
  // also refuses "" and "/".
  const Py_ssize_t size = PyUnicode_GET_LENGTH(key.ptr());
  if (size < 2 || PyUnicode_READ_CHAR(key.ptr(), 0) != '/') return false;
  // Starting with the leading slash as the previous character lets the loop refuse "//a" at its
  // first step. "/a//b" fails at the second of the paired slashes, and "/a/" passes the loop but
  // fails the last test.
  Py_UCS4 previous = '/';
  for (Py_ssize_t i = 1; i < size; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(key.ptr(), i);
    if (c == '/' && previous == '/') return false;
    previous = c;
  }
  return previous != '/';
}

}  // namespace

bool check_key_format(py::object, py::object key) {
  require_text(key, "key");
  return key_format_ok(key);
}

namespace {

// ---------------------------------------------------------------------------------------
// Reading parameters
// ---------------------------------------------------------------------------------------

// The temporary value of `key`, or None when it has none (or holds None).
py::object temporary_value(py::handle temps, py::handle key) {
  return get_or_none(temps, key);
}

py::object history_read(py::object self, py::object key, py::object fallback,
                        py::object timestamp) {
  // A timestamp above 1e12 is taken as milliseconds and cut to whole seconds: 1700000000999
  // becomes 1700000000. Exactly 1e12 is left as it is.
  if (support::compare(timestamp, py::float_(1e12), Py_GT)) {
    timestamp = support::steal(PyNumber_FloorDivide(timestamp.ptr(), py::int_(1000).ptr()));
  }
  py::object history = self.attr("get_history_space_parameter")(timestamp);
  if (!PyDict_Check(history.ptr())) {
    support::raise(PyExc_RuntimeError, "Historical space parameter query requires CloudFleet");
  }
  py::object temps = temporaries(self);
  // Precedence for one key: the temporary value, then the historical one, then the fallback. None
  // counts as absent at both levels.
  auto one = [&](py::handle element) -> py::object {
    py::object temporary = temporary_value(temps, element);
    if (!temporary.is_none()) return temporary;
    py::object stored = get_or_none(history, element);
    return stored.is_none() ? fallback : stored;
  };
  if (key.is_none()) {
    // Works on a copy, so laying the temporaries over it does not alter the dict the history query
    // returned. The release and steal only move the reference into a py::dict.
    py::dict result =
        py::reinterpret_steal<py::dict>(support::steal(PyDict_Copy(history.ptr())).release());
    for (auto item : temps.attr("items")()) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      if (!entry[1].is_none()) result[entry[0]] = entry[1];
    }
    return result;
  }
  if (PyList_Check(key.ptr())) {
    py::dict result;
    for (auto element : key) result[element] = one(element);
    return result;
  }
  return one(key);
}

void refresh_if_stale(py::object self, bool refresh_cache) {
  py::object clock = support::module_attr("time", "time");
  if (!refresh_cache) {
    // The cache is kept up to and including an age of 2.0 seconds. If the system clock is set
    // back, the age is negative and also counts as fresh.
    py::object age = support::steal(
        PyNumber_Subtract(clock().ptr(), self.attr("last_download_space_parameter_time").ptr()));
    if (!support::compare(age, py::float_(2.0), Py_GT)) return;
  }
  // The time is recorded only after the download returns. If it raises, the old time stays and the
  // next read tries again; the clock is read anew so that the two seconds run from the end of the
  // download.
  self.attr("download_space_parameter")();
  py::setattr(self, "last_download_space_parameter_time", clock());
}

}  // namespace

py::object get_space_parameter(py::object self, py::object key, py::object fallback,
                               py::object refresh_cache, py::object timestamp) {
  timestamp = support::real_as_int_or_none(timestamp, "timestamp");
  const bool refresh = support::truth(refresh_cache);
  // A historical read leaves before refresh_if_stale, so it neither checks nor updates the cache
  // time.
  if (!timestamp.is_none()) return history_read(self, key, fallback, timestamp);

  refresh_if_stale(self, refresh);
  if (key.is_none()) {
    // The deep copy keeps changes to the returned view, nested values included, away from the
    // stored parameters. Temporary values are laid over it uncopied, so a mutable one is shared
    // with the group.
    py::object view = support::module_attr("copy", "deepcopy")(self.attr("space_parameters"));
    for (auto item : temporaries(self).attr("items")()) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      view[entry[0]] = entry[1];
    }
    return view;
  }
  if (PyList_Check(key.ptr())) {
    py::dict result;
    // Each element goes through the object's own method, so a subclass override applies to lists
    // as well. Without refresh_cache, the check above leaves these reads a fresh cache unless two
    // seconds pass meanwhile.
    py::object read = self.attr("get_space_parameter");
    for (auto element : key) result[element] = read(element, fallback, refresh_cache);
    return result;
  }
  // The stored value is read before the temporary one, so an error from space_parameters surfaces
  // even for a key that has a temporary value.
  py::object stored = get_or_none(self.attr("space_parameters"), key);
  py::object temporary = temporary_value(temporaries(self), key);
  if (!temporary.is_none()) return temporary;
  return stored.is_none() ? fallback : stored;
}

// ---------------------------------------------------------------------------------------
// Writing parameters
// ---------------------------------------------------------------------------------------

void set_space_parameter(py::object self, py::object parameter_dict) {
  require_dict(parameter_dict, "parameter_dict");
  if (self.attr("space_id").is_none()) space_not_set();
  // Values only go into the queue here; the space's parameters stay unchanged until
  // submit_space_parameter copies them over.
  py::object queue = queue_of(self);
  py::object check = self.attr("check_key_format");
  // Entries are checked and queued one at a time, so those before a malformed key stay queued:
  // {"/a": 1, "b": 2} raises for "b" with "/a" already in the queue.
  for (auto item : parameter_dict.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    if (!support::truth(check(entry[0]))) {
      support::raise(PyExc_RuntimeError, support::msg("group_wrong_space_param_key", entry[0]));
    }
    queue[entry[0]] = entry[1];
  }
}

void submit_space_parameter(py::object self) {
  if (self.attr("space_id").is_none()) space_not_set();
  py::object queue = queue_of(self);
  for (auto item : queue.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    self.attr("space_parameters")[entry[0]] = entry[1];
  }
  // Clearing comes last: if a write above raises, the queue is still whole and another submit
  // applies every entry again.
  queue.attr("clear")();
}

void set_temporary_parameter(py::object self, py::object key, py::object value) {
  // The key only has to be a text; the slash syntax that set_space_parameter enforces is not
  // checked for temporary values.
  require_text(key, "key");
  temporaries(self)[key] = value;
}

void clear_temporary_parameters(py::object self) {
  temporaries(self).attr("clear")();
}

py::dict get_serialized_temporary_parameters(py::object self) {
  py::dict packed;
  py::object encode = self.attr("serialize_parameter");
  for (auto item : temporaries(self).attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    // Encoding goes through the object's method with compact JSON. A temporary "/a" holding 3
    // comes back as ("3", "int") and is packed as {"/a": {"v": "3", "t": "int"}}.
    py::tuple typed = encode(entry[0], entry[1], true);
    py::dict record;
    record["v"] = typed[0];
    record["t"] = typed[1];
    packed[entry[0]] = record;
  }
  return packed;
}

void set_serialized_temporary_parameters(py::object self, py::object parameters) {
  require_dict(parameters, "parameters");
  py::list keys;
  py::list values;
  py::list tags;
  for (auto item : parameters.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    keys.append(entry[0]);
    values.append(entry[1][py::str("v")]);
    tags.append(entry[1][py::str("t")]);
  }
  // Everything is decoded before the first value is set, so an entry that fails to decode leaves
  // the temporaries as they were. Decoded values are added to the existing ones, replacing equal
  // keys but not clearing the rest.
  py::object decoded = self.attr("deserialize_parameter")(keys, values, tags);
  py::object set = self.attr("set_temporary_parameter");
  for (auto item : decoded.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    set(entry[0], entry[1]);
  }
}

void input_space_parameter_from_cache(py::object self, py::object space_id, py::object parameters) {
  space_id = support::real_as_int(space_id, "space_id");
  require_dict(parameters, "parameters");
  py::object keys = parameters[py::str("keys")];
  py::object values = parameters[py::str("values")];
  py::object tags = parameters[py::str("types")];
  py::object decoded = group_class().attr("deserialize_parameter")(
      py::arg("_keys") = keys, py::arg("_values") = values, py::arg("_types") = tags);
  // Replaces the whole map of that space instead of merging into it, and only once decoding has
  // succeeded. The selected space does not change.
  space_maps(self)[space_id] = decoded;
}

void update_space_parameter_from_cache(py::object self, py::object space_id,
                                       py::object parameters) {
  space_id = support::real_as_int(space_id, "space_id");
  require_dict(parameters, "parameters");
  // Takes values that are already decoded and stores the dict itself, so the caller and the group
  // share it afterwards.
  space_maps(self)[space_id] = parameters;
}

namespace {

// ---------------------------------------------------------------------------------------
// Group extension settings
// ---------------------------------------------------------------------------------------

py::object strip_text(py::handle text) {
  return support::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type)).attr("strip")(text);
}

// JSON text, or nothing when the text does not parse.
std::optional<py::object> try_json(py::handle text) {
  try {
    return json_loads(text);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    return std::nullopt;
  }
}

}  // namespace

py::object coerce_root_value_to_dict(py::object raw) {
  if (raw.is_none()) return py::none();
  if (PyUnicode_Check(raw.ptr())) {
    py::object text = strip_text(raw);
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::none();
    auto parsed = try_json(text);
    // JSON that parses to something other than an object, such as "[1]" or "3", is treated like
    // text that does not parse.
    if (!parsed || !PyDict_Check(parsed->ptr())) return py::none();
    return call_type(&PyDict_Type, *parsed);
  }
  if (support::is_instance(raw, support::module_attr("collections.abc", "Mapping"))) {
    // Gives a new dict for any Mapping, so adding or replacing top-level keys leaves the source
    // alone; nested values are still shared.
    return call_type(&PyDict_Type, raw);
  }
  return py::none();
}

py::object coerce_json_if_str(py::object value) {
  if (!PyUnicode_Check(value.ptr())) return value;
  py::object text = strip_text(value);
  // The shortest JSON object or array, "{}" or "[]", has two characters. The test also guarantees
  // that there is a first character to read below.
  if (PyUnicode_GET_LENGTH(text.ptr()) < 2) return value;
  const Py_UCS4 first = PyUnicode_READ_CHAR(text.ptr(), 0);
  // Only text that looks like an object or array is parsed, so "12" stays a text and does not
  // become a number. Text that fails to parse is returned as given, with its outer spaces.
  if (first != '{' && first != '[') return value;
  auto parsed = try_json(text);
  return parsed ? *parsed : value;
}

py::object read_group_extension_setting(py::object group) {
  py::object module = py::module_::import(kModuleName);
  auto read = [&](const char *key) {
    return group.attr("get_space_parameter")(key, py::arg("default") = py::none(),
                                             py::arg("refresh_cache") = true);
  };
  py::object raw = read("/basic/group_extension");
  // The spelling without the leading slash is tried only when the first key gives None.
  if (raw.is_none()) raw = read("basic/group_extension");
  // The helpers are fetched from the module at call time, so a replacement set under these names
  // there takes effect.
  py::object root = module.attr("_coerce_root_value_to_dict")(raw);
  py::object gate = module.attr("_coerce_json_if_str")(read("/basic/group_extension/gate_lowerer"));
  py::object wave = module.attr("_coerce_json_if_str")(read("/basic/group_extension/waveform"));
  py::dict leaves;
  if (!gate.is_none()) leaves["gate_lowerer"] = gate;
  if (!wave.is_none()) leaves["waveform"] = wave;
  // With no root, the leaves alone are the setting, and None means nothing is set at all. An empty
  // root dict is different: with no leaves it gives {}.
  if (root.is_none()) return leaves.empty() ? py::object(py::none()) : py::object(leaves);
  py::dict merged = py::reinterpret_steal<py::dict>(call_type(&PyDict_Type, root).release());
  for (auto entry : leaves) {
    // The root's own entry wins; a leaf fills in only a missing or None one. With root
    // {"waveform": None, "gate_lowerer": "x"}, the waveform leaf is taken and the gate_lowerer
    // leaf ignored. The contains test comes first because indexing a missing key would raise.
    if (!merged.contains(entry.first) || merged[entry.first].is_none()) {
      merged[entry.first] = entry.second;
    }
  }
  return merged;
}

}  // namespace solvarin::group_module
