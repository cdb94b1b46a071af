// The waveform model: WavePackage and its sampling onto one grid per channel.
#include "waveform.hpp"

#include <solvarin/support/calls.hpp>

namespace solvarin::waveform_module {

// ---------------------------------------------------------------------------------------
// WavePackage

py::list own_waves(py::handle package) {
  // Read from the instance __dict__, so a package whose __init__ never ran gets an AttributeError
  // here. While the attribute holds a list, the result is that very list: appending to it changes
  // the package.
  return instance_field(package, g_names.own_waves);
}

void package_init(py::object self) {
  support::set_attr(self, g_names.own_waves, py::list());
}

// Hands out the stored list itself, so a caller's in-place edits reach the package; assigning
// through package_set_waves stores a copy instead.
py::object package_get_waves(py::object self) {
  return self.attr(kWavesAttr);
}

void package_set_waves(py::object self, py::object waves) {
  support::require_exact(waves, &PyList_Type, "waves");
  // One deepcopy call covers the whole list, so its memo keeps sharing: a list holding the same
  // wave twice becomes a list holding one copy twice.
  self.attr(kWavesAttr) = support::module_attr("copy", "deepcopy")(waves);
}

py::str package_str(py::object self) {
  return support::msg_in(ns(), "wave_package_desc", py::len(self.attr(kWavesAttr)));
}

namespace {

// t0 + duration of one wave, with Python's arithmetic.
py::object wave_end(py::handle wave) {
  py::object t0 = get(wave, g_names.t0);
  py::object duration = duration_of(wave);
  // Exact floats are added directly; ints, numpy scalars and other kinds go through PyNumber_Add
  // and keep the result type Python gives them.
  if (PyFloat_CheckExact(t0.ptr()) && PyFloat_CheckExact(duration.ptr())) {
    return py::float_(PyFloat_AS_DOUBLE(t0.ptr()) + PyFloat_AS_DOUBLE(duration.ptr()));
  }
  PyObject *end = PyNumber_Add(t0.ptr(), duration.ptr());
  if (!end) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(end);
}

}  // namespace

// The latest end of the waves, not the sum of their durations, so gaps count: waves at t0=0, t=30
// and t0=50, t=20 give 70.0. The search starts at 0.0, which is the answer for an empty package
// and the floor when every wave ends before zero.
py::object package_get_full_duration(py::object self) {
  py::object latest = py::float_(0.0);
  for (py::handle wave : get(self, g_names.waves)) {
    py::object end = wave_end(wave);
    if (support::compare(end, latest, Py_GT)) latest = end;
  }
  return latest;
}

py::object package_concatenate(py::object self, py::object wave_package) {
  py::object offset = self.attr("get_full_duration")();
  py::object result = support::module_attr("copy", "deepcopy")(self);
  for (py::handle wave : wave_package.attr("waves")) {
    // Only the copy moves: the other package keeps its own start times.
    py::object shifted = copy_wave(wave);
    PyObject *t0 = PyNumber_Add(shifted.attr("t0").ptr(), offset.ptr());
    if (!t0) throw py::error_already_set();
    shifted.attr("t0") = py::reinterpret_steal<py::object>(t0);
    // A plain package stores this object itself, so `shifted` must not be changed or reused after
    // this call.
    add_fresh_copy(result, shifted);
  }
  return result;
}

py::object package_add(py::object self, py::object other) {
  // Called through the attribute, so a subclass that overrides concatenate also changes what
  // adding packages does.
  return self.attr("concatenate")(other);
}

void package_clear_waves(py::object self) {
  // Puts a new list in place instead of emptying the old one: a list obtained earlier from
  // package_get_waves keeps its entries.
  self.attr(kWavesAttr) = py::list();
}

void package_add_wave(py::object self, py::object channel, py::object func_name, py::object t0,
                      py::object ratio, py::kwargs kwargs) {
  support::require_exact(channel, &PyUnicode_Type, "channel");
  support::require_exact(func_name, &PyUnicode_Type, "func_name");
  py::float_ start(support::number_as_double(t0, "t0"));
  py::float_ factor(support::number_as_double(ratio, "ratio"));
  py::object wave =
      support::global(ns(), "Waveform")(strip(channel), strip(func_name), start, factor, **kwargs);
  // Appended without a copy, since the wave was built just above. A constructor that raises leaves
  // the package as it was.
  own_waves(self).append(wave);
}

void package_add_sequence(py::object self, py::object channel, py::object name, py::object t,
                          py::object seq, py::object t0, py::kwargs kwargs) {
  support::require_exact(channel, &PyUnicode_Type, "channel");
  support::require_exact(name, &PyUnicode_Type, "name");
  py::float_ duration(support::number_as_double(t, "t"));
  py::float_ start(support::number_as_double(t0, "t0"));
  // Mind the order: Sequence is given the start before the duration, while this method receives t
  // before t0.
  py::object wave = support::global(ns(), "Sequence")(strip(channel), strip(name), start, duration,
                                                      seq, **kwargs);
  own_waves(self).append(wave);
}

void package_add_wave_obj(py::object self, py::object wave_obj) {
  // The copy cuts the tie to the caller's wave, whose later changes do not reach the package.
  // add_fresh_copy skips this step for waves that are already unshared.
  own_waves(self).append(support::module_attr("copy", "deepcopy")(wave_obj));
}

namespace {

// Adds `samples` into channel[start:start + length]. The wave must bring exactly one sample
// per slot position, wherever the slot lies; a slot that rounding pushes past the end of the
// grid keeps only the positions the grid has.
void place_samples(py::array_t<double> &channel, Py_ssize_t start, Py_ssize_t length,
                   py::handle samples) {
  const Py_ssize_t size = channel.shape(0);
  const Py_ssize_t stop = start + length;
  py::array as_array =
      py::isinstance<py::array>(samples) ? py::reinterpret_borrow<py::array>(samples) : py::array();
  // The kernel reads raw memory, so only one-dimensional doubles in the machine's byte order
  // qualify. They need not be contiguous: the stride is passed along in bytes.
  const bool flat_doubles = as_array && as_array.ndim() == 1 &&
                            as_array.dtype().equal(py::dtype::of<double>()) &&
                            py::bool_(as_array.dtype().attr("isnative"));
  if (stop <= size && flat_doubles && as_array.shape(0) == length) {
    const char *src = static_cast<const char *>(as_array.data());
    const Py_ssize_t stride = as_array.strides(0);
    double *dst = channel.mutable_data() + start;
    // All pointers and strides are taken before this point because numpy objects may not be
    // touched once the GIL is released. Short slots keep the GIL.
    std::optional<py::gil_scoped_release> unlocked;
    if (length > kReleaseAbove) unlocked.emplace();
    add_strided(dst, src, stride, length);
    return;
  }
  // Checked before numpy sees the samples: its in-place add would spread a single sample
  // over the whole slot.
  py::tuple shape = py::module_::import("numpy").attr("shape")(samples);
  if (py::len(shape) != 1 || py::int_(shape[0]).cast<Py_ssize_t>() != length) {
    support::raise(PyExc_ValueError,
                   py::str("operands could not be broadcast together with shapes ({},) {} ")
                       .format(length, py::str(shape)));
  }
  // Other kinds keep numpy's own rules (casting, its error texts).
  if (stop <= size) {
    // A basic slice is a view of the channel's memory, so the in-place add writes to the channel
    // array and the returned object can be dropped.
    py::object view = channel[py::slice(start, stop, 1)];
    view.attr("__iadd__")(samples);
    return;
  }
  // With a grid of 100, start 98 and length 3, stop is 101 and two samples are kept. A slot
  // starting at or beyond the end keeps none.
  const Py_ssize_t kept = std::max<Py_ssize_t>(0, size - start);
  if (kept == 0) return;
  py::object head = py::reinterpret_borrow<py::object>(samples)[py::slice(0, kept, 1)];
  py::object view = channel[py::slice(start, size, 1)];
  view.attr("__iadd__")(head);
}

// The carrier of a wave whose settings give a positive "freq", or None.
py::object carrier_frequency(py::handle wave) {
  py::object config = wave.attr("waveform_compiler_config");
  if (config.is_none() || !support::contains(config, py::str("freq"))) return py::none();
  py::object freq = config["freq"];
  if (freq.is_none()) return py::none();
  // The comparison is strict, so a frequency of zero or below leaves the samples unmodulated.
  return support::compare(freq, py::int_(0), Py_GT) ? freq : py::object(py::none());
}

py::object modulate(py::object times, py::object samples, py::object freq) {
  py::object np = py::module_::import("numpy");
  // A sequence brings one time more than samples when its duration is not a whole number
  // of steps; its samples belong to the first times.
  py::object own_times = np.attr("asarray")(times)[py::slice(0, py::len(samples), 1)];
  py::object phase = ((own_times * py::int_(2)) * np.attr("pi")) * freq;
  // The product is a new array; the samples the wave handed out stay unchanged.
  return samples * np.attr("cos")(phase);
}

// The wave's first grid position; a wave that would start before the grid is refused.
Py_ssize_t refuse_start_before_zero(py::handle wave, double dt) {
  py::object t0 = get(wave, g_names.t0);
  // Truncation goes toward zero: with dt=0.5, a t0 of -0.4 gives position 0 and passes, while -0.5
  // gives -1 and is refused.
  const Py_ssize_t start = truncated_quotient(t0, dt);
  if (start < 0) {
    runtime_error(
        py::str("Wave `{}` on channel `{}` starts before 0 (t0={}).")
            .format(py::str(wave.attr("name")), py::str(wave.attr("channel")), py::str(t0)));
  }
  return start;
}

}  // namespace

// Samples every wave and sums those of one channel into one array; returns the time grid and a
// dict from channel to array, all of length n. With a duration of 70.0 and dt=0.5, n is 140 and
// the grid runs from 0 to 70.0, both ends included.
py::tuple package_get_sequences(py::object self, py::object dt_obj, py::object carrier_obj) {
  const double dt = support::number_as_double(dt_obj, "dt");
  const bool carrier = support::truth(carrier_obj);
  py::float_ step(dt);
  py::object waves = get(self, g_names.waves);
  py::object duration = get(self, g_names.get_full_duration)();
  // A dt of zero ends here with Python's ZeroDivisionError, before any array is made.
  const Py_ssize_t n = truncated_quotient(duration, dt);

  // Every start is checked before any wave is sampled, so a refused package calls no pulse
  // function or sampling hook.
  for (py::handle wave : waves) refuse_start_before_zero(wave, dt);

  py::dict table;
  for (py::handle wave : waves) {
    py::object channel = get(wave, g_names.channel);
    // Later waves of a channel share the array made for its first wave, which is how overlapping
    // waves add up.
    if (table.contains(channel)) continue;
    if (n < 0) {
      PyErr_SetString(PyExc_ValueError, "negative dimensions are not allowed");
      throw py::error_already_set();
    }
    py::array_t<double> zeros(n);
    if (n > 0) {
      // The new array's memory is uninitialised, so the fill is required; the prefault only helps
      // if it comes before that first write.
      prefault(zeros.mutable_data(), static_cast<size_t>(n) * sizeof(double));
      std::fill(zeros.mutable_data(), zeros.mutable_data() + n, 0.0);
    }
    table[channel] = zeros;
  }
  // Reached with a negative n only when there are no waves, as the loop above raises at its first
  // wave otherwise.
  if (n < 0) {
    PyErr_Format(PyExc_ValueError, "Number of samples, %zd, must be non-negative.", n);
    throw py::error_already_set();
  }
  py::array_t<double> grid(n);
  if (n > 0) prefault(grid.mutable_data(), static_cast<size_t>(n) * sizeof(double));
  linspace_from_zero(support::number_as_double(duration, "duration"), n, grid.mutable_data());

  py::dict by_keyword;
  by_keyword["dt"] = step;
  py::tuple no_args;
  for (py::handle wave : get(self, g_names.waves)) {
    // Checked again: a hook may have moved a later wave while an earlier one was sampled.
    const Py_ssize_t start = refuse_start_before_zero(wave, dt);
    // Taken from the wave's own duration; place_samples then demands exactly this many samples.
    const Py_ssize_t length = truncated_quotient(duration_of(wave), dt);
    PyObject *pair =
        PyObject_Call(get(wave, g_names.get_sequence).ptr(), no_args.ptr(), by_keyword.ptr());
    if (!pair) throw py::error_already_set();
    auto [times, samples] = unpack_pair(py::reinterpret_steal<py::object>(pair));
    if (carrier) {
      py::object freq = carrier_frequency(wave);
      if (!freq.is_none()) samples = modulate(times, samples, freq);
    }
    // Borrowed without conversion, so the additions land in the array the table holds. A channel
    // that had no wave when the table was built raises a KeyError here.
    auto channel = py::reinterpret_borrow<py::array_t<double>>(table[get(wave, g_names.channel)]);
    place_samples(channel, start, length, samples);
  }
  return py::make_tuple(grid, table);
}

// Returns positions in the package's list, empty when nothing matches. A usable name decides alone
// and the channel is then ignored. Names must be equal, but channels match by their ending, so "1"
// finds both "X1" and "X11".
py::list package_search_wave(py::object self, py::object wave_name, py::object channel) {
  support::require_exact_or_none(wave_name, &PyUnicode_Type, "wave_name");
  support::require_exact_or_none(channel, &PyUnicode_Type, "channel");
  auto usable = [](py::object text) -> py::object {
    if (text.is_none() || py::len(text) == 0) return py::none();
    return strip(text);
  };
  wave_name = usable(wave_name);
  channel = usable(channel);
  py::list positions;
  py::list waves = own_waves(self);
  if (!wave_name.is_none()) {
    for (Py_ssize_t i = 0, count = py::len(waves); i < count; ++i) {
      if (py::object(waves[i].attr("name")).equal(wave_name)) positions.append(i);
    }
    return positions;
  }
  if (!channel.is_none()) {
    for (Py_ssize_t i = 0, count = py::len(waves); i < count; ++i) {
      if (support::truth(waves[i].attr("channel").attr("endswith")(channel))) positions.append(i);
    }
    return positions;
  }
  // Neither criterion was given. runtime_error never returns, so no return statement follows.
  runtime_error(support::msg_in(ns(), "wave_package_search_wave"));
}

py::dict package_serialize(py::object self) {
  py::list forms;
  // List order is kept, so positions found by package_search_wave also index these forms.
  for (py::handle wave : own_waves(self)) forms.append(wave.attr("serialize")());
  py::dict form;
  form["waves"] = forms;
  return form;
}

namespace {

py::object read_wave_entry(py::handle entry) {
  if (!PyDict_Check(entry.ptr())) {
    PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                 Py_TYPE(entry.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::dict form = py::reinterpret_borrow<py::dict>(entry);
  // Only the type "seq" selects Sequence, which gets the dict whole. Without a type, or with
  // another one, every key becomes a keyword argument of Waveform.
  if (form.contains("type") && py::object(form["type"]).equal(py::str("seq"))) {
    return support::global(ns(), "Sequence").attr("deserialize")(form);
  }
  return support::global(ns(), "Waveform")(**form);
}

}  // namespace

py::object package_deserialize(py::object json_dict) {
  py::object package = support::call(support::global(ns(), "WavePackage"));
  static const py::handle waves = support::intern("waves");
  // A form without "waves" yields an empty package, not an error.
  if (support::contains(json_dict, waves)) {
    for (py::handle entry : support::get_item(json_dict, waves)) {
      package.attr("add_wave_obj")(read_wave_entry(entry));
    }
  }
  return package;
}

}  // namespace solvarin::waveform_module
