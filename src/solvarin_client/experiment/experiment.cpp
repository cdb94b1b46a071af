// One measurement experiment: a wave circuit (or a batch of circuits) on a device group,
// scan scripts for space and waveform parameters, option values from plugins, and the
// sweep tables that compiling the scripts makes. A run walks the sweep positions and hands
// the wave package of each step to the caller's callback.
#include <solvarin/support.hpp>

#include <cstring>

#include <array>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

// Path of this module. Experiment, Result and gate_lowerer_registry are looked up through it at
// the time of use, so the module body has to put them there, and one put in their place later is
// picked up.
constexpr const char *kModuleName = "solvarin_client.experiment.experiment";
constexpr const char *kWaveModel = "solvarin_client.waveform.waveform";

// Private fields, mangled as a Python class body would mangle them.
constexpr const char *kGroup = "_Experiment__group";
// Follows the group: set_group asks the registry for a new one whenever a group is assigned. None
// as long as no group has been given.
constexpr const char *kGateLowerer = "_Experiment__gate_lowerer";
// The circuit of normal mode. It keeps a role in batch mode, because the waveform-script setters
// and the compilation look their gates up here.
constexpr const char *kWaveCircuit = "_Experiment__wave_circuit";
// A list of records in the form append_record writes, in the order the scripts were attached.
constexpr const char *kWaveformScript = "_Experiment__waveform_script";
// Script text by parameter key. The order of insertion is the order of evaluation.
constexpr const char *kSpaceScript = "_Experiment__space_parameter_script";
constexpr const char *kScriptRunner = "_Experiment__script_runner";
// Set at the end of compile_scripts and cleared by reset_compiled_data. While it is false, the
// compiled properties refuse to answer.
constexpr const char *kCompiled = "_Experiment__compiled";
// Dimension number to the list of sweep entries on it. An entry that spans several dimensions
// stands under its last one.
constexpr const char *kSweepDict = "_Experiment__compiled_sweep_dict";
// Parameters whose script gave one value. They are written into the group once per run, not per
// step.
constexpr const char *kSpaceDict = "_Experiment__compiled_space_parameter_dict";
// Waveform parameters whose script gave one value, with the gate address and wave positions needed
// to write them.
constexpr const char *kWaveList = "_Experiment__compiled_waveform_parameter_list";
// One length per dimension, by index. A 1 means that no longer sweep has claimed the dimension.
constexpr const char *kSweepLen = "_Experiment__compiled_sweep_len";
constexpr const char *kTotalSteps = "_Experiment__total_sweep_steps";
// The time stamp the scripts were compiled with. Scripts evaluated again during a run use it too,
// so that they read the same version of the space.
constexpr const char *kCompileTimestamp = "_Experiment__compile_space_timestamp";
// None means normal mode. A list means batch mode, even when it is empty.
constexpr const char *kBatchCircuits = "_Experiment__batch_circuits";
constexpr const char *kOptionsForm = "_Experiment__options_config_forms";
constexpr const char *kOptions = "_Experiment__options";

// Compared as text when a dictionary is read back, and written by `exp_mode`; a changed value
// would make stored batch experiments read as normal ones.
constexpr const char *kBatchMode = "batch_circuit";
// ---------------------------------------------------------------------------------------
// Small helpers

[[noreturn]] void runtime_error(py::handle text) {
  support::raise(PyExc_RuntimeError, text);
}
[[noreturn]] void runtime_error(const char *text) {
  support::raise(PyExc_RuntimeError, text);
}

// A title of 5 gives "Argument 'title' has incorrect type (expected str, got int)".
[[noreturn]] void wrong_type(const char *arg, const char *expected, py::handle value) {
  support::raise(PyExc_TypeError,
                 py::str("Argument '{}' has incorrect type (expected {}, got {})")
                     .format(arg, expected, py::type::handle_of(value).attr("__name__")));
}

// Accepts subclasses of str, unlike support::require_exact, which the option names go through.
void require_text(py::handle value, const char *arg) {
  if (!PyUnicode_Check(value.ptr())) wrong_type(arg, "str", value);
}

// int() of any value, as the serial form's reader converts layers and ids.
py::object int_of(py::handle value) {
  py::object result = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
  if (!result) throw py::error_already_set();
  return result;
}

// None stands for no options. Subclasses of dict are refused, since the test is for the exact
// type.
void require_options(py::handle options) {
  if (!options.is_none() && !PyDict_CheckExact(options.ptr()))
    wrong_type("options", "dict", options);
}

bool has_key(py::handle mapping, const char *key) {
  return support::contains(mapping, py::str(key));
}

// Script records carry the keys of all three selectors and hold None in the unused ones, so
// presence alone does not tell whether a selector was given.
bool has_non_none(py::handle mapping, const char *key) {
  return has_key(mapping, key) && !py::object(mapping[key]).is_none();
}

// Compares by Python's ==, so a value of another type, such as 3 against "seq", is simply unequal
// and raises nothing.
bool text_equals(py::handle value, const char *text) {
  return py::reinterpret_borrow<py::object>(value).equal(py::str(text));
}

bool is_list_or_tuple(py::handle value) {
  return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

py::object wave_model(const char *name) {
  return support::module_attr(kWaveModel, name);
}

py::object numpy() {
  return py::module_::import("numpy");
}

bool is_ndarray(py::handle value) {
  return support::is_instance(value, numpy().attr("ndarray"));
}

// The nested lists of Python floats that `tolist()` gives for an array of float64 in the
// machine's byte order, made natively: the tables hold whole waveform grids.
PyObject *float_lists(const char *data, const py::ssize_t *shape, const py::ssize_t *strides,
                      int ndim) {
  // Walks one axis and calls itself for the rest. Strides count bytes and may have gaps or be
  // negative, which covers slices and transposed arrays. In a 2 x 3 array with strides (24, 8),
  // item [1][2] lies at byte 24 + 16 = 40.
  PyObject *list = PyList_New(shape[0]);
  if (!list) return nullptr;
  for (py::ssize_t i = 0; i < shape[0]; ++i) {
    const char *at = data + i * strides[0];
    PyObject *item;
    if (ndim == 1) {
      double value;
      // Copied by bytes because array data need not be aligned for a double.
      std::memcpy(&value, at, sizeof value);
      item = PyFloat_FromDouble(value);
    } else {
      item = float_lists(at, shape + 1, strides + 1, ndim - 1);
    }
    if (!item) {
      // The slots not yet filled are null, which a list's deallocation tolerates. The Python error
      // stays set and the caller raises it.
      Py_DECREF(list);
      return nullptr;
    }
    // Takes over the reference to `item`, so it is not released here.
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

// `array.tolist()`: natively for an exact ndarray of at least one dimension holding native
// float64 (numpy's own method, which nobody can replace on its type), else the call.
py::object array_tolist(py::handle array) {
  auto &api = py::detail::npy_api::get();
  if (Py_TYPE(array.ptr()) == api.PyArray_Type_) {
    const auto a = py::reinterpret_borrow<py::array>(array);
    // A zero-dimensional array must give a bare float and not a list, so it is left to numpy. An
    // array in the other byte order has an unequal dtype and goes the same way.
    if (a.ndim() >= 1 && a.dtype().equal(py::dtype::of<double>())) {
      PyObject *made = float_lists(static_cast<const char *>(a.data()), a.shape(), a.strides(),
                                   static_cast<int>(a.ndim()));
      if (!made) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(made);
    }
  }
  return array.attr("tolist")();
}

// Three dimensions give {0: [], 1: [], 2: []}, so an entry can be appended without asking whether
// its dimension exists.
py::dict new_sweep_dict(Py_ssize_t dims) {
  py::dict table;
  for (Py_ssize_t d = 0; d < dims; ++d) table[py::int_(d)] = py::list();
  return table;
}

// Length 1 is the neutral start: it marks a dimension as free for claim_length and leaves the
// number of steps unchanged.
py::list ones(Py_ssize_t count) {
  py::list lengths;
  for (Py_ssize_t d = 0; d < count; ++d) lengths.append(1);
  return lengths;
}

// Asks for a list, not for circuits in it: after clear_batch_circuits the experiment is in batch
// mode with an empty batch.
bool is_batch(py::handle self) {
  return !self.attr(kBatchCircuits).is_none();
}

// When several gates match the entity and layer, the first one is meant, as in script_target and
// in the compilation. All three must agree, because wave positions checked in one gate are later
// used on the gate found here.
py::object first_gate(py::handle circuit, py::handle entity, py::handle layer) {
  return circuit.attr("search_gates")(entity, layer)[py::int_(0)];
}

// ---------------------------------------------------------------------------------------
// Object, group binding and circuits

py::object gate_lowerer_registry() {
  return support::module_attr(kModuleName, "gate_lowerer_registry");
}

// Also empties the two collections of fixed values, to which compilation adds. Three dimensions
// are the minimum; compile_scripts puts larger tables in place when a space sweep needs them.
void reset_tables(py::object self) {
  self.attr(kSweepDict) = new_sweep_dict(3);
  self.attr(kSpaceDict) = py::dict();
  self.attr(kWaveList) = py::list();
  self.attr(kSweepLen) = ones(3);
}

// Writes the private fields directly. A group given here gets its lowerer, but loading the group's
// waveforms is the work of the `group` setter.
void init_experiment(py::object self, py::object title, py::object desc, py::object group) {
  require_text(title, "title");
  require_text(desc, "desc");
  self.attr("title") = title;
  self.attr("desc") = desc;
  self.attr("template") = py::none();
  self.attr("template_data") = py::none();
  self.attr("info") = py::dict();
  self.attr("attachment") = py::dict();
  self.attr(kGroup) = group;
  self.attr(kGateLowerer) =
      group.is_none() ? py::none() : gate_lowerer_registry().attr("get_gate_lowerer")(group);
  self.attr("space") = py::none();
  self.attr(kWaveCircuit) = wave_model("WaveCircuit")();
  self.attr(kWaveformScript) = py::list();
  self.attr(kSpaceScript) = py::dict();
  self.attr(kScriptRunner) =
      support::module_attr("solvarin_client.utils.script_runner", "ScriptRunner")();
  self.attr(kCompiled) = false;
  reset_tables(self);
  self.attr(kTotalSteps) = 1;
  self.attr(kCompileTimestamp) = py::none();
  self.attr(kBatchCircuits) = py::none();
  // The form must exist before the last line of this function, in which the plugins add their
  // items to it.
  self.attr(kOptionsForm) =
      support::module_attr("solvarin_client.utils.config_forms", "ConfigForms")();
  self.attr(kOptions) = py::dict();
  // Called by its mangled name on the object, the name under which the class binds it.
  self.attr("_Experiment__update_config_forms")();
}

// Every change of group made in this file after construction goes through this setter, so that
// group, lowerer and loaded waveforms move together.
void set_group(py::object self, py::object group) {
  self.attr(kGroup) = group;
  py::object lowerer = self.attr(kGateLowerer);
  // Keeps the present lowerer in step with the group. This matters when the group becomes None:
  // the function then returns early and the old lowerer stays, now without a group. Otherwise the
  // registry supplies a new one just below.
  if (!lowerer.is_none()) lowerer.attr("group") = group;
  if (group.is_none()) return;
  self.attr(kGateLowerer) = gate_lowerer_registry().attr("get_gate_lowerer")(group);
  support::module_attr("solvarin_client.waveform.waveform_registry", "waveform_registry")
      .attr("load_waveforms_for_group")(group);
}

// In batch mode the circuit can no longer be replaced, so a caller who wants both has to set it
// before appending the first batch circuit, as read_circuits does.
void set_circuit(py::object self, py::object wave_circuit) {
  if (is_batch(self)) {
    runtime_error(
        "Experiment already set as batch circuit mode, cannot set circuit, please use "
        "`append_circuit()` function instead.");
  }
  // A run writes sweep values into the waves of this circuit. The deep copy keeps those writes,
  // and later edits by the caller, from crossing over.
  self.attr(kWaveCircuit) = support::module_attr("copy", "deepcopy")(wave_circuit);
}

// The first call turns the experiment into a batch. The circuit is kept as the object given, not
// copied as set_circuit does, so values written during a run appear in the caller's circuit.
void append_circuit(py::object self, py::object wave_circuit) {
  if (!is_batch(self)) self.attr(kBatchCircuits) = py::list();
  self.attr(kBatchCircuits).attr("append")(wave_circuit);
}

void reset_compiled_data(py::object self) {
  reset_tables(self);
  // A reset experiment must compile again before it runs: left set, the next run would
  // take the emptied tables for compiled ones and run one step without the scripts.
  self.attr(kCompiled) = false;
}

// The compiled tables are handed out only once they exist.
template <const char *const *Field>
py::object compiled_field(py::object self) {
  // Asks through the public property. A caller gets an error rather than the empty tables that
  // reset_tables leaves.
  if (!support::truth(self.attr("is_compiled"))) runtime_error(support::msg("exp_not_compiled"));
  return self.attr(*Field);
}

// ---------------------------------------------------------------------------------------
// Options

void update_config_forms(py::object self) {
  // Plugins work by changing the form they are handed; what they return is ignored. The order is
  // the one in which the plugin registry lists them.
  py::object registry =
      support::module_attr("solvarin_client.plugin.plugin_registry", "plugin_registry");
  py::object form = self.attr(kOptionsForm);
  for (py::handle plugin : registry.attr("get_plugins_by_hook")("experiment_options")) {
    plugin.attr("experiment_options")(form);
  }
}

// Takes positional pairs and keywords together: with ("shots", 100) and avg=True, "shots" is
// entered first and "avg" second. An odd number of positional arguments leaves a field without a
// value and is refused.
void enter_options(py::object form, const py::args &pairs, const py::kwargs &named) {
  if (py::len(pairs) % 2 != 0) {
    support::raise(PyExc_TypeError,
                   "set_options() takes positional arguments in (field, value) pairs.");
  }
  // Checks the type of all field names before the first value is entered, so a wrong name in the
  // last pair is noticed while the form is still untouched.
  for (size_t i = 0; i < py::len(pairs); i += 2) {
    support::require_exact(pairs[i], &PyUnicode_Type, "field");
  }
  for (size_t i = 0; i < py::len(pairs); i += 2) form.attr("input")(pairs[i], pairs[i + 1]);
  for (auto item : named) form.attr("input")(item.first, item.second);
  // Runs once after the last value, so that values which depend on one another can be given in
  // either order.
  form.attr("validate")();
}

void set_options(py::object self, py::args pairs, py::kwargs named) {
  py::object form = self.attr(kOptionsForm);
  // A refused call puts the form's values back as they were, in the same table, so that
  // no invalid value stays in the form (and, once shared, in `options` and the files).
  py::object table = form.attr("_ConfigForms__user_input");
  // Taken before the first input, since set_options has to undo a failure in entering as well as
  // one in validating.
  py::object before = table.attr("copy")();
  try {
    enter_options(form, pairs, named);
    // Reached only after validation has passed, so a refused call leaves `options` assigned as
    // before.
    self.attr(kOptions) = form.attr("user_input");
  } catch (...) {
    table.attr("clear")();
    table.attr("update")(before);
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// Scan scripts

void set_space_parameter_script(py::object self, py::object key, py::object script) {
  // The key loses surrounding blanks, so " f " and "f" are one entry, and attaching a second
  // script to a key replaces the first. The script loses line breaks at its ends alone, which
  // keeps the indentation of its first line.
  require_text(key, "key");
  require_text(script, "script");
  self.attr(kSpaceScript)[key.attr("strip")()] = script.attr("strip")("\n");
}

// The cleaned arguments of a waveform script: texts stripped, layer a Python int, and the name of
// the gate that was found.
struct ScriptTarget {
  py::object entity;
  py::object layer;
  py::object parameter;
  py::object script;
  py::object gate_name;
};

// The checks and the gate look-up shared by the three waveform-script setters.
ScriptTarget script_target(py::object self, py::object entity, py::object layer,
                           py::object parameter, py::object script) {
  // The gate must already be on the normal-mode circuit, in batch mode too, so the circuit is
  // built before scripts are attached. Nothing is recorded when a check fails.
  require_text(entity, "entity");
  py::object layer_int = support::real_as_int(layer, "layer");
  require_text(parameter, "parameter");
  require_text(script, "script");
  // Here the script is stripped of blanks as well as line breaks, unlike a space-parameter script.
  // The gate name stays None until the search below succeeds.
  ScriptTarget target{entity.attr("strip")(), layer_int, parameter.attr("strip")(),
                      script.attr("strip")(), py::none()};
  py::list gates = self.attr(kWaveCircuit)
                       .attr("search_gates")("entity"_a = target.entity, "layer"_a = layer_int);
  if (py::len(gates) == 0) {
    runtime_error(support::msg("exp_gate_not_found", target.entity, layer_int));
  }
  // The name is kept in the record for readers of the data; compilation finds the gate again by
  // entity and layer.
  target.gate_name = gates[0].attr("gate_name");
  return target;
}

// A single name has to be wrapped: the selectors are walked one by one later, and iterating the
// text "XY" would search for "X" and "Y".
py::object names_selector(py::object value) {
  if (PyUnicode_Check(value.ptr())) return py::list(py::make_tuple(value));
  return value;
}

// 2, "2" and [2] all become [2], and ["0", 1] becomes [0, 1]. A tuple or None fits none of the
// cases and ends in the error below. List items go through int(), so 1.7 is cut to 1.
py::list ids_selector(py::handle value, py::handle layer, py::handle entity) {
  if (PyLong_Check(value.ptr())) return py::list(py::make_tuple(value));
  // Other integers (numpy's) as operator.index gives them: the record stays plain data.
  if (PyIndex_Check(value.ptr())) {
    PyObject *id = PyNumber_Index(value.ptr());
    if (!id) throw py::error_already_set();
    return py::list(py::make_tuple(py::reinterpret_steal<py::object>(id)));
  }
  if (PyUnicode_Check(value.ptr())) return py::list(py::make_tuple(int_of(value)));
  if (PyList_Check(value.ptr())) {
    py::list ids;
    for (py::handle item : value) ids.append(int_of(item));
    return ids;
  }
  runtime_error(
      py::str("Unknown type for wave_ids of script on layer {}, {}.").format(layer, entity));
}

// Of the three selectors, one is filled by the setter and the others are None; "search_type" tells
// which.
void append_record(py::object self, const char *search_type, const ScriptTarget &t,
                   py::object channels, py::object wave_names, py::object wave_ids) {
  py::dict record;
  record["search_type"] = search_type;
  record["gate_name"] = t.gate_name;
  record["entity"] = t.entity;
  record["layer"] = t.layer;
  record["channels"] = channels;
  // The two branches differ in the order of the keys alone. Dicts keep that order, so it shows in
  // the serialized form.
  if (std::string_view(search_type) == "channel") {
    record["wave_ids"] = wave_ids;
    record["wave_names"] = wave_names;
  } else {
    record["wave_names"] = wave_names;
    record["wave_ids"] = wave_ids;
  }
  record["parameter"] = t.parameter;
  record["script"] = t.script;
  self.attr(kWaveformScript).attr("append")(record);
}

// The three setters differ in the selector they fill. Names are stored as given and matched to
// waves only at compilation, when empty gates have been lowered.
void set_script_by_name(py::object self, py::object entity, py::object layer, py::object wave_names,
                        py::object parameter, py::object script) {
  ScriptTarget t = script_target(self, entity, layer, parameter, script);
  append_record(self, "name", t, py::none(), names_selector(wave_names), py::none());
}

// As by name, a single channel is wrapped into a list, and the waves on it are looked for at
// compilation.
void set_script_by_channel(py::object self, py::object entity, py::object layer,
                           py::object channels, py::object parameter, py::object script) {
  ScriptTarget t = script_target(self, entity, layer, parameter, script);
  append_record(self, "channel", t, names_selector(channels), py::none(), py::none());
}

// The ids are converted after the target has been checked, because the error for an unusable id
// names the layer and entity. Whether the gate has such waves is tested at compilation.
void set_script_by_ids(py::object self, py::object entity, py::object layer, py::object wave_ids,
                       py::object parameter, py::object script) {
  ScriptTarget t = script_target(self, entity, layer, parameter, script);
  py::list ids = ids_selector(wave_ids, t.layer, t.entity);
  append_record(self, "ids", t, py::none(), py::none(), ids);
}

// ---------------------------------------------------------------------------------------
// Wave gates

py::object add_wave_gate(py::object self, py::object gate_on_entity, py::object layer) {
  // Converted before the mode is tested, so a layer of the wrong type is reported as such in both
  // modes.
  py::object layer_int = support::real_as_int(layer, "layer_in_circuit");
  if (is_batch(self)) {
    runtime_error(
        "Current experiment is set as `batch_circuit` mode, hence cannot use "
        "`add_wave_gate()` method.");
  }
  // The gate has no waves yet. They come either from the caller, through the returned object, or
  // from fill_empty_wave_gates.
  py::object gate = wave_model("WaveGate")(gate_on_entity, layer_int);
  self.attr(kWaveCircuit).attr("add_wave_gate_obj")(gate, layer_int);
  return gate;
}

// Like add_wave_gate, but the caller supplies the gate, which may already carry waves;
// fill_empty_wave_gates then leaves it alone.
void add_wave_gate_obj(py::object self, py::object wave_gate_obj, py::object layer) {
  py::object layer_int = support::real_as_int(layer, "layer_in_circuit");
  if (is_batch(self)) {
    runtime_error(
        "Current experiment is set as `batch_circuit` mode, hence cannot use "
        "`add_wave_gate_obj()` method.");
  }
  self.attr(kWaveCircuit).attr("add_wave_gate_obj")(wave_gate_obj, layer_int);
}

// Repeating the call does no harm: gates that got waves the first time are skipped the next.
// run_exp relies on this, since it calls this itself and compile_scripts calls it again.
void fill_empty_wave_gates(py::object self, py::object group, py::object space_timestamp) {
  py::object stamp = support::real_as_int_or_none(space_timestamp, "space_timestamp");
  // Assigned through the property, so that the lowerer used below is the one chosen for the new
  // group.
  if (!group.is_none()) py::setattr(self, "group", group);
  py::list circuits;
  if (!is_batch(self)) {
    circuits.append(self.attr(kWaveCircuit));
  } else {
    // In batch mode the circuits of the batch are filled, and the normal-mode circuit is not among
    // them.
    for (py::handle circuit : self.attr(kBatchCircuits)) circuits.append(circuit);
  }
  for (py::handle circuit : circuits) {
    py::dict gates = circuit.attr("gates");
    for (auto item : gates) {
      py::handle gate_id = item.first;
      py::handle gate = item.second;
      if (py::len(gate.attr("waves")) > 0) continue;
      // Asked per empty gate and not up front: a circuit whose gates all have waves needs neither
      // group nor lowerer.
      if (self.attr(kGateLowerer).is_none()) {
        runtime_error(support::msg("exp_gate_no_wave_no_comp",
                                   py::reinterpret_borrow<py::object>(gate_id),
                                   py::reinterpret_borrow<py::object>(gate)));
      }
      py::object lowerer = self.attr("gate_lowerer");
      // The lowerer gets the pair of gate name and entity, not the gate object, together with the
      // version of the space to read.
      py::object package = lowerer.attr("compile")(
          py::make_tuple(gate.attr("gate_name"), gate.attr("entity")), "timestamp"_a = stamp);
      // An empty package is how a lowerer says that it does not know the gate. Without this test
      // the gate would stay empty and be left out of the run unnoticed.
      if (package.is_none() || py::len(package.attr("waves")) == 0) {
        runtime_error(
            support::msg("exp_gate_cannot_comp", py::reinterpret_borrow<py::object>(gate_id),
                         py::reinterpret_borrow<py::object>(gate), lowerer.attr("compiler_name")));
      }
      gate.attr("waves") = package.attr("waves");
    }
  }
}

// ---------------------------------------------------------------------------------------
// Serial form

py::dict serialize(py::object self) {
  // Leaves out the group, the lowerer and the compiled tables: a reader supplies the group and
  // compiles again. Scripts, options, info and attachment are the experiment's own objects, not
  // copies, so changing them in the result changes the experiment.
  py::object batch = self.attr(kBatchCircuits);
  py::object batch_value = py::none();
  if (!batch.is_none()) {
    py::list forms;
    for (py::handle circuit : batch) forms.append(circuit.attr("serialize")());
    batch_value = forms;
  }
  py::object tmpl = self.attr("template");
  py::dict form;
  form["title"] = self.attr("title");
  form["desc"] = self.attr("desc");
  form["exp_mode"] = self.attr("exp_mode");
  form["template"] = tmpl.is_none() ? py::str("") : tmpl;
  form["template_data"] = self.attr("template_data");
  form["space"] = self.attr("space");
  form["wave_circuit"] = self.attr("circuit").attr("serialize")();
  form["batch_circuit"] = batch_value;
  form["waveform_script"] = self.attr(kWaveformScript);
  form["space_parameter_script"] = self.attr(kSpaceScript);
  form["options"] = self.attr(kOptions);
  form["info"] = self.attr("info");
  form["attachment"] = self.attr("attachment");
  return form;
}

// The fallback is for a missing key. A key that is present with None gives None.
py::object get_or(py::handle mapping, const char *key, py::object fallback) {
  return has_key(mapping, key) ? py::object(mapping[key]) : fallback;
}

// The options travel as keyword arguments of set_options, so their keys must be text, and they are
// validated against the form of this process with its plugins. An empty dict still runs the
// validation.
void read_options(py::object exp, py::handle form) {
  py::object options = form["options"];
  if (!PyDict_Check(options.ptr())) {
    if (!support::is_instance(options, support::module_attr("collections.abc", "Mapping"))) {
      wrong_type("options", "dict", options);
    }
    options = py::dict(options);
  }
  py::object done = py::reinterpret_steal<py::object>(
      PyObject_Call(exp.attr("set_options").ptr(), py::tuple().ptr(), options.ptr()));
  if (!done) throw py::error_already_set();
}

// A form without "exp_mode" is read as normal mode, where "wave_circuit" is required. In batch
// mode it may be missing or None.
void read_circuits(py::object exp, py::handle form) {
  py::object rebuild = wave_model("WaveCircuit").attr("deserialize");
  const bool batch = has_key(form, "exp_mode") && text_equals(form["exp_mode"], kBatchMode);
  if (!batch) {
    exp.attr("set_circuit")(rebuild(form["wave_circuit"]));
    return;
  }
  // The normal-mode circuit is where waveform scripts find their gates, in both modes;
  // without it a batch experiment with waveform scripts could not be read back.
  if (has_non_none(form, "wave_circuit")) exp.attr("set_circuit")(rebuild(form["wave_circuit"]));
  // Comes after set_circuit above, which refuses to work once the first circuit has been appended.
  for (py::handle circuit : py::object(form["batch_circuit"])) {
    exp.attr("append_circuit")(rebuild(circuit));
  }
}

// Goes through the public setter, so keys and scripts read from a dictionary are checked and
// stripped like those given by a caller.
void read_space_scripts(py::object exp, py::handle form) {
  py::object scripts = form["space_parameter_script"];
  if (scripts.is_none()) wrong_type("space_parameter_script", "dict", scripts);
  for (py::handle item : scripts.attr("items")()) {
    exp.attr("set_space_parameter_script")(item[py::int_(0)], item[py::int_(1)]);
  }
}

// Chooses the setter by "search_type" and asks that the selector of that type is filled. A record
// of type "name" with None as "wave_names" is an error even if it has channels.
void read_waveform_script(py::object exp, py::handle record) {
  py::object entity = record["entity"];
  py::object layer = int_of(record["layer"]);
  py::object parameter = record["parameter"];
  py::object script = record["script"];
  py::object search_type = record["search_type"];
  // The setters look the gate up at once, which is why deserialize reads the circuits before the
  // scripts. The gate name in the record is not read; it is found anew.
  if (text_equals(search_type, "channel") && has_non_none(record, "channels")) {
    exp.attr("set_waveform_script_by_channel")(entity, layer, record["channels"], parameter,
                                               script);
  } else if (text_equals(search_type, "name") && has_non_none(record, "wave_names")) {
    exp.attr("set_waveform_script_by_name")(entity, layer, record["wave_names"], parameter, script);
  } else if (text_equals(search_type, "ids") && has_non_none(record, "wave_ids")) {
    py::list ids = ids_selector(record["wave_ids"], layer, entity);
    exp.attr("set_waveform_script_by_ids")(entity, layer, ids, parameter, script);
  } else {
    runtime_error(py::str("Waveform script of {} on layer {} does not indicate wave_names, "
                          "channels or wave_ids.")
                      .format(entity, layer));
  }
}

// The first argument is bound under the name "json_str" but is indexed as a dictionary. The
// experiment is made without a group, and the options are read before the group is assigned.
py::object deserialize(py::object form, py::object group) {
  py::object exp = support::module_attr(kModuleName, "Experiment")(form["title"], form["desc"]);
  exp.attr("template") = get_or(form, "template", py::str(""));
  exp.attr("template_data") = get_or(form, "template_data", py::none());
  exp.attr("attachment") = get_or(form, "attachment", py::dict());
  exp.attr("info") = get_or(form, "info", py::dict());
  read_options(exp, form);
  // Before the circuits: their "func" waves look their pulse functions up among the
  // group's waveforms.
  if (!group.is_none()) py::setattr(exp, "group", group);
  read_circuits(exp, form);
  read_space_scripts(exp, form);
  // Last, since attaching a script needs the gate it addresses on the rebuilt circuit.
  for (py::handle record : py::object(form["waveform_script"])) read_waveform_script(exp, record);
  return exp;
}

// ---------------------------------------------------------------------------------------
// Compilation

Py_ssize_t length_at(py::handle lengths, Py_ssize_t d) {
  return py::cast<Py_ssize_t>(py::reinterpret_borrow<py::list>(lengths)[d]);
}

[[noreturn]] void dimension_out_of_range(py::handle d) {
  runtime_error(py::str("Sweep dimension {} is out of range.").format(d));
}

[[noreturn]] void unknown_dimension_type(py::handle dim) {
  runtime_error(py::str("Unknown dimension type ({}): {}").format(py::type::handle_of(dim), dim));
}

// The tables hold one length per dimension, made before any script is placed. A sweep's
// positions form one array, and an array has at most 32 axes (numpy's limit): a higher
// dimension number is a slip, which must not become a table of that size.
constexpr Py_ssize_t kMaxSweepDimensions = 32;

// The number of the int `d`, or -1 when it cannot be a dimension (negative or too high).
Py_ssize_t dimension_number(py::handle d) {
  // An int beyond 64 bits sets `overflow` and gives -1 without a Python error, while a failed
  // conversion gives -1 with one, hence the two tests. So 5 gives 5, while -1, 32 and 2**80 all
  // give -1.
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(d.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || number < 0 || number >= kMaxSweepDimensions) return -1;
  return static_cast<Py_ssize_t>(number);
}

// The dimension number of `d`, refused unless it has a place in the tables.
Py_ssize_t dimension_index(py::handle d, py::handle lengths) {
  // Besides the fixed limit, the number must lie within the tables made for this compilation.
  // Their size comes from the space scripts, so with three lengths a waveform script naming
  // dimension 3 is refused.
  const Py_ssize_t index = dimension_number(d);
  if (index < 0 || index >= PyList_GET_SIZE(lengths.ptr())) dimension_out_of_range(d);
  return index;
}

// The first entry on a dimension sets its length; later ones must match it.
bool claim_length(py::list lengths, Py_ssize_t d, Py_ssize_t length) {
  // The list is passed as a reference to the table's own list, so the claim is written into the
  // table. Starting from 1, a sweep of 5 sets the length to 5; another of 5 then fits and one of 4
  // is refused.
  const Py_ssize_t current = length_at(lengths, d);
  if (current == 1) {
    lengths[d] = length;
    return true;
  }
  return current == length;
}

// Sizing pass: the number of dimensions the space-parameter sweeps need, at least three.
// A dimension that cannot have a place is left out here and refused where its script is
// compiled.
Py_ssize_t count_dimensions(py::handle runner, py::handle scripts, py::handle stamp) {
  // Evaluates the scripts for their dimension numbers alone and drops the results;
  // compile_space_scripts evaluates them again. Sweeps on dimensions 0 and 4 need 5 places, and a
  // single one on dimension 1 gives the minimum of 3.
  Py_ssize_t needed = 0;
  for (py::handle item : py::list(scripts.attr("items")())) {
    py::object result = runner.attr("evaluate")(item[py::int_(1)], "timestamp"_a = stamp);
    if (!text_equals(result["type"], "seq")) continue;
    py::object dim = result["dim"];
    // Left for compile_space_scripts, which refuses it with a message that shows the type.
    if (!PyLong_Check(dim.ptr())) continue;
    const Py_ssize_t d = dimension_number(dim);
    if (d >= 0 && d + 1 > needed) needed = d + 1;
  }
  return needed > 3 ? needed : 3;
}

void compile_space_scripts(py::object self, py::handle group, py::handle runner, py::handle stamp,
                           py::list swept_keys) {
  // Both variables refer to the experiment's own tables, not to copies, so the claims and appends
  // below need no writing back.
  py::list lengths = self.attr(kSweepLen);
  py::dict sweeps = self.attr(kSweepDict);
  // Walks a list made from the items, so the loop does not depend on the dict staying unchanged
  // while scripts are evaluated.
  for (py::handle item : py::list(self.attr(kSpaceScript).attr("items")())) {
    py::object key = item[py::int_(0)];
    py::object script = item[py::int_(1)];
    py::object result = runner.attr("evaluate")(script, "timestamp"_a = stamp);
    py::object kind = result["type"];
    if (text_equals(kind, "val")) {
      py::object val = result["val"];
      self.attr(kSpaceDict)[key] = val;
      // Set on the group at once and not only recorded, so that later scripts and the lowering of
      // empty gates already see the fixed value.
      group.attr("set_temporary_parameter")(key, val);
    } else if (text_equals(kind, "seq")) {
      if (is_batch(self)) {
        runtime_error(
            "Current experiment is set as `batch_circuit` mode, hence cannot set space "
            "parameter script.");
      }
      py::object dim = result["dim"];
      if (!PyLong_Check(dim.ptr())) unknown_dimension_type(dim);
      const Py_ssize_t d = dimension_index(dim, lengths);
      py::object seq = result["seq"];
      // Plain lists let step_value take an item directly by index, without creating a numpy scalar
      // at each step.
      if (is_ndarray(seq)) seq = array_tolist(seq);
      const Py_ssize_t length = py::len(seq);
      // Parameters swept on the same dimension advance together, so they must have the same number
      // of values.
      if (!claim_length(lengths, d, length)) {
        runtime_error(support::msg("exp_wave_sweep_length_wrong", dim));
      }
      // Remembered for the waveform scripts: one that reads this key has no single value and must
      // be evaluated again at each position.
      swept_keys.append(key);
      py::dict entry;
      entry["t"] = "p";
      entry["key"] = key;
      entry["value"] = seq;
      entry["len"] = length;
      entry["dim"] = dim;
      // Filed under the plain number. The entry itself keeps `dim` as the script gave it, and its
      // "t" of "p" tells the run to write into the group.
      sweeps[py::int_(d)].attr("append")(entry);
    } else {
      runtime_error(support::msg("exp_space_param_wrong", script));
    }
  }
}

// Joins the hits of several selectors without repeats, in the order found: hits [0, 2] and [2, 3]
// give [0, 2, 3]. A repeated position would make the run write the same wave twice.
py::list positions_by(py::handle gate, const char *keyword, py::handle selectors) {
  py::list positions;
  for (py::handle selector : selectors) {
    // The keyword is chosen at run time, "wave_name" or "channel", so the call is made with a dict
    // of keywords.
    py::dict kwargs;
    kwargs[keyword] = selector;
    py::object found = py::reinterpret_steal<py::object>(
        PyObject_Call(gate.attr("search_wave").ptr(), py::tuple().ptr(), kwargs.ptr()));
    if (!found) throw py::error_already_set();
    for (py::handle position : found) {
      if (!positions.contains(position)) positions.append(position);
    }
  }
  return positions;
}

// The positions, inside the record's gate, of the waves its selector addresses.
py::object wave_positions(py::handle record, py::handle gate) {
  // Explicit ids win over the search type and are checked against the gate: one with 3 waves
  // accepts 0, 1 and 2. Names and channels are turned into positions here, so the run works with
  // positions alone.
  py::object ids = record["wave_ids"];
  py::object gate_name = gate.attr("gate_name");
  if (!ids.is_none() && py::len(ids) > 0) {
    py::int_ count(py::len(gate.attr("waves")));
    py::int_ zero(0);
    for (py::handle id : ids) {
      // A negative id would address a wave from the end of the list; no selector means it.
      const bool below = support::compare(id, count, Py_LT);
      const bool negative = support::compare(id, zero, Py_LT);
      if (!below || negative) {
        runtime_error(py::str("Cannot find wave with ID {} in gate {} (layer {} @ {}).")
                          .format(id, gate_name, record["layer"], record["entity"]));
      }
    }
    return ids;
  }
  py::object search_type = record["search_type"];
  if (text_equals(search_type, "name") && has_non_none(record, "wave_names")) {
    py::list positions = positions_by(gate, "wave_name", record["wave_names"]);
    if (py::len(positions) == 0) {
      runtime_error(
          py::str("No wave found by wave_names {} on gate {} ({} layer {}).")
              .format(record["wave_names"], gate_name, record["entity"], record["layer"]));
    }
    return positions;
  }
  if (text_equals(search_type, "channel") && has_non_none(record, "channels")) {
    py::list positions = positions_by(gate, "channel", record["channels"]);
    if (py::len(positions) == 0) {
      runtime_error(py::str("No wave found by channels {} on gate {}({} layer {}).")
                        .format(record["channels"], gate_name, record["entity"], record["layer"]));
    }
    return positions;
  }
  runtime_error(py::str("Cannot set waveform script for {}, because no wave_id, channel or "
                        "wave_name is specified.")
                    .format(record));
}

// Sets the lengths of the dimensions a multi-dimension sweep lists; returns the table key
// its entry goes to (the last listed dimension).
Py_ssize_t claim_listed_dimensions(py::handle dim, py::handle shape, Py_ssize_t length,
                                   py::list lengths) {
  // `shape` holds the extent of each axis of the values, and axis k belongs to the k-th listed
  // dimension. For dimensions (0, 2) and shape (4, 5), dimension 0 gets length 4, dimension 2 gets
  // length 5, and the entry goes under 2.
  py::list dims(py::reinterpret_borrow<py::object>(dim));
  const Py_ssize_t count = py::len(dims);
  auto greater = [](py::handle a, py::handle b) { return support::compare(a, b, Py_GT); };
  // Refused rather than sorted: swapping the numbers without swapping the axes of the values would
  // assign the extents to the wrong dimensions.
  if (count == 2 && greater(dims[0], dims[1])) {
    runtime_error(py::str("Lower sweeping dimensions should be at the front of the tuple, e.g. "
                          "({}, {}), instead of {}.")
                      .format(dims[1], dims[0], dim));
  }
  if (count == 3 && (greater(dims[0], dims[1]) || greater(dims[1], dims[2]))) {
    runtime_error(py::str("Lower sweeping dimensions should be at the front of the tuple, e.g. "
                          "{}, instead of {}.")
                      .format(py::module_::import("builtins").attr("sorted")(dims), dim));
  }
  if (count != 2 && count != 3) runtime_error("Dimension of sweep len must be 1, 2 or 3.");
  Py_ssize_t last = 0;
  for (Py_ssize_t k = 0; k < count; ++k) {
    py::object d = dims[k];
    if (!PyLong_Check(d.ptr())) unknown_dimension_type(d);
    last = dimension_index(d, lengths);
    const Py_ssize_t extent = py::cast<Py_ssize_t>(shape[py::int_(k)]);
    if (!claim_length(lengths, last, extent)) {
      runtime_error(support::msg("exp_step_len_wrong", py::reinterpret_borrow<py::object>(dim),
                                 length, py::object(lengths[last])));
    }
  }
  return last;
}

// Places one sweep of a waveform parameter into the tables. A single dimension is claimed with the
// number of values, several with the extents of the value array. `length` is in both cases the
// length of the first axis.
void compile_waveform_sweep(py::object self, py::handle record, py::handle layer,
                            py::handle positions, py::object seq, py::object dim,
                            py::object re_compile) {
  if (is_batch(self)) {
    runtime_error(
        "Current experiment is set as `batch_circuit` mode, hence cannot set waveform "
        "script.");
  }
  py::list lengths = self.attr(kSweepLen);
  // Stays null until a shape is known. An array's shape is taken before it becomes lists; for
  // other sequences numpy works it out below, and only when several dimensions are listed.
  py::object shape;
  if (is_ndarray(seq)) {
    shape = seq.attr("shape");
    seq = array_tolist(seq);
  }
  const Py_ssize_t length = py::len(seq);
  // A tuple such as (1,) means the same as 1. Unwrapped here, it takes the simple path both in
  // this function and in the run.
  if (is_list_or_tuple(dim) && py::len(dim) == 1) dim = dim[py::int_(0)];
  Py_ssize_t key = 0;
  if (PyLong_Check(dim.ptr())) {
    key = dimension_index(dim, lengths);
    const Py_ssize_t current = length_at(lengths, key);
    if (!claim_length(lengths, key, length)) {
      runtime_error(support::msg("exp_step_len_wrong", dim, length, current));
    }
  } else if (is_list_or_tuple(dim)) {
    if (!shape) shape = numpy().attr("shape")(seq);
    key = claim_listed_dimensions(dim, shape, length, lengths);
  } else {
    unknown_dimension_type(dim);
  }
  py::dict entry;
  entry["t"] = "w";
  entry["entity"] = record["entity"];
  entry["layer"] = layer;
  entry["wave_ids"] = positions;
  entry["parameter"] = record["parameter"];
  entry["value"] = seq;
  entry["len"] = length;
  entry["re_compile"] = re_compile;
  entry["dim"] = dim;
  // Wrapping the attribute in py::dict gives another reference to the same dict, so the entry
  // lands in the experiment's table.
  py::dict(self.attr(kSweepDict))[py::int_(key)].attr("append")(entry);
}

// One shared key is enough, since a change in one parameter can already change the script's value.
bool reads_swept_key(py::handle use_space, py::handle swept_keys) {
  if (py::len(use_space) == 0) return false;
  py::set swept(py::reinterpret_borrow<py::object>(swept_keys));
  for (py::handle key : use_space) {
    if (swept.contains(key)) return true;
  }
  return false;
}

void compile_waveform_scripts(py::object self, py::handle runner, py::handle stamp,
                              py::handle swept_keys) {
  for (py::handle record : py::list(self.attr(kWaveformScript))) {
    py::object script = record["script"];
    py::object result = runner.attr("evaluate")(script, "timestamp"_a = stamp);
    // Serves as flag and content at once: False when one evaluation is enough, else the script
    // text, which the run tests for truth and then evaluates.
    py::object re_compile = py::bool_(false);
    if (reads_swept_key(result["use_space"], swept_keys)) re_compile = script;
    py::object layer = int_of(record["layer"]);
    // Found on the normal-mode circuit. The gate was there when the script was attached, but the
    // circuit may have been replaced since, so the search can come back empty.
    py::object gates = self.attr("circuit").attr("search_gates")(record["entity"], layer);
    if (gates.is_none() || py::len(gates) == 0) {
      runtime_error(
          py::str("Cannot find gate on {} layer {}.").format(record["entity"], record["layer"]));
    }
    py::object gate = gates[py::int_(0)];
    // Needs the waves of the gate, which is why compile_scripts lowers empty gates before it comes
    // here.
    py::object positions = wave_positions(record, gate);
    py::object kind = result["type"];
    // A single value needs no dimension and goes to the fixed list, which the run writes before
    // its first step.
    if (text_equals(kind, "val")) {
      py::dict fixed;
      fixed["entity"] = record["entity"];
      fixed["layer"] = layer;
      fixed["wave_ids"] = positions;
      fixed["parameter"] = record["parameter"];
      fixed["value"] = result["val"];
      fixed["re_compile"] = re_compile;
      self.attr(kWaveList).attr("append")(fixed);
    } else if (text_equals(kind, "seq")) {
      compile_waveform_sweep(self, record, layer, positions, result["seq"], result["dim"],
                             re_compile);
    } else {
      py::list shown;
      for (py::handle p : positions) shown.append(py::str(p));
      runtime_error(support::msg("exp_wave_param_wrong", py::str(", ").attr("join")(shown),
                                 record["layer"], record["entity"]));
    }
  }
}

// Used dimensions must follow one another from 0: lengths [5, 1, 3] and [1, 4, 1] are refused, [5,
// 3, 1] passes and gives 15 steps.
void finish_normal_tables(py::object self) {
  py::list lengths = self.attr(kSweepLen);
  if (length_at(lengths, 1) == 1 && length_at(lengths, 2) > 1) {
    runtime_error(support::msg("exp_sweep_dim_wrong"));
  }
  if (length_at(lengths, 0) == 1 && length_at(lengths, 1) > 1) {
    runtime_error(support::msg("exp_sweep_dim_wrong"));
  }
  // Python integers: lengths come from len() of whatever the scripts gave (a range, say),
  // and their product need not fit a machine word.
  py::object total = py::int_(1);
  for (Py_ssize_t d = 0; d < 3; ++d) {
    py::object length = lengths[d];
    // A sweep without values counts as one, because the run still makes one step for [0, 1, 1],
    // without applying sweep values.
    if (length.equal(py::int_(0))) length = py::int_(1);
    total = total * length;
  }
  self.attr(kTotalSteps) = total;
}

// Presents the batch as a sweep over circuit numbers on dimension 0: three circuits give the
// values [0, 1, 2] and the length 3. Readers of the tables can thus treat both modes alike.
void finish_batch_tables(py::object self) {
  const Py_ssize_t count = py::len(self.attr(kBatchCircuits));
  py::list ids;
  for (Py_ssize_t i = 0; i < count; ++i) ids.append(i);
  py::dict entry;
  entry["t"] = "c";
  entry["len"] = count;
  entry["dim"] = 0;
  entry["value"] = ids;
  entry["key"] = "Circuit ID";
  // The py::list is a second reference to the table's own list, so the length is written into the
  // table.
  py::list(self.attr(kSweepLen))[0] = count;
  self.attr(kTotalSteps) = count;
  py::dict(self.attr(kSweepDict))[py::int_(0)] = py::list(py::make_tuple(entry));
}

// Works in a fixed order: size the tables, evaluate space scripts, lower empty gates, evaluate
// waveform scripts, count the steps. Later stages build on the group values, waves and lengths
// that earlier ones leave behind.
void compile_scripts(py::object self, py::object group, py::object space_timestamp) {
  py::object stamp = support::real_as_int_or_none(space_timestamp, "space_timestamp");
  if (!group.is_none()) py::setattr(self, "group", group);
  py::object bound = self.attr("group");
  if (bound.is_none()) runtime_error(support::msg("exp_group_not_set"));
  py::object runner = self.attr(kScriptRunner);
  // The runner has to know the group before the sizing pass, which already evaluates scripts.
  runner.attr("group") = bound;
  self.attr(kCompileTimestamp) = stamp;

  // The lengths must have their final size before the first sweep claims one, since
  // dimension_index checks against that size.
  const Py_ssize_t dims = count_dimensions(runner, self.attr(kSpaceScript), stamp);
  self.attr(kSweepLen) = ones(dims);
  self.attr(kSweepDict) = new_sweep_dict(dims);
  py::list swept_keys;
  compile_space_scripts(self, bound, runner, stamp, swept_keys);
  // After the space scripts, so that a lowerer reading the group finds the fixed values in it;
  // before the waveform scripts, because their selectors address the waves made here. The group
  // was assigned above and need not be passed.
  self.attr("fill_empty_wave_gates")("space_timestamp"_a = stamp);
  compile_waveform_scripts(self, runner, stamp, swept_keys);
  if (is_batch(self)) {
    finish_batch_tables(self);
  } else {
    finish_normal_tables(self);
  }
  // Set last, so an error in a stage above does not mark the experiment as compiled.
  self.attr(kCompiled) = true;
}

// Tries the scripts on a clone, so the tables, the circuit and the compiled state of this
// experiment stay as they are. The group is shared, however: compiling sets temporary parameters
// on it, and these are dropped afterwards.
void valid(py::object self) {
  py::object group = self.attr("group");
  if (group.is_none()) runtime_error("Group is not set.");
  py::object clone = self.attr("clone")();
  clone.attr("compile_scripts")("group"_a = group);
  group.attr("clear_temporary_parameters")();
}

// ---------------------------------------------------------------------------------------
// Runs

py::object get_attr(py::handle object, PyObject *name) {
  PyObject *value = PyObject_GetAttr(object.ptr(), name);
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// The wave-parameter rule: the first of the wave's mappings that has the name, else its
// start time or ratio.
void write_wave_parameter(py::handle wave, py::handle name, py::handle value) {
  // The interned names are made once and kept for the life of the process, as this function runs
  // for every wave written at every step.
  static PyObject *const tables[] = {support::intern("wave_parameters"),
                                     support::intern("waveform_compiler_config")};
  static PyObject *const t0 = support::intern("t0");
  static PyObject *const ratio = support::intern("ratio");
  // The order decides: a name present in both mappings is written into "wave_parameters", and the
  // second mapping keeps its value.
  for (PyObject *table : tables) {
    py::object mapping = get_attr(wave, table);
    if (support::contains(mapping, name)) {
      if (PyObject_SetItem(mapping.ptr(), name.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
      }
      return;
    }
  }
  // Tried after the mappings, so a wave parameter that is itself called "t0" hides the start time.
  for (PyObject *attribute : {t0, ratio}) {
    const int same = PyObject_RichCompareBool(name.ptr(), attribute, Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same == 1) {
      if (PyObject_SetAttr(wave.ptr(), attribute, value.ptr()) != 0) throw py::error_already_set();
      return;
    }
  }
  // A name that is neither in a mapping nor one of the two attributes is an error. Adding it to a
  // mapping would hide a misspelt parameter.
  runtime_error(support::msg("exp_wave_para_invalid", py::reinterpret_borrow<py::object>(name)));
}

// Writes one value into all addressed waves of the gate. The positions were resolved and checked
// at compilation.
void write_into_gate(py::handle gate, py::handle wave_ids, py::handle name, py::handle value) {
  static PyObject *const waves_name = support::intern("waves");
  py::object waves = get_attr(gate, waves_name);
  for (py::handle w : wave_ids) {
    py::object wave = py::reinterpret_steal<py::object>(PyObject_GetItem(waves.ptr(), w.ptr()));
    if (!wave) throw py::error_already_set();
    write_wave_parameter(wave, name, value);
  }
}

// A sweep entry prepared once per run: its values as a list (one dimension) or an array
// (several), and its gate found at its first use.
enum class EntryKind { space, wave, unknown };

// Which of `dim` and `dims` counts is decided by `dims`: if it has entries, `values` is an array
// indexed with several numbers, else it is a sequence indexed by the single `dim`.
struct RunEntry {
  py::object entry;
  EntryKind kind = EntryKind::unknown;
  py::object values;
  py::object dim;
  std::vector<Py_ssize_t> dims;  // several dimensions; empty for one
  bool valid_dims = true;        // every listed dimension is 0, 1 or 2
  py::object key;                // "p": the space-parameter key
  py::object wave_ids;           // "w": the waves and parameter written
  py::object parameter;
  py::object gate;  // "w": found at the entry's first use
};

// A fixed value whose script reads a swept key. The gate is already found, because the fixed
// values are written before the steps begin.
struct ReEvaluation {
  py::object script;
  py::object gate;
  py::object wave_ids;
  py::object parameter;
};

// State that stays the same over the steps of one run. run_exp_normal fills it by position, so the
// order of the fields must match its initializer.
struct NormalRun {
  py::object self;
  py::object group;
  py::object circuit;
  py::object runner;
  py::object stamp;
  py::object set_temporary_parameter;  // the group's, bound once per run
  py::object evaluate;                 // the runner's, bound once per run
  std::vector<RunEntry> entries;
  std::vector<ReEvaluation> re_evaluations;
};

// The order of the result, by dimension and then by order of attachment, is the order in which a
// step applies the values. If two entries write the same parameter, the later one wins.
std::vector<RunEntry> prepare_entries(py::handle sweeps) {
  std::vector<RunEntry> entries;
  py::object asarray = numpy().attr("asarray");
  for (auto item : py::reinterpret_borrow<py::dict>(sweeps)) {
    for (py::handle entry : item.second) {
      RunEntry run;
      run.entry = py::reinterpret_borrow<py::object>(entry);
      run.values = entry["value"];
      run.dim = entry["dim"];
      py::object kind = entry["t"];
      if (text_equals(kind, "p")) {
        run.kind = EntryKind::space;
        run.key = entry["key"];
      } else if (text_equals(kind, "w")) {
        run.kind = EntryKind::wave;
        run.wave_ids = entry["wave_ids"];
        run.parameter = entry["parameter"];
      }
      // Nested lists cannot be indexed with a tuple of positions, an array can. A single dimension
      // in a tuple was unwrapped at compilation, so a tuple here has two or three numbers.
      if (is_list_or_tuple(run.dim)) {
        run.values = asarray(run.values);
        for (py::handle d : run.dim) {
          // A number too large for Py_ssize_t gives -1 with an error set. The error is cleared and
          // the entry marked instead, so the failure appears as an IndexError when a step reads
          // it.
          const Py_ssize_t index = PyLong_Check(d.ptr()) ? PyLong_AsSsize_t(d.ptr()) : -1;
          if (index == -1 && PyErr_Occurred()) PyErr_Clear();
          if (index < 0 || index > 2) run.valid_dims = false;
          run.dims.push_back(index);
        }
      }
      // The entry is moved into the vector, so it must not be used after this line.
      entries.push_back(std::move(run));
    }
  }
  return entries;
}

[[noreturn]] void position_out_of_range() {
  support::raise(PyExc_IndexError, "list index out of range");
}

// For dimensions (0, 2) at position [3, 1, 4] the value is values[3, 4]. For the single dimension
// 1 it would be values[1].
py::object step_value(RunEntry &run, py::handle pos) {
  if (!run.dims.empty()) {
    if (!run.valid_dims) position_out_of_range();
    py::tuple index(run.dims.size());
    for (size_t k = 0; k < run.dims.size(); ++k) {
      // The list gives a borrowed reference, so one is added for the tuple, which owns its items.
      index[k] = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pos.ptr(), run.dims[k]));
    }
    return run.values[index];
  }
  Py_ssize_t d = PyLong_Check(run.dim.ptr()) ? PyLong_AsSsize_t(run.dim.ptr()) : -1;
  if (d == -1 && PyErr_Occurred()) PyErr_Clear();
  if (d < 0 || d > 2) position_out_of_range();
  py::handle at = PyList_GET_ITEM(pos.ptr(), d);
  // The usual position of a list read directly; anything else (the callback may write
  // into pos) is indexed as Python indexes it, with its errors.
  if (PyList_CheckExact(run.values.ptr()) && PyLong_CheckExact(at.ptr())) {
    const Py_ssize_t i = PyLong_AsSsize_t(at.ptr());
    if (i >= 0 && i < PyList_GET_SIZE(run.values.ptr())) {
      return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(run.values.ptr(), i));
    }
    // An integer too large for the direct path left an error set. It has to be cleared before
    // Python's own indexing runs and reports the failure in its way.
    if (i == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  return run.values[at];
}

void apply_entry(NormalRun &run, RunEntry &entry, py::handle pos) {
  py::object value = step_value(entry, pos);
  switch (entry.kind) {
    // Called without an argument tuple, as this happens for each swept parameter at each step. The
    // method's answer is not needed, but its reference must be released.
    case EntryKind::space: {
      PyObject *args[] = {entry.key.ptr(), value.ptr()};
      PyObject *done = PyObject_Vectorcall(run.set_temporary_parameter.ptr(), args, 2, nullptr);
      if (!done) throw py::error_already_set();
      Py_DECREF(done);
      break;
    }
    case EntryKind::wave:
      // The circuit object stays the same during a run, so one search per entry is enough and
      // later steps reuse the gate.
      if (!entry.gate) {
        entry.gate = first_gate(run.circuit, entry.entry["entity"], int_of(entry.entry["layer"]));
      }
      write_into_gate(entry.gate, entry.wave_ids, entry.parameter, value);
      break;
    // prepare_entries lets a "t" other than "p" and "w" through, and the error comes with the
    // first step that applies the entry.
    case EntryKind::unknown:
      runtime_error(support::msg("exp_sweep_failed"));
  }
}

// Sweep values of this position, then the scripts that read a swept key, evaluated again
// with this position's values in the group.
void apply_position(NormalRun &run, py::handle pos) {
  for (RunEntry &entry : run.entries) apply_entry(run, entry, pos);
  // Must follow the loop above: these scripts read the swept parameters, which that loop has just
  // set for this position. Run earlier, they would see the values of the previous step.
  for (ReEvaluation &again : run.re_evaluations) {
    py::object result = run.evaluate(again.script, "timestamp"_a = run.stamp);
    write_into_gate(again.gate, again.wave_ids, again.parameter, result["val"]);
  }
}

// What each call of the callback shares. The arguments are passed by keyword, so the callback may
// list them in another order but has to accept all five names.
struct StepCall {
  py::object callback;
  py::object self;
  py::object options;
  py::object result_type;
  py::tuple names = py::make_tuple("wave_package", "exp_obj", "pos", "steps", "options");

  // The array must stay in the order of `names`. Zero positional arguments are announced, so the
  // vectorcall matches all five values to the names tuple.
  py::object call(py::handle package, py::handle pos, Py_ssize_t steps) const {
    py::int_ count(steps);
    std::array<PyObject *, 5> args = {package.ptr(), self.ptr(), pos.ptr(), count.ptr(),
                                      options.ptr()};
    py::object out = py::reinterpret_steal<py::object>(
        PyObject_Vectorcall(callback.ptr(), args.data(), 0, names.ptr()));
    if (!out) throw py::error_already_set();
    return out;
  }

  // The step's Result, when it handed one back.
  py::object step_result(py::handle answer) const {
    // An answer that is no dict, has no "result", or has one of another type gives a null object.
    // That is distinct from None, and the callers test for it by truth.
    if (!PyDict_Check(answer.ptr())) return py::object();
    PyObject *value = PyDict_GetItemWithError(answer.ptr(), py::str("result").ptr());
    if (!value) {
      // The lookup returns null both for a missing key and for a failure; the error state tells
      // them apart.
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object();
    }
    if (!support::is_instance(value, result_type)) return py::object();
    // The dict owns the value, so a reference is added before the answer goes away.
    return py::reinterpret_borrow<py::object>(value);
  }

  static bool interrupts(py::handle answer) {
    if (!PyDict_Check(answer.ptr())) return false;
    PyObject *value = PyDict_GetItemWithError(answer.ptr(), py::str("interrupt").ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    // Only the object True stops a run: 1 or a non-empty text in "interrupt" does not.
    return value == Py_True;
  }
};

// Run before compiling, so wrong arguments are reported before scripts are evaluated or the group
// is changed. `stamp` is the second result, None when no time stamp was given.
void check_run_arguments(py::handle options, py::handle space_timestamp, py::object &stamp) {
  require_options(options);
  stamp = support::real_as_int_or_none(space_timestamp, "space_timestamp");
}

// Tables that exist are used as they are, in which case `group` and `stamp` have no effect here.
// reset_compiled_data is the way to have them made again.
void compile_for_run(py::object self, py::object group, py::object stamp) {
  if (support::truth(self.attr(kCompiled))) return;
  py::object target = group.is_none() ? py::object(self.attr("group")) : group;
  self.attr("compile_scripts")("group"_a = target, "space_timestamp"_a = stamp);
}

// Compilation set these values already, but a run may come much later, after the group's temporary
// parameters were cleared, so they are set again.
void write_fixed_space(py::object self) {
  py::object group = self.attr("group");
  for (py::handle item : py::list(self.attr("compiled_space_parameter_dict").attr("items")())) {
    group.attr("set_temporary_parameter")(item[py::int_(0)], item[py::int_(1)]);
  }
}

// The empty Result to which the steps' own Results are added. Its dimensions are the compiled
// sweep lengths.
py::object new_run_result(py::object self) {
  return support::module_attr(kModuleName, "Result")("complete"_a = false, "final"_a = false,
                                                     "chunk_id"_a = 0, "item_id_start"_a = 0,
                                                     "dims"_a = self.attr("compiled_sweep_len"));
}

py::list zero_position() {
  // A new list for each run. The run changes it in place, so a callback that wants to keep a
  // position has to copy it.
  return py::list(py::make_tuple(0, 0, 0));
}

bool any_length_zero(py::handle lengths) {
  for (py::handle length : lengths) {
    if (py::cast<Py_ssize_t>(length) == 0) return true;
  }
  return false;
}

// Writes the fixed values once, then applies the sweep values of a position, exports the waves and
// calls the callback, step by step. The values go into the experiment's own circuit and group and
// remain there after the run.
py::object run_exp_normal(py::object self, py::object callback, py::object options,
                          py::object group, py::object space_timestamp) {
  py::object stamp;
  check_run_arguments(options, space_timestamp, stamp);
  compile_for_run(self, group, stamp);

  // The group and its bound methods start as None because they are filled in below, once the fixed
  // waveform values have been written.
  NormalRun run{self,
                py::none(),
                self.attr("circuit"),
                self.attr(kScriptRunner),
                self.attr(kCompileTimestamp),
                py::none(),
                py::none(),
                {},
                {}};
  // Fixed values come before the sweeps, so a sweep of the same parameter overrides them. A value
  // whose script must be evaluated again is written here too and replaced at each position.
  for (py::handle fixed : py::list(self.attr(kWaveList))) {
    py::object gate = first_gate(run.circuit, fixed["entity"], int_of(fixed["layer"]));
    if (support::truth(py::object(fixed["re_compile"]))) {
      run.re_evaluations.push_back(
          {fixed["re_compile"], gate, fixed["wave_ids"], fixed["parameter"]});
    }
    write_into_gate(gate, fixed["wave_ids"], fixed["parameter"], fixed["value"]);
  }
  write_fixed_space(self);
  run.group = self.attr("group");
  run.set_temporary_parameter = run.group.attr("set_temporary_parameter");
  run.evaluate = run.runner.attr("evaluate");
  run.entries = prepare_entries(self.attr(kSweepDict));

  StepCall step{callback, self, options, support::module_attr(kModuleName, "Result")};
  py::list pos = zero_position();
  py::list lengths = self.attr(kSweepLen);
  // finish_normal_tables refuses a longer dimension 1 above a dimension 0 of length 1, and
  // likewise 2 above 1, so length 1 here means that there is a single position.
  if (length_at(lengths, 0) <= 1) {
    // A sweep of one value is still a sweep: its value and the scripts reading it apply to
    // the one step. (Nothing to apply when a dimension has no value at all.)
    if (!any_length_zero(lengths)) apply_position(run, pos);
    py::object answer = step.call(run.circuit.attr("export_wave_package")(), pos, 0);
    // The Result of the single step is returned itself, or None if the callback gave none; nothing
    // is gathered in this case.
    py::object result = step.step_result(answer);
    return result ? result : py::none();
  }

  py::object gathered = new_run_result(self);
  Py_ssize_t steps = 0;
  // Lengths 0 and 1 both give one pass, so an unused dimension keeps its loop running once with
  // position 0.
  auto extent = [&self](Py_ssize_t d) {
    const Py_ssize_t length = length_at(self.attr(kSweepLen), d);
    return length > 1 ? length : 1;
  };
  // The last dimension runs fastest: lengths [2, 3, 1] give [0, 0, 0], [0, 1, 0], [0, 2, 0], [1,
  // 0, 0] and so on, while `steps` counts 0 to 5.
  for (Py_ssize_t i0 = 0, n0 = extent(0); i0 < n0; ++i0) {
    pos[0] = i0;
    for (Py_ssize_t i1 = 0, n1 = extent(1); i1 < n1; ++i1) {
      pos[1] = i1;
      for (Py_ssize_t i2 = 0, n2 = extent(2); i2 < n2; ++i2) {
        pos[2] = i2;
        // Must come before the export, which reads the waves as they stand at that moment.
        apply_position(run, pos);
        py::object answer = step.call(run.circuit.attr("export_wave_package")(), pos, steps);
        ++steps;
        py::object result = step.step_result(answer);
        // The Result of an interrupting step is still added, but the interrupted run then returns
        // True and not the gathered Result.
        if (result) gathered.attr("concatenate")(result);
        if (StepCall::interrupts(answer)) return py::bool_(true);
      }
    }
  }
  return gathered;
}

// Each step exports another circuit of the batch; there are no sweep values to apply between
// steps. Fixed values are therefore written into the circuits once, before the first callback.
py::object run_exp_batch_circuit(py::object self, py::object callback, py::object options,
                                 py::object group, py::object space_timestamp) {
  py::object stamp;
  check_run_arguments(options, space_timestamp, stamp);
  compile_for_run(self, group, stamp);

  py::list fixed_values(self.attr(kWaveList));
  // The wave positions were resolved on the normal-mode circuit at compilation and are used here
  // on the gate at the same entity and layer of every batch circuit. The circuits must therefore
  // have that gate with its waves in the same places.
  for (py::handle circuit : self.attr(kBatchCircuits)) {
    for (py::handle fixed : fixed_values) {
      py::object gate = first_gate(circuit, fixed["entity"], int_of(fixed["layer"]));
      write_into_gate(gate, fixed["wave_ids"], fixed["parameter"], fixed["value"]);
    }
  }
  write_fixed_space(self);

  StepCall step{callback, self, options, support::module_attr(kModuleName, "Result")};
  py::list pos = zero_position();
  const Py_ssize_t count = length_at(self.attr(kSweepLen), 0);
  // A batch of one returns the step's own Result or None, as a single step does in normal mode.
  if (count <= 1) {
    py::object package = self.attr(kBatchCircuits)[py::int_(0)].attr("export_wave_package")();
    py::object result = step.step_result(step.call(package, pos, 0));
    return result ? result : py::none();
  }
  py::object gathered = new_run_result(self);
  for (Py_ssize_t i = 0; i < count; ++i) {
    // The position's first number is the index of the circuit, which is also the step number; the
    // other two stay 0.
    pos[0] = i;
    py::object package = self.attr(kBatchCircuits)[py::int_(i)].attr("export_wave_package")();
    py::object answer = step.call(package, pos, i);
    py::object result = step.step_result(answer);
    if (result) gathered.attr("concatenate")(result);
    // The answer to an interrupt is True here as well, so callers can treat both modes alike.
    if (StepCall::interrupts(answer)) return py::bool_(true);
  }
  return gathered;
}

// The usual way in: binds the group, lowers empty gates and hands over to the runner of the
// current mode, which compiles if needed.
py::object run_exp(py::object self, py::object callback, py::object options, py::object group) {
  // Checked before the group is bound, so a call with wrong options leaves the experiment
  // unchanged.
  require_options(options);
  if (!group.is_none()) py::setattr(self, "group", group);
  py::object stamp = py::none();
  if (!options.is_none()) {
    // The time stamp comes out of the options and goes through int(), so "12" becomes 12. It is
    // not removed: the callback gets the options as they were given.
    py::object given = py::dict(options).attr("get")("space_timestamp");
    if (!given.is_none()) stamp = int_of(given);
  }
  // Compiling would lower the empty gates too, but an experiment that is already compiled skips
  // that, and gates added since would stay empty.
  self.attr("fill_empty_wave_gates")("space_timestamp"_a = stamp);
  // The runner is looked up by name on the object, so a subclass that overrides it is respected.
  const char *run = is_batch(self) ? "run_exp_batch_circuit" : "run_exp_normal";
  return self.attr(run)(callback, options, group, "space_timestamp"_a = stamp);
}

// ---------------------------------------------------------------------------------------
// Binding

template <const char *const *Field>
void def_compiled(support::ClassBuilder &cls, const char *name, const char *doc) {
  cls.def_property_readonly(name, &compiled_field<Field>, doc);
}

// A template argument has to be the address of a named object, which a string literal is not.
// These constants give the field names such an address, and compiled_field reads the name through
// it.
constexpr const char *const kSweepDictField = kSweepDict;
constexpr const char *const kWaveListField = kWaveList;
constexpr const char *const kSpaceDictField = kSpaceDict;
constexpr const char *const kSweepLenField = kSweepLen;
constexpr const char *const kTotalStepsField = kTotalSteps;

// The getters return the experiment's own objects, not copies. Of these properties, `group` alone
// can be assigned, which routes each change through set_group; `exp_mode` is computed from the
// batch list on each reading.
void bind_object(support::ClassBuilder &cls) {
  cls.def("__init__", &init_experiment,
          "An experiment without circuit gates or scripts, bound to `group` if given.",
          py::arg("title"), py::arg("desc"), py::arg("group") = py::none())
      .def_property_readonly(
          "exp_mode",
          [](py::object self) { return py::str(is_batch(self) ? kBatchMode : "normal"); },
          "\"normal\", or \"batch_circuit\" once the experiment holds a batch of circuits.")
      .def_property(
          "group", [](py::object self) -> py::object { return self.attr(kGroup); }, &set_group,
          "The device group; assigning one chooses its gate lowerer and loads its waveforms.")
      .def_property_readonly(
          "batch_circuits", [](py::object self) -> py::object { return self.attr(kBatchCircuits); },
          "The circuits of batch-circuit mode, or None.")
      .def_property_readonly(
          "circuit", [](py::object self) -> py::object { return self.attr(kWaveCircuit); },
          "The circuit of normal mode.")
      .def_property_readonly(
          "gate_lowerer", [](py::object self) -> py::object { return self.attr(kGateLowerer); },
          "The gate lowerer chosen for the group, or None.")
      .def_property_readonly(
          "is_compiled", [](py::object self) -> py::object { return self.attr(kCompiled); },
          "True once the scripts are compiled into sweep tables.")
      .def("set_circuit", &set_circuit, "Makes a deep copy of `wave_circuit` the circuit.",
           py::arg("wave_circuit"))
      .def("append_circuit", &append_circuit,
           "Adds a circuit to the batch (switches to batch-circuit mode).", py::arg("wave_circuit"))
      .def(
          "clear_batch_circuits", [](py::object self) { self.attr(kBatchCircuits) = py::list(); },
          "Empties the batch (switches to batch-circuit mode).")
      .def("reset_compiled_data", &reset_compiled_data,
           "Empties the compiled tables; the experiment compiles again before it runs.");
}

// Among the public methods stands one bound under its mangled name: init_experiment calls it by
// exactly that text, so the two must stay equal.
void bind_options_and_scripts(support::ClassBuilder &cls) {
  cls.def_property_readonly(
         "options", [](py::object self) -> py::object { return self.attr(kOptions); },
         "The validated option values.")
      .def_property_readonly(
          "options_config_forms", [](py::object self) -> py::object { return self.attr(kOptionsForm); },
          "The options form.")
      .def_property_readonly(
          "options_setup",
          [](py::object self) -> py::object { return self.attr(kOptionsForm).attr("config_items"); },
          "The options form's items.")
      .def("set_options", &set_options,
           "Sets option values: (field, value) pairs, then keywords; validates them all.")
      .def("_Experiment__update_config_forms", &update_config_forms,
           "Lets the plugins of \"experiment_options\" add their items.")
      .def("set_space_parameter_script", &set_space_parameter_script,
           "Attaches a scan script to a space parameter.", py::arg("key"), py::arg("script"))
      .def("set_waveform_script_by_name", &set_script_by_name,
           "Attaches a scan script to a parameter of the gate's waves named `wave_names`.",
           py::arg("entity"), py::arg("layer"), py::arg("wave_names"), py::arg("parameter"),
           py::arg("script"))
      .def("set_waveform_script_by_channel", &set_script_by_channel,
           "Attaches a scan script to a parameter of the gate's waves on `channels`.",
           py::arg("entity"), py::arg("layer"), py::arg("channels"), py::arg("parameter"),
           py::arg("script"))
      .def("set_waveform_script_by_ids", &set_script_by_ids,
           "Attaches a scan script to a parameter of the gate's waves at `wave_ids`.",
           py::arg("entity"), py::arg("layer"), py::arg("wave_ids"), py::arg("parameter"),
           py::arg("script"));
}

// `clone` is built from the two serial methods, looked up on the object. A clone therefore has
// what the dictionary holds and starts uncompiled.
void bind_gates_and_serial_form(support::ClassBuilder &cls) {
  cls.def("add_wave_gate", &add_wave_gate, "Places a new gate without waves on the circuit.",
          py::arg("gate_on_entity"), py::arg("layer_in_circuit"))
      .def("add_wave_gate_obj", &add_wave_gate_obj, "Places a gate object on the circuit.",
           py::arg("wave_gate_obj"), py::arg("layer_in_circuit"))
      .def("fill_empty_wave_gates", &fill_empty_wave_gates,
           "Lowers every gate without waves with the group's gate lowerer.",
           py::arg("group") = py::none(), py::arg("space_timestamp") = py::none())
      .def("serialize", &serialize, "The experiment's 13-key dictionary.")
      .def_static("deserialize", &deserialize, "Rebuilds an experiment from its dictionary.",
                  py::arg("json_str"), py::arg("group") = py::none())
      .def(
          "clone",
          [](py::object self) { return self.attr("deserialize")(self.attr("serialize")()); },
          "A new experiment rebuilt from this one's dictionary, without group.");
}

void bind_compile_and_run(support::ClassBuilder &cls) {
  cls.def("compile_scripts", &compile_scripts,
          "Evaluates the scan scripts into fixed values and sweep tables.",
          py::arg("group") = py::none(), py::arg("space_timestamp") = py::none())
      .def("valid", &valid,
           "Compiles a clone against the group, then clears the group's temporary parameters.");
  // The five compiled properties share one getter, differing in the field name given as template
  // argument. Each raises an error until the experiment is compiled.
  def_compiled<&kSweepDictField>(cls, "compiled_sweep_dict", "Sweep entries per dimension.");
  def_compiled<&kWaveListField>(cls, "compiled_waveform_parameter_list",
                                "Fixed waveform-parameter values.");
  def_compiled<&kSpaceDictField>(cls, "compiled_space_parameter_dict",
                                 "Fixed space-parameter values.");
  def_compiled<&kSweepLenField>(cls, "compiled_sweep_len", "Sweep length of each dimension.");
  def_compiled<&kTotalStepsField>(cls, "total_sweep_steps", "Number of sweep positions.");
  cls.def("run_exp_normal", &run_exp_normal,
          "Runs the compiled experiment step by step through `callback`.", py::arg("callback"),
          py::arg("options") = py::none(), py::arg("group") = py::none(),
          py::arg("space_timestamp") = py::none())
      .def("run_exp_batch_circuit", &run_exp_batch_circuit,
           "Runs the batch, one circuit per step, through `callback`.", py::arg("callback"),
           py::arg("options") = py::none(), py::arg("group") = py::none(),
           py::arg("space_timestamp") = py::none())
      .def("run_exp", &run_exp,
           "Binds the group, lowers empty gates and runs the experiment through `callback`.",
           py::arg("callback"), py::arg("options") = py::none(), py::arg("group") = py::none());
}

}  // namespace

// gate_lowerer_registry and Result are read back through kModuleName when experiments are made and
// run, so they must be attributes of this module and keep these names.
SOLVARIN_MODULE(experiment, m) {
  m.attr("np") = numpy();
  m.attr("gate_lowerer_registry") = support::module_attr(
      "solvarin_client.compiler.gate_lowerer_registry", "gate_lowerer_registry");
  m.attr("Result") = support::module_attr("solvarin_client.experiment.result", "Result");
  // The builder is passed by reference through the four bind functions, which add to the same
  // class; finish() comes after the last of them.
  support::ClassBuilder cls(m, "Experiment");
  cls.doc("A measurement experiment: circuit, scan scripts, options and compiled sweeps.");
  bind_object(cls);
  bind_options_and_scripts(cls);
  bind_gates_and_serial_form(cls);
  bind_compile_and_run(cls);
  cls.finish();
}
