// The waveform model: WaveGate and WaveCircuit.
#include "waveform.hpp"

namespace solvarin::waveform_module {

namespace {

// ---------------------------------------------------------------------------------------
// WaveGate

py::object optional_int(py::handle value, const char *arg_name) {
  // An omitted layer stays None, so a gate can exist before it is placed in a circuit.
  if (value.is_none()) return py::none();
  return support::number_as_exact_int(value, arg_name);
}

// (gate name, entity) from a GateObject or a pair; refusals carry the catalogue's texts.
std::pair<py::object, py::object> gate_and_entity(py::handle gate_on_entity) {
  py::object name, entity;
  if (support::is_instance(gate_on_entity, support::global(ns(), "GateObject"))) {
    name = gate_on_entity.attr("gate_name");
    entity = gate_on_entity.attr("qubits");
  } else if (PyTuple_Check(gate_on_entity.ptr()) && PyTuple_GET_SIZE(gate_on_entity.ptr()) == 2) {
    // PyTuple_GET_ITEM hands out borrowed references, so each item gets its own count here;
    // stealing it would release something the tuple still owns.
    name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(gate_on_entity.ptr(), 0));
    entity = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(gate_on_entity.ptr(), 1));
  } else {
    // A two-item list ends up here too, because only a tuple counts as a pair.
    runtime_error(support::msg_in(ns(), "wave_gate_input_check"));
  }
  // Catches both an empty text and an empty list. The name goes into the message, so it has to be
  // unpacked first.
  if (py::len(entity) == 0) runtime_error(support::msg_in(ns(), "wave_gate_input_check2", name));
  return {name, entity};
}

}  // namespace

// Layer and id type are checked before package_init sets up the wave-holding part of self. The
// gate name and entity are unpacked after it.
void gate_init(py::object self, py::object gate_on_entity, py::object layer_in_circuit,
               py::object gate_id_in_circuit) {
  py::object layer = optional_int(layer_in_circuit, "layer_in_circuit");
  support::require_exact_or_none(gate_id_in_circuit, &PyUnicode_Type, "gate_id_in_circuit");
  package_init(self);
  auto [name, entity] = gate_and_entity(gate_on_entity);
  // An empty name is stored as None, the same as a missing one; the id below follows the same
  // rule.
  self.attr(kGateNameAttr) = support::truth(name) ? strip(name) : py::object(py::none());
  self.attr(kGateLayerAttr) = layer;
  self.attr(kGateIdAttr) = (!gate_id_in_circuit.is_none() && py::len(gate_id_in_circuit) > 0)
                               ? strip(gate_id_in_circuit)
                               : py::object(py::none());
  // A lone name is wrapped, so "q0" becomes ["q0"]. Without this, gate_serialize would split the
  // text into "q" and "0" when it builds its list.
  if (PyUnicode_Check(entity.ptr())) {
    py::list single;
    single.append(entity);
    entity = single;
  }
  self.attr(kGateEntityAttr) = entity;
}

py::object gate_name(py::object self) {
  return self.attr(kGateNameAttr);
}
py::object gate_entity(py::object self) {
  return self.attr(kGateEntityAttr);
}
py::object gate_get_layer(py::object self) {
  return self.attr(kGateLayerAttr);
}
void gate_set_layer(py::object self, py::object layer) {
  // There is no None branch here, unlike in gate_init: the value goes straight to the number
  // check.
  self.attr(kGateLayerAttr) = support::number_as_exact_int(layer, "layer");
}
py::object gate_get_id(py::object self) {
  return self.attr(kGateIdAttr);
}
void gate_set_id(py::object self, py::object gate_id) {
  support::require_exact(gate_id, &PyUnicode_Type, "gate_id");
  self.attr(kGateIdAttr) = strip(gate_id);
}

py::object gate_get_sequences(py::object self, py::object dt_obj) {
  // Calls the method through the WavePackage class with the gate as its self, which relies on the
  // state package_init set up in gate_init. No carrier argument is passed, so that method's own
  // default applies.
  py::float_ dt(support::number_as_double(dt_obj, "dt"));
  return support::global(ns(), "WavePackage").attr("get_sequences")(self, "dt"_a = dt);
}

namespace {

py::str entity_text(py::handle entity) {
  // ["q0", "q1"] reads as "q0,q1". Anything that is not a list falls back to Python's own text for
  // it.
  if (PyList_Check(entity.ptr())) return py::str(",").attr("join")(entity);
  return py::str(entity);
}

}  // namespace

py::str gate_str(py::object self) {
  return support::msg_in(ns(), "wave_gate_desc", self.attr(kGateNameAttr),
                         entity_text(self.attr(kGateEntityAttr)), py::len(self.attr("waves")));
}

py::dict gate_serialize(py::object self) {
  py::list forms;
  for (py::handle wave : self.attr("waves")) forms.append(wave.attr("serialize")());
  py::dict form;
  form["waves"] = forms;
  form["gate_name"] = self.attr(kGateNameAttr);
  // Builds a new list, so editing the form leaves the gate's entity alone. The call returns a new
  // reference, which is why it is stolen below.
  PyObject *names = PySequence_List(py::object(self.attr(kGateEntityAttr)).ptr());
  if (!names) throw py::error_already_set();
  form["entity"] = py::reinterpret_steal<py::object>(names);
  // The gate needs a layer by this point, since converting None to an int raises TypeError.
  PyObject *layer = PyNumber_Long(py::object(self.attr(kGateLayerAttr)).ptr());
  if (!layer) throw py::error_already_set();
  form["layer_in_circuit"] = py::reinterpret_steal<py::object>(layer);
  form["gate_id_in_circuit"] = self.attr(kGateIdAttr);
  return form;
}

py::object gate_deserialize(py::object json_dict) {
  py::object layer = py::none();
  if (support::contains(json_dict, py::str("layer_in_circuit"))) {
    // Converts as Python's int() does, so a layer stored as the text "3" comes back as 3.
    PyObject *whole = PyNumber_Long(py::object(json_dict["layer_in_circuit"]).ptr());
    if (!whole) throw py::error_already_set();
    layer = py::reinterpret_steal<py::object>(whole);
  }
  py::object gate_id = py::none();
  if (support::contains(json_dict, py::str("gate_id_in_circuit"))) {
    py::object given = json_dict["gate_id_in_circuit"];
    // None stays "no id" rather than becoming the text "None".
    if (!given.is_none()) gate_id = py::str(given);
  }
  // Packed as a tuple because that is the only pair form gate_and_entity accepts.
  py::tuple pair = py::make_tuple(json_dict["gate_name"], json_dict["entity"]);
  py::object gate = support::global(ns(), "WaveGate")(
      "gate_on_entity"_a = pair, "layer_in_circuit"_a = layer, "gate_id_in_circuit"_a = gate_id);
  if (support::contains(json_dict, py::str("waves"))) {
    for (py::handle entry : json_dict["waves"]) {
      py::object kind = entry["type"];
      py::object wave;
      // The "type" tag picks the class that rebuilds the entry; an unknown tag stops the whole
      // load instead of dropping the wave.
      if (kind.equal(py::str("func"))) {
        wave = support::global(ns(), "Waveform").attr("deserialize")(entry);
      } else if (kind.equal(py::str("seq"))) {
        wave = support::global(ns(), "Sequence").attr("deserialize")(entry);
      } else {
        runtime_error(support::msg_in(ns(), "unknown_wave_base", kind));
      }
      gate.attr("add_wave_obj")(wave);
    }
  }
  return gate;
}

namespace {

// ---------------------------------------------------------------------------------------
// WaveCircuit

py::dict circuit_gates_table(py::handle self) {
  // file_gate and circuit_remove_wave_gate write through this result, so it has to be the
  // circuit's own dict and not a copy.
  return instance_field(self, g_names.circuit_gates);
}
py::dict circuit_layers_table(py::handle self) {
  return instance_field(self, g_names.circuit_layers);
}

}  // namespace

// Gates maps an id text to its gate, and layers maps a layer number to the list of ids in it.
// Entities is derived from gates and can be rebuilt at any time.
void circuit_init(py::object self) {
  self.attr(kCircuitEntitiesAttr) = py::list();
  self.attr(kCircuitGatesAttr) = py::dict();
  self.attr(kCircuitLayersAttr) = py::dict();
}

py::object circuit_gates(py::object self) {
  return self.attr(kCircuitGatesAttr);
}
py::object circuit_layers(py::object self) {
  return self.attr(kCircuitLayersAttr);
}
py::object circuit_entities(py::object self) {
  // Rebuilt on every read, because removing or loading gates does not update the list. The name is
  // spelled out in the mangled form Python gives a double-underscore method of WaveCircuit.
  self.attr("_WaveCircuit__refresh_entities")();
  return self.attr(kCircuitEntitiesAttr);
}

namespace {

// An entity given as one text counts as a list holding that one name.
py::list entity_names(py::handle entity) {
  // Turning the text itself into a list would yield its characters, "q" and "0" for "q0".
  if (PyUnicode_Check(entity.ptr())) {
    py::list single;
    single.append(entity);
    return single;
  }
  return py::list(py::reinterpret_borrow<py::object>(entity));
}

bool share_a_name(const py::list &left, const py::list &right) {
  for (py::handle name : left) {
    if (support::contains(right, name)) return true;
  }
  return false;
}

// Refuses a gate that shares a name with one already in the layer. If layer 2 holds a gate on
// ["q0", "q1"], a new one on "q1" is refused while "q2" fits. A layer not yet in the table is
// free.
void check_cell_free(py::handle self, py::handle layer, py::handle entity) {
  py::dict layers = circuit_layers_table(self);
  if (!layers.contains(layer)) return;
  py::dict gates = circuit_gates_table(self);
  py::list names = entity_names(entity);
  for (py::handle gate_id : layers[layer]) {
    py::object placed = gates[py::str(gate_id)];
    if (share_a_name(entity_names(placed.attr("entity")), names)) {
      runtime_error(support::msg_in(ns(), "wave_circuit_cannot_add_gate",
                                    py::str(",").attr("join")(names), layer));
    }
  }
}

py::str draw_gate_id(py::handle self) {
  py::dict gates = circuit_gates_table(self);
  for (;;) {
    // randint includes both bounds and uses Python's shared generator, so random.seed affects the
    // ids. A taken id is drawn again, since filing under it would replace the gate already there.
    py::str gate_id(support::module_attr("random", "randint")(kGateIdLow, kGateIdHigh));
    if (!gates.contains(gate_id)) return gate_id;
  }
}

// Does no checking of its own, so callers run check_cell_free first. Any id or layer the gate
// already carried is overwritten, which keeps the gate's fields in step with both tables.
void file_gate(py::handle self, py::handle gate, py::handle layer) {
  py::str gate_id = draw_gate_id(self);
  gate.attr("set_gate_id_in_circuit")(gate_id);
  gate.attr("layer_in_circuit") = layer;
  circuit_gates_table(self)[gate_id] = gate;
  py::dict layers = circuit_layers_table(self);
  if (layers.contains(layer)) {
    layers[layer].attr("append")(gate_id);  // the table's own list, in place
  } else {
    py::list ids;
    ids.append(gate_id);
    layers[layer] = ids;
  }
  self.attr("_WaveCircuit__refresh_entities")();
}

}  // namespace

py::object circuit_add_wave_gate(py::object self, py::object gate_on_entity, py::object layer) {
  py::object number = support::number_as_exact_int(layer, "layer");
  auto [name, entity] = gate_and_entity(gate_on_entity);
  check_cell_free(self, number, entity);
  // The id is drawn after the checks, so a refused call changes nothing.
  py::object gate =
      support::global(ns(), "WaveGate")("gate_on_entity"_a = py::make_tuple(name, entity));
  // The gate was built without layer or id; filing it supplies both.
  file_gate(self, gate, number);
  return gate;
}

void circuit_add_wave_gate_obj(py::object self, py::object wave_gate_obj, py::object layer) {
  py::object number = support::number_as_exact_int(layer, "layer");
  check_cell_free(self, number, wave_gate_obj.attr("entity"));
  // The caller's own object is filed, not a copy, so its id and layer change for every holder of
  // it.
  file_gate(self, wave_gate_obj, number);
}

void circuit_remove_wave_gate(py::object self, py::object wave_gate_obj_id) {
  // Ids are keyed as text, so 5 and "5" name the same gate. An unknown id is silently ignored.
  py::str key(wave_gate_obj_id);
  py::dict gates = circuit_gates_table(self);
  if (!gates.contains(key)) return;
  // The gate's own layer_in_circuit locates the list to edit, so it must still match the layer the
  // gate is filed under; otherwise the lookup or the removal raises before the gates table is
  // touched.
  py::object layer = py::object(gates[key]).attr("layer_in_circuit");
  circuit_layers_table(self)[layer].attr("remove")(key);
  gates.attr("__delitem__")(key);
}

namespace {

py::object as_set(py::handle value, bool single) {
  // A single value is added as one member, because building a set from the text "q0" would give
  // "q" and "0".
  PyObject *members = single ? PySet_New(nullptr) : PySet_New(value.ptr());
  if (!members) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(members);
  if (single && PySet_Add(members, value.ptr()) < 0) throw py::error_already_set();
  return result;
}

}  // namespace

py::list circuit_search_gates(py::object self, py::object entity, py::object layer) {
  py::list found;
  // With no criterion at all the result is empty, not the full set of gates. With both given, a
  // gate must meet both: entity ["q0", "q1"] and layer 2 finds gates in layer 2 that use q0 or q1.
  if (entity.is_none() && layer.is_none()) return found;
  // A criterion left out matches every gate.
  py::object entities =
      entity.is_none() ? py::object(py::none()) : as_set(entity, PyUnicode_Check(entity.ptr()));
  py::object layers =
      layer.is_none() ? py::object(py::none()) : as_set(layer, PyLong_Check(layer.ptr()));
  for (auto item : circuit_gates_table(self)) {
    py::handle gate = item.second;
    if (!layers.is_none()) {
      // PySet_Contains answers 1, 0 or -1, the last with a Python error set, for instance for an
      // unhashable value.
      const int in_layer = PySet_Contains(layers.ptr(), gate.attr("layer_in_circuit").ptr());
      if (in_layer < 0) throw py::error_already_set();
      if (!in_layer) continue;
    }
    if (!entities.is_none()) {
      bool shared = false;
      for (py::handle name : entity_names(gate.attr("entity"))) {
        const int hit = PySet_Contains(entities.ptr(), name.ptr());
        if (hit < 0) throw py::error_already_set();
        if (hit) {
          shared = true;
          break;
        }
      }
      if (!shared) continue;
    }
    found.append(gate);
  }
  return found;
}

// Lays the layers end to end on one time axis. If layer 0 has gates lasting 20 and 50, every gate
// of layer 1 starts at 50.
py::object circuit_export_wave_package(py::object self) {
  py::object package = support::global(ns(), "WavePackage")();
  py::dict layers = circuit_layers_table(self);
  if (py::len(layers) == 0) return package;
  py::dict by_number;
  for (auto item : layers) {
    PyObject *number = PyNumber_Long(item.first.ptr());
    if (!number) throw py::error_already_set();
    by_number[py::reinterpret_steal<py::object>(number)] = item.second;
  }
  // Taking max of a dict compares its keys, here the layer numbers.
  py::object highest = support::module_attr("builtins", "max")(by_number);
  const long long last = highest.cast<long long>();
  py::dict gates = circuit_gates_table(self);
  py::object layer_start = py::float_(0.0);
  // Counting upwards gives time order whatever order the layers were added in. Missing numbers
  // take no time: with layers 0 and 3 only, layer 3 starts right where layer 0 ends.
  for (long long n = 0; n <= last; ++n) {
    py::int_ number(n);
    if (!by_number.contains(number)) continue;
    py::list members;
    for (py::handle gate_id : by_number[number]) members.append(gates[py::str(gate_id)]);
    // Starting from zero means a layer emptied by removals adds no time.
    py::object layer_max = py::float_(0.0);
    for (py::handle gate : members) {
      py::object duration = get(gate, g_names.get_full_duration)();
      if (support::compare(duration, layer_max, Py_GT)) layer_max = duration;
    }
    for (py::handle gate : members) {
      for (py::handle wave : get(gate, g_names.waves)) {
        // The shift is applied to a copy, so the gate's own waves keep times relative to their
        // layer and a second export gives the same result.
        py::object placed = copy_wave(wave);
        PyObject *t0 = PyNumber_Add(layer_start.ptr(), get(placed, g_names.t0).ptr());
        if (!t0) throw py::error_already_set();
        set(placed, g_names.t0, py::reinterpret_steal<py::object>(t0));
        add_fresh_copy(package, placed);
      }
    }
    // Advances by the longest gate only after all waves of the layer are placed, since they share
    // one start.
    PyObject *next = PyNumber_Add(layer_start.ptr(), layer_max.ptr());
    if (!next) throw py::error_already_set();
    layer_start = py::reinterpret_steal<py::object>(next);
  }
  return package;
}

py::object circuit_get_sequences(py::object self, py::object dt_obj, py::object carrier_obj) {
  py::float_ dt(support::number_as_double(dt_obj, "dt"));
  py::bool_ carrier(support::truth(carrier_obj));
  // Goes through the Python attribute, so a subclass that overrides export_wave_package is
  // respected.
  py::object package = self.attr("export_wave_package")();
  return package.attr("get_sequences")(dt, "carrier"_a = carrier);
}

py::dict circuit_serialize(py::object self) {
  py::dict gates;
  for (auto item : circuit_gates_table(self)) {
    gates[py::str(item.first)] = item.second.attr("serialize")();
  }
  py::dict form;
  form["gates"] = gates;
  // This is the live table, not a copy, so changes made to the form's layers reach the circuit.
  form["layers"] = self.attr(kCircuitLayersAttr);
  return form;
}

py::object circuit_deserialize(py::object json_str) {
  py::object circuit = support::global(ns(), "WaveCircuit")();
  py::dict layers = circuit_layers_table(circuit);
  py::dict gates = circuit_gates_table(circuit);
  py::dict gate_to_layer;
  for (py::handle item : json_str["layers"].attr("items")()) {
    auto [key, ids] = unpack_pair(item);
    // JSON turns integer keys into text, so "2" has to become 2 again for later lookups by layer
    // number.
    PyObject *number = PyNumber_Long(key.ptr());
    if (!number) throw py::error_already_set();
    py::object layer = py::reinterpret_steal<py::object>(number);
    layers[layer] = ids;
    // A reverse index from gate id to layer, filled before the gates are read so that each can be
    // given its layer.
    for (py::handle gate_id : ids) gate_to_layer[py::str(gate_id)] = layer;
  }
  for (py::handle item : json_str["gates"].attr("items")()) {
    auto [key, form] = unpack_pair(item);
    py::object gate = support::global(ns(), "WaveGate").attr("deserialize")(form);
    py::str gate_id(key);
    // The id inside the gate's own form wins; the table key only fills in when there is none.
    if (gate.attr("get_gate_id_in_circuit")().is_none()) {
      gate.attr("set_gate_id_in_circuit")(gate_id);
    }
    // The layers table overrides the layer in the gate's form. A gate listed in no layer keeps
    // what its form said.
    if (gate_to_layer.contains(gate_id)) gate.attr("layer_in_circuit") = gate_to_layer[gate_id];
    gates[gate_id] = gate;
  }
  return circuit;
}

void circuit_refresh_entities(py::object self) {
  py::list entities = self.attr(kCircuitEntitiesAttr);
  // Emptied in place, so code already holding the list sees the new content instead of an outdated
  // one.
  if (PyList_SetSlice(entities.ptr(), 0, PyList_GET_SIZE(entities.ptr()), nullptr) < 0) {
    throw py::error_already_set();
  }
  py::dict gates = circuit_gates_table(self);
  for (py::handle gate_id : py::list(gates)) {
    for (py::handle name : entity_names(gates[py::str(gate_id)].attr("entity"))) {
      // Keeps names in order of first appearance without repeats: gates on ["q1", "q0"] and ["q0",
      // "q2"] give ["q1", "q0", "q2"].
      if (!support::contains(entities, name)) entities.append(name);
    }
  }
}

// Accepts its arguments and draws nothing, so a plot call completes and yields None.
py::object plot_nothing(py::object, py::object) {
  return py::none();
}
py::object plot_circuit_nothing(py::object, py::object, py::object) {
  return py::none();
}

}  // namespace solvarin::waveform_module
