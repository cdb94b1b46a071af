// The waveform model's parts share these: the module's names and field access, deep
// copies of waves, the native sampling kernels, and the members of each class that the
// binding and the other classes call.
#pragma once

#include "sampling.hpp"

#include <solvarin/support.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace solvarin::waveform_module {

// Functions built by hand, such as the hooked ones, carry this as their module name, so it has to
// match the import path of the extension.
constexpr const char *kModuleName = "solvarin_client.waveform.waveform";
// These constants spell out the names Python derives from double-underscore attributes: __waves
// written inside class WavePackage becomes _WavePackage__waves. The class part is that of the
// defining class, so a WaveGate object keeps its waves under the WavePackage name. Changing a
// constant would make fields of previously pickled objects unreachable.
constexpr const char *kWavesAttr = "_WavePackage__waves";
constexpr const char *kGateNameAttr = "_WaveGate__gate_name";
constexpr const char *kGateLayerAttr = "_WaveGate__layer_in_circuit";
constexpr const char *kGateIdAttr = "_WaveGate__gate_id_in_circuit";
constexpr const char *kGateEntityAttr = "_WaveGate__entity";
constexpr const char *kCircuitEntitiesAttr = "_WaveCircuit__entities";
constexpr const char *kCircuitGatesAttr = "_WaveCircuit__gates";
constexpr const char *kCircuitLayersAttr = "_WaveCircuit__layers";
// Both bounds are beyond the 32-bit range, so code that handles gate ids must keep to 64-bit
// integers.
constexpr std::int64_t kGateIdLow = 100000000000LL;
constexpr std::int64_t kGateIdHigh = 9999999999999LL;
// These four are raw pointers, each with one reference taken in the module's init. Unlike
// py::object globals they have no destructor, so nothing tries to release a Python object at
// process exit, when the interpreter may already be gone.
extern PyObject *g_module;
extern PyObject *g_wave_deepcopy;
extern PyObject *g_add_wave_obj;
extern PyObject *g_package_class;
// The namespace argument for support::global and support::msg_in, through which the methods reach
// the registry, the classes and the message texts by name.
py::handle ns();

// Interned names of the attributes the sampling and copying paths read per wave, made once
// at module init and kept for the life of the process.
struct Names {
  // The members have no initialisers and are usable once make_names() has run.
  PyObject *t0, *t, *waves, *wave_parameters, *channel, *get_sequence, *get_full_duration,
      *add_wave_obj, *deepcopy, *compiler_setup, *wave_setting, *func, *own_waves, *circuit_gates,
      *circuit_layers;
};
extern Names g_names;
void make_names();
// Takes a ready-made name object, normally one from g_names, so that no string has to be built for
// each access.
py::object get(py::handle obj, PyObject *name);
void set(py::handle obj, PyObject *name, py::handle value);
py::object item(py::handle container, PyObject *key);
py::object duration_of(py::handle wave);
// For callers that have already fetched wave_parameters, as waveform_get_sequence has, so the wave
// and its parameters are not read twice.
py::object duration_in(py::handle wave, py::handle parameters);
// Being noreturn, it can end a function that must return a value, as it does in convert_text.
[[noreturn]] void runtime_error(py::handle text);
py::object strip(py::handle text);
py::object instance_field(py::handle obj, PyObject *name);
// The result can be negative, so callers have to check it before using it as an array length;
// waveform_get_sequence does.
Py_ssize_t truncated_quotient(py::handle value, double dt);
using support::unpack_pair;
// The memo is taken by reference so that several values copied with the same one can share it.
// sequence_init and waveform_get_sequence pass a fresh memo because they copy a single value.
py::object deep_copy_value(py::handle value, py::dict &memo);
// py::dict is a counted reference, so passing memo by value still hands over the caller's table
// and not a copy of it.
py::object wave_deepcopy_impl(py::handle self, py::dict memo);
py::object copy_wave(py::handle wave);
void add_fresh_copy(py::handle package, py::object wave);

// ---------------------------------------------------------------------------------------
// Native sampling kernels (plain C++ over buffers)

void wave_base_init(py::object self, py::object channel, py::object t0, py::object name,
                    py::object ratio);
// The result is (ok, message, params). On success params is the user_params object that was passed
// in, with converted texts written back; on failure it is a new empty dict.
py::tuple validate_parameters(py::object defined_params, py::object user_params);
py::tuple channel_splitter(py::object self);
// name comes before t0 here, while waveform_init has func_name in that place and puts ratio
// straight after t0. Positional calls must follow the order of the kind they build.
void sequence_init(py::object self, py::object channel, py::object name, py::object t0,
                   py::object t, py::object seq, py::object ratio, py::kwargs kwargs);
py::tuple sequence_get_sequence(py::object self, py::object dt_obj, py::object method);
py::dict sequence_serialize(py::object self);
py::object sequence_deserialize(py::object json_dict);
py::str sequence_str(py::object self);
void waveform_init(py::object self, py::object channel, py::object func_name, py::object t0,
                   py::object ratio, py::kwargs kwargs);
py::tuple waveform_get_sequence(py::object self, py::object dt_obj);
py::dict waveform_serialize(py::object self);
py::object waveform_deserialize(py::object json_dict);
py::str waveform_str(py::object self);
py::list own_waves(py::handle package);
void package_init(py::object self);
py::object package_get_waves(py::object self);
void package_set_waves(py::object self, py::object waves);
py::str package_str(py::object self);
py::object package_get_full_duration(py::object self);
py::object package_concatenate(py::object self, py::object wave_package);
py::object package_add(py::object self, py::object other);
void package_clear_waves(py::object self);
void package_add_wave(py::object self, py::object channel, py::object func_name, py::object t0,
                      py::object ratio, py::kwargs kwargs);
// t0 comes last here because it has a default in the binding, whereas sequence_init takes t0
// before t and seq. Passing arguments straight through by position would mix them up.
void package_add_sequence(py::object self, py::object channel, py::object name, py::object t,
                          py::object seq, py::object t0, py::kwargs kwargs);
void package_add_wave_obj(py::object self, py::object wave_obj);
// dt and carrier stay Python objects in the signature, so the function itself decides which values
// it accepts.
py::tuple package_get_sequences(py::object self, py::object dt_obj, py::object carrier_obj);
py::list package_search_wave(py::object self, py::object wave_name, py::object channel);
py::dict package_serialize(py::object self);
py::object package_deserialize(py::object json_dict);
void gate_init(py::object self, py::object gate_on_entity, py::object layer_in_circuit,
               py::object gate_id_in_circuit);
py::object gate_name(py::object self);
py::object gate_entity(py::object self);
py::object gate_get_layer(py::object self);
void gate_set_layer(py::object self, py::object layer);
py::object gate_get_id(py::object self);
void gate_set_id(py::object self, py::object gate_id);
py::object gate_get_sequences(py::object self, py::object dt_obj);
py::str gate_str(py::object self);
py::dict gate_serialize(py::object self);
py::object gate_deserialize(py::object json_dict);
void circuit_init(py::object self);
py::object circuit_gates(py::object self);
py::object circuit_layers(py::object self);
py::object circuit_entities(py::object self);
py::object circuit_add_wave_gate(py::object self, py::object gate_on_entity, py::object layer);
void circuit_add_wave_gate_obj(py::object self, py::object wave_gate_obj, py::object layer);
void circuit_remove_wave_gate(py::object self, py::object wave_gate_obj_id);
py::list circuit_search_gates(py::object self, py::object entity, py::object layer);
py::object circuit_export_wave_package(py::object self);
py::object circuit_get_sequences(py::object self, py::object dt_obj, py::object carrier_obj);
py::dict circuit_serialize(py::object self);
py::object circuit_deserialize(py::object json_str);
void circuit_refresh_entities(py::object self);
// The parameter count has to agree with the names bound in hooked(): self and dt here, and height
// as a third for the circuit version.
py::object plot_nothing(py::object, py::object);
py::object plot_circuit_nothing(py::object, py::object, py::object);

}  // namespace solvarin::waveform_module
