// Python wheels: the distribution name and version in a wheel's file name, the version of
// a distribution that this very interpreter has (loaded modules first, then the installed
// metadata, then pip), the wheel state of a catalogue row, and pip installs.
#include "hub.hpp"

namespace solvarin::plugin_hub {

namespace {

py::object none_on_failure_parse(py::str base) {
  try {
    py::object parsed = support::module_attr("packaging.utils", "parse_wheel_filename")(base);
    return py::make_tuple(py::str(parsed[py::int_(0)]), py::str(parsed[py::int_(1)]));
  } catch (py::error_already_set &e) {
    if (!support::matches(e, PyExc_Exception)) throw;
  }
  // The plain split: name-version[-build]-python-abi-platform, case kept.
  py::str stem = base[py::slice(std::nullopt, -4, std::nullopt)];
  py::list parts = stem.attr("split")("-");
  const Py_ssize_t n = py::len(parts);
  if (n < 5) return py::none();
  py::str version = parts[py::int_(n - 4)];
  py::str name = py::str("_").attr("join")(parts[py::slice(0, n - 4, 1)]);
  if (PyUnicode_GetLength(name.ptr()) == 0 || PyUnicode_GetLength(version.ptr()) == 0) return py::none();
  return py::make_tuple(name, version);
}

py::object parse_wheel_dist_info(py::object filename) {
  text_arg(filename, "filename");
  py::str base = os_path("basename")(strip(filename));
  if (!support::truth(base.attr("lower")().attr("endswith")(".whl"))) return py::none();
  return none_on_failure_parse(base);
}

py::object dist_name_variants(py::object name) {
  text_arg(name, "name");
  py::str stripped = strip(name);
  py::list variants;
  if (PyUnicode_GetLength(stripped.ptr()) == 0) return variants;
  for (py::object candidate : {py::object(stripped), stripped.attr("replace")("-", "_"),
                               stripped.attr("replace")("_", "-")}) {
    if (support::truth(candidate) && !support::contains(variants, candidate)) variants.append(candidate);
  }
  return variants;
}

py::object wheel_dist_name_from_versions(py::object versions, py::object fallback_filename) {
  list_arg(versions, "versions");
  text_arg(fallback_filename, "fallback_filename");
  py::object parse = mod("_parse_wheel_dist_info");
  for (py::handle version : py::list(versions)) {
    dict_arg(version, "version");
    py::object info = parse(get_or(version, "original_filename", py::str("")));
    if (support::truth(info)) return info[py::int_(0)];
  }
  py::object info = parse(fallback_filename);
  if (support::truth(info)) return info[py::int_(0)];
  return py::none();
}

py::object runtime_module_version(py::object dist_name) {
  text_arg(dist_name, "dist_name");
  py::object loaded = mod("sys").attr("modules");
  py::object coerce = mod("_coerce_version_string");
  for (py::handle variant : mod("_dist_name_variants")(dist_name)) {
    py::object module = loaded.attr("get")(variant.attr("replace")("-", "_"));
    if (module.is_none()) continue;
    for (const char *attr : {"__VERSION__", "__version__"}) {
      py::object text = coerce(support::getattr_or(module, attr, py::none()));
      if (support::truth(text)) return text;
    }
  }
  return py::none();
}

py::object importlib_dist_version(py::object dist_name) {
  text_arg(dist_name, "dist_name");
  py::object version, not_found;
  for (const char *source : {"importlib.metadata", "importlib_metadata"}) {
    try {
      py::module_ metadata = py::module_::import(source);
      version = metadata.attr("version");
      not_found = metadata.attr("PackageNotFoundError");
      break;
    } catch (py::error_already_set &e) {
      if (!support::matches(e, PyExc_ImportError)) throw;
    }
  }
  if (!version) return py::none();
  for (py::handle variant : mod("_dist_name_variants")(dist_name)) {
    try {
      return version(variant);
    } catch (py::error_already_set &e) {
      if (!support::matches(e, not_found)) throw;
    }
  }
  return py::none();
}

// The interpreter that runs the app, with pip and the per-user site left out.
py::list pip_command(const char *action, py::handle target) {
  py::list args;
  args.append(mod("sys").attr("executable"));
  for (const char *part : {"-s", "-m", "pip", action}) args.append(part);
  args.append(target);
  return args;
}

py::object run_captured(py::list args) {
  return mod("subprocess").attr("run")(args, "capture_output"_a = true, "text"_a = true);
}

py::object pip_show_version(py::object dist_name) {
  text_arg(dist_name, "dist_name");
  for (py::handle variant : mod("_dist_name_variants")(dist_name)) {
    py::object done = run_captured(pip_command("show", variant));
    if (!py::int_(done.attr("returncode")).equal(py::int_(0))) continue;
    py::object out = done.attr("stdout");
    if (!support::truth(out)) continue;
    for (py::handle line : out.attr("splitlines")()) {
      if (!support::truth(line.attr("lower")().attr("startswith")("version:"))) continue;
      py::str value = strip(line.attr("split")(":", 1)[py::int_(1)]);
      if (PyUnicode_GetLength(value.ptr()) > 0) return value;
    }
  }
  return py::none();
}

py::object pip_installed_version(py::object dist_name) {
  text_arg(dist_name, "dist_name");
  for (const char *source : {"_runtime_module_version", "_importlib_dist_version", "_pip_show_version"}) {
    py::object found = mod(source)(dist_name);
    if (support::truth(found)) return found;
  }
  return py::none();
}

void apply_wheel_status(py::object row, py::object versions) {
  dict_arg(row, "row");
  list_arg(versions, "versions");
  py::object test = mod("_version_compatible");
  py::object key_of = mod("_version_compare_key");
  py::list suitable;
  for (py::handle version : py::list(versions)) {
    if (support::truth(test(version))) suitable.append(version);
  }
  const bool any = py::len(suitable) > 0;
  row["pip_install_enable"] = py::bool_(any);
  py::object best = any ? mod("_pick_best_version")(versions) : py::none();
  py::object newest_key = key_of(row[py::str("latest_version_code")]);
  if (support::truth(best)) {
    py::object version = get(best, "version");
    py::object base = get_or(best, "base_version", support::truth(version) ? version : py::str(""));
    row["latest_version_code"] = support::truth(version) ? version : base;
    newest_key = key_of(base);
  }
  py::object dist_name = mod("_wheel_dist_name_from_versions")(
      any ? py::object(suitable) : versions, get_or(row, "latest_filename", py::str("")));
  if (!support::truth(dist_name)) return;
  row["wheel_dist_name"] = dist_name;
  py::object installed = mod("_pip_installed_version")(dist_name);
  if (!support::truth(installed)) return;
  row["installed"] = true;
  row["local_version"] = installed;
  if (any) row["need_update"] = py::bool_(key_of(installed).not_equal(newest_key));
}

py::object pip_install_wheel(py::object wheel_path) {
  text_arg(wheel_path, "wheel_path");
  py::object done = run_captured(pip_command("install", wheel_path));
  py::object out = done.attr("stdout");
  py::object err = done.attr("stderr");
  if (py::int_(done.attr("returncode")).equal(py::int_(0))) {
    return py::dict("stdout"_a = out, "stderr"_a = err);
  }
  py::object text = support::truth(err) ? err : (support::truth(out) ? out : py::str("pip install 失败"));
  fail(strip(text));
}

}  // namespace

void define_wheels(py::module_ &m) {
  support::def(m, "_parse_wheel_dist_info", &parse_wheel_dist_info,
               "(distribution name, version) of a wheel file name, or None.", py::arg("filename"));
  support::def(m, "_dist_name_variants", &dist_name_variants,
               "The name as given, with '-' as '_', and with '_' as '-', each once.", py::arg("name"));
  support::def(m, "_wheel_dist_name_from_versions", &wheel_dist_name_from_versions,
               "The distribution name of the first version whose file is a wheel, else of the "
               "fallback file name, else None.",
               py::arg("versions"), py::arg("fallback_filename") = "");
  support::def(m, "_runtime_module_version", &runtime_module_version,
               "The version of an already loaded module of the distribution, or None; never "
               "imports.",
               py::arg("dist_name"));
  support::def(m, "_importlib_dist_version", &importlib_dist_version,
               "The installed metadata's version of the distribution, or None.", py::arg("dist_name"));
  support::def(m, "_pip_show_version", &pip_show_version,
               "The version that `pip show` reports for the distribution, or None.",
               py::arg("dist_name"));
  support::def(m, "_pip_installed_version", &pip_installed_version,
               "The version this interpreter has of the distribution, or None.", py::arg("dist_name"));
  support::def(m, "_apply_wheel_status", &apply_wheel_status,
               "Writes the wheel fields of a catalogue row from the package's versions.",
               py::arg("row"), py::arg("versions"));
  support::def(m, "_pip_install_wheel", &pip_install_wheel,
               "Installs a wheel file with pip into this interpreter's environment.",
               py::arg("wheel_path"));
}

}  // namespace solvarin::plugin_hub
