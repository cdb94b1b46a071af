/*
 * Gathers a class's namespace in a dict, then lets Python's types.new_class create the class, so
 * the metaclass follows from the bases. The setters return the builder for chaining, and a later
 * entry replaces an earlier one of the same name; finish() also binds the class in the scope.
 */
#include "solvarin/support/heap_type.hpp"

namespace solvarin::support {

ClassBuilder::ClassBuilder(py::module_ scope, std::string name, py::tuple bases)
    : scope_(std::move(scope)),
      name_(std::move(name)),
      qualname_(name_),
      module_name_(py::str(scope_.attr("__name__"))),
      bases_(std::move(bases)) {
  ns_["__module__"] = module_name_;
  ns_["__qualname__"] = qualname_;
}

ClassBuilder &ClassBuilder::doc(const char *text) {
  ns_["__doc__"] = text ? py::object(py::str(text)) : py::object(py::none());
  return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
  ns_[name] = std::move(value);
  return *this;
}

FunctionNames ClassBuilder::names(const char *member) const {
  // For class "Node" and member "size" the qualname is "Node.size".
  return {member, qualname_ + "." + member, module_name_};
}

ClassBuilder &ClassBuilder::property(const char *name, py::object get, py::object set,
                                     const char *doc) {
  ns_[name] = builtin("property")(get, set, py::none(),
                                  doc ? py::object(py::str(doc)) : py::object(py::none()));
  return *this;
}

py::object ClassBuilder::builtin(const char *name) {
  return py::module_::import("builtins").attr(name);
}

py::object ClassBuilder::finish() {
  py::dict ns = ns_;
  // new_class passes its callback the namespace it will build from and ignores what the callback
  // returns, so the entries must be merged into that dict in place.
  py::cpp_function fill([ns](py::dict body) { body.attr("update")(ns); });
  py::object cls = py::module_::import("types").attr("new_class")(name_, bases_, py::dict(), fill);
  scope_.attr(name_.c_str()) = cls;
  return cls;
}

}  // namespace solvarin::support
