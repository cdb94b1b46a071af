// The family of templates that prepare one state with a single gate on every chosen qubit
// (layer 0) and then measure each qubit (layer 1). Its members differ only in the texts,
// the gate table, the default gate and the template id.
#pragma once

#include "template_support.hpp"

namespace state_preparation {

struct SingleGateTemplate {
  const char *class_name;
  const char *doc;
  const char *title;         // of the template and of every experiment made
  const char *desc;          // of the template
  const char *setting_text;  // the form's "text1"
  py::dict (*gates)();       // value -> description, in display order
  const char *default_gate;
  const char *sentence_start;  // of the experiment's description
  const char *template_id;
};

inline py::object make_single_gate_experiment(const SingleGateTemplate &member, py::object self,
                                              const py::kwargs &kwargs) {
  auto [qubits, use_gate, shots] = read_settings<3>(self, kwargs, {"qubits", "use_gate", "shots"});
  py::str sentence = py::str("{}{} using gate {}.")
                         .format(member.sentence_start, joined_names(qubits), py::str(use_gate));
  py::object exp = self.attr("group").attr("create_exp")(member.title, sentence);
  set_shots(exp, shots);
  for (py::handle qubit : qubits) {
    exp.attr("add_wave_gate")(py::make_tuple(use_gate, qubit), 0);
    exp.attr("add_wave_gate")(py::make_tuple("M", qubit), 1);
  }
  exp.attr("template") = member.template_id;
  return exp;
}

inline void define_single_gate_template(py::module_ &m, const SingleGateTemplate &member) {
  const SingleGateTemplate *s = &member;
  define_template(
      m,
      {member.class_name, member.doc, member.title, member.desc,
       "Declares the qubits, the gate and the shots on `cm`.",
       "The experiment for the settings given as keywords (qubits, use_gate, shots), not "
       "submitted."},
      [s](py::object self) {
        add_single_gate_settings(self, s->setting_text, s->gates(), s->default_gate);
      },
      [s](py::object self, py::kwargs kwargs) {
        return make_single_gate_experiment(*s, self, kwargs);
      });
}

}  // namespace state_preparation
