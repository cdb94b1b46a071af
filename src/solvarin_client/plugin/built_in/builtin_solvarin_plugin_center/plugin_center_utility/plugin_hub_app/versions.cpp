// Target platforms and the choice of a version: the normalised target system and Python
// tag of a version record, its compatibility with this machine, the version a download
// takes, and the texts and keys versions are shown and compared by.
#include "hub.hpp"

#include <array>

namespace solvarin::plugin_hub {

namespace {

// `value or "general"`, trimmed and lower-cased.
py::str token_of(py::handle value) {
  py::object chosen = empty_text(value) ? py::str("general") : py::reinterpret_borrow<py::object>(value);
  return chosen.attr("strip")().attr("lower")();
}

py::object normalize_target_os(py::object value) {
  text_arg(value, "value");
  static constexpr std::array<std::pair<const char *, const char *>, 8> kTable = {{
      {"win", "Windows"},
      {"windows", "Windows"},
      {"linux", "Linux"},
      {"macos", "MacOS"},
      {"mac", "MacOS"},
      {"darwin", "MacOS"},
      {"general", "general"},
      {"all", "general"},
  }};
  const std::string token = token_of(value);
  for (const auto &[key, canonical] : kTable) {
    if (token == key) return py::str(canonical);
  }
  return value;
}

py::object normalize_python_tag(py::object value) {
  text_arg(value, "value");
  py::str token = token_of(value);
  const std::string text = token;
  if (text.empty() || text == "general" || text == "all") return py::str("general");
  if (text.rfind("py", 0) == 0) {
    py::str rest = token[py::slice(2, std::nullopt, std::nullopt)];
    const std::string digits = rest;
    if (!digits.empty() && support::truth(rest.attr("isdigit")())) {
      if (PyUnicode_GetLength(rest.ptr()) == 2) {
        return support::concat(rest[py::int_(0)], ".", rest[py::int_(1)]);
      }
      if (PyUnicode_GetLength(rest.ptr()) == 3) {
        return support::concat(rest[py::int_(0)], ".", rest[py::slice(1, 3, 1)]);
      }
    }
  }
  return token;
}

// True when `target` restricts the platform: non-empty and neither "general" nor "all".
bool restricts(py::handle target) {
  if (!support::truth(target)) return false;
  const std::string lower = py::str(target.attr("lower")());
  return lower != "general" && lower != "all";
}

py::object version_compatible(py::object version) {
  dict_arg(version, "version");
  py::object os_type = manager().attr("_get_os_type")();
  py::object python_version = manager().attr("_get_python_version")();
  py::object target_os = mod("_normalize_target_os")(get_or(version, "target_os", py::str("general")));
  py::object python_tag = mod("_normalize_python_tag")(get_or(version, "python_tag", py::str("general")));
  if (restricts(target_os) && support::truth(os_type) && target_os.not_equal(os_type)) {
    return py::bool_(false);
  }
  if (restricts(python_tag) && support::truth(python_version) && python_tag.not_equal(python_version)) {
    return py::bool_(false);
  }
  return py::bool_(true);
}

py::object pick_best_version(py::object versions) {
  list_arg(versions, "versions");
  py::object test = mod("_version_compatible");
  py::list compatible;
  for (py::handle version : py::list(versions)) {
    dict_arg(version, "version");
    if (support::truth(test(version))) compatible.append(version);
  }
  if (py::len(compatible) == 0) return py::none();
  return compatible[0];
}

py::object choose_package_version(py::object package_id, py::object version_id,
                                  py::object require_compatible) {
  py::object id = support::real_as_int(package_id, "package_id");
  py::object wanted = support::real_as_int_or_none(version_id, "version_id");
  py::object versions = mod("list_deploy_plugin_versions")(id);
  if (!support::truth(versions)) fail("没有可用版本");
  const bool strict = support::truth(require_compatible);
  py::object chosen = py::none();
  if (!wanted.is_none()) {
    bool found = false;
    for (py::handle version : versions) {
      if (py::int_(version.attr("get")("id")).equal(wanted)) {
        chosen = py::reinterpret_borrow<py::object>(version);
        found = true;
        break;
      }
    }
    if (!found) fail(support::concat("版本 ", wanted, " 不存在"));
    if (strict && !support::truth(mod("_version_compatible")(chosen))) fail("所选版本与当前环境不兼容");
  } else if (strict) {
    chosen = mod("_pick_best_version")(versions);
    if (chosen.is_none()) fail("当前系统/Python 版本没有兼容的版本");
  } else {
    chosen = versions[py::int_(0)];
    if (chosen.is_none()) return chosen;
  }
  dict_arg(chosen, "version");
  return chosen;
}

py::object version_compare_key(py::object version) {
  text_arg(version, "version");
  py::str text = strip(version);
  if (PyUnicode_GetLength(text.ptr()) == 0) return text;
  if (support::contains(text, py::str("_"))) {
    text = strip(text.attr("split")("_", 1)[py::int_(0)]);
  }
  py::object found = mod("re").attr("match")(R"(^(\d+(?:\.\d+)*))", text);
  if (!found.is_none()) return found.attr("group")(1);
  return text;
}

py::object local_version_full(py::object local_version) {
  list_arg(local_version, "local_version");
  auto item = [&](Py_ssize_t i) { return py::str(support::steal(PySequence_GetItem(local_version.ptr(), i))); };
  py::str text = support::concat(item(0), ".", item(1), ".", item(2));
  if (py::len(local_version) == 4) text = support::concat(text, item(3));
  return text;
}

py::object coerce_version_string(py::object value) {
  if (value.is_none()) return py::none();
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    if (py::len(value) <= 2) return py::none();
    try {
      return mod("_local_version_full")(support::copy_list(value));  // its items as a list
    } catch (py::error_already_set &e) {
      if (!support::matches(e, PyExc_Exception)) throw;
      return py::none();
    }
  }
  py::str text = strip(py::str(value));
  if (PyUnicode_GetLength(text.ptr()) == 0) return py::none();
  return text;
}

py::object parse_ts(py::object value) {
  if (is_text(value)) {
    try {
      py::object moment = mod("datetime").attr("fromisoformat")(value.attr("replace")("Z", "+00:00"));
      return py::int_(moment.attr("timestamp")());
    } catch (py::error_already_set &e) {
      if (!support::matches(e, PyExc_Exception)) throw;
      return py::int_(0);
    }
  }
  if (support::is_instance(value, mod("datetime"))) return py::int_(value.attr("timestamp")());
  return py::int_(0);
}

py::object latest_original_filename(py::object item) {
  dict_arg(item, "item");
  py::object latest = get_or(item, "latest_version", py::dict());
  return strip(get_or(latest, "original_filename", py::str("")));
}

// One entry of the versions reply.
py::dict version_entry(py::handle record) {
  py::dict entry;
  entry["version_id"] = get(record, "id");
  entry["version"] = get_or(record, "version", py::str(""));
  entry["target_os"] = get_or(record, "target_os", py::str("general"));
  entry["python_tag"] = get_or(record, "python_tag", py::str("general"));
  entry["original_filename"] = get_or(record, "original_filename", py::str(""));
  entry["file_size"] = get_or(record, "file_size", py::int_(0));
  entry["compatible"] = mod("_version_compatible")(record);
  entry["created_at"] = mod("_parse_ts")(get(record, "created_at"));
  return entry;
}

}  // namespace

py::object list_versions_route(py::object package_id) {
  py::object records = guarded([&] { return mod("list_deploy_plugin_versions")(package_id); });
  py::list items;
  for (py::handle record : records) {
    dict_arg(record, "version");
    items.append(version_entry(record));
  }
  return py::dict("items"_a = items, "total"_a = py::len(items));
}

void define_versions(py::module_ &m) {
  support::def(m, "_normalize_target_os", &normalize_target_os,
               "The canonical target system of a version: Windows, Linux, MacOS or general; "
               "any other name unchanged.",
               py::arg("value"));
  support::def(m, "_normalize_python_tag", &normalize_python_tag,
               "The canonical Python tag of a version: general, or major.minor for py39/py312; "
               "any other tag trimmed and lower-cased.",
               py::arg("value"));
  support::def(m, "_version_compatible", &version_compatible,
               "Whether a version record suits this machine's system and Python.",
               py::arg("version"));
  support::def(m, "_pick_best_version", &pick_best_version,
               "The first compatible version record of the list, or None.", py::arg("versions"));
  support::def(m, "_choose_package_version", &choose_package_version,
               "The version record a download of the package takes.", py::arg("package_id"),
               py::arg("version_id") = py::none(), py::kw_only(), py::arg("require_compatible") = true);
  support::def(m, "_version_compare_key", &version_compare_key,
               "The leading dotted number of a version text (before any '_'), the text the "
               "versions are compared by.",
               py::arg("version"));
  support::def(m, "_coerce_version_string", &coerce_version_string,
               "A module's version attribute as the text shown, or None.", py::arg("value"));
  support::def(m, "_local_version_full", &local_version_full,
               "Version parts as text: major.minor.patch, a fourth part appended directly.",
               py::arg("local_version"));
  support::def(m, "_parse_ts", &parse_ts,
               "Seconds since the epoch of an ISO 8601 text or a datetime; 0 otherwise.",
               py::arg("value"));
  support::def(m, "_latest_original_filename", &latest_original_filename,
               "The trimmed file name of a package record's latest version, or ''.",
               py::arg("item"));
}

}  // namespace solvarin::plugin_hub
