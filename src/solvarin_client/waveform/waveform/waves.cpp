// The waveform model: WaveBase, Sequence and Waveform.
#include "waveform.hpp"

namespace solvarin::waveform_module {

namespace {

// numpy's arange(start, start + duration, step) for doubles: ceil of the span over the
// step values; the second value is start + step and the rest start + k * (second - start).
py::array_t<double> arange_grid(double start, double duration, double step) {
  // The stop value is formed first and start subtracted from it again below, because numpy sees
  // just start and stop. The rounding of that sum is part of the length it computes.
  const double stop = start + duration;
  // C++ would quietly produce an infinity or NaN here, so the zero step is turned into Python's
  // own exception. sequence_get_sequence relies on this check before it divides by dt itself.
  if (step == 0.0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
    throw py::error_already_set();
  }
  const double span = (stop - start) / step;
  // Catches NaN and infinite inputs as well as a quotient that overflows; converting such a value
  // to an integer would be undefined.
  if (!std::isfinite(span)) {
    PyErr_SetString(PyExc_ValueError, "arange: cannot compute length");
    throw py::error_already_set();
  }
  // Rounding up keeps the last partial step: a duration of 1.1 with step 0.25 gives 4.4, hence 5
  // times, while 1.0 gives exactly 4.
  const double count = std::ceil(span);
  // A zero duration, or one whose sign is opposite to the step's, gives an empty grid and no
  // error, as arange does.
  if (count <= 0) return py::array_t<double>(0);
  // A double takes 8 bytes, so a larger count could not be expressed as a byte size. The test is
  // made on the double, before the conversion to Py_ssize_t.
  if (count > static_cast<double>(std::numeric_limits<Py_ssize_t>::max() / 8)) {
    PyErr_SetString(PyExc_ValueError, "Maximum allowed size exceeded");
    throw py::error_already_set();
  }
  const auto n = static_cast<Py_ssize_t>(count);
  py::array_t<double> grid(n);
  double *out = grid.mutable_data();
  out[0] = start;
  if (n > 1) out[1] = start + step;
  // This is the step that survives rounding, not always the one asked for. With start 1e16 and
  // step 1 the sum rounds back to 1e16 and delta is 0. Using step directly would make the values
  // differ from numpy's.
  const double delta = (start + step) - start;
  {
    // The optional releases the GIL just for long loops, and the inner block ends its life before
    // the grid is returned. Between the two, only the raw buffer taken earlier may be touched.
    std::optional<py::gil_scoped_release> unlocked;
    if (n > kReleaseAbove) unlocked.emplace();
    // Starts at index 2 because the first two values are already set; for one or two samples
    // nothing is left to fill.
    fill_ramp(out, 2, n, start, delta);
  }
  return grid;
}

// The stored samples as doubles when numpy would hold them as float64, an integer kind or
// bool (all of which times a double give float64); false for anything else.
bool samples_as_doubles(py::handle seq, std::vector<double> &out) {
  PyObject *s = seq.ptr();
  // Just an exact list is read directly; a tuple or a list subclass ends in false and is left to
  // numpy. On false, out may be partly filled and must not be used.
  if (PyList_CheckExact(s)) {
    const Py_ssize_t n = PyList_GET_SIZE(s);
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *item = PyList_GET_ITEM(s, i);
      // The exact check leaves out float subclasses such as numpy's float64 scalars, so a list
      // containing one takes the numpy path.
      if (PyFloat_CheckExact(item)) {
        out[i] = PyFloat_AS_DOUBLE(item);
      } else if (PyBool_Check(item)) {
        out[i] = item == Py_True ? 1.0 : 0.0;
      } else if (PyLong_CheckExact(item)) {
        int overflow = 0;
        const long long whole = PyLong_AsLongLongAndOverflow(item, &overflow);
        // Overflow is reported through the flag, and -1 is also a legitimate value, so it counts
        // as a failure only with an error pending. The error is cleared because false means "use
        // the other path", not a Python exception.
        if (overflow != 0 || (whole == -1 && PyErr_Occurred())) {
          PyErr_Clear();
          return false;
        }
        out[i] = static_cast<double>(whole);
      } else {
        return false;
      }
    }
    return true;
  }
  if (!py::isinstance<py::array>(seq)) return false;
  py::array array = py::reinterpret_borrow<py::array>(seq);
  // Nested data is left to numpy, where indexing picks whole rows.
  if (array.ndim() != 1) return false;
  const char kind = array.dtype().kind();
  const auto item_size = array.dtype().itemsize();
  // The reads below interpret the bytes in the machine's own order, so an array of foreign byte
  // order has to go to numpy.
  if (!py::bool_(array.dtype().attr("isnative"))) return false;
  const Py_ssize_t n = array.shape(0);
  // The stride is in bytes and may differ from the item size, or be negative for a reversed view.
  // That is why the loop steps a char pointer by i * stride instead of indexing a typed one.
  const Py_ssize_t stride = array.strides(0);
  const char *base = static_cast<const char *>(array.data());
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char *p = base + i * stride;
    // Just 8-byte floats are read here. A float32 array falls through to false, so its result type
    // is decided by numpy's own promotion rules.
    if (kind == 'f' && item_size == 8) {
      out[i] = *reinterpret_cast<const double *>(p);
    } else if (kind == 'b' && item_size == 1) {
      out[i] = *reinterpret_cast<const bool *>(p) ? 1.0 : 0.0;
    } else if (kind == 'i' && item_size == 8) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::int64_t *>(p));
    } else if (kind == 'i' && item_size == 4) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::int32_t *>(p));
    } else if (kind == 'i' && item_size == 2) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::int16_t *>(p));
    } else if (kind == 'i' && item_size == 1) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::int8_t *>(p));
    } else if (kind == 'u' && item_size == 8) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::uint64_t *>(p));
    } else if (kind == 'u' && item_size == 4) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::uint32_t *>(p));
    } else if (kind == 'u' && item_size == 2) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::uint16_t *>(p));
    } else if (kind == 'u' && item_size == 1) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::uint8_t *>(p));
    } else {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// WaveBase

void init_wave_fields(py::handle self, py::handle channel, double t0, py::handle name,
                      double ratio) {
  // type and func_name are placeholders which the constructors of the kinds overwrite, so
  // init_wave_fields has to run before they set their own values.
  self.attr("type") = py::str("");
  self.attr("t0") = py::float_(t0);
  self.attr("ratio") = py::float_(ratio);
  self.attr("channel") = strip(channel);
  self.attr("name") = strip(name);
  self.attr("func_name") = py::str("");
  self.attr("waveform_compiler_config") = py::none();
  // The registry's setup object is referenced from the wave, and checked_settings reads it from
  // there. This field must be set before extra keywords are checked.
  self.attr("compiler_setup") =
      support::global(ns(), "waveform_registry").attr("waveform_compiler_setup");
  self.attr("wave_parameters") = py::none();
}

}  // namespace

// Arguments are checked and converted before the first field is written, so a rejected value does
// not leave a half-filled wave behind.
void wave_base_init(py::object self, py::object channel, py::object t0, py::object name,
                    py::object ratio) {
  support::require_exact(channel, &PyUnicode_Type, "channel");
  const double start = support::number_as_double(t0, "t0");
  support::require_exact(name, &PyUnicode_Type, "name");
  const double factor = support::number_as_double(ratio, "ratio");
  init_wave_fields(self, channel, start, name, factor);
}

namespace {

// The type names a parameter may declare: a fixed table, never evaluated as code.
bool is_known_type(const std::string &alt) {
  // The comparison is on the exact text, so spaces count: splitting "float | int" at the bar gives
  // "float " and " int", and neither is known.
  return alt == "float" || alt == "int" || alt == "list" || alt == "str" || alt == "dict" ||
         alt == "bool";
}

// Whether `value` is an instance of the known type named `alt`.
bool matches_type(py::handle value, const std::string &alt) {
  PyObject *v = value.ptr();
  // These checks accept subclasses but do not convert. Python's bool derives from int, so True
  // passes as "int", while the integer 3 does not pass as "float".
  if (alt == "float") return PyFloat_Check(v);
  if (alt == "int") return PyLong_Check(v);
  if (alt == "list") return PyList_Check(v);
  if (alt == "str") return PyUnicode_Check(v);
  if (alt == "dict") return PyDict_Check(v);
  // Reached for "bool" alone, provided that alt has been through known_alternatives; an unchecked
  // name would also end up here.
  return PyBool_Check(v);
}

// The alternatives of a declared type, every one of them known: a declaration naming any
// other type is an error whichever alternative the value would match.
std::vector<std::string> known_alternatives(py::handle alternatives, py::handle param_name) {
  std::vector<std::string> names;
  for (py::handle alternative : alternatives) {
    names.push_back(py::str(alternative));
    if (!is_known_type(names.back())) {
      runtime_error(py::str("Unknown type `{}` for waveform parameter `{}`.")
                        .format(py::str(alternative), py::str(param_name)));
    }
  }
  return names;
}

// Tries `convert(text)`; an Exception leaves the value unconverted.
bool try_convert(const char *module, const char *fn, py::handle text, py::object &value) {
  try {
    // value is assigned after the call has succeeded, so a failed attempt leaves the caller's
    // object as it was.
    value = support::module_attr(module, fn)(text);
    return true;
  } catch (py::error_already_set &caught) {
    // Exceptions outside the Exception family, such as KeyboardInterrupt, are passed on instead of
    // being read as a failed parse.
    if (!support::matches(caught, PyExc_Exception)) throw;
    return false;
  }
}

// A text is accepted only as an encoding of a list, a float or an int, tried in this order.
py::object convert_text(py::handle name, py::handle type_text, py::handle text) {
  py::object value;
  // The test is for a substring of the whole declaration, so "list|int" takes this branch first.
  // json.loads accepts other JSON too: the text "3" comes back as the integer 3, and
  // validate_parameters then checks it against the alternatives.
  if (support::contains(type_text, py::str("list")) && try_convert("json", "loads", text, value)) {
    return value;
  }
  // Float is tried before int, so the text "3" declared as "float|int" becomes 3.0, not 3.
  if (support::contains(type_text, py::str("float")) &&
      try_convert("builtins", "float", text, value)) {
    return value;
  }
  if (support::contains(type_text, py::str("int")) && try_convert("builtins", "int", text, value)) {
    return value;
  }
  runtime_error(py::str("Cannot parse the waveform parameter {}, input value is {}.")
                    .format(py::str(name), py::str(text)));
}

}  // namespace

// Failures take two routes. A missing parameter or a value of the wrong type returns a tuple
// starting with false, while an unknown declared type or a text that cannot be parsed raises.
// Entries of user_params that are not declared are neither checked nor removed.
py::tuple validate_parameters(py::object defined_params, py::object user_params) {
  py::object items = defined_params.attr("items")();
  for (py::handle item : items) {
    auto [name, type_text] = unpack_pair(item);
    if (!support::contains(user_params, name)) {
      return py::make_tuple(false, support::msg_in(ns(), "missing_waveform_parameter", name),
                            py::dict());
    }
    const bool several = support::contains(type_text, py::str("|"));
    // A declaration without a bar becomes a one-element tuple, so both cases go through the same
    // loop; iterating the text itself would yield single letters.
    py::object alternatives =
        several ? py::object(type_text.attr("split")("|")) : py::object(py::make_tuple(type_text));
    // Checked before the value is looked at, so a bad declaration raises even if the value would
    // match another alternative.
    const std::vector<std::string> known = known_alternatives(alternatives, name);
    py::object value = user_params[name];
    if (PyUnicode_Check(value.ptr())) value = convert_text(name, type_text, value);
    const bool matched = std::any_of(known.begin(), known.end(), [&](const std::string &alt) {
      return matches_type(value, alt);
    });
    if (!matched) {
      py::str type_name(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))));
      py::object expected = several ? alternatives : py::object(type_text);
      return py::make_tuple(
          false, support::msg_in(ns(), "invalid_waveform_parameter", name, expected, type_name),
          py::dict());
    }
    // Written into the caller's own dictionary as the loop goes on, so values converted before a
    // later failure stay converted there.
    user_params[name] = value;
  }
  return py::make_tuple(true, "All parameters are valid", user_params);
}

py::tuple channel_splitter(py::object self) {
  py::object channel = self.attr("channel");
  // The match is anchored at the start and the digits are greedy: "XY12abc" gives "XY12" and
  // "abc", and "Q1" gives "Q1" and an empty rest. A channel that starts with a digit, or has no
  // digit after its letters, does not match and raises.
  py::object match = support::module_attr("re", "match")(R"(([a-zA-Z]+\d+)(.*))", channel);
  if (match.is_none()) runtime_error(support::msg_in(ns(), "cannot_parse_channel_string", channel));
  return py::make_tuple(match.attr("group")(1), match.attr("group")(2));
}

namespace {

// The checked form of a wave's extra keyword arguments against the compiler setup.
py::object checked_settings(py::handle self, py::object settings) {
  // Called through the instance, so a subclass's validate_parameters applies. With the standard
  // one, each name in compiler_setup must be present in settings, and a missing one is an error,
  // not a default.
  py::tuple outcome = self.attr("validate_parameters")(self.attr("compiler_setup"), settings);
  if (!support::truth(outcome[0])) runtime_error(outcome[1]);
  return outcome[2];
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sequence

void sequence_init(py::object self, py::object channel, py::object name, py::object t0,
                   py::object t, py::object seq, py::object ratio, py::kwargs kwargs) {
  support::require_exact(channel, &PyUnicode_Type, "channel");
  support::require_exact(name, &PyUnicode_Type, "name");
  const double start = support::number_as_double(t0, "t0");
  const double duration = support::number_as_double(t, "t");
  const double factor = support::number_as_double(ratio, "ratio");
  init_wave_fields(self, strip(channel), start, strip(name), factor);
  self.attr("type") = py::str("seq");
  py::dict memo;
  // The wave owns its samples: a later change to the list or array passed in does not reach the
  // stored copy.
  self.attr("seq") = deep_copy_value(seq, memo);
  py::dict parameters;
  parameters["t"] = py::float_(duration);
  self.attr("wave_parameters") = parameters;
  // Settings are all or nothing here. Without extra keywords the configuration is an empty dict
  // and no check runs; with one of them, the rest of compiler_setup must be given too, since no
  // zeros are filled in as waveform_init does.
  if (py::len(kwargs) > 0) {
    self.attr("waveform_compiler_config") = checked_settings(self, py::dict(kwargs));
  } else {
    self.attr("waveform_compiler_config") = py::dict();
  }
}

namespace {

py::object stretched_samples(py::handle seq, Py_ssize_t count, double ratio) {
  // The count comes from a rounded-down quotient, so a negative duration or step can make it
  // negative. It is refused here, before it can be used as an array size.
  if (count < 0) {
    PyErr_Format(PyExc_ValueError, "Number of samples, %zd, must be non-negative.", count);
    throw py::error_already_set();
  }
  std::vector<double> stored;
  // The samples are copied into a private vector while the GIL is held. The loop below can then
  // run without the GIL, even if another thread changes the original list meanwhile.
  if (samples_as_doubles(seq, stored)) {
    const auto n = static_cast<Py_ssize_t>(stored.size());
    // An empty sequence has no last sample to repeat. With a count of 0 no sample is needed, and
    // an empty array is returned instead.
    if (n == 0 && count > 0) {
      PyErr_SetString(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
      throw py::error_already_set();
    }
    py::array_t<double> out(count);
    double *data = out.mutable_data();
    const double *source = stored.data();
    // Handled apart because the general formula divides by count - 1. A single position is the
    // start of the spread, so it takes the first sample.
    if (count == 1) {
      data[0] = source[0] * ratio;
    } else if (count > 1) {
      std::optional<py::gil_scoped_release> unlocked;
      if (count > kReleaseAbove) unlocked.emplace();
      // With count at least 2 the divisor is at least 1. The final position would land on n, one
      // past the end, so it is left out of the loop and set on the next line from the last sample.
      fill_stretched(data, count - 1, source, n, static_cast<double>(n) / (count - 1), ratio);
      data[count - 1] = source[n - 1] * ratio;
    }
    return out;
  }
  // Other sample kinds (complex, object, nested) keep numpy's own rules.
  py::object np = py::module_::import("numpy");
  py::object samples = np.attr("asarray")(seq);
  const Py_ssize_t n = py::len(samples);
  py::array_t<Py_ssize_t> index_array(count);
  Py_ssize_t *indices = index_array.mutable_data();
  // For 3 samples and a count of 7 the step is 3 / 6 = 0.5, and the indices are 0, 0, 1, 1, 2, 2
  // and finally 2. With no samples the index is -1, which numpy rejects on the lookup below.
  for_each_stretched_index(n, count, [&](Py_ssize_t k, Py_ssize_t index) { indices[k] = index; });
  // Indexing with an array picks along the first axis, so nested samples keep their inner shape.
  py::object picked = samples[index_array];
  return picked * py::float_(ratio);
}

}  // namespace

py::tuple sequence_get_sequence(py::object self, py::object dt_obj, py::object method) {
  const double dt = support::number_as_double(dt_obj, "dt");
  support::require_exact(method, &PyUnicode_Type, "method");
  const double t0 = support::number_as_double(self.attr("t0"), "t0");
  py::object duration = self.attr("wave_parameters")["t"];
  const double length = support::number_as_double(duration, "t");
  py::object seq = self.attr("seq");
  const double ratio = support::number_as_double(self.attr("ratio"), "ratio");
  // Built before the mode is looked at, so a zero dt raises here for both modes and the division
  // further down does not meet it.
  py::array_t<double> grid = arange_grid(t0, length, dt);
  const std::string mode = py::str(method);
  if (mode == "interpolate") {
    const Py_ssize_t n = py::len(seq);
    // A line needs two points: SciPy 1.10 would build a one-point interpolant that answers
    // NaN everywhere, where its later versions refuse it.
    if (n < 2) support::raise(PyExc_ValueError, "x and y arrays must have at least 2 entries");
    py::object np = py::module_::import("numpy");
    // The samples sit at the start of their slots: 4 samples over a length of 1 from t0 = 0 are
    // placed at 0, 0.25, 0.5 and 0.75.
    py::object sample_times = np.attr("linspace")(t0, t0 + length, n, "endpoint"_a = false);
    // Grid times after the last sample's position are still within the wave, so extrapolation is
    // needed; by default interp1d raises for them.
    py::object interpolant = support::module_attr("scipy.interpolate", "interp1d")(
        sample_times, seq, "kind"_a = "linear", "fill_value"_a = "extrapolate");
    py::object values = interpolant(grid);
    return py::make_tuple(grid, values * py::float_(ratio));
  }
  if (mode != "normal") runtime_error(support::msg_in(ns(), "unknown_sequence_resample", method));
  const double stretched = length / dt;
  // Rounding goes down, not towards zero: a length of -0.1 with dt 0.2 gives -0.5 and then -1,
  // which stretched_samples refuses. The direct cast is used where the value surely fits
  // Py_ssize_t. Beyond that math.floor yields a Python integer, or raises for NaN and infinity.
  const Py_ssize_t count =
      std::isfinite(stretched) && std::fabs(stretched) < 9.0e15
          ? static_cast<Py_ssize_t>(std::floor(stretched))
          : py::int_(support::module_attr("math", "floor")(stretched)).cast<Py_ssize_t>();
  return py::make_tuple(grid, stretched_samples(seq, count, ratio));
}

// The duration is lifted out of wave_parameters to a top-level "t", where sequence_deserialize
// expects it. The form refers to the wave's own seq and configuration objects, so changing them in
// the form changes the wave as well.
py::dict sequence_serialize(py::object self) {
  py::dict form;
  form["type"] = "seq";
  form["t0"] = self.attr("t0");
  form["ratio"] = self.attr("ratio");
  form["t"] = self.attr("wave_parameters")["t"];
  form["channel"] = self.attr("channel");
  form["seq"] = self.attr("seq");
  form["waveform_compiler_config"] = self.attr("waveform_compiler_config");
  form["name"] = self.attr("name");
  return form;
}

namespace {

// Keyword arguments that would collide with the named ones, refused as Python would.
void refuse_repeated(py::dict kwargs, std::initializer_list<const char *> named,
                     const char *callee) {
  // Run before the constructor call, so that a clash is reported with the class name and the
  // offending keyword.
  for (const char *name : named) {
    if (kwargs.contains(name)) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'", callee,
                   name);
      throw py::error_already_set();
    }
  }
}

}  // namespace

// ratio defaults to 1 and the configuration may be absent, None or empty; the other keys are
// required. An empty configuration adds no keywords, so sequence_init skips its settings check.
py::object sequence_deserialize(py::object json_dict) {
  py::object ratio = support::contains(json_dict, py::str("ratio")) ? py::object(json_dict["ratio"])
                                                                    : py::object(py::int_(1));
  py::dict config;
  if (support::contains(json_dict, py::str("waveform_compiler_config"))) {
    py::object given = json_dict["waveform_compiler_config"];
    if (support::truth(given)) config = py::dict(given);
  }
  py::object channel = json_dict["channel"];
  py::object name = json_dict["name"];
  py::object t0 = json_dict["t0"];
  py::object t = json_dict["t"];
  py::object seq = json_dict["seq"];
  refuse_repeated(config, {"channel", "name", "t0", "t", "seq", "ratio"}, "Sequence");
  return support::global(ns(), "Sequence")(channel, name, t0, t, seq, ratio, **config);
}

py::str sequence_str(py::object self) {
  return support::msg_in(ns(), "sequence_obj_desc", self.attr("t0"), self.attr("channel"),
                         self.attr("name"), self.attr("waveform_compiler_config"));
}

// ---------------------------------------------------------------------------------------
// Waveform

void waveform_init(py::object self, py::object channel, py::object func_name, py::object t0,
                   py::object ratio, py::kwargs kwargs) {
  support::require_exact(channel, &PyUnicode_Type, "channel");
  support::require_exact(func_name, &PyUnicode_Type, "func_name");
  const double start = support::number_as_double(t0, "t0");
  const double factor = support::number_as_double(ratio, "ratio");
  py::object name = strip(func_name);
  init_wave_fields(self, strip(channel), start, name, factor);
  self.attr("type") = py::str("func");
  self.attr("func_name") = name;

  py::object registry = support::global(ns(), "waveform_registry");
  py::object waveforms = registry.attr("waveforms");
  // Looked up by the stripped name, so surrounding blanks in func_name do not matter.
  if (!support::contains(waveforms, name))
    runtime_error(support::msg_in(ns(), "waveform_not_found", name));
  py::object setting = waveforms[name];
  self.attr("wave_setting") = setting;
  // The keys of this table are parameter names and its values the type texts. It serves twice: to
  // sort the keywords here and as the declaration for validate_parameters below.
  py::object declared = setting["parameters"];
  py::list declared_names(declared);

  // Parameter values: the given dictionary itself, or the declared names among the keywords.
  py::object values;
  py::list missing;
  if (kwargs.contains("wave_parameters")) {
    // The dictionary is used as it is, not copied. Since validate_parameters writes converted
    // texts back and returns the same object, it normally ends up as this wave's wave_parameters,
    // shared with the caller.
    values = kwargs["wave_parameters"];
    for (py::handle param : declared_names) {
      if (!support::contains(values, param)) missing.append(param);
    }
  } else {
    py::dict picked;
    for (py::handle param : declared_names) {
      if (kwargs.contains(param)) {
        picked[param] = kwargs[param];
      } else {
        missing.append(param);
      }
    }
    values = picked;
  }
  const bool only_dt = py::len(missing) == 1 && py::str(missing[0]).equal(py::str("dt"));
  if (py::len(missing) > 0 && !only_dt) {
    runtime_error(support::msg_in(ns(), "missing_waveform_parameter_input", name,
                                  py::str(", ").attr("join")(missing)));
  }

  // Settings: the given dictionary itself, or every keyword that is not a parameter.
  py::object setup = self.attr("compiler_setup");
  py::object settings;
  py::list given;
  py::handle absent_from;
  if (kwargs.contains("waveform_compiler_config") &&
      !kwargs["waveform_compiler_config"].is_none()) {
    settings = kwargs["waveform_compiler_config"];
    // Taken before the zeros are added below. Counting the keys afterwards would make a wave
    // without settings look as if it had some.
    given = support::copy_list(settings);  // its keys as they are now
    absent_from = settings;
  } else {
    py::dict extra;
    for (auto item : kwargs) {
      if (!support::contains(declared, item.first)) {
        given.append(item.first);
        extra[item.first] = item.second;
      }
    }
    settings = extra;
    absent_from = kwargs;
  }
  // Settings that were not given become 0, so that the check finds each declared name. If the
  // caller passed a dictionary, the zeros are written into that very dictionary.
  for (py::handle key : py::list(setup)) {
    if (!support::contains(absent_from, key)) settings[key] = py::int_(0);
  }

  py::tuple checked = self.attr("validate_parameters")(declared, values);
  if (!support::truth(checked[0])) runtime_error(checked[1]);
  self.attr("wave_parameters") = checked[2];
  self.attr("func") = registry.attr("get_waveform_func")(name);
  // Tests the keys that were given, not the filled-up dictionary: with none given, the wave stores
  // an empty configuration and the zeros are dropped.
  if (py::len(given) > 0) {
    self.attr("waveform_compiler_config") = checked_settings(self, settings);
  } else {
    self.attr("waveform_compiler_config") = py::dict();
  }
}

namespace {

// Whether the pulse function takes `dt` by keyword: 1 yes, 0 no, -1 unknown (no signature).
int takes_dt_keyword(py::handle func) {
  PyObject *f = func.ptr();
  // A plain function without a __wrapped__ or __signature__ of its own: its code object says.
  if (PyFunction_Check(f)) {
    // Returns a new reference, hence the Py_DECREF below. Attributes named __wrapped__ or
    // __signature__ change what inspect.signature reports, so such functions must go the slow way.
    PyObject *own = PyObject_GenericGetDict(f, nullptr);
    bool plain = true;
    if (own) {
      plain =
          !PyDict_GetItemString(own, "__wrapped__") && !PyDict_GetItemString(own, "__signature__");
      Py_DECREF(own);
    } else {
      // Failing to get the dictionary is not an error for the caller; it is cleared, and inspect
      // decides instead.
      PyErr_Clear();
      plain = false;
    }
    if (plain) {
      auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(f));
      if (code->co_flags & CO_VARKEYWORDS) return 1;
      // The names are ordered positional-only, ordinary, keyword-only, then locals. For f(a, /, t,
      // *, dt) the counts are 2 and 1 with one positional-only, so the loop looks at indices 1 and
      // 2. A local variable called dt lies beyond that range and is not mistaken for a parameter.
      py::object names = py::reinterpret_steal<py::object>(PyCode_GetVarnames(code));
      if (!names) throw py::error_already_set();
      const int first = code->co_posonlyargcount;
      const int last = code->co_argcount + code->co_kwonlyargcount;
      for (int i = first; i < last; ++i) {
        if (py::str(PyTuple_GET_ITEM(names.ptr(), i)).equal(py::str("dt"))) return 1;
      }
      return 0;
    }
  }
  py::object inspect = py::module_::import("inspect");
  py::object signature;
  try {
    signature = inspect.attr("signature")(func);
  } catch (py::error_already_set &caught) {
    // inspect raises these for callables whose signature it cannot supply, as for some built-in
    // functions; the caller then finds out by trying.
    if (support::matches(caught, PyExc_ValueError) || support::matches(caught, PyExc_TypeError)) {
      return -1;
    }
    throw;
  }
  py::object kinds = inspect.attr("Parameter");
  for (py::handle parameter : signature.attr("parameters").attr("values")()) {
    py::object kind = parameter.attr("kind");
    if (kind.equal(kinds.attr("VAR_KEYWORD"))) return 1;
    if (py::str(parameter.attr("name")).equal(py::str("dt")) &&
        !kind.equal(kinds.attr("POSITIONAL_ONLY")) && !kind.equal(kinds.attr("VAR_POSITIONAL"))) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

py::tuple waveform_get_sequence(py::object self, py::object dt_obj) {
  const double dt = support::number_as_double(dt_obj, "dt");
  py::object parameters = self.attr("wave_parameters");
  py::object duration = duration_in(self, parameters);
  const Py_ssize_t count = truncated_quotient(duration, dt);
  // Checked here because the count is about to be used as an array length.
  if (count < 0) {
    PyErr_Format(PyExc_ValueError, "Number of samples, %zd, must be non-negative.", count);
    throw py::error_already_set();
  }
  const double span = support::number_as_double(duration, "t");
  py::array_t<double> times(count);
  double *data = times.mutable_data();
  // The step is the duration divided by the count, not dt itself: a span of 1 with 4 samples gives
  // 0, 0.25, 0.5 and 0.75, with the end left out. A count of 0 would divide by zero, so the step
  // is then 0 and the loop does not run.
  const double step = count > 0 ? span / static_cast<double>(count) : 0.0;
  for (Py_ssize_t k = 0; k < count; ++k) data[k] = static_cast<double>(k) * step;

  py::dict memo;
  // The pulse function gets a copy, so it cannot alter the stored parameters. The copy is also
  // needed because "t" is replaced next; written into the original, the time array would overwrite
  // the wave's duration.
  py::object copied = deep_copy_value(parameters, memo);
  py::dict arguments = py::reinterpret_steal<py::dict>(PyDict_Copy(py::dict(copied).ptr()));
  // The function receives the same array object that is returned as the times, so a function that
  // writes into t changes the returned times too.
  arguments["t"] = times;
  py::object func = self.attr("func");
  py::float_ ratio(support::number_as_double(self.attr("ratio"), "ratio"));
  const int with_dt = takes_dt_keyword(func);
  if (with_dt >= 0) {
    py::object result;
    // A wave parameter called dt takes precedence over the sampling step, and passing both would
    // be a repeated keyword.
    if (with_dt == 1 && !arguments.contains("dt")) {
      result = func(**arguments, "dt"_a = dt);
    } else {
      result = func(**arguments);
    }
    return py::make_tuple(times, result * ratio);
  }
  // No signature to read: try with dt, and once more without it on a TypeError.
  if (!arguments.contains("dt")) {
    try {
      py::object result = func(**arguments, "dt"_a = dt);
      return py::make_tuple(times, result * ratio);
    } catch (py::error_already_set &caught) {
      // A TypeError raised inside the function looks the same as a refused keyword, so the
      // function may run twice before the error reaches the caller.
      if (!support::matches(caught, PyExc_TypeError)) throw;
    }
  }
  py::object result = func(**arguments);
  return py::make_tuple(times, result * ratio);
}

// func and wave_setting are left out because the constructor finds them again in the registry by
// func_name. The parameter and configuration dictionaries are the wave's own objects, not copies.
py::dict waveform_serialize(py::object self) {
  py::dict form;
  form["type"] = "func";
  form["t0"] = self.attr("t0");
  form["ratio"] = self.attr("ratio");
  form["channel"] = self.attr("channel");
  form["func_name"] = self.attr("func_name");
  form["wave_parameters"] = self.attr("wave_parameters");
  form["waveform_compiler_config"] = self.attr("waveform_compiler_config");
  form["name"] = self.attr("name");
  return form;
}

py::object waveform_deserialize(py::object json_dict) {
  if (json_dict.is_none()) return py::none();
  py::object ratio = support::contains(json_dict, py::str("ratio")) ? py::object(json_dict["ratio"])
                                                                    : py::object(py::int_(1));
  for (const char *key : {"wave_parameters", "waveform_compiler_config"}) {
    // The replacement is written into the caller's json_dict. Both keys must exist: None is
    // accepted as a value, but an absent key raises.
    if (py::object(json_dict[key]).is_none()) json_dict[key] = py::dict();
  }
  // Parameters and settings are flattened into one set of keywords, and waveform_init separates
  // them again by the declared names. Where a name occurs in both, the configuration wins because
  // it is merged last. The new dictionary also keeps the constructor from writing conversions into
  // json_dict.
  py::dict combined;
  combined.attr("update")(json_dict["wave_parameters"]);
  combined.attr("update")(json_dict["waveform_compiler_config"]);
  py::object channel = json_dict["channel"];
  py::object func_name = json_dict["func_name"];
  py::object t0 = json_dict["t0"];
  refuse_repeated(combined, {"channel", "func_name", "t0", "ratio"}, "Waveform");
  return support::global(ns(), "Waveform")(channel, func_name, t0, "ratio"_a = ratio, **combined);
}

py::str waveform_str(py::object self) {
  return support::msg_in(ns(), "waveform_obj_desc", self.attr("t0"), self.attr("channel"),
                         self.attr("func_name"), self.attr("wave_parameters"),
                         self.attr("waveform_compiler_config"));
}

}  // namespace solvarin::waveform_module
