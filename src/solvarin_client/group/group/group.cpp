// Group: the base of every device group. It holds the parameter space of one group in
// memory (flat keys, temporary overrides, a submission queue, a two-second freshness rule
// and time-stamped history reads), defines the typed text encoding in which parameter
// values travel, reads the group's extension settings, and declares the service
// operations that the fleets implement.
//
// State lives in the instance __dict__ under the names `self.__x` takes in a class body
// (`_Group__x`), and members reach each other through the object, so subclasses written in
// Python or in other modules override any of them. The encoding has a native route for
// the bulk cases (numeric arrays, plain JSON containers) and falls back to the Python
// library that defines the format (json, int(), float(), complex(), numpy.array) for
// everything it does not fully recognise, so both routes give the same texts and values.
#include "group.hpp"

namespace solvarin::group_module {

namespace {

// ---------------------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------------------

constexpr const char *kSerializeDoc =
    "Encodes one parameter value as (value text, type tag). `_key` only names the value in "
    "errors; `json_compact` chooses compact or two-space indented JSON for the structured "
    "kinds.";
// The unknown-tag rule means a None result has more than one reading: callers that must tell an
// undecodable value from a real None have to look at the tag themselves.
constexpr const char *kDeserializeSingleDoc =
    "Decodes one value text under its type tag; an unknown tag gives None.";
// With three keys, two value texts and three tags the walk stops after the second entry, so the
// dict has at most two items and the third key is dropped without an error. Callers that need all
// keys present compare the lengths first.
constexpr const char *kDeserializeDoc =
    "Decodes parallel lists of keys, value texts and type tags into a new dict; the walk "
    "ends at the shortest list and any failure fails the whole call.";
// The 1e12 limit separates the two units by size: 1700000000 is below it and counts as seconds,
// 1700000000000 is above it and counts as milliseconds, and both name the same moment. A
// millisecond stamp from before September 2001 is under the limit and would be taken as seconds.
constexpr const char *kGetSpaceParameterDoc =
    "The value of one key, a dict for a list of keys, or a deep copy of the whole space "
    "(key None); temporary parameters come first. Refreshes through "
    "download_space_parameter when asked or when the last refresh is over 2 s old; a "
    "timestamp (seconds, or milliseconds above 1e12) reads the history instead.";

// Binds the constructor and the state properties. Of the properties only space_id has a setter;
// the others refuse assignment from Python, which protects the binding of the name but not the
// contents of a mutable object that a getter hands out.
void bind_state(support::ClassBuilder &cls) {
  // The inline getters spell out `-> py::object` because attr() gives a lazy pybind11 accessor;
  // the conversion makes the lookup happen inside the lambda and returns an owned reference. They
  // read the mangled names from the instance, so a subclass whose __init__ never sets them gets an
  // AttributeError here. The constructor's optional arguments default to None rather than to a
  // dict, so no mutable default is shared between groups.
  cls.def("__init__", &group_init, "Sets up the group's parameter state.", py::arg("group_name"),
          py::arg("space_id") = py::none(), py::arg("space_version") = py::none(),
          py::arg("space_parameters") = py::none(), py::arg("temporary_parameters") = py::none())
      .def_property_readonly(
          "group_name", [](py::object self) -> py::object { return self.attr("_Group__group_name"); },
          "Name of the device group.")
      .def_property(
          "space_id", [](py::object self) -> py::object { return self.attr("_Group__space_id"); }, &set_space_id,
          "Id of the selected space, None when none is selected.")
      .def_property_readonly(
          "space_version", [](py::object self) -> py::object { return self.attr("_Group__space_version"); },
          "Version of the selected space.")
      .def_property_readonly("space_parameters", &space_parameters_of,
                             "The parameter dict of the selected space (the group's own).")
      .def_property_readonly("parent_space_ids", &parent_space_ids,
                             "Ids of every space whose parameters the group holds.")
      .def_property_readonly("temporary_parameters", &temporaries,
                             "Values that override space values when reading.")
      .def_property_readonly(
          "parameter_description",
          [](py::object self) -> py::object { return self.attr("_Group__parameter_description"); },
          "Descriptions of parameters.")
      .def_property_readonly("waiting_for_submit", &queue_of,
                             "Values queued by set_space_parameter and not yet submitted.");
}

// The service operations: the base only checks the declared argument types.
void bind_group_service(support::ClassBuilder &cls) {
  // Both operations are static, so their lambdas have no self parameter and each lambda argument
  // pairs with one py::arg. An empty or check-only body returns void, which Python sees as None.
  cls.def_static(
         "list_groups", []() {}, "Lists the device groups (service operation).")
      .def_static(
          "create_group",
          [](py::object name, py::object description, py::object organization_id) {
            // The label passed to a check is the Python keyword, not the C++ parameter name
            // (`name` here), so that an error uses the caller's word. Keep it equal to the py::arg
            // text when either one changes.
            require_text(name, "device_group_name");
            require_text(description, "description");
            // The converted number is dropped: the call is made only for the error it can raise,
            // since the base has no use for the id.
            support::real_as_int(organization_id, "organization_id");
          },
          "Creates a device group (service operation).", py::arg("device_group_name"),
          py::arg("description"), py::arg("organization_id"));
}

// Binds the encoding as static methods, so values can be encoded and decoded without a group
// instance. The underscored argument names are part of the Python interface: renaming one breaks
// callers that pass it by keyword.
void bind_codec(support::ClassBuilder &cls) {
  // The decoder takes its arguments in the order in which the encoder returns its pair, text first
  // and tag second, so the result of serialize_parameter can be unpacked straight into
  // deserialize_single_parameter.
  cls.def_static("serialize_parameter", &serialize_parameter, kSerializeDoc, py::arg("_key"),
                 py::arg("_value"), py::arg("json_compact") = true)
      .def_static("deserialize_single_parameter", &deserialize_single_parameter,
                  kDeserializeSingleDoc, py::arg("_v"), py::arg("_t"))
      .def_static("deserialize_parameter", &deserialize_parameter, kDeserializeDoc,
                  py::arg("_keys"), py::arg("_values"), py::arg("_types"));
}

// Binds working methods next to placeholders for the fleets. The working ones point at named
// functions; the placeholders are inline lambdas that do nothing or only check arguments.
void bind_parameters(support::ClassBuilder &cls) {
  // The empty placeholders return None, download_space_parameter among them, so code that calls
  // one through the object must cope with None as well as with the result of an override. Lambdas
  // bound with def take self as their first, unnamed parameter, and it has no py::arg of its own.
  cls.def("check_key_format", &check_key_format,
          "True when `key` is a well-formed parameter key (\"/a\", \"/a/b\").", py::arg("key"))
      .def(
          "get_device_parameter", [](py::object, py::object) {},
          "Reads a device parameter (no device group provides one).", py::arg("key"))
      .def("get_space_parameter", &get_space_parameter, kGetSpaceParameterDoc,
           py::arg("key") = py::none(), py::arg("default") = py::none(),
           py::arg("refresh_cache") = false, py::arg("timestamp") = py::none())
      .def("set_space_parameter", &set_space_parameter,
           "Checks the keys and queues the values for submission.", py::arg("parameter_dict"))
      .def("submit_space_parameter", &submit_space_parameter,
           "Moves the queued values into the selected space.")
      .def(
          "remove_space_parameter", [](py::object, py::object) {},
          "Removes parameters from the space (service operation).", py::arg("keys"))
      .def("set_temporary_parameter", &set_temporary_parameter,
           "Sets a temporary value that overrides the space value when reading.", py::arg("key"),
           py::arg("value"))
      .def(
          "get_history_space_parameter",
          [](py::object, py::object timestamp) { support::real_as_int(timestamp, "timestamp"); },
          "The whole space as it stood at `timestamp` (service operation).", py::arg("timestamp"))
      .def(
          "get_local_space_info", [](py::object) {},
          "Information on the local copy of the space (service operation).")
      .def(
          "load_parameters_from_local_cache", [](py::object) {},
          "Loads the space from its local cache (service operation).")
      .def(
          "download_space_parameter", [](py::object) {},
          "Brings the selected space up to date (service operation); gives the changed keys.")
      .def_static(
          "list_exps",
          [](py::object space_id, py::object page, py::object per_page) {
            // space_id has no default and uses the check without `_or_none`, while page and
            // per_page fall back to 1 and 10, which pass the same integer check.
            support::real_as_int(space_id, "space_id");
            support::real_as_int(page, "page");
            support::real_as_int(per_page, "per_page");
          },
          "Lists the experiments of a space (service operation).", py::arg("space_id"),
          py::arg("page") = 1, py::arg("per_page") = 10)
      .def("clear_temporary_parameters", &clear_temporary_parameters,
           "Empties the temporary parameters in place.")
      .def("get_serialized_temporary_parameters", &get_serialized_temporary_parameters,
           "The temporary parameters packed as {key: {\"v\": text, \"t\": tag}}.")
      .def("set_serialized_temporary_parameters", &set_serialized_temporary_parameters,
           "Decodes packed temporary parameters and sets them; nothing is set when one "
           "fails.",
           py::arg("parameters"))
      .def("input_space_parameter_from_cache", &input_space_parameter_from_cache,
           "Decodes the cached \"keys\", \"values\" and \"types\" lists into the map of "
           "`space_id`.",
           py::arg("space_id"), py::arg("parameters"))
      .def("update_space_parameter_from_cache", &update_space_parameter_from_cache,
           "Makes `parameters` the map of `space_id`.", py::arg("space_id"), py::arg("parameters"));
}

// Binds the space operations. Parameters arrive as plain py::object, so pybind11 converts and
// rejects nothing by itself; the calls in the bodies are the only type checks made here.
void bind_space_service(support::ClassBuilder &cls) {
  cls.def(
         "get_history_parameter_by_tree",
         [](py::object, py::object space_id, py::object parent_tree, py::object) {
           // The `_or_none` forms are needed because both arguments default to None; the strict
           // forms would be handed that default on a call without arguments. The last parameter,
           // version, is left unnamed and accepts any object.
           support::real_as_int_or_none(space_id, "space_id");
           require_list_or_none(parent_tree, "parent_tree");
         },
         "History of a parameter tree (no device group provides it).",
         py::arg("space_id") = py::none(), py::arg("parent_tree") = py::none(),
         py::arg("version") = py::none())
      .def(
          "get_space_parameter_by_tree",
          [](py::object, py::object space_id, py::object parent_tree) {
            support::real_as_int_or_none(space_id, "space_id");
            require_list_or_none(parent_tree, "parent_tree");
          },
          "A parameter tree of a space (service operation).", py::arg("space_id") = py::none(),
          py::arg("parent_tree") = py::none())
      .def_static(
          "get_parameter_history",
          [](py::object space_id, py::object key, py::object page, py::object per_page) {
            // Unlike the tree readers above, this one needs an explicit space_id, so the strict
            // check applies; only key may be None.
            support::real_as_int(space_id, "space_id");
            require_text_or_none(key, "key");
            support::real_as_int(page, "page");
            support::real_as_int(per_page, "per_page");
          },
          "The change history of a space's parameters (service operation).", py::arg("space_id"),
          py::arg("key") = py::none(), py::arg("page") = 1, py::arg("per_page") = 10)
      .def(
          "create_space",
          [](py::object, py::object name, py::object desc) {
            require_text(name, "name");
            require_text(desc, "desc");
          },
          "Creates a space (service operation).", py::arg("name"), py::arg("desc"))
      .def(
          "get_group_detail", [](py::object) {}, "The device-group record (service operation).")
      .def(
          "list_spaces",
          [](py::object, py::object page, py::object per_page, py::object show_hidden) {
            support::real_as_int(page, "page");
            support::real_as_int(per_page, "per_page");
            // The flag may be any object, not just a bool. Its truth value is computed and
            // dropped, so what counts is that an object whose truth test raises does so here.
            support::truth(show_hidden);
          },
          "Lists the group's spaces (service operation).", py::arg("page") = 1,
          py::arg("per_page") = 10, py::arg("show_hidden") = false)
      .def(
          "hide_space",
          [](py::object, py::object id) { support::real_as_int_or_none(id, "space_id"); },
          "Hides a space (service operation).", py::arg("space_id") = py::none())
      .def(
          "show_space",
          [](py::object, py::object id) { support::real_as_int_or_none(id, "space_id"); },
          "Shows a hidden space (service operation).", py::arg("space_id") = py::none());
}

// Binds the experiment operations. Checks run in parameter order, so when several arguments are
// wrong the error concerns the first of them.
void bind_experiment_service(support::ClassBuilder &cls) {
  cls.def(
         "create_exp",
         [](py::object, py::object title, py::object desc) {
           require_text(title, "title");
           require_text(desc, "desc");
         },
         "Creates an experiment bound to the group (service operation).", py::arg("title"),
         py::arg("desc"))
      .def(
          "terminate_exp",
          [](py::object, py::object exp_id) { support::real_as_int(exp_id, "exp_id"); },
          "Stops an experiment (service operation).", py::arg("exp_id"))
      .def(
          "submit_exp",
          [](py::object, py::object, py::object space_id, py::object space_timestamp,
             py::object template_name, py::object source, py::object attachment) {
            // exp comes before these and is left unnamed, so it gets no check. A default of None
            // goes with an `_or_none` check; source defaults to the text "SDK" and so takes the
            // strict one, which means that passing None is not the same as leaving it out.
            support::real_as_int_or_none(space_id, "space_id");
            support::real_as_int_or_none(space_timestamp, "space_timestamp");
            require_text_or_none(template_name, "template_name");
            require_text(source, "source");
            require_dict_or_none(attachment, "attachment");
          },
          "Submits an experiment (service operation).", py::arg("exp"),
          py::arg("space_id") = py::none(), py::arg("space_timestamp") = py::none(),
          py::arg("template_name") = py::none(), py::arg("source") = "SDK",
          py::arg("attachment") = py::none())
      .def(
          "download_result",
          [](py::object, py::object exp_id, py::object uri_list) {
            support::real_as_int(exp_id, "exp_id");
            require_list(uri_list, "uri_list");
          },
          "Downloads result chunks (service operation).", py::arg("exp_id"), py::arg("uri_list"))
      .def(
          "get_experiment_detail",
          [](py::object, py::object exp_id, py::object set_space) {
            // set_space is only tested for truth; the base selects no space whatever its value.
            support::real_as_int(exp_id, "exp_id");
            support::truth(set_space);
          },
          "The experiment, its detail and its space's detail (service operation).",
          py::arg("exp_id"), py::arg("set_space") = true)
      .def_static(
          "get_experiment_msg", [](py::object exp_id) { support::real_as_int(exp_id, "exp_id"); },
          "The messages of an experiment (service operation).", py::arg("exp_id"))
      .def(
          "pull_result",
          [](py::object, py::object exp_id, py::object waiting_for_finished, py::object) {
            // update_callback is the unnamed last parameter: it is neither checked nor called
            // here.
            support::real_as_int(exp_id, "exp_id");
            support::truth(waiting_for_finished);
          },
          "The result of an experiment (service operation).", py::arg("exp_id"),
          py::arg("waiting_for_finished") = true, py::arg("update_callback") = py::none())
      .def(
          "submit_fitting_result",
          [](py::object, py::object space_id, py::object exp_id, py::object img_file,
             py::object table_file, py::object update_space) {
            support::real_as_int(space_id, "space_id");
            support::real_as_int(exp_id, "exp_id");
            require_text(img_file, "img_file");
            require_text(table_file, "table_file");
            support::truth(update_space);
          },
          "Submits a fitting result (service operation).", py::arg("space_id"), py::arg("exp_id"),
          py::arg("img_file"), py::arg("table_file"), py::arg("update_space") = true);
}

}  // namespace

}  // namespace solvarin::group_module

using namespace solvarin::group_module;

// The using directive above lets this body, which stands outside the namespace, reach the binders
// in the unnamed namespace and the group functions without qualification.
SOLVARIN_MODULE(group, m) {
  support::ClassBuilder cls(m, "Group");
  cls.doc("Group class");
  // Every binder receives the same builder by reference and adds to one class. No Python name is
  // bound by two of them, so their order does not decide which definition wins. A new binder
  // belongs before finish(), which ends the sequence.
  bind_state(cls);
  bind_group_service(cls);
  bind_codec(cls);
  bind_parameters(cls);
  bind_space_service(cls);
  bind_experiment_service(cls);
  cls.finish();

  // These helpers are functions of the module, not methods, so a subclass of Group cannot override
  // them. The leading underscore keeps this one and the next out of a star import.
  support::def(m, "_coerce_json_if_str", &coerce_json_if_str,
               "A text holding a JSON object or array, parsed; anything else unchanged.",
               py::arg("val"));
  support::def(m, "_coerce_root_value_to_dict", &coerce_root_value_to_dict,
               "The root extension setting as a new dict, or None.", py::arg("raw"));
  // The object's own entries win: if it holds "waveform" but no "gate_lowerer", only
  // "gate_lowerer" is looked up under its separate key.
  support::def(m, "read_group_extension_setting", &read_group_extension_setting,
               "The group's extension settings: the \"/basic/group_extension\" object, with "
               "\"gate_lowerer\" and \"waveform\" filled from their own keys where it lacks "
               "them; None when nothing is set.",
               py::arg("group"));
}
