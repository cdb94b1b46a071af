// File kinds and MIME types by extension, for the file-manager client and the local file
// store, which must label a file the same way the remote file service does.
#include <solvarin/support.hpp>

#include <array>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// Labels a file by the text after its last dot, giving it a kind and a MIME type. The native
// arrays only seed two Python dictionaries at module load; lookups then read those dictionaries as
// attributes of the Python class FileKindUtils, so the arrays play no part after import. MIME
// types come from the runtime's registry first and from the class's table second. The combined
// queries and the predicates call the basic lookups back through the class.
constexpr const char *kModule = "solvarin_client.utils.file_kind_utils";
constexpr const char *kOther = "OTHER";
// Used by get_file_type_info alone; get_mime_type and get_file_info report an unknown type as
// None.
constexpr const char *kOctetStream = "application/octet-stream";
// get_file_type_info asks the MIME registry about a file name, not a bare extension.
constexpr const char *kProbeStem = "x";

// Keys need the leading dot and lower case, because extension_of builds its lookup key in that
// form.
struct Entry {
  const char *key;
  const char *value;
};

// Only what the runtime's registry may not know: code and text formats, and PDF.
constexpr std::array<Entry, 33> kMimeTypes = {{
    {".py", "text/x-python"},
    {".js", "application/javascript"},
    {".ts", "application/typescript"},
    {".java", "text/x-java-source"},
    {".cpp", "text/x-c++src"},
    {".c", "text/x-csrc"},
    {".cs", "text/x-csharp"},
    {".php", "text/x-php"},
    {".rb", "text/x-ruby"},
    {".go", "text/x-go"},
    {".rs", "text/x-rust"},
    {".swift", "text/x-swift"},
    {".kt", "text/x-kotlin"},
    {".scala", "text/x-scala"},
    {".sh", "text/x-shellscript"},
    {".bat", "text/x-msdos-batch"},
    {".ps1", "text/x-powershell"},
    {".html", "text/html"},
    {".css", "text/css"},
    {".xml", "application/xml"},
    {".yaml", "text/yaml"},
    {".yml", "text/yaml"},
    {".json", "application/json"},
    {".ini", "text/plain"},
    {".cfg", "text/plain"},
    {".conf", "text/plain"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".log", "text/plain"},
    {".csv", "text/csv"},
    {".tsv", "text/tab-separated-values"},
    {".rtf", "text/rtf"},
    {".pdf", "application/pdf"},
}};

// The rows differ in length, hence a vector, and hence a table built at run time instead of a
// constexpr one.
struct KindRow {
  const char *kind;
  std::vector<const char *> extensions;
};

// The insertion order is visible through get_supported_extensions.
const std::array<KindRow, 9> &kind_rows() {
  // Built on the first call. The array size must follow the number of rows: a size left too large
  // gives a row with a null kind, which build_kind_table would turn into a py::str.
  static const std::array<KindRow, 9> rows = {{
      {"CODE", {".py",  ".js",  ".ts",    ".java", ".cpp",   ".c",   ".cs",  ".php", ".rb",
                ".go",  ".rs",  ".swift", ".kt",   ".scala", ".sh",  ".bat", ".ps1", ".html",
                ".css", ".xml", ".yaml",  ".yml",  ".json",  ".ini", ".cfg", ".conf"}},
      {"TEXT", {".txt", ".md", ".log", ".csv", ".tsv", ".rtf"}},
      {"IMAGE", {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".svg", ".webp", ".tiff", ".ico"}},
      {"DOCUMENT", {".pdf", ".doc", ".docx", ".odt"}},
      {"SPREADSHEET", {".xls", ".xlsx", ".ods"}},
      {"PRESENTATION", {".ppt", ".pptx", ".odp"}},
      {"AUDIO", {".mp3", ".wav", ".flac", ".aac", ".ogg", ".m4a"}},
      {"VIDEO", {".mp4", ".avi", ".mov", ".wmv", ".flv", ".webm", ".mkv"}},
      {"ARCHIVE", {".zip", ".rar", ".7z", ".tar", ".gz", ".bz2", ".xz"}},
  }};
  return rows;
}

py::dict build_mime_table() {
  py::dict table;
  for (const auto &entry : kMimeTypes) table[entry.key] = entry.value;
  return table;
}

// Inverts the rows into extension -> kind. An extension listed under two kinds would end up with
// the later one.
py::dict build_kind_table() {
  py::dict table;
  for (const auto &row : kind_rows()) {
    py::str kind(row.kind);
    for (const char *extension : row.extensions) table[extension] = kind;
  }
  return table;
}

// The class and its tables are read at every call, as a Python method body naming
// `FileKindUtils` would: a table entry or a method that someone rebinds counts at once.
py::object the_class() {
  return support::module_attr(kModule, "FileKindUtils");
}
py::object table(const char *name) {
  return the_class().attr(name);
}

// Looks at the whole string, so a dot in a directory name counts too.
bool contains_dot(const py::str &text) {
  return text.contains(".");
}

// "." and the lower-cased text after the last dot of the whole string; only called when
// the string holds a dot.
py::str extension_of(const py::str &name) {
  // "Report.TAR.GZ" splits into "Report.TAR", "." and "GZ", which gives ".gz"; "name." gives ".".
  // Without a dot rpartition puts the whole string in the last place, so "makefile" would become
  // ".makefile".
  py::str tail = name.attr("rpartition")(".")[py::int_(2)];
  return py::str(py::str(".") + tail.attr("lower")());
}

// ".PY" is lowered to ".py" and gives "CODE"; "py" has no dot, is not a key and gives "OTHER".
py::object get_file_type(py::object file_extension) {
  support::require_exact(file_extension, &PyUnicode_Type, "file_extension");
  py::str extension(file_extension);
  if (py::len(extension) == 0) return py::str(kOther);
  return table("FILE_TYPE_MAPPING").attr("get")(extension.attr("lower")(), kOther);
}

py::object get_mime_type(py::object file_name) {
  support::require_exact(file_name, &PyUnicode_Type, "file_name");
  py::str name(file_name);
  if (py::len(name) == 0) return py::none();
  py::object guess = support::module_attr(kModule, "mimetypes").attr("guess_type")(name);
  // guess_type returns (type, encoding) and the encoding is dropped: "a.tar.gz" yields the type of
  // the tar, while get_file_type sees ".gz" and says "ARCHIVE".
  py::object mime = guess[py::int_(0)];
  // The table is only a fallback: changing an entry has no effect for names the registry can
  // already type.
  if (mime.is_none() && contains_dot(name)) {
    mime = table("MIME_TYPE_MAPPING").attr("get")(extension_of(name));
  }
  return mime;
}

py::tuple get_file_info(py::object file_name) {
  support::require_exact(file_name, &PyUnicode_Type, "file_name");
  py::str name(file_name);
  if (py::len(name) == 0) return py::make_tuple("", kOther, py::none());
  // A name without a dot gets "", which get_file_type maps to "OTHER"; the MIME lookup still
  // receives the full name.
  py::str extension = contains_dot(name) ? extension_of(name) : py::str("");
  py::object cls = the_class();
  py::object kind = cls.attr("get_file_type")(extension);
  py::object mime = cls.attr("get_mime_type")(name);
  return py::make_tuple(extension, kind, mime);
}

// " PDF " is stripped and lowered to "pdf", then dotted to ".pdf", and gives ("DOCUMENT",
// "application/pdf").
py::tuple get_file_type_info(py::object file_extension) {
  support::require_exact(file_extension, &PyUnicode_Type, "file_extension");
  py::str extension = py::str(file_extension).attr("strip")().attr("lower")();
  // Taken after stripping, so blank text counts as empty and never becomes a lone ".".
  const bool empty = py::len(extension) == 0;
  if (!empty && !extension.attr("startswith")(".").cast<bool>()) {
    extension = py::str(py::str(".") + extension);
  }
  py::object cls = the_class();
  py::object kind = cls.attr("get_file_type")(extension);
  if (empty) return py::make_tuple(kind, kOctetStream);
  // The stem is needed because the registry splits names as os.path.splitext does: a bare ".pdf"
  // is a name with no extension and would get no type.
  py::object mime = cls.attr("get_mime_type")(py::str(py::str(kProbeStem) + extension));
  if (mime.is_none()) mime = py::str(kOctetStream);
  return py::make_tuple(kind, mime);
}

// The predicates take the argument as it is: an extension without its dot is no match.
auto kind_predicate(const char *kind) {
  // Captures the pointer, not the text, so `kind` must outlive the bound function; the string
  // literals passed at module load do.
  return [kind](py::object file_extension) {
    support::require_exact(file_extension, &PyUnicode_Type, "file_extension");
    return the_class().attr("get_file_type")(file_extension).equal(py::str(kind));
  };
}

// Groups the current mapping by kind, so entries added or changed at run time show up. The lists
// are made anew on each call, and a caller may alter them without touching the mapping.
py::dict get_supported_extensions() {
  py::dict by_kind;
  for (auto item : table("FILE_TYPE_MAPPING").attr("items")()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    py::object extension = pair[0];
    py::object kind = pair[1];
    // A kind takes its place in the result when its first extension is met.
    if (!by_kind.contains(kind)) by_kind[kind] = py::list();
    py::reinterpret_borrow<py::list>(by_kind[kind]).append(extension);
  }
  return by_kind;
}

}  // namespace

SOLVARIN_MODULE(file_kind_utils, m) {
  // get_mime_type looks this attribute up by name in the module, so the name must stay
  // "mimetypes".
  m.attr("mimetypes") = py::module_::import("mimetypes");  // read at every call
  // The two table attributes must keep the names that table() is called with, and the static
  // methods the names used in the attr() calls above; a mismatch shows only when a lookup runs.
  support::ClassBuilder(m, "FileKindUtils")
      .doc("Kinds and MIME types of files, by extension.")
      .attr("MIME_TYPE_MAPPING", build_mime_table())
      .attr("FILE_TYPE_MAPPING", build_kind_table())
      .def_static("get_file_type", &get_file_type,
                  "The kind of a file from its extension (with its dot), \"OTHER\" when unlisted.",
                  py::arg("file_extension"))
      .def_static("get_file_type_info", &get_file_type_info,
                  "The pair (kind, MIME type) for an extension, with or without its dot.",
                  py::arg("file_extension"))
      .def_static("get_mime_type", &get_mime_type,
                  "The MIME type of a file name, or None when it is unknown.", py::arg("file_name"))
      .def_static("get_file_info", &get_file_info,
                  "The triple (extension, kind, MIME type) of a file name.", py::arg("file_name"))
      .def_static("is_code_file", kind_predicate("CODE"),
                  "Whether the extension is of a source or configuration file.",
                  py::arg("file_extension"))
      .def_static("is_text_file", kind_predicate("TEXT"),
                  "Whether the extension is of a plain text file.", py::arg("file_extension"))
      .def_static("is_image_file", kind_predicate("IMAGE"),
                  "Whether the extension is of an image file.", py::arg("file_extension"))
      .def_static("is_document_file", kind_predicate("DOCUMENT"),
                  "Whether the extension is of a document file.", py::arg("file_extension"))
      .def_static("is_archive_file", kind_predicate("ARCHIVE"),
                  "Whether the extension is of an archive file.", py::arg("file_extension"))
      .def_static("get_supported_extensions", &get_supported_extensions,
                  "A new dictionary from kind to the list of its extensions.")
      .finish();
}
