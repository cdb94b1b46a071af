// The pulse model: waves on one channel (function waves and sample sequences), packages
// that lay them out in time and sample them onto one grid per channel, the waves of one
// gate, and circuits that place gates in layers and export them as one package.
//
// Every class is an ordinary Python class (heap type) whose state lives in the instance
// __dict__ under the names a Python class would use, so callers read and change fields,
// subclass, copy and pickle the objects freely. The numeric work (time grids, the index
// stretching of sequences, the placement of samples into channel arrays) runs natively
// over buffers; everything whose meaning a Python library defines (JSON, float()/int() of
// text, re, interpolation, numpy's cos) goes through that library.
#include "waveform.hpp"

namespace solvarin::waveform_module {

namespace {

// ---------------------------------------------------------------------------------------
// Binding

// A hook point: the method's own implementation, wrapped by the plugin registry's
// reg_to_hook under `hook`, so that serving plugins answer in its place.
template <typename F, typename... Extra>
void hooked(support::ClassBuilder &cls, const char *hook, const char *name, F &&f,
            const Extra &...extra) {
  // The function is built on its own rather than through cls.def, so the qualified name is put
  // together by hand and the extras must name self themselves. That is why the hooked() calls pass
  // py::arg("self") while the .def() calls leave it out.
  py::object impl = support::make_function({name, cls.qualname() + "." + name, kModuleName},
                                           std::forward<F>(f), extra...);
  // reg_to_hook(hook) returns a decorator, and what that makes of the implementation becomes the
  // class attribute. The lookup happens while the class is being built, so the module must already
  // carry reg_to_hook when a define function runs.
  cls.attr(name, support::global(ns(), "reg_to_hook")(hook)(impl));
}

// The returned class becomes the Python base of Sequence and Waveform. Its get_sequence and
// serialize answer None, so a kind that binds no version of its own yields None instead of an
// error. validate_parameters is static, yet checked_settings calls it through the instance, which
// lets a subclass replace it.
py::object define_wave_base(py::module_ &m) {
  support::ClassBuilder cls(m, "WaveBase");
  cls.doc("WaveBase class.")
      .def("__init__", &wave_base_init, "One pulse on one control channel.", py::arg("channel"),
           py::arg("t0"), py::arg("name"), py::arg("ratio") = 1.0)
      .def_static("validate_parameters", &validate_parameters,
                  "Checks given values against declared type texts, converting texts that "
                  "encode a list, a float or an int; returns (ok, message, params).",
                  py::arg("defined_params"), py::arg("user_params"))
      .def("channel_splitter", &channel_splitter,
           "Splits the channel into its leading letters-and-digits part and the rest.")
      .def(
          "get_sequence", [](py::object, py::object) { return py::none(); },
          "Samples the wave; the kinds supply it.", py::arg("dt") = 0.2)
      .def(
          "serialize", [](py::object) { return py::none(); },
          "The dictionary form; the kinds supply it.")
      .def_static(
          "deserialize", [](py::object) { return py::none(); },
          "Reads a dictionary form; the kinds supply it.", py::arg("json_dict"))
      .def(
          "__deepcopy__",
          [](py::object self, py::object memo) {
            // A dict passed as memo is shared, not duplicated: py::dict over an existing dict
            // takes another reference to the same object. Whatever this copy records in it is
            // therefore visible to the enclosing copy.deepcopy call, which relies on the memo to
            // keep shared objects shared. With None the copy starts from an empty table.
            py::dict table = memo.is_none() ? py::dict() : py::dict(memo);
            return wave_deepcopy_impl(self, table);
          },
          "A deep copy that keeps sharing the registry's tables and the pulse function.",
          py::arg("memo") = py::none());
  return cls.finish();
}

// pybind11 pairs the py::arg names with the C++ parameters by position, so channel, name, t0, t,
// seq, ratio must stay in the order sequence_init declares them. Its trailing py::kwargs takes no
// py::arg and collects the compiler settings.
py::object define_sequence(py::module_ &m, py::object base) {
  support::ClassBuilder cls(m, "Sequence", py::make_tuple(base));
  cls.doc("Sequence class.")
      .def("__init__", &sequence_init, "A wave given by explicit samples over its duration.",
           py::arg("channel"), py::arg("name"), py::arg("t0"), py::arg("t"), py::arg("seq"),
           py::arg("ratio") = 1.0)
      .def("__str__", &sequence_str, "The text form.");
  // The method text selects "normal" or "interpolate"; sequence_get_sequence raises on other
  // texts.
  hooked(cls, "get_sequence_sequence", "get_sequence", &sequence_get_sequence,
         "Resamples the stored samples onto a grid of step dt: (times, samples).", py::arg("self"),
         py::arg("dt") = 0.2, py::arg("method") = "normal");
  // Waveform registers its plot under this same hook name, so one hook covers both kinds of wave.
  hooked(cls, "plot_waveform", "plot", &plot_nothing, "Plots the wave (served by plugins).",
         py::arg("self"), py::arg("dt") = 0.2);
  cls.def("serialize", &sequence_serialize, "The sequence dictionary form.")
      .def_static("deserialize", &sequence_deserialize,
                  "Reads a sequence back from its dictionary form.", py::arg("json_dict"));
  return cls.finish();
}

// Pulse parameters and compiler settings have no py::arg here. They arrive as extra keywords, and
// waveform_init sorts them by the parameter names that the registry declares for func_name.
py::object define_waveform(py::module_ &m, py::object base) {
  support::ClassBuilder cls(m, "Waveform", py::make_tuple(base));
  cls.doc("Waveform class.")
      .def("__init__", &waveform_init,
           "A registered pulse function with its parameter values on one channel.",
           py::arg("channel"), py::arg("func_name"), py::arg("t0"), py::arg("ratio") = 1.0)
      .def("__str__", &waveform_str, "The text form.");
  // The times returned here start at 0 and leave t0 out, whereas the grid of a Sequence starts at
  // its t0. Code that handles both kinds has to allow for this.
  hooked(cls, "get_waveform_sequence", "get_sequence", &waveform_get_sequence,
         "Samples the pulse function with step dt from the wave's own start: (times, samples).",
         py::arg("self"), py::arg("dt") = 0.2);
  hooked(cls, "plot_waveform", "plot", &plot_nothing, "Plots the wave (served by plugins).",
         py::arg("self"), py::arg("dt") = 0.2);
  cls.def("serialize", &waveform_serialize, "The function-wave dictionary form.")
      .def_static("deserialize", &waveform_deserialize,
                  "Reads a function wave back from its dictionary form (None gives None).",
                  py::arg("json_dict"));
  return cls.finish();
}

// The class returned here is also the base of WaveGate, so a method added or renamed here shows up
// on gates too unless define_wave_gate binds the same name again.
py::object define_wave_package(py::module_ &m) {
  support::ClassBuilder cls(m, "WavePackage");
  cls.doc("WavePackage class.")
      .def_property("waves", &package_get_waves, &package_set_waves,
                    "The package's own wave list; assigning a list stores a deep copy of it.")
      .def("__str__", &package_str, "The text form.")
      .def("__add__", &package_add, "The concatenation with another package.",
           py::arg("wave_package"))
      .def("concatenate", &package_concatenate,
           "A new package: a copy of this one, then copies of the other's waves moved by this "
           "package's full duration.",
           py::arg("wave_package"))
      .def("get_full_duration", &package_get_full_duration,
           "The latest end time over the waves, 0.0 without waves.")
      .def("clear_waves", &package_clear_waves, "Drops every wave.")
      .def("add_wave", &package_add_wave, "Adds a new function wave.", py::arg("channel"),
           py::arg("func_name"), py::arg("t0") = 0.0, py::arg("ratio") = 1.0)
      .def("add_sequence", &package_add_sequence, "Adds a new sample sequence.", py::arg("channel"),
           py::arg("name"), py::arg("t"), py::arg("seq"), py::arg("t0") = 0.0)
      .def("add_wave_obj", &package_add_wave_obj, "Adds a deep copy of a wave.",
           py::arg("wave_obj"));
  // WaveGate binds get_sequences again under a different hook and without carrier, so a plugin on
  // this hook does not replace the gate's version.
  hooked(cls, "get_wave_package_sequence", "get_sequences", &package_get_sequences,
         "Samples every wave onto one grid: (time grid, channel -> samples).", py::arg("self"),
         py::arg("dt") = 0.2, py::arg("carrier") = false);
  cls.def("search_wave", &package_search_wave,
          "Positions of the waves with this name, else of those whose channel ends with this "
          "text.",
          py::arg("wave_name") = py::none(), py::arg("channel") = py::none());
  hooked(cls, "plot_wave_package", "plot", &plot_nothing, "Plots the package (served by plugins).",
         py::arg("self"), py::arg("dt") = 0.2);
  cls.def("serialize", &package_serialize, "The package dictionary form.");
  // Made for every step a measurement host runs: constructor and reader are bound without
  // pybind11's dispatcher.
  const std::string module = py::str(m.attr("__name__"));
  const std::string init_name = cls.qualname() + ".__init__";
  // Bypassing .def means that the names, the signature and the doc text must be supplied by hand.
  // The handles in bound follow the order of the parameter names in the FastSignature, so bound[0]
  // is self.
  cls.attr("__init__", support::make_fast_function(
                           {"__init__", init_name, module},
                           support::FastSignature{init_name, {"self"}, 1},
                           [](const py::handle *bound) {
                             // Python raises a TypeError when __init__ returns something other
                             // than None, so the lambda answers None explicitly after package_init
                             // has filled the object.
                             package_init(support::borrow(bound[0]));
                             return py::object(py::none());
                           },
                           py::str("An empty package.")));
  const std::string reader_name = cls.qualname() + ".deserialize";
  // Assigning a bare function to the class would let Python bind it as a method, and a call
  // through an instance would then pass that instance as json_dict. The staticmethod wrapper
  // prevents this, as def_static does for the other classes.
  cls.attr("deserialize",
           support::module_attr("builtins", "staticmethod")(support::make_fast_function(
               {"deserialize", reader_name, module},
               support::FastSignature{reader_name, {"json_dict"}, 1},
               [](const py::handle *bound) {
                 return package_deserialize(support::borrow(bound[0]));
               },
               py::str("Reads a package back from its dictionary form."))));
  return cls.finish();
}

// A gate is a package with an identity: it inherits the wave list and the methods that add waves,
// and supplies its own constructor, text form and dictionary form. Layer and id default to None,
// so a gate can exist before a circuit places it.
py::object define_wave_gate(py::module_ &m, py::object base) {
  support::ClassBuilder cls(m, "WaveGate", py::make_tuple(base));
  cls.doc("Wave_gate class.")
      .def("__init__", &gate_init, "The waves of one gate on its entities.",
           py::arg("gate_on_entity"), py::arg("layer_in_circuit") = py::none(),
           py::arg("gate_id_in_circuit") = py::none())
      .def_property_readonly("gate_name", &gate_name, "The gate's name.")
      .def_property_readonly("entity", &gate_entity, "The entity names the gate acts on.")
      .def_property("layer_in_circuit", &gate_get_layer, &gate_set_layer,
                    "The layer that holds the gate in its circuit.")
      .def("get_gate_id_in_circuit", &gate_get_id, "The gate's id in its circuit.")
      .def("set_gate_id_in_circuit", &gate_set_id, "Sets the gate's id in its circuit.",
           py::arg("gate_id"));
  // This replaces the inherited get_sequences, and its signature has no carrier. plot is not bound
  // again, so a gate is plotted through the package's plot_wave_package hook.
  hooked(cls, "get_wave_gate_sequence", "get_sequences", &gate_get_sequences,
         "Samples the gate's waves without carrier: (time grid, channel -> samples).",
         py::arg("self"), py::arg("dt") = 0.2);
  // Both directions of the dictionary form are replaced together; with just one of them bound
  // here, the other would fall back to the package's form.
  cls.def("__str__", &gate_str, "The text form.")
      .def("serialize", &gate_serialize, "The wave-gate dictionary form.")
      .def_static("deserialize", &gate_deserialize,
                  "Reads a wave gate back from its dictionary form.", py::arg("json_dict"));
  return cls.finish();
}

// The circuit has no base class and is not itself a package; export_wave_package produces one. The
// three tables are read-only properties, so assigning to gates, layers or entities raises an
// AttributeError, while the placing and removing methods are the way to change them.
py::object define_wave_circuit(py::module_ &m) {
  support::ClassBuilder cls(m, "WaveCircuit");
  cls.doc("WaveCircuit class.")
      .def("__init__", &circuit_init, "An empty circuit.")
      .def_property_readonly("gates", &circuit_gates, "The gate table: id -> gate.")
      .def_property_readonly("layers", &circuit_layers, "The layer table: layer -> gate ids.")
      .def_property_readonly("entities", &circuit_entities,
                             "The entity names in use, in first-seen order.")
      .def("add_wave_gate", &circuit_add_wave_gate, "Places a new gate in a layer.",
           py::arg("gate_on_entity"), py::arg("layer"))
      .def("add_wave_gate_obj", &circuit_add_wave_gate_obj, "Places a gate object in a layer.",
           py::arg("wave_gate_obj"), py::arg("layer"))
      .def("remove_wave_gate", &circuit_remove_wave_gate, "Removes a gate by its id.",
           py::arg("wave_gate_obj_id"))
      .def("search_gates", &circuit_search_gates,
           "The gates on the given layer(s) that act on the given entity (entities).",
           py::arg("entity") = py::none(), py::arg("layer") = py::none())
      .def("export_wave_package", &circuit_export_wave_package,
           "One package with the layers laid end to end in time.");
  hooked(cls, "get_wave_circuit_sequence", "get_sequences", &circuit_get_sequences,
         "Exports the circuit and samples the package: (time grid, channel -> samples).",
         py::arg("self"), py::arg("dt") = 0.2, py::arg("carrier") = false);
  // plot takes a third argument here, height, which is why the circuit has a stub of its own
  // instead of plot_nothing.
  hooked(cls, "plot_wave_circuit", "plot", &plot_circuit_nothing,
         "Plots the circuit (served by plugins).", py::arg("self"), py::arg("dt") = 0.2,
         py::arg("height") = 1);
  // The reader's keyword is json_str, not json_dict as in the other classes, and callers may pass
  // it by name. The refresh method is bound under the name Python gives to __refresh_entities
  // inside a class called WaveCircuit, so a call written that way in such a class body finds it.
  cls.def("serialize", &circuit_serialize, "The circuit dictionary form.")
      .def_static("deserialize", &circuit_deserialize,
                  "Reads a circuit back from its dictionary form.", py::arg("json_str"))
      .def("_WaveCircuit__refresh_entities", &circuit_refresh_entities,
           "Rebuilds the entity list from the gates.");
  return cls.finish();
}

}  // namespace

}  // namespace solvarin::waveform_module

using namespace solvarin::waveform_module;

// The order of the steps matters: names and the module pointer first, then the imported attributes
// that the class builders and methods look up, then the classes with bases ahead of derived ones.
SOLVARIN_MODULE(waveform, m) {
  // Fills g_names before a class exists, so no method can run while its pointers are still unset.
  make_names();
  g_module = m.ptr();
  // m is a borrowed view of the module, so the global takes a reference of its own. It is not
  // released again, which keeps the pointer valid for the life of the process.
  Py_INCREF(g_module);
  m.attr("lang") = support::module_attr("solvarin_client.languages", "lang");
  // hooked() reads this attribute during class building, so it has to be set before the first
  // class with a hooked method is defined.
  m.attr("reg_to_hook") =
      support::module_attr("solvarin_client.plugin.plugin_registry", "reg_to_hook");
  // Waves take their compiler setup from this registry, and waveform_init also takes the pulse
  // functions and their declared parameters from it.
  m.attr("waveform_registry") =
      support::module_attr("solvarin_client.waveform.waveform_registry", "waveform_registry");
  m.attr("GateObject") = support::module_attr("solvarin_client.qc.gates", "GateObject");

  py::object base = define_wave_base(m);
  // Read from the class's own __dict__, which yields the stored object itself without a search
  // through bases or descriptor binding. The temporary py::object gives up its reference at the
  // end of the statement; the class still holds one until the next line takes another.
  g_wave_deepcopy = py::object(base.attr("__dict__")["__deepcopy__"]).ptr();
  Py_INCREF(g_wave_deepcopy);
  // The returned class is dropped because nothing here derives from it; sequence_deserialize finds
  // Sequence by name among the module's attributes.
  define_sequence(m, base);
  define_waveform(m, base);
  py::object package = define_wave_package(m);
  g_package_class = package.ptr();
  Py_INCREF(g_package_class);
  // Taken from WavePackage before WaveGate is built, so this is the package's own method object.
  // As above, the increment gives the global a reference that outlives a later reassignment of the
  // class attribute.
  g_add_wave_obj = py::object(package.attr("__dict__")["add_wave_obj"]).ptr();
  Py_INCREF(g_add_wave_obj);
  // Needs the finished package class as its base, so it cannot move above define_wave_package.
  define_wave_gate(m, package);
  define_wave_circuit(m);
}
