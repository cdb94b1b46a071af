// A registry of plugin-offered classes arranged in groups: listed by group and handed out
// as new instances bound to a device group. The fitter registry and the experiment
// template registry are this one implementation under two names tables; each module
// defines its own registry, so they share code but no state.
#pragma once

#include <solvarin/support.hpp>

namespace solvarin_registry {

namespace py = pybind11;
namespace support = solvarin::support;

// The bound methods keep a pointer to this table, so an instance must live as long as the module;
// a namespace-scope constant does.
struct RegistryNames {
  const char *module;
  const char *class_name;
  const char *instance;
  // Attributes are set and read by string, where Python applies no name mangling, so each private
  // name is spelled out in full with the prefix of class_name.
  const char *groups_table;   // private, name-mangled
  const char *records_table;  // private, name-mangled
  const char *classes_table;  // private, name-mangled
  const char *loader;         // private, name-mangled
  const char *reg;
  const char *reg_group_arg;
  const char *reg_detail_arg;
  const char *get;
  const char *get_group_arg;
  const char *get_name_arg;
  const char *list_groups;
  const char *list_items;
  const char *hook;          // the plugin hook and the plugin's method of that name
  const char *record_key;    // the record's mapping of item name -> entry
  bool record_key_required;  // absent: KeyError (else: a group without items)
  const char *no_group_msg;
  const char *no_item_msg;
  const char *item_module;  // the declared type of what `get` hands out
  const char *item_class;
  bool get_before_clear;  // the order of the class body
  const char *class_doc;
};

namespace detail {

bool is_empty(py::handle table) {
  return py::len(table) == 0;
}

// This module's own globals, read at call time: tests and plugins may rebind them.
py::object global(const RegistryNames &names, const char *name) {
  return support::module_attr(names.module, name);
}

py::str message(const RegistryNames &names, const char *key) {
  return py::str(global(names, "lang").attr("msg")(key));
}

// The value goes through str first, so the format call receives text whatever type the caller
// passed.
py::str message(const RegistryNames &names, const char *key, py::handle value) {
  return py::str(message(names, key).attr("format")(py::str(value)));
}

py::object table(py::handle self, const char *name) {
  return self.attr(name);
}

// Fresh dicts are assigned instead of emptying the old ones, so a table handed out earlier by
// list_groups or list_items keeps its contents but no longer follows the registry.
void reset_tables(const RegistryNames &names, py::handle self) {
  self.attr(names.groups_table) = py::dict();
  self.attr(names.records_table) = py::dict();
  self.attr(names.classes_table) = py::dict();
}

// Emptiness is the only sign that loading is due. While the plugins offer nothing, each query asks
// them again; a table already filled by a direct registration is not loaded.
void load_if_empty(const RegistryNames &names, py::handle self, const char *table_name) {
  if (is_empty(table(self, table_name))) self.attr(names.loader)();
}

// Each plugin's hook method returns a mapping of group id to detail, and each pair goes through
// the Python-visible registration method, so the argument checks in reg apply to plugins as well.
void load(const RegistryNames &names, py::handle) {
  py::object plugins = global(names, "plugin_registry").attr("get_plugins_by_hook")(names.hook);
  for (py::handle plugin : plugins) {
    py::object offers = plugin.attr(names.hook)();
    for (py::handle item : offers.attr("items")()) {
      // Through the module-level instance, which is this registry.
      global(names, names.instance).attr(names.reg)(item[py::int_(0)], item[py::int_(1)]);
    }
  }
}

// Copies just these two keys into a new dict, so later changes to a plugin's own mapping do not
// alter the record's keys. A source without either key raises KeyError.
py::dict title_and_desc(py::handle source) {
  py::dict entry;
  entry["title"] = source[py::str("title")];
  entry["desc"] = source[py::str("desc")];
  return entry;
}

// Returns the dict stored in the table, not a copy: reg writes through it.
py::object setdefault_dict(py::handle table, py::handle key) {
  if (!table.contains(key)) table[key] = py::dict();
  return table[key];
}

// Registering a group again merges its items but replaces its title and description. After {a} and
// then {b} under one id, both a and b are available, with the second title.
void reg(const RegistryNames &names, py::object self, py::object group_id, py::object detail) {
  support::require_exact(group_id, &PyUnicode_Type, names.reg_group_arg);
  support::require_exact(detail, &PyDict_Type, names.reg_detail_arg);
  // Both inner dicts exist even for a group that offers no items, so get then reports a missing
  // item, not a missing group.
  py::object records = setdefault_dict(table(self, names.records_table), group_id);
  py::object classes = setdefault_dict(table(self, names.classes_table), group_id);
  table(self, names.groups_table)[group_id] = title_and_desc(detail);
  // With record_key_required set, a detail lacking the key falls through to the lookup below,
  // which raises KeyError.
  if (!names.record_key_required && !detail.contains(names.record_key)) return;
  py::object items = detail[py::str(names.record_key)];
  for (py::handle name : items.attr("keys")()) {
    py::object entry = items[name];
    // The class is kept apart from the title and description, so the listings never expose it.
    classes[name] = entry[py::str("class")];
    records[name] = title_and_desc(entry);
  }
}

// Looks up the class in two steps, group then name, so that each kind of miss raises RuntimeError
// with its own message. Nothing is cached: every call constructs another instance.
py::object get(const RegistryNames &names, py::object self, py::object group_id,
               py::object item_name, py::object group, py::kwargs kwargs) {
  support::require_exact(group_id, &PyUnicode_Type, names.get_group_arg);
  support::require_exact(item_name, &PyUnicode_Type, names.get_name_arg);
  load_if_empty(names, self, names.classes_table);
  py::object classes = table(self, names.classes_table);
  if (!classes.contains(group_id)) {
    support::raise(PyExc_RuntimeError, message(names, names.no_group_msg, group_id));
  }
  py::object group_classes = classes[group_id];
  if (!group_classes.contains(item_name)) {
    support::raise(PyExc_RuntimeError, message(names, names.no_item_msg, item_name));
  }
  // The binding takes group as a named parameter, so kwargs cannot hold a second one and the copy
  // loop cannot overwrite it.
  py::dict arguments;
  arguments["group"] = group;
  for (auto item : kwargs) arguments[item.first] = item.second;
  return group_classes[item_name](**arguments);
}

// Hands out the live dict, so a caller that changes it changes the registry.
py::object list_groups(const RegistryNames &names, py::object self) {
  load_if_empty(names, self, names.records_table);
  return table(self, names.groups_table);
}

// Each piece is turned into text because the final join accepts only strings, while titles and
// descriptions may be other objects.
void append_line(py::list &parts, std::initializer_list<py::object> pieces) {
  for (const py::object &piece : pieces) parts.append(py::str(piece));
  parts.append("\n");
}

// Builds one line per group and an indented line per item, in registration order. A group g titled
// T with description D gives "+ [g] T: D", and its item a gives "    * [a] T: D" with the item's
// own texts.
py::object text_tree(const RegistryNames &names, py::handle self, py::handle group_name) {
  py::object groups = table(self, names.groups_table);
  py::list parts;
  for (py::handle item : table(self, names.records_table).attr("items")()) {
    py::object group_id = item[py::int_(0)];
    // A name that matches no group skips them all and yields an empty string, whereas the plain
    // listing in list_items raises KeyError for it.
    if (!group_name.is_none() && group_name.not_equal(group_id)) continue;
    py::object group = groups[group_id];
    append_line(parts, {py::str("+ ["), group_id, py::str("] "), group[py::str("title")],
                        py::str(": "), group[py::str("desc")]});
    for (py::handle entry : item[py::int_(1)].attr("items")()) {
      py::object record = entry[py::int_(1)];
      append_line(parts, {py::str("    * ["), entry[py::int_(0)], py::str("] "),
                          record[py::str("title")], py::str(": "), record[py::str("desc")]});
      // Records carry no settings unless someone adds them; then each gets its line.
      if (!record.contains("settings")) continue;
      // A setting s with dtype float and title T becomes "        - s[float]: T".
      for (py::handle setting : record[py::str("settings")].attr("items")()) {
        py::object setting_item = setting[py::int_(1)];
        append_line(parts, {py::str("        - "), setting[py::int_(0)], py::str("["),
                            setting_item[py::str("dtype")], py::str("]: "),
                            setting_item[py::str("title")]});
      }
    }
  }
  return py::str("").attr("join")(parts);
}

// Returns the live records, the live records of one group, or text, depending on the two
// arguments.
py::object list_items(const RegistryNames &names, py::object self, py::object group_name,
                      py::object to_str) {
  support::require_exact_or_none(group_name, &PyUnicode_Type, "group_name");
  load_if_empty(names, self, names.records_table);
  py::object records = table(self, names.records_table);
  if (!py::bool_(to_str)) return group_name.is_none() ? records : py::object(records[group_name]);
  // Still empty after loading means that nothing was offered, so the caller gets a translated
  // message instead of an empty tree.
  if (is_empty(records)) return message(names, "exp_reg_no_temp");
  return text_tree(names, self, group_name);
}

}  // namespace detail

// Runs once at module initialisation. It asks no plugin for anything: loading waits for the first
// query that finds its table empty.
inline void define_registry(py::module_ &m, const RegistryNames &names) {
  // The lambdas below copy this pointer, not the table, and use it long after this function has
  // returned.
  const RegistryNames *n = &names;
  // These must be module attributes under exactly these names, because load and message look them
  // up there on each call.
  m.attr("plugin_registry") =
      py::module_::import("solvarin_client.plugin.plugin_registry").attr("plugin_registry");
  m.attr("lang") = py::module_::import("solvarin_client.languages").attr("lang");
  m.attr(names.item_class) = py::module_::import(names.item_module).attr(names.item_class);
  m.attr("Group") = py::module_::import("solvarin_client.group.group").attr("Group");

  support::ClassBuilder cls(m, names.class_name);
  cls.doc(names.class_doc)
      .def("__init__", [n](py::object self) { detail::reset_tables(*n, self); })
      .def(
          names.reg,
          [n](py::object self, py::object group_id, py::object detail) {
            detail::reg(*n, self, group_id, detail);
          },
          "Register one group: its title, description and offered classes.",
          py::arg(names.reg_group_arg), py::arg(names.reg_detail_arg));
  // The two definitions are wrapped so that they can be issued in either order; both branches
  // below define the same methods, and only their position in the class differs.
  auto def_get = [&] {
    cls.def(
        names.get,
        [n](py::object self, py::object group_id, py::object item_name, py::object group,
            py::kwargs kwargs) {
          return detail::get(*n, self, group_id, item_name, group, kwargs);
        },
        "A new instance of the registered class, made with group=group and the further "
        "keyword arguments.",
        py::arg(names.get_group_arg), py::arg(names.get_name_arg), py::arg("group"));
  };
  auto def_clear = [&] {
    cls.def(
        "clear", [n](py::object self) { detail::reset_tables(*n, self); },
        "Forget everything registered; the next query asks the plugins again.");
  };
  if (names.get_before_clear) {
    def_get();
    def_clear();
  } else {
    def_clear();
    def_get();
  }
  cls.def(
         names.list_groups, [n](py::object self) { return detail::list_groups(*n, self); },
         "The group table itself: group id -> {\"title\", \"desc\"}.")
      .def(
          names.list_items,
          [n](py::object self, py::object group_name, py::object to_str) {
            return detail::list_items(*n, self, group_name, to_str);
          },
          "The registered records (all groups, or one), or with to_str a text tree.",
          py::arg("group_name") = py::none(), py::arg("to_str") = false)
      .def(
          names.loader, [n](py::object self) { detail::load(*n, self); },
          "Register what the plugins serving the hook offer.");
  py::object registry_class = cls.finish();
  py::object single = py::module_::import("solvarin_client.utils").attr("single_decorator");
  // The wrapped class replaces the plain one under its public name, and the instance is made
  // through it. Creating the instance runs __init__, which sets up the three tables every method
  // expects; load later finds the instance by this attribute.
  m.attr(names.class_name) = single(registry_class);
  m.attr(names.instance) = m.attr(names.class_name)();
}

}  // namespace solvarin_registry
