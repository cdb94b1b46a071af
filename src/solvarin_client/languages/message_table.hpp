// What the language tables share: a table of messages and the Language subclass that
// stores it.
#pragma once

#include <solvarin/support.hpp>

#include <span>

namespace solvarin::languages {

namespace py = pybind11;

struct Message {
  const char *key;
  const char *text;
};

// Defines `m.<cls>`, a subclass of Language whose initialiser takes no argument, calls the
// base initialiser with `code`, then stores every message by item assignment on whatever
// msg_t the base left (so a mapping subclass sees every store).
inline void define_language_table(py::module_ &m, const char *cls, const char *code,
                                  const char *doc, std::span<const Message> messages) {
  py::object language =
      py::module_::import("solvarin_client.languages.language").attr("Language");
  solvarin::support::ClassBuilder(m, cls, py::make_tuple(language))
      .doc(doc)
      .def("__init__",
           [language, code, messages](py::object self) {
             language.attr("__init__")(self, code);
             for (const Message &message : messages) {
               self.attr("msg_t")[message.key] = message.text;
             }
           })
      .finish();
}

}  // namespace solvarin::languages
