// Gate sweep lowering: a list of gates becomes ONE gate of an experiment's circuit whose
// waves step through the list along sweep dimension 0.
//
// Every gate is lowered by the experiment's gate lowerer; the sweep gate gets one wave per
// (channel, pulse function) pair met, and each wave setting either differs along the list
// (a waveform script "seq = [...]; dim = 0") or is the same everywhere (written into the
// wave once). The registry's tables are deep-copied, never changed.
#include <solvarin/support.hpp>

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.qc.gate_sweep_lowerer";

py::object own(const char *name) {
  return support::module_attr(kModule, name);
}

py::object deepcopy(py::handle value) {
  return own("copy").attr("deepcopy")(value);
}

// The zero value of a type text: the first of "int", "float", "str" that it contains.
py::object zero_of(py::handle type_text, py::handle func_name, py::handle parameter) {
  if (support::contains(type_text, py::str("int"))) return py::int_(0);
  if (support::contains(type_text, py::str("float"))) return py::float_(0.0);
  if (support::contains(type_text, py::str("str"))) return py::none();
  support::raise(PyExc_NotImplementedError, "Waveform " + std::string(py::str(func_name)) +
                                                " contains unsupported parameter type " +
                                                std::string(py::str(type_text)) + " (parameter `" +
                                                std::string(py::str(parameter)) + "`).");
}

// Function name -> {parameter: zero value} over every registered pulse function, its
// parameters first and then the compiler-setup keys.
py::dict waveform_init_args(py::handle compiler_setup) {
  py::object mapping_type = support::module_attr("collections.abc", "Mapping");
  py::dict init_args;
  py::object waveforms = own("waveform_registry").attr("get_waveforms")();
  for (py::handle item : waveforms.attr("items")()) {
    py::object name = item[py::int_(0)], description = item[py::int_(1)];
    py::object parameters = deepcopy(description[py::str("parameters")]);
    if (!support::is_instance(parameters, mapping_type)) {
      support::raise(PyExc_TypeError,
                     "'" + std::string(py::str(py::type::of(parameters).attr("__name__"))) +
                         "' object is not a mapping");
    }
    py::dict merged;
    for (py::handle key : parameters) merged[key] = parameters[key];
    for (py::handle key : compiler_setup) merged[key] = compiler_setup[key];
    py::dict zeros;
    for (auto entry : merged) zeros[entry.first] = zero_of(entry.second, name, entry.first);
    init_args[name] = zeros;
  }
  return init_args;
}

// "GATE_SWEEP[X|Y]": gate objects enter under their gate_name.
py::str sweep_gate_name(py::handle process_list) {
  py::object gate_object = own("GateObject");
  py::list names;
  for (py::handle item : process_list) {
    names.append(support::is_instance(item, gate_object)
                     ? py::object(item.attr("gate_name"))
                     : py::reinterpret_borrow<py::object>(item));
  }
  return py::str("GATE_SWEEP[") + py::str("|").attr("join")(names) + py::str("]");
}

py::str wave_key(py::handle wave) {
  return py::str(py::str(wave.attr("channel")) + py::str("_") + py::str(wave.attr("func_name")));
}

// The list literal of a script: only numbers reach the script's text.
std::string list_literal(py::handle values, py::handle setting) {
  py::object integral = support::module_attr("numbers", "Integral");
  py::object real = support::module_attr("numbers", "Real");
  py::object complex = support::module_attr("numbers", "Complex");
  py::object builtins = py::module_::import("builtins");
  std::string text = "[";
  bool first = true;
  for (py::handle v : values) {
    py::object number;
    if (support::is_instance(v, integral)) {
      number = builtins.attr("int")(v);
    } else if (support::is_instance(v, real)) {
      number = builtins.attr("float")(v);
    } else if (support::is_instance(v, complex)) {
      number = builtins.attr("complex")(v);
    } else {
      support::raise(PyExc_TypeError,
                     "setting `" + std::string(py::str(setting)) +
                         "` of the gate sweep holds a value that is not a number: " +
                         std::string(py::repr(v)));
    }
    if (!first) text += ", ";
    first = false;
    text += std::string(py::repr(number));
  }
  return text + "]";
}

void add_sweep_wave(py::handle sweep_gate, py::handle channel, py::handle func_name,
                    py::handle init_args) {
  py::object add_wave = sweep_gate.attr("add_wave");
  py::dict kwargs;
  kwargs["t0"] = 0.0;
  kwargs["ratio"] = 0.0;
  py::object arguments = init_args[func_name];  // KeyError for an unregistered function
  for (auto entry : py::reinterpret_borrow<py::dict>(arguments)) {
    if (kwargs.contains(entry.first)) {
      py::object qualname = py::getattr(add_wave, "__qualname__", py::str("add_wave"));
      support::raise(PyExc_TypeError, std::string(py::str(qualname)) +
                                          "() got multiple values for keyword argument '" +
                                          std::string(py::str(entry.first)) + "'");
    }
    kwargs[entry.first] = entry.second;
  }
  add_wave(channel, func_name, **kwargs);
}

void gate_sweep_compile(py::object exp, py::object process_list, py::object layer_arg,
                        py::object qubit) {
  py::object layer = support::real_as_int(layer_arg, "layer");
  support::require_exact(qubit, &PyUnicode_Type, "qubit");

  // 1-2. Lower every gate; note the pulse functions of each channel in order of first sight.
  py::object lowerer = exp.attr("gate_lowerer");
  py::dict gate_waves, channel_func;
  for (py::handle item : process_list) {
    py::object package = lowerer.attr("compile")(py::make_tuple(item, qubit));
    gate_waves[item] = package;
    for (py::handle wave : package.attr("waves")) {
      py::object channel = wave.attr("channel");
      if (!channel_func.contains(channel)) channel_func[channel] = py::list();
      py::list funcs = channel_func[channel];
      py::object func_name = wave.attr("func_name");
      if (!support::contains(funcs, func_name)) funcs.append(func_name);
    }
  }

  // 3-4. The registry's tables, examined as a whole before the experiment changes.
  py::object compiler_setup =
      deepcopy(own("waveform_registry").attr("get_waveform_compiler_setup")());
  py::dict init_args = waveform_init_args(compiler_setup);

  // 5-6. The sweep gate and its waves.
  py::object sweep_gate = exp.attr("add_wave_gate")(
      "gate_on_entity"_a = py::make_tuple(sweep_gate_name(process_list), qubit),
      "layer_in_circuit"_a = layer);
  for (auto entry : channel_func) {
    for (py::handle func_name : entry.second)
      add_sweep_wave(sweep_gate, entry.first, func_name, init_args);
  }

  // 7-8. One list of values per setting and wave key, a value per list position.
  const size_t n = py::len(process_list);
  py::dict parameter_seq;
  auto zeros = [n] {
    py::list values;
    for (size_t i = 0; i < n; ++i) values.append(0.0);
    return values;
  };
  for (py::handle item : process_list) {
    for (py::handle wave : gate_waves[item].attr("waves")) {
      py::str key = wave_key(wave);
      if (parameter_seq.contains(key)) continue;
      py::dict settings;
      settings["t0"] = zeros();
      settings["ratio"] = zeros();
      for (py::handle name : wave.attr("wave_parameters")) settings[name] = zeros();
      for (py::handle name : wave.attr("waveform_compiler_config")) settings[name] = zeros();
      parameter_seq[key] = settings;
    }
  }
  size_t position = 0;
  for (py::handle item : process_list) {
    for (py::handle wave : gate_waves[item].attr("waves")) {
      py::object settings = parameter_seq[wave_key(wave)];
      py::int_ at(position);
      settings[py::str("t0")][at] = wave.attr("t0");
      settings[py::str("ratio")][at] = wave.attr("ratio");
      for (const char *table : {"wave_parameters", "waveform_compiler_config"}) {
        for (py::handle entry : wave.attr(table).attr("items")()) {
          settings[entry[py::int_(0)]][at] = entry[py::int_(1)];  // KeyError for a new setting
        }
      }
    }
    ++position;
  }

  // 9. Sweep what differs, write what is the same everywhere.
  py::object allclose = own("np").attr("allclose");
  size_t index = 0;
  for (py::handle wave : sweep_gate.attr("waves")) {
    py::object settings = parameter_seq[wave_key(wave)];
    for (py::handle entry : settings.attr("items")()) {
      py::object name = entry[py::int_(0)], values = entry[py::int_(1)];
      py::object first = values[py::int_(0)];
      if (!support::truth(allclose(values, first))) {
        py::list ids;
        ids.append(index);
        exp.attr("set_waveform_script_by_ids")(qubit, layer, ids, name,
                                               "seq = " + list_literal(values, name) + "; dim = 0");
      } else if (support::contains(compiler_setup, name)) {
        wave.attr("waveform_compiler_config")[name] = first;
      } else if (name.equal(py::str("t0"))) {
        wave.attr("t0") = first;
      } else if (name.equal(py::str("ratio"))) {
        wave.attr("ratio") = first;
      } else {
        wave.attr("wave_parameters")[name] = first;
      }
    }
    ++index;
  }
}

}  // namespace

SOLVARIN_MODULE(gate_sweep_lowerer, m) {
  m.attr("copy") = py::module_::import("copy");
  m.attr("np") = py::module_::import("numpy");
  support::import_names(m, "solvarin_client.experiment.experiment", {"Experiment"});
  support::import_names(m, "solvarin_client.qc.qc_utils.gate_object", {"GateObject"});
  support::import_names(m, "solvarin_client.waveform.waveform_registry", {"waveform_registry"});

  support::def(m, "gate_sweep_compile", &gate_sweep_compile,
               "Replaces the gates of `process_list` by one sweep gate on `qubit` at `layer` of "
               "`exp`: its waves play list item k at step k of sweep dimension 0.",
               py::arg("exp"), py::arg("process_list"), py::arg("layer"), py::arg("qubit"));
}
