// What the state-preparation templates share: their module imports, the constructor every
// template runs, description dictionaries and choice tables.
#pragma once

#include <solvarin/support.hpp>

#include <array>
#include <initializer_list>
#include <utility>

namespace state_preparation {

namespace py = pybind11;
namespace support = solvarin::support;

// `from ... import ExperimentTemplate`, `Group`, `Experiment`, as each template module
// does; returns the template base.
inline py::object import_template_names(py::module_ &m) {
  support::import_names(m, "solvarin_client.experiment.experiment_template",
                        {"ExperimentTemplate"});
  support::import_names(m, "solvarin_client.group.group", {"Group"});
  support::import_names(m, "solvarin_client.experiment.experiment", {"Experiment"});
  return m.attr("ExperimentTemplate");
}

// {"title": title, "desc": desc}, a new dictionary on every call.
inline py::dict description(const char *title, const char *desc) {
  py::dict out;
  out["title"] = title;
  out["desc"] = desc;
  return out;
}

// The choices of an enumeration item, value -> description, in the given order.
inline py::dict choices(std::initializer_list<std::pair<const char *, const char *>> table) {
  py::dict out;
  for (const auto &[value, text] : table) out[value] = text;
  return out;
}

// The constructor of every template: the description from the instance, the base's
// constructor with its title and description, the group, then the settings.
inline void construct(py::handle base, py::object self, py::object group) {
  py::object desc = self.attr("get_template_description")();
  base.attr("__init__")(self, desc[py::str("title")], desc[py::str("desc")], group);
  self.attr("group") = group;
  self.attr("set_template_setup")();
}

struct TemplateTexts {
  const char *class_name;
  const char *doc;
  const char *title;  // of the template's description
  const char *desc;
  const char *setup_doc;
  const char *make_doc;
};

// Binds the template class `texts.class_name`, derived from ExperimentTemplate, with its
// members in the order of the template contract: __init__(group), set_template_setup(),
// get_template_description(), make_experiment(**settings).
template <typename Setup, typename Make>
void define_template(py::module_ &m, const TemplateTexts &texts, Setup setup, Make make) {
  py::object base = import_template_names(m);
  const char *title = texts.title, *desc = texts.desc;
  support::ClassBuilder(m, texts.class_name, py::make_tuple(base))
      .doc(texts.doc)
      .def(
          "__init__", [base](py::object self, py::object group) { construct(base, self, group); },
          "Makes the template for `group` and declares its settings.", py::arg("group"))
      .def("set_template_setup", std::move(setup), texts.setup_doc)
      .def(
          "get_template_description",
          [title, desc](py::object) { return description(title, desc); },
          "{\"title\", \"desc\"} of the template, a new dictionary on every call.")
      .def("make_experiment", std::move(make), texts.make_doc)
      .finish();
}

// Enters and validates the keywords (the base's `input_settings`), then reads `fields` back
// from the form in order.
template <size_t N>
std::array<py::object, N> read_settings(py::object self, const py::kwargs &kwargs,
                                        const std::array<const char *, N> &fields) {
  self.attr("input_settings")(**kwargs);
  py::object form = self.attr("cm");
  std::array<py::object, N> values;
  for (size_t i = 0; i < N; ++i) values[i] = form[py::str(fields[i])];
  return values;
}

inline py::str joined_names(py::handle names) {
  return py::str(",").attr("join")(names);
}

inline void set_shots(py::handle exp, py::handle shots) {
  using namespace pybind11::literals;
  exp.attr("set_options")("shots"_a = shots);
}

// The "qubits" item: several of the given qubit names, required.
inline void add_qubits_item(py::object form, py::object qubits, py::object default_choice) {
  using namespace pybind11::literals;
  form.attr("add_enum")("field"_a = "qubits",
                        "title"_a = "Qubits participating the GHZ Preparation",
                        "options"_a = qubits, "multi_choose"_a = true, "necessary"_a = true,
                        "default"_a = default_choice);
}

inline void add_shots_item(py::object form) {
  using namespace pybind11::literals;
  form.attr("add_integer")("field"_a = "shots", "title"_a = "Shots (repetition)", "min_val"_a = 1,
                           "max_val"_a = 100000, "necessary"_a = true, "default"_a = 1000);
}

// The gate choices of the templates that prepare the excited state.
inline py::dict excitation_gates() {
  return choices({{"X", "X Gate"}, {"Y", "Y Gate"}, {"-X", "-X Gate"}, {"-Y", "-Y Gate"}});
}

// The settings of the templates that put one chosen gate on every qubit: the descriptive
// text, the qubits of "/basic/qubits" (no default declared), the gate and the shots.
inline void add_single_gate_settings(py::object self, const char *text, py::dict gates,
                                     const char *default_gate) {
  using namespace pybind11::literals;
  py::object form = self.attr("cm");
  form.attr("add_text")("text1", text);
  py::object qubits = self.attr("group").attr("get_space_parameter")("/basic/qubits");
  add_qubits_item(form, qubits, py::none());
  form.attr("add_enum")("field"_a = "use_gate", "title"_a = "Use gate", "options"_a = gates,
                        "multi_choose"_a = false, "necessary"_a = true, "default"_a = default_gate);
  add_shots_item(form);
}

}  // namespace state_preparation
