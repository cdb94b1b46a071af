// The records of a calibration graph: the graph (`DAGSchema`), its nodes (`NodeConfig`), a
// job-run record (`JobRunConfig`) and the three dependency conditions.
//
// The records are pydantic models made as a class statement makes them, so the library
// builds, checks and reports them itself. Text fields are strict (a number is refused, not
// turned into text). The same classes work with pydantic 1 and 2: where the library lacks
// `model_validate` (version 1) each record gets one that delegates to `parse_obj`.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.auto_cali.dag_schema";

bool pydantic_v1() {
  py::str version = support::module_attr("pydantic", "VERSION");
  return version.attr("startswith")("1.").cast<bool>();
}

py::object classmethod(py::object fn) {
  return support::module_attr("builtins", "classmethod")(std::move(fn));
}

// A record class: a model with the annotated fields and the namespace entries given.
py::object make_model(py::module_ &m, const char *name, py::dict annotations, py::dict extra) {
  support::ClassBuilder cls(m, name, py::make_tuple(m.attr("BaseModel")));
  cls.attr("__annotations__", annotations);
  for (auto [key, value] : extra) {
    cls.attr(key.cast<std::string>().c_str(), py::reinterpret_borrow<py::object>(value));
  }
  if (pydantic_v1()) {
    cls.attr("model_validate",
             classmethod(support::make_function(
                 {"model_validate", std::string(name) + ".model_validate", kModule},
                 [](py::object cls, py::object obj) { return cls.attr("parse_obj")(obj); },
                 py::arg("cls"), py::arg("obj"), "Builds the record from parsed JSON data.")));
  }
  return cls.finish();
}

// The validator of `dependency_condition`: one of the module's constants, read at the call.
py::object validate(py::object /*cls*/, py::object value) {
  py::module_ m = py::module_::import(kModule);
  for (const char *name : {"ALL_SUCCESS", "ANY_SUCCESS", "IGNORE"}) {
    if (value.equal(m.attr(name))) return value;
  }
  support::raise(PyExc_ValueError, py::str(value) + py::str(" is not a valid value"));
}

}  // namespace

SOLVARIN_MODULE(dag_schema, m) {
  support::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
  support::import_names(m, "pydantic", {"BaseModel", "Field", "StrictStr", "validator"});
  m.attr("ALL_SUCCESS") = "ALL_SUCCESS";
  m.attr("ANY_SUCCESS") = "ANY_SUCCESS";
  m.attr("IGNORE") = "IGNORE";

  py::object strict = m.attr("StrictStr");
  py::object text_list = m.attr("List")[strict];
  py::object optional_text = m.attr("Optional")[strict];
  py::object required = m.attr("Field")(py::ellipsis());

  py::object validator_fn = support::make_function({"validate", "NodeConfig.validate", kModule},
                                                   &validate, py::arg("cls"), py::arg("value"));
  py::dict node_extra;
  node_extra["depends_on"] = m.attr("Field")("default_factory"_a = py::type::of(py::list()));
  node_extra["dependency_condition"] = m.attr("ALL_SUCCESS");
  node_extra["validate"] = m.attr("validator")("dependency_condition")(validator_fn);
  if (pydantic_v1()) {
    // Version 1 builds each record of `DAGSchema.nodes` through the class's `validate`,
    // which the condition validator above replaces; the model's own builder is kept here.
    node_extra["__get_validators__"] = classmethod(support::make_function(
        {"__get_validators__", "NodeConfig.__get_validators__", kModule},
        [](py::object cls) {
          py::object base = support::module_attr("pydantic", "BaseModel");
          py::object own = base.attr("__dict__")["validate"].attr("__get__")(py::none(), cls);
          return py::iter(py::make_tuple(own));
        },
        py::arg("cls")));
  }
  py::dict node_fields;
  node_fields["title"] = strict;
  node_fields["depends_on"] = text_list;
  node_fields["dependency_condition"] = strict;
  node_fields["node_class_name"] = strict;
  node_fields["config"] = py::type::of(py::dict());
  make_model(m, "NodeConfig", node_fields, node_extra);

  py::dict schema_fields;
  schema_fields["title"] = strict;
  schema_fields["description"] = optional_text;
  schema_fields["nodes"] = m.attr("List")[m.attr("NodeConfig")];
  py::dict schema_extra;
  schema_extra["description"] = required;
  make_model(m, "DAGSchema", schema_fields, schema_extra);

  py::dict job_fields;
  job_fields["title"] = strict;
  job_fields["description"] = strict;
  job_fields["template_name"] = optional_text;
  py::dict job_extra;
  job_extra["template_name"] = required;
  make_model(m, "JobRunConfig", job_fields, job_extra);
}
