// The message catalogue `lang`: the templates of the active interface language, over the
// English table, so a key that the active language lacks still has a text.
#include <solvarin/support.hpp>

#include <array>
#include <string_view>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

struct LanguageTable {
  std::string_view code;
  const char *module;
  const char *cls;
};
constexpr std::array<LanguageTable, 2> kTables = {{
    {"cn", "solvarin_client.languages.cn", "LangCN"},
    {"en", "solvarin_client.languages.en", "LangEN"},
}};
constexpr const char *kEnglish = "en";

// A copy: the active language's table is laid over the English one in place, and the
// tables' own dictionaries stay as their objects made them.
py::dict templates_of(const LanguageTable &table) {
  return support::copy_dict(support::module_attr(table.module, table.cls)().attr("msg_t"));
}

const LanguageTable &english() {
  return kTables[1];
}

// The code served for `requested`: its lower-case form when that is a listed language with
// a table, English otherwise (nothing asked for, an unknown code).
const LanguageTable &table_for(py::handle requested) {
  if (!support::truth(requested)) return english();
  py::str code = py::str(requested).attr("lower")();
  py::object listed = support::module_attr("solvarin_client.languages.languages", "LANGUAGES");
  if (!listed.contains(code)) return english();
  const std::string text = code;
  for (const auto &table : kTables) {
    if (table.code == text) return table;
  }
  return english();
}

void init_lang(py::object self, py::object language) {
  const LanguageTable &active = table_for(language);
  py::dict templates = templates_of(english());
  if (active.code != kEnglish) templates.attr("update")(templates_of(active));
  self.attr("language") = py::str(active.code.data(), active.code.size());
  self.attr("msg_t") = templates;
}

py::object msg(py::object self, py::object key) {
  py::object templates = self.attr("msg_t");
  try {
    return templates[key];
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_KeyError)) throw;
    // An unknown key shows itself: a visible hint beats a failure inside an error path.
    return key;
  }
}

// The language asked for by the user's settings. A settings file that cannot be read must
// not make the whole client unimportable: the messages then come in English, and the
// functions that need the settings report the fault themselves.
py::object requested_language() {
  try {
    return support::module_attr("solvarin_client.utils.local", "get_default_language")();
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    return py::str("");
  }
}

}  // namespace

SOLVARIN_MODULE(languages, m) {
  py::object lang_class =
      support::ClassBuilder(m, "Lang")
          .doc(
              "The message catalogue: msg_t holds the template of every key in the active "
              "language, with the English text where that language has none.")
          .def("__init__", &init_lang, py::arg("language") = py::str(""))
          .def("msg", &msg, "The template of message `key` in the active language.", py::arg("key"))
          .finish();
  m.attr("lang") = lang_class(requested_language());
}
