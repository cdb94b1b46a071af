// The script shelf: the file manager's directory tree on local disk under
// <local store>/script_manager, with a JSON registry of directories, files and versions
// (.local_script_registry.json). Directory 1 is "Local" itself; every stored path is
// relative to the root ("Local/scripts/a.py") and must stay under "Local".
//
// Every operation takes the module's re-entrant `_lock`, then (unless an outer operation of
// this thread holds it) an exclusive file lock beside the registry, reads the registry
// afresh, checks, changes the disk first and saves last: processes sharing the shelf never
// lose each other's entries, and a failed disk step leaves the registry as it was.
#include <solvarin/support.hpp>

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

// The largest content accepted from a caller, in bytes: 3 * 1024 * 1024. The checks use ">", so
// content of exactly 3145728 bytes still passes.
constexpr long long kMaxFileSize = 3145728;
constexpr const char *kModule = "solvarin_client.com.local.script_shelf";
constexpr const char *kRegistryName = ".local_script_registry.json";
constexpr const char *kRootName = "Local";

// Imports this extension by its own name, so that the lock and the exception types are looked up
// as module attributes at the time of use and no C++ static has to own them.
py::module_ mod() { return py::module_::import(kModule); }
py::object os() { return py::module_::import("os"); }
py::object ospath() { return py::module_::import("os.path"); }

// Ends the operation with ScriptShelfError. Raised while a Hold is alive, it unwinds through the
// Hold's destructor, so the locks are given back on a refusal too.
[[noreturn]] void refuse(const std::string &text) {
  support::raise(mod().attr("ScriptShelfError"), text);
}
// A message holding caller text, which may not encode as UTF-8.
[[noreturn]] void refuse(const char *prefix, py::handle text) {
  support::raise(mod().attr("ScriptShelfError"), py::str(prefix) + py::str(text));
}
// The same for a bad value: unusable content or an unusable upload name raises
// ScriptShelfValueError, which Python callers can catch as a ValueError, while ScriptShelfError is
// a RuntimeError.
[[noreturn]] void refuse_value(const std::string &text) {
  support::raise(mod().attr("ScriptShelfValueError"), text);
}

// The division is by whole megabytes: 3145728 / 1048576 gives "3MB". A limit that is not a
// multiple of 1 MB would be shown rounded down.
std::string size_message() {
  return "文件大小超过限制 (最大 " + std::to_string(kMaxFileSize / (1024 * 1024)) + "MB)";
}

// Argument rules: integers through int() (numbers only), texts exactly str.
py::object as_id(py::handle value, const char *name) { return support::real_as_int(value, name); }
// None stays None here. What it means is decided by each operation: get_directory_content answers
// the root's row, the others refuse with their own message.
py::object as_optional_id(py::handle value, const char *name) {
  return support::real_as_int_or_none(value, name);
}
void require_text(py::handle value, const char *name) {
  if (!PyUnicode_Check(value.ptr())) support::require_exact(value, &PyUnicode_Type, name);
}
void require_optional_text(py::handle value, const char *name) {
  if (!value.is_none()) require_text(value, name);
}
void require_bytes(py::handle value, const char *name) {
  if (!PyBytes_Check(value.ptr())) support::require_exact(value, &PyBytes_Type, name);
}

// A text that becomes a name on disk or enters the registry must encode as UTF-8: a lone
// surrogate (a name from undecodable bytes) is refused before anything is written. The
// texts of a tag list are checked one by one.
void require_encodable(py::handle text) {
  if (support::has_lone_surrogate(text)) refuse("名称包含无法编码的字符");
}
// Anything but a list passes untouched, which covers tags given as None; write_uploaded_file has
// already checked the type by then.
void require_encodable_items(py::handle list) {
  if (!PyList_Check(list.ptr())) return;
  for (py::handle item : py::reinterpret_borrow<py::list>(list)) require_encodable(item);
}

// The current Unix time in whole seconds; the fraction is cut off, so 1700000000.9 becomes
// 1700000000.
py::int_ now() { return py::int_(py::module_::import("time").attr("time")()); }

// ---- the shelf on disk ----------------------------------------------------------------

struct Shelf {
  py::str root;      // <store>/script_manager
  py::str local;     // root/Local
  py::str registry;  // root/.local_script_registry.json
  // Replaced as a whole by each load(), nested ones included, so a dict taken from it earlier no
  // longer belongs to the registry that save() writes.
  py::dict data;     // the registry, read under the lock

  // These three return the registry's own dicts and not copies: storing into or popping from the
  // result changes what the next save() writes. They rely on load() having filled in missing
  // sections.
  py::dict directories() const { return data["directories"]; }
  py::dict files() const { return data["files"]; }
  py::dict versions() const { return data["versions"]; }
};

// Asked anew by each outermost Hold, so a change of the local store directory takes effect with
// the next operation.
py::str shelf_root() {
  py::object store = support::module_attr("solvarin_client.utils.local", "get_local_store_dir")();
  return py::str(ospath().attr("join")(store, "script_manager"));
}

// The registry of a new shelf. Directory ids start at 2 because 1 stands for the root, which has
// no entry in "directories" and is recognised by is_root() instead.
py::dict empty_registry() {
  py::dict next;
  next["dir"] = 2;
  next["file"] = 1;
  next["version"] = 1;
  py::dict data;
  data["next_id"] = next;
  data["directories"] = py::dict();
  data["files"] = py::dict();
  data["versions"] = py::dict();
  return data;
}

// Writes the whole registry, indented and with non-ASCII names readable. The helpers that register
// or drop entries change memory only; an operation that does not reach save() leaves no trace,
// since the next one loads from disk again.
void save(const Shelf &shelf) {
  py::object dumps = py::module_::import("json").attr("dumps");
  py::object text = dumps(shelf.data, "ensure_ascii"_a = false, "indent"_a = 2);
  // An entry holding a lone surrogate (stored before names were checked, or by hand) has
  // no UTF-8 form; escaped as JSON does for ASCII output, it reads back the same.
  if (support::has_lone_surrogate(text)) {
    text = dumps(shelf.data, "ensure_ascii"_a = true, "indent"_a = 2);
  }
  // The conversion to UTF-8 would throw on a lone surrogate, so it has to come after the escaped
  // form has been chosen.
  std::string bytes = py::str(text).cast<std::string>();
  support::atomic_write_file(support::fspath(shelf.registry), bytes);
}

// Fills shelf.data from disk and brings it to the shape the rest of the code expects. Text that is
// not JSON raises from json.loads; JSON whose top level is not an object is refused as a damaged
// registry.
void load(Shelf &shelf) {
  // The first use of a shelf writes the empty registry at once, so the file exists from then on
  // even if the operation itself is refused.
  if (!support::truth(ospath().attr("exists")(shelf.registry))) {
    shelf.data = empty_registry();
    save(shelf);
    return;
  }
  py::object file = py::module_::import("builtins").attr("open")(shelf.registry, "r",
                                                                 "encoding"_a = "utf-8");
  py::object text;
  // The file is closed on both paths, and the read error is passed on after the close.
  try {
    text = file.attr("read")();
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  py::object parsed = py::module_::import("json").attr("loads")(text);
  if (!PyDict_Check(parsed.ptr())) refuse("脚本注册表损坏");
  shelf.data = parsed;
  // A registry lacking a section gets an empty one, so that directories(), files() and versions()
  // find their key. The addition reaches the disk with the next save.
  for (const char *name : {"directories", "files", "versions"}) {
    if (!shelf.data.contains(name)) shelf.data[name] = py::dict();
  }
  // Covers a registry with no counters at all. next_id() handles a single missing counter, and its
  // scan of the stored ids keeps these starting values from handing out a used id.
  if (!shelf.data.contains("next_id")) shelf.data["next_id"] = empty_registry()["next_id"];
}

// The operation's hold on the shelf: the module's RLock, then the file lock unless this
// thread already holds it through an outer operation.
class Hold {
 public:
  // Takes the thread lock before touching depth_, file_ or shelf_, since those are shared by the
  // whole process and have no other protection. Should `acquire` itself fail, nothing has been
  // counted and nothing needs undoing.
  Hold() : lock_(mod().attr("_lock")) {
    lock_.attr("acquire")();
    // A constructor that throws gets no destructor call, so a failure in any step below must give
    // back the lock and the depth count here.
    try {
      // Paths and the file lock are set up by the outermost Hold alone. The count goes up before
      // any step that can fail, so that the decrement in release() always has its match.
      if (depth_++ == 0) {
        if (!shelf_) shelf_ = new Shelf();  // kept for the process: no release after exit
        shelf_->root = shelf_root();
        shelf_->local = py::str(ospath().attr("join")(shelf_->root, kRootName));
        shelf_->registry = py::str(ospath().attr("join")(shelf_->root, kRegistryName));
        // Creates the root and "Local" in one go. It must come before the lock file is opened,
        // because that file lies in the root.
        os().attr("makedirs")(shelf_->local, "exist_ok"_a = true);
        // The lock is taken on a separate file beside the registry and not on the registry itself.
        // Mode "a+b" creates it when missing and leaves an existing one as it is.
        py::object file = py::module_::import("builtins").attr("open")(
            py::str(shelf_->registry) + py::str(".lock"), "a+b");
        // An owned reference of our own: the local `file` drops its reference at the end of this
        // block, and if that were the last one the file would close and the lock would go with it.
        file_ = file.ptr();
        Py_INCREF(file_);
        py::object portalocker = py::module_::import("portalocker");
        portalocker.attr("lock")(file, portalocker.attr("LOCK_EX"));
      }
      // Nested operations reload as well, so an outer operation must save its changes before it
      // calls another one; unsaved changes would be replaced by the state on disk.
      load(*shelf_);
    } catch (...) {
      release();
      throw;
    }
  }
  ~Hold() { release(); }
  Shelf &shelf() { return *shelf_; }
  Hold(const Hold &) = delete;
  Hold &operator=(const Hold &) = delete;

 private:
  // Undoes one Hold, from the destructor or from a failed constructor; the flag makes a second
  // call do nothing. It must not throw, so it uses the C API directly and discards errors from the
  // two calls.
  void release() {
    if (released_) return;
    released_ = true;
    // The decrement comes first in the condition, so the count falls even when file_ is null
    // because opening the lock file failed. A nested Hold going from 2 to 1 leaves the file lock
    // and the loaded registry alone.
    if (--depth_ == 0 && file_) {
      PyObject *type, *value, *trace;
      // A Python error may be pending while the stack unwinds. It is set aside because Python code
      // must not be called with an error set, and put back afterwards so that the caller still
      // sees it.
      PyErr_Fetch(&type, &value, &trace);
      PyObject *closed = PyObject_CallMethod(file_, "close", nullptr);  // unlocks
      Py_XDECREF(closed);
      PyErr_Clear();
      PyErr_Restore(type, value, trace);
      Py_CLEAR(file_);
      // The loaded registry is dropped with the lock, as another process may change the file from
      // now on.
      shelf_->data = py::dict();
    }
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    // Last step, once per Hold: the shared statics above may be changed only while the thread lock
    // is still held. The RLock becomes free for other threads when the outermost Hold has released
    // it.
    PyObject *done = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    Py_XDECREF(done);
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }

  py::object lock_;
  bool released_ = false;
  // Shared by the nested operations of the thread that holds `_lock`.
  static inline int depth_ = 0;
  // The open lock file, held as an owned reference from the outermost Hold until its release; null
  // at other times. A plain pointer has no destructor that would touch Python at process exit.
  static inline PyObject *file_ = nullptr;
  static inline Shelf *shelf_ = nullptr;
};

// JSON object keys are text, so the record with id 7 is stored under "7". Table lookups by id have
// to go through this.
py::str key_of(py::handle id) { return py::str(id); }

// The next id of a kind: the counter, or past every stored id when the counter lags.
py::int_ next_id(Shelf &shelf, const char *kind, const py::dict &table) {
  // The counter dict is the registry's own, so the advance made below is stored by the caller's
  // save(). An id handed out by an operation that fails before saving is given out again.
  py::dict counters = shelf.data["next_id"];
  long long next = counters.contains(kind) ? py::int_(counters[kind]).cast<long long>() : 1;
  // Example: with the counter at 3 and stored ids up to 7, the scan raises the result to 8 and the
  // counter becomes 9. With the counter at 9 and the same ids, 9 is returned.
  for (auto item : table) {
    // The keys are decimal text and are parsed as numbers here; a key that is not a number makes
    // this raise.
    long long stored = py::int_(py::reinterpret_borrow<py::object>(item.first)).cast<long long>();
    if (stored >= next) next = stored + 1;
  }
  // Keeps id 1 for the root even when the directory table is empty and its counter is missing or
  // too low.
  if (std::string(kind) == "dir" && next < 2) next = 2;
  counters[kind] = next + 1;
  return py::int_(next);
}

bool is_root(py::handle id) { return support::compare(id, py::int_(1), Py_EQ); }

// Empty for an unknown id and also for the root, which has no record, so callers treat the root
// separately first. The dict returned is the registry's own record: writing to it edits the
// registry.
std::optional<py::dict> directory(const Shelf &shelf, py::handle id) {
  py::dict dirs = shelf.directories();
  py::str key = key_of(id);
  if (!dirs.contains(key)) return std::nullopt;
  return py::dict(dirs[key]);
}

bool directory_exists(const Shelf &shelf, py::handle id) {
  return is_root(id) || directory(shelf, id).has_value();
}

// The id must have passed directory_exists() before, as the optional is dereferenced without a
// test.
py::str directory_rel(const Shelf &shelf, py::handle id) {
  if (is_root(id)) return py::str(kRootName);
  return py::str((*directory(shelf, id))["rel_path"]);
}

// As with directory(), the result is the live record, which is how move_file and
// upload_file_version update it in place.
std::optional<py::dict> file_entry(const Shelf &shelf, py::handle id) {
  py::dict files = shelf.files();
  py::str key = key_of(id);
  if (!files.contains(key)) return std::nullopt;
  return py::dict(files[key]);
}

// The absolute path of a stored relative path; it must lie under root/Local.
py::str absolute(const Shelf &shelf, py::handle rel) {
  py::object paths = ospath();
  // normpath folds ".." away before the comparison: "Local/../x" becomes <root>/x, whose common
  // path with <root>/Local is <root>, and is refused.
  py::str full = py::str(paths.attr("normpath")(paths.attr("join")(shelf.root, rel)));
  py::str local = py::str(paths.attr("normpath")(shelf.local));
  py::list both;
  both.append(full);
  both.append(local);
  // commonpath compares whole path components, so <root>/Local2 does not pass as lying under
  // <root>/Local, which a plain prefix test would allow.
  if (!py::str(paths.attr("commonpath")(both)).equal(local)) refuse("无效的路径");
  return full;
}

// Stored paths use "/" on each platform, because under() and get_file_by_path() compare them as
// text. "Local" and "a.py" give "Local/a.py".
py::str child_rel(py::handle parent_rel, py::handle name) {
  return py::str(parent_rel) + py::str("/") + py::str(name);
}

// Looks through directories and files alike, since a file and a directory cannot have the same
// path on disk. The comparison is of exact text.
bool registered_at(const Shelf &shelf, py::handle rel) {
  for (const py::dict &table : {shelf.directories(), shelf.files()}) {
    for (auto item : table) {
      if (py::object(py::dict(py::reinterpret_borrow<py::object>(item.second))["rel_path"]).equal(rel)) {
        return true;
      }
    }
  }
  return false;
}

// True for a dangling symlink as well, where exists() would say false; such a name counts as
// taken.
bool lexists(py::handle path) { return support::truth(ospath().attr("lexists")(path)); }

// `how` names a function of the os module, "remove" or "rmdir". Python errors alone are swallowed.
void remove_quietly(py::handle path, const char *how) {
  try {
    os().attr(how)(path);
  } catch (py::error_already_set &) {
    // the operation's own error is the one to report
  }
}

// Runs `body`, which registers a file or directory just made at `path` and saves; should
// it fail, the new entry goes again, so that nothing stays on disk that the registry does
// not list.
template <typename F>
auto registering(py::handle path, bool directory, F &&body)
    -> support::not_an_accessor<decltype(body())> {
  // The record that `body` added in memory needs no undoing: the failed operation does not save it
  // and the next load() replaces it.
  try {
    return body();
  } catch (...) {
    // rmdir removes nothing but an empty directory; if something has been put into it meanwhile,
    // it stays and that second error is swallowed.
    remove_quietly(path, directory ? "rmdir" : "remove");
    throw;
  }
}

py::str sha256_hex(py::handle content) {
  return py::str(py::module_::import("hashlib").attr("sha256")(content).attr("hexdigest")());
}

// Returns (extension, file type, MIME type), which register_file reads by position. The extension
// is what splitext gives, dot included: "a.py" yields ".py", a name without one yields "".
py::tuple file_kind(py::handle name) {
  py::object extension = ospath().attr("splitext")(name)[py::int_(1)];
  py::tuple info = support::module_attr("solvarin_client.utils.file_kind_utils", "FileKindUtils")
                       .attr("get_file_type_info")(extension);
  return py::make_tuple(extension, info[0], info[1]);
}

// The file's version records, by ascending version id.
std::vector<py::dict> versions_of(const Shelf &shelf, py::handle file_id) {
  // Ids are collected as numbers for the sort, because as text "10" would come before "9". Callers
  // rely on the order: front() is the oldest record and the one that is kept.
  std::vector<std::pair<long long, py::dict>> found;
  for (auto item : shelf.versions()) {
    py::dict version = py::reinterpret_borrow<py::dict>(item.second);
    if (support::compare(version["file_id"], file_id, Py_EQ)) {
      found.emplace_back(py::int_(version["version_id"]).cast<long long>(), version);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<py::dict> ordered;
  for (auto &entry : found) ordered.push_back(entry.second);
  return ordered;
}

// versions_of() has finished its walk and holds its own references by the time the first record is
// popped, so the table is not changed during iteration.
void drop_versions(Shelf &shelf, py::handle file_id) {
  py::dict versions = shelf.versions();
  for (const py::dict &version : versions_of(shelf, file_id)) {
    versions.attr("pop")(key_of(version["version_id"]));
  }
}

// Adds a record and leaves saving to the caller. The number is fixed at 1 because the shelf keeps
// a single version per file; the id still comes from the running counter.
py::dict new_version(Shelf &shelf, py::handle file_id, py::handle size, py::handle name,
                     py::handle log, py::handle hash) {
  py::int_ id = next_id(shelf, "version", shelf.versions());
  py::dict version;
  version["version_id"] = id;
  version["file_id"] = file_id;
  version["version_number"] = 1;
  version["version_name"] = name;
  version["change_log"] = log;
  version["file_size"] = size;
  version["create_time"] = now();
  version["content_hash"] = hash;
  shelf.versions()[key_of(id)] = version;
  return version;
}

// Adds the file's entry together with its first version record, so the two are always saved as a
// pair. It checks neither the path nor the directory; callers do that beforehand. `hash` is None
// for files whose content was not read.
py::dict register_file(Shelf &shelf, py::handle dir_id, py::handle name, py::handle rel,
                       py::handle size, py::handle description, py::handle tags,
                       py::handle time, py::handle hash) {
  py::tuple kind = file_kind(name);
  py::int_ id = next_id(shelf, "file", shelf.files());
  py::dict entry;
  entry["file_id"] = id;
  entry["dir_id"] = dir_id;
  entry["file_name"] = name;
  entry["rel_path"] = rel;
  entry["file_extension"] = kind[0];
  entry["file_type"] = kind[1];
  entry["mime_type"] = kind[2];
  entry["file_size"] = size;
  entry["description"] = description;
  entry["tags"] = tags;
  entry["create_time"] = time;
  entry["update_time"] = time;
  shelf.files()[key_of(id)] = entry;
  new_version(shelf, id, size, py::none(), py::none(), hash);
  return entry;
}

// Adds the record in memory only, without making the directory on disk. Path and parent must have
// been checked by the caller.
py::dict register_directory(Shelf &shelf, py::handle parent, py::handle name, py::handle rel,
                            py::handle time) {
  py::int_ id = next_id(shelf, "dir", shelf.directories());
  py::dict entry;
  entry["dir_id"] = id;
  entry["dir_name"] = name;
  entry["parent_dir_id"] = parent;
  entry["rel_path"] = rel;
  entry["create_time"] = time;
  shelf.directories()[key_of(id)] = entry;
  return entry;
}

// Registers what lies on disk under a directory but is not yet registered: directories
// before their files, recursively (a tree nested beyond the interpreter's recursion limit
// raises RecursionError); symlinks and names starting with "." are skipped.
bool adopt(Shelf &shelf, py::handle dir_id, py::handle rel) {
  support::RecursionGuard guard(" while registering a directory tree");
  py::str path = absolute(shelf, rel);
  // A directory that is registered but gone from disk is not an error here: nothing is adopted,
  // and its entries stay as they are.
  if (!support::truth(ospath().attr("isdir")(path))) return false;
  std::vector<py::object> subdirs, plain_files;
  py::list names = os().attr("listdir")(path);
  // listdir gives no fixed order; sorting makes new ids follow the names.
  names.attr("sort")();
  for (py::handle name : names) {
    if (py::str(name).attr("startswith")(".").cast<bool>()) continue;
    // A name from undecodable bytes cannot be registered (nor sent in a reply); it stays
    // on disk, unlisted.
    if (support::has_lone_surrogate(name)) continue;
    py::object full = ospath().attr("join")(path, name);
    // Tested before isdir and isfile because both of these follow links and would report the
    // target's kind.
    if (support::truth(ospath().attr("islink")(full))) continue;
    if (support::truth(ospath().attr("isdir")(full))) {
      subdirs.push_back(py::reinterpret_borrow<py::object>(name));
    } else if (support::truth(ospath().attr("isfile")(full))) {
      plain_files.push_back(py::reinterpret_borrow<py::object>(name));
    }
  }
  bool changed = false;
  for (const py::object &name : subdirs) {
    py::str sub_rel = child_rel(rel, name);
    // Stays a null object until a registered directory with this path is found; the test below
    // depends on that.
    py::object sub_id;
    for (auto item : shelf.directories()) {
      py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
      if (py::object(entry["rel_path"]).equal(sub_rel)) sub_id = entry["dir_id"];
    }
    if (!sub_id) {
      // For something found on disk, the modification time stands in for the creation time.
      py::object stat = os().attr("stat")(ospath().attr("join")(path, name));
      sub_id = register_directory(shelf, dir_id, name, sub_rel,
                                  py::int_(stat.attr("st_mtime")))["dir_id"];
      changed = true;
    }
    // Descends into directories that were registered already too, as new files may lie deeper. The
    // call stands to the left of "||" on purpose: the other way round, a `changed` that is already
    // true would skip the recursion.
    changed = adopt(shelf, sub_id, sub_rel) || changed;
  }
  for (const py::object &name : plain_files) {
    py::str file_rel = child_rel(rel, name);
    if (registered_at(shelf, file_rel)) continue;
    py::object stat = os().attr("stat")(ospath().attr("join")(path, name));
    // An adopted file gets no description, an empty tag list and no content hash; its content is
    // not read.
    register_file(shelf, dir_id, name, file_rel, stat.attr("st_size"), py::none(), py::list(),
                  py::int_(stat.attr("st_mtime")), py::none());
    changed = true;
  }
  return changed;
}

// True for the path itself and for what lies below it. The added "/" matters: "Local/ab" is not
// under "Local/a".
bool under(py::handle rel, py::handle prefix) {
  return py::str(rel).equal(prefix) ||
         py::str(rel).attr("startswith")(py::str(prefix) + py::str("/")).cast<bool>();
}

// Direct and total counts of a directory.
void add_counts(const Shelf &shelf, py::dict &row, py::handle dir_id, py::handle rel) {
  long long files = 0, subdirs = 0, total_files = 0, total_size = 0;
  for (auto item : shelf.directories()) {
    py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
    if (support::compare(entry["parent_dir_id"], dir_id, Py_EQ)) ++subdirs;
  }
  for (auto item : shelf.files()) {
    py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
    if (support::compare(entry["dir_id"], dir_id, Py_EQ)) ++files;
    if (under(entry["rel_path"], rel) && !py::str(entry["rel_path"]).equal(rel)) {
      ++total_files;
      py::object size = entry.attr("get")("file_size");
      // An entry without a size, or with None, adds to the count but not to the total size.
      if (support::truth(size)) total_size += py::int_(size).cast<long long>();
    }
  }
  row["file_count"] = files;
  row["subdir_count"] = subdirs;
  row["total_file_count"] = total_files;
  row["total_size"] = total_size;
}

// The organization id is echoed from the request, since the registry stores none. The creator
// fields are constants, as the shelf keeps no users.
py::dict directory_row(const Shelf &shelf, py::handle organization_id, py::handle id,
                       py::handle name, py::handle parent, py::handle time, py::handle rel) {
  py::dict row;
  row["dir_id"] = id;
  row["dir_name"] = name;
  row["parent_dir_id"] = parent;
  row["organization_id"] = organization_id;
  row["description"] = py::none();
  row["create_time"] = time;
  row["create_uid"] = 0;
  row["create_user_name"] = py::none();
  add_counts(shelf, row, id, rel);
  return row;
}

py::object or_zero(py::handle value) {
  return value.is_none() ? py::object(py::int_(0)) : py::reinterpret_borrow<py::object>(value);
}

// Returns a new list ordered by Python's text comparison, which goes by code point: "B.py" comes
// before "a.py".
py::list sorted_by(py::list rows, const char *key) {
  return py::module_::import("builtins").attr("sorted")(
      rows, "key"_a = py::module_::import("operator").attr("itemgetter")(key));
}

// ---- the operations -------------------------------------------------------------------

py::dict create_directory(py::object organization_id, py::object parent_dir_id,
                          py::object dir_name, py::object description) {
  // Checked for its type and otherwise unused. Arguments are checked before the Hold is taken, so
  // a wrong type fails without touching the disk or waiting for the locks.
  as_id(organization_id, "organization_id");
  parent_dir_id = as_optional_id(parent_dir_id, "parent_dir_id");
  require_text(dir_name, "dir_name");
  require_optional_text(description, "description");
  require_encodable(dir_name);
  Hold hold;
  Shelf &shelf = hold.shelf();
  // Surrounding blanks are cut before the checks, so "  " is refused as empty and " .x" as a name
  // starting with a dot.
  py::str name = py::str(dir_name.attr("strip")());
  if (py::len(name) == 0) refuse("目录名不能为空");
  std::string text = name.cast<std::string>();
  // A separator would make the name a path of several levels. The leading-dot test covers "." and
  // ".." and also names that adopt() would skip; reading text[0] relies on the emptiness check
  // above.
  if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos ||
      text[0] == '.') {
    refuse("无效的目录名");
  }
  if (parent_dir_id.is_none()) refuse("请指定父目录");
  if (!directory_exists(shelf, parent_dir_id)) refuse("父目录不存在");
  py::str rel = child_rel(directory_rel(shelf, parent_dir_id), name);
  // The registry and the disk are asked separately, because they can differ: an entry may outlive
  // its directory, and something put there by hand may not be registered yet.
  if (registered_at(shelf, rel)) refuse("同名文件或目录已存在");
  py::str path = absolute(shelf, rel);
  if (lexists(path)) refuse("目标路径已存在");
  // mkdir creates one level, so a parent that is registered but missing on disk makes it fail,
  // with the registry unchanged.
  os().attr("mkdir")(path);
  py::dict entry = registering(path, true, [&] {
    py::dict made = register_directory(shelf, parent_dir_id, name, rel, now());
    save(shelf);
    return made;
  });
  py::dict answer;
  answer["dir_id"] = entry["dir_id"];
  answer["dir_name"] = name;
  return answer;
}

py::dict get_directory_content(py::object organization_id, py::object parent_dir_id) {
  organization_id = as_id(organization_id, "organization_id");
  parent_dir_id = as_optional_id(parent_dir_id, "parent_dir_id");
  Hold hold;
  Shelf &shelf = hold.shelf();
  py::dict answer;
  // Without a directory id the answer is a single row for the root, built here because the root
  // has no record. Its counts come from the registry as it stands; nothing is adopted on this
  // path.
  if (parent_dir_id.is_none()) {
    py::list root;
    root.append(directory_row(shelf, organization_id, py::int_(1), py::str(kRootName), py::none(),
                              py::int_(0), py::str(kRootName)));
    answer["directories"] = root;
    answer["files"] = py::list();
    return answer;
  }
  if (!directory_exists(shelf, parent_dir_id)) refuse("未找到目录");
  py::str rel = directory_rel(shelf, parent_dir_id);
  // Listing is what brings files placed by hand into the registry. The whole tree below is
  // adopted, not just this level, so the totals in the rows include it. The registry is written
  // only when something was added.
  if (adopt(shelf, parent_dir_id, rel)) save(shelf);
  py::list dirs, files;
  for (auto item : shelf.directories()) {
    py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
    if (!support::compare(entry["parent_dir_id"], parent_dir_id, Py_EQ)) continue;
    dirs.append(directory_row(shelf, organization_id, entry["dir_id"], entry["dir_name"],
                              entry["parent_dir_id"], entry.attr("get")("create_time"),
                              entry["rel_path"]));
  }
  for (auto item : shelf.files()) {
    py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
    if (!support::compare(entry["dir_id"], parent_dir_id, Py_EQ)) continue;
    py::dict row;
    row["file_id"] = entry["file_id"];
    row["file_name"] = entry["file_name"];
    row["file_type"] = entry.attr("get")("file_type");
    row["file_extension"] = entry.attr("get")("file_extension");
    // Size and creation time are answered as 0 when the entry lacks them, so these two fields are
    // never None; type and extension may be.
    row["file_size"] = or_zero(entry.attr("get")("file_size"));
    row["create_time"] = or_zero(entry.attr("get")("create_time"));
    row["create_uid"] = 0;
    row["create_user_name"] = py::none();
    files.append(row);
  }
  answer["directories"] = sorted_by(dirs, "dir_name");
  answer["files"] = sorted_by(files, "file_name");
  return answer;
}

py::dict move_directory(py::object dir_id, py::object new_parent_dir_id) {
  dir_id = as_id(dir_id, "dir_id");
  new_parent_dir_id = as_optional_id(new_parent_dir_id, "new_parent_dir_id");
  Hold hold;
  Shelf &shelf = hold.shelf();
  // Has to come before the lookup: directory() finds no record for the root and would give the
  // wrong refusal.
  if (is_root(dir_id)) refuse("不能移动根目录");
  auto entry = directory(shelf, dir_id);
  if (!entry) refuse("目录不存在");
  if (new_parent_dir_id.is_none()) refuse("请指定目标父目录");
  if (!directory_exists(shelf, new_parent_dir_id)) refuse("目标父目录不存在");
  py::str old_rel = py::str((*entry)["rel_path"]);
  py::str new_rel = child_rel(directory_rel(shelf, new_parent_dir_id), (*entry)["dir_name"]);
  // Moving a directory to the parent it already has ends here as well, since new_rel is then its
  // own registered path.
  for (auto item : shelf.directories()) {
    if (py::object(py::dict(py::reinterpret_borrow<py::object>(item.second))["rel_path"]).equal(new_rel)) {
      refuse("目标位置已存在同名目录");
    }
  }
  // The rename comes before any change to the records, so if the system refuses it the registry
  // still matches the disk.
  os().attr("rename")(absolute(shelf, old_rel), absolute(shelf, new_rel));
  // Counted in characters, as Python slices are, and not in UTF-8 bytes; with non-ASCII directory
  // names a byte length would cut at the wrong place.
  const size_t old_length = static_cast<size_t>(py::len(old_rel));
  for (const py::dict &table : {shelf.directories(), shelf.files()}) {
    for (auto item : table) {
      py::dict row = py::reinterpret_borrow<py::dict>(item.second);
      py::str rel = py::str(row["rel_path"]);
      if (under(rel, old_rel)) {
        // Swaps the old prefix for the new one. Moving Local/a to Local/b/a turns "Local/a/x.py"
        // into "Local/b/a" + "/x.py"; for the directory's own row the rest is empty. Ids stay as
        // they are, so children need no other change.
        row["rel_path"] = new_rel + rel[py::slice(old_length, py::len(rel), 1)];
      }
    }
  }
  (*entry)["parent_dir_id"] = new_parent_dir_id;
  save(shelf);
  py::dict answer;
  answer["dir_id"] = dir_id;
  return answer;
}

py::dict deleted() {
  py::dict answer;
  answer["deleted"] = true;
  return answer;
}

py::dict delete_directory(py::object dir_id) {
  dir_id = as_id(dir_id, "dir_id");
  Hold hold;
  Shelf &shelf = hold.shelf();
  if (is_root(dir_id)) refuse("不能删除根目录");
  auto entry = directory(shelf, dir_id);
  // An unknown id counts as already deleted, so repeating a delete succeeds.
  if (!entry) return deleted();
  py::str rel = py::str((*entry)["rel_path"]);
  py::str path = absolute(shelf, rel);
  py::list failures;
  // If the tree is gone from disk already, the step is skipped and the stale entries are still
  // cleared below.
  if (lexists(path)) {
    auto collect = support::make_function(
        {"collect", "delete_directory.<locals>.collect", kModule},
        [failures](py::object, py::object, py::object info) mutable {
          py::object error = info[py::int_(1)];
          if (!support::is_instance(error, PyExc_FileNotFoundError)) failures.append(error);
        });
    py::module_::import("shutil").attr("rmtree")(path, "onerror"_a = collect);
  }
  // Entries go only for what is gone from disk.
  for (const py::dict &table : {shelf.directories(), shelf.files()}) {
    // Keys are gathered first and popped afterwards, because a dict must not change size while it
    // is being iterated.
    py::list keys;
    for (auto item : table) {
      py::dict row = py::reinterpret_borrow<py::dict>(item.second);
      if (under(row["rel_path"], rel) && !lexists(absolute(shelf, row["rel_path"]))) {
        keys.append(item.first);
      }
    }
    for (py::handle key : keys) {
      py::dict row = table[key];
      // File rows are told from directory rows by their "file_id" key; a file takes its version
      // records with it.
      if (row.contains("file_id")) drop_versions(shelf, row["file_id"]);
      table.attr("pop")(key);
    }
  }
  // Saved before the refusal below, so that a partial deletion is recorded: what went is unlisted,
  // what stayed keeps its entry. The message carries the first failure.
  save(shelf);
  if (py::len(failures) > 0) refuse("删除失败: ", py::str(failures[0]));
  return deleted();
}

// Records a new size and new version texts without writing any content. write_file_version_content
// calls it after putting the new bytes on disk.
py::dict upload_file_version(py::object file_id, py::object file_size, py::object version_name,
                             py::object change_log) {
  file_id = as_id(file_id, "file_id");
  file_size = as_id(file_size, "file_size");
  require_optional_text(version_name, "version_name");
  require_optional_text(change_log, "change_log");
  require_encodable(version_name);
  require_encodable(change_log);
  Hold hold;
  Shelf &shelf = hold.shelf();
  auto entry = file_entry(shelf, file_id);
  if (!entry) refuse("文件不存在");
  py::int_ time = now();
  (*entry)["file_size"] = file_size;
  (*entry)["update_time"] = time;
  std::vector<py::dict> versions = versions_of(shelf, file_id);
  py::dict version;
  if (versions.empty()) {
    version = new_version(shelf, file_id, file_size, version_name, change_log, py::none());
  } else {
    // The record with the lowest id is reused and later ones are dropped, so a file's version id
    // stays the same however often its content is replaced.
    version = versions.front();
    for (size_t i = 1; i < versions.size(); ++i) {
      shelf.versions().attr("pop")(key_of(versions[i]["version_id"]));
    }
    version["version_number"] = 1;
    version["file_size"] = file_size;
    version["version_name"] = version_name;
    version["change_log"] = change_log;
    version["create_time"] = time;
    // This operation does not see the content, so a hash kept from before might not match it.
    // write_file_version_content fills in the new one afterwards.
    version["content_hash"] = py::none();
  }
  save(shelf);
  py::dict answer;
  answer["version_id"] = version["version_id"];
  answer["version_number"] = 1;
  return answer;
}

// Can write although it reads: surplus version records are removed on the way. Since at most one
// row remains, `page` and `per_page` are just echoed. An unknown file gives an empty list and no
// refusal.
py::dict get_file_versions(py::object file_id, py::object page, py::object per_page) {
  file_id = as_id(file_id, "file_id");
  page = as_id(page, "page");
  per_page = as_id(per_page, "per_page");
  Hold hold;
  Shelf &shelf = hold.shelf();
  py::list rows;
  if (file_entry(shelf, file_id)) {
    std::vector<py::dict> versions = versions_of(shelf, file_id);
    bool changed = versions.size() > 1;
    for (size_t i = 1; i < versions.size(); ++i) {
      shelf.versions().attr("pop")(key_of(versions[i]["version_id"]));
    }
    if (!versions.empty()) {
      py::dict version = versions.front();
      // A missing number compares unequal to 1 as well, so it is filled in and saved.
      if (!support::compare(version.attr("get")("version_number"), py::int_(1), Py_EQ)) {
        version["version_number"] = 1;
        changed = true;
      }
      py::dict row;
      row["version_id"] = version["version_id"];
      row["file_id"] = version["file_id"];
      row["resource_id"] = py::none();
      row["version_number"] = 1;
      row["version_name"] = version.attr("get")("version_name");
      row["change_log"] = version.attr("get")("change_log");
      row["file_size"] = version.attr("get")("file_size");
      row["create_time"] = version.attr("get")("create_time");
      rows.append(row);
    }
    if (changed) save(shelf);
  }
  py::dict answer;
  answer["versions"] = rows;
  answer["total"] = py::len(rows);
  answer["page"] = page;
  answer["per_page"] = per_page;
  return answer;
}

std::optional<py::dict> version_entry(const Shelf &shelf, py::handle id) {
  py::dict versions = shelf.versions();
  py::str key = key_of(id);
  if (!versions.contains(key)) return std::nullopt;
  return py::dict(versions[key]);
}

py::dict get_file_version_info(py::object version_id, py::object file_id) {
  version_id = as_id(version_id, "version_id");
  file_id = as_id(file_id, "file_id");
  Hold hold;
  auto version = version_entry(hold.shelf(), version_id);
  // An unknown version and a version of another file get the same refusal.
  if (!version || !support::compare((*version)["file_id"], file_id, Py_EQ)) {
    refuse("版本与文件不匹配或不存在");
  }
  py::dict row;
  row["version_id"] = (*version)["version_id"];
  row["file_id"] = (*version)["file_id"];
  row["resource_id"] = py::none();
  for (const char *name : {"version_number", "version_name", "change_log", "file_size"}) {
    row[name] = version->attr("get")(name);
  }
  row["create_uid"] = 0;
  row["create_time"] = version->attr("get")("create_time");
  row["is_current"] = true;
  row["content_hash"] = version->attr("get")("content_hash");
  return row;
}

// The name of a copied or moved file: `new_name`, or the current name when it is empty.
py::str target_name(py::handle new_name, py::handle current) {
  // An empty text means "keep the name", as None does, whereas a text of blanks is refused further
  // down.
  if (new_name.is_none() || py::len(new_name) == 0) return py::str(current);
  py::str name = py::str(new_name);
  std::string text = name.cast<std::string>();
  // The stripped text is used for the emptiness test alone; the name is returned as given, so
  // blanks around it are kept, unlike in create_directory.
  if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos ||
      text == "." || text == ".." || py::len(name.attr("strip")()) == 0) {
    refuse("文件名无效");
  }
  return name;
}

// Reads the whole file at once and closes it on both paths.
py::bytes read_bytes(py::handle path) {
  py::object file = py::module_::import("builtins").attr("open")(path, "rb");
  py::object content;
  try {
    content = file.attr("read")();
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return content;
}

// Where a copy or a move of a registered file goes, checked in the order both answer their
// refusals; taken with the shelf held.
struct Placement {
  // The registry's live record, so move_file's assignments to it change what is saved.
  py::dict entry;
  // `rel` is the new stored path; `destination` and `source` are absolute. Both callers unpack the
  // members by position, and as all four are strings a changed order would still compile.
  py::str name, rel, destination, source;
};

Placement place_file(Shelf &shelf, py::handle file_id, py::handle target_dir_id,
                     py::handle new_name) {
  // Whether the destination is taken is left to the callers, because a move may end where it
  // started and a copy may not.
  if (target_dir_id.is_none()) refuse("请指定目标目录");
  auto entry = file_entry(shelf, file_id);
  if (!entry) refuse("文件不存在");
  if (!directory_exists(shelf, target_dir_id)) refuse("目标目录不存在");
  py::str name = target_name(new_name, (*entry)["file_name"]);
  py::str rel = child_rel(directory_rel(shelf, target_dir_id), name);
  return {*entry, name, rel, absolute(shelf, rel), absolute(shelf, (*entry)["rel_path"])};
}

py::dict copy_file(py::object file_id, py::object target_dir_id, py::object new_name) {
  file_id = as_id(file_id, "file_id");
  target_dir_id = as_optional_id(target_dir_id, "target_dir_id");
  require_optional_text(new_name, "new_name");
  require_encodable(new_name);
  Hold hold;
  Shelf &shelf = hold.shelf();
  auto [entry, name, rel, destination, source] =
      place_file(shelf, file_id, target_dir_id, new_name);
  if (lexists(destination)) refuse("目标已存在同名文件");
  // The copy is made under a temporary name and put in place in one step, so a copy that breaks
  // off leaves no partial file at the destination.
  py::str temporary = support::owned_temporary_file(destination);
  try {
    py::module_::import("shutil").attr("copy2")(source, temporary);
    os().attr("replace")(temporary, destination);
  } catch (...) {
    remove_quietly(temporary, "remove");
    throw;
  }
  py::dict copy = registering(destination, false, [&] {
    // Size and hash are taken from the bytes that were actually copied, as the source may have
    // been edited by hand since its entry was written. Description and tags are carried over.
    py::bytes content = read_bytes(destination);
    py::dict made = register_file(shelf, target_dir_id, name, rel, py::int_(py::len(content)),
                                  entry.attr("get")("description"), entry.attr("get")("tags"),
                                  now(), sha256_hex(content));
    save(shelf);
    return made;
  });
  py::dict answer;
  answer["file_id"] = copy["file_id"];
  return answer;
}

py::dict move_file(py::object file_id, py::object target_dir_id, py::object new_name) {
  file_id = as_id(file_id, "file_id");
  target_dir_id = as_optional_id(target_dir_id, "target_dir_id");
  require_optional_text(new_name, "new_name");
  require_encodable(new_name);
  Hold hold;
  Shelf &shelf = hold.shelf();
  auto [entry, name, rel, destination, source] =
      place_file(shelf, file_id, target_dir_id, new_name);
  // With the same directory and name there is nothing to rename, and the existence check would
  // find the file itself. The record is still updated and gets a new update time.
  if (!destination.equal(source)) {
    if (lexists(destination)) refuse("目标已存在同名文件");
    os().attr("rename")(source, destination);
  }
  entry["rel_path"] = rel;
  entry["file_name"] = name;
  entry["dir_id"] = target_dir_id;
  entry["update_time"] = now();
  save(shelf);
  py::dict answer;
  answer["file_id"] = file_id;
  return answer;
}

py::dict delete_file(py::object file_id) {
  file_id = as_id(file_id, "file_id");
  Hold hold;
  Shelf &shelf = hold.shelf();
  auto entry = file_entry(shelf, file_id);
  // As with directories, deleting an unknown id succeeds.
  if (!entry) return deleted();
  py::str path = absolute(shelf, (*entry)["rel_path"]);
  std::optional<py::str> failure;
  try {
    if (lexists(path)) os().attr("remove")(path);
  } catch (py::error_already_set &caught) {
    // System errors are kept for the check below; anything else is passed on unchanged.
    if (!caught.matches(PyExc_OSError)) throw;
    failure = py::str(support::exception_value(caught));
  }
  // The failure counts only if the path is still there. A file that vanished between the test and
  // the removal is treated as deleted.
  if (failure && lexists(path)) {
    // What stays on disk keeps its entry, or listing would bring it back as a new file.
    refuse("删除失败: ", *failure);
  }
  drop_versions(shelf, file_id);
  shelf.files().attr("pop")(key_of(file_id));
  save(shelf);
  return deleted();
}

// Combines the file's entry with its version record. Fields the shelf does not track are
// constants: organization 1, creator 0 and counters at 0.
py::dict file_info(const Shelf &shelf, const py::dict &entry) {
  py::dict info;
  info["file_id"] = entry["file_id"];
  info["organization_id"] = 1;
  info["dir_id"] = entry["dir_id"];
  info["file_name"] = entry["file_name"];
  // The public path has a leading slash: "Local/scripts/a.py" is shown as "/Local/scripts/a.py",
  // the form that get_file_by_path expects.
  info["file_path"] = py::str("/") + py::str(entry["rel_path"]);
  for (const char *name :
       {"file_extension", "file_type", "mime_type", "file_size", "description", "tags"}) {
    info[name] = entry.attr("get")(name);
  }
  info["file_metadata"] = py::none();
  info["create_uid"] = 0;
  info["create_time"] = entry.attr("get")("create_time");
  info["update_time"] = entry.attr("get")("update_time");
  info["download_count"] = 0;
  info["view_count"] = 0;
  std::optional<py::dict> latest;
  // Picks the highest version number, counting a missing one as 0. On a tie the first stays, which
  // is the lowest id given the order of versions_of().
  for (const py::dict &version : versions_of(shelf, entry["file_id"])) {
    if (!latest || support::compare(version.attr("get")("version_number", 0),
                                    latest->attr("get")("version_number", 0), Py_GT)) {
      latest = version;
    }
  }
  // A file without any version record answers None for these fields.
  auto from_latest = [&](const char *name) -> py::object {
    return latest ? latest->attr("get")(name) : py::none();
  };
  info["version_id"] = from_latest("version_id");
  info["version_number"] = from_latest("version_number");
  info["resource_id"] = py::none();
  info["version_file_size"] = from_latest("file_size");
  info["version_create_time"] = from_latest("create_time");
  info["version_create_uid"] = latest ? py::object(py::int_(0)) : py::object(py::none());
  return info;
}

py::dict get_file_info(py::object file_id) {
  file_id = as_id(file_id, "file_id");
  Hold hold;
  auto entry = file_entry(hold.shelf(), file_id);
  if (!entry) refuse("文件不存在");
  return file_info(hold.shelf(), *entry);
}

py::dict get_file_by_path(py::object file_path) {
  require_text(file_path, "file_path");
  Hold hold;
  Shelf &shelf = hold.shelf();
  // Stripping serves this test alone; the comparison below uses the path exactly as given. Only
  // the registry is searched, so a script placed by hand is found once a directory above it has
  // been listed.
  if (py::len(file_path.attr("strip")()) == 0) refuse("文件路径不能为空");
  for (auto item : shelf.files()) {
    py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
    py::object virtual_path =
        (py::str("/") + py::str(entry["rel_path"])).attr("replace")("\\", "/");
    if (virtual_path.equal(file_path)) return file_info(shelf, entry);
  }
  refuse("未找到路径对应文件: ", file_path);
}

py::dict write_uploaded_file(py::object organization_id, py::object dir_id, py::object file_name,
                             py::object content, py::object description, py::object tags) {
  as_id(organization_id, "organization_id");
  dir_id = as_optional_id(dir_id, "dir_id");
  require_text(file_name, "file_name");
  require_bytes(content, "content");
  require_optional_text(description, "description");
  if (!tags.is_none() && !PyList_Check(tags.ptr())) support::require_exact(tags, &PyList_Type, "tags");
  require_encodable(file_name);
  require_encodable(description);
  require_encodable_items(tags);
  Hold hold;
  Shelf &shelf = hold.shelf();
  const Py_ssize_t size = PyBytes_GET_SIZE(content.ptr());
  // Content is checked before name and directory, so an oversized upload reports its size whatever
  // else is wrong with it.
  if (size > kMaxFileSize) refuse_value(size_message());
  if (size == 0) refuse_value("文件内容为空");
  // Reduces a client's full path to its last part on any platform: "C:\tmp\a.py" becomes
  // "C:/tmp/a.py" and then "a.py". A name ending in a separator leaves "" and is refused.
  py::object trimmed = file_name.attr("strip")().attr("replace")("\\", "/");
  py::str name = py::str(ospath().attr("basename")(trimmed));
  if (py::len(name) == 0 || name.equal(py::str(".")) || name.equal(py::str(".."))) {
    refuse_value("文件名无效");
  }
  if (dir_id.is_none() || !directory_exists(shelf, dir_id)) refuse("目录不存在");
  py::str rel = child_rel(directory_rel(shelf, dir_id), name);
  if (registered_at(shelf, rel)) refuse("同名文件或目录已存在");
  py::str path = absolute(shelf, rel);
  // A script placed there by hand is not overwritten.
  if (lexists(path)) refuse("同名文件或目录已存在");
  // The view points into the bytes object, which the `content` argument keeps alive through the
  // call.
  support::atomic_write_file(support::fspath(path),
                             std::string_view(PyBytes_AS_STRING(content.ptr()), size));
  py::dict entry = registering(path, false, [&] {
    // The tag list is copied so that the registry does not share a list with the caller; None is
    // stored as an empty list.
    py::dict made = register_file(shelf, dir_id, name, rel, py::int_(size), description,
                                  tags.is_none() ? py::list() : support::copy_list(tags), now(),
                                  sha256_hex(content));
    save(shelf);
    return made;
  });
  py::dict answer;
  answer["file_id"] = entry["file_id"];
  return answer;
}

py::dict write_file_version_content(py::object file_id, py::object content,
                                    py::object version_name, py::object change_log) {
  file_id = as_id(file_id, "file_id");
  require_bytes(content, "content");
  require_optional_text(version_name, "version_name");
  require_optional_text(change_log, "change_log");
  require_encodable(version_name);
  require_encodable(change_log);
  Hold hold;
  Shelf &shelf = hold.shelf();
  const Py_ssize_t size = PyBytes_GET_SIZE(content.ptr());
  // Only the upper limit applies here: a file may be replaced by empty content, while a new upload
  // must not be empty.
  if (size > kMaxFileSize) refuse_value(size_message());
  auto entry = file_entry(shelf, file_id);
  if (!entry) refuse("文件不存在");
  py::str path = absolute(shelf, (*entry)["rel_path"]);
  // The content goes first: if this write fails, the registry keeps its old size, time and
  // version.
  support::atomic_write_file(support::fspath(path),
                             std::string_view(PyBytes_AS_STRING(content.ptr()), size));
  // Runs as a nested operation and reloads the registry, so `entry` above is no longer part of the
  // loaded data and must not be written to afterwards. The outer Hold keeps the file lock across
  // both saves, so no other operation reads the record between them, when its hash is still None.
  py::dict answer = upload_file_version(file_id, py::int_(size), version_name, change_log);
  // The nested operation saved its own registry state; take it up and add the hash.
  py::dict version = hold.shelf().versions()[key_of(answer["version_id"])];
  version["content_hash"] = sha256_hex(content);
  save(hold.shelf());
  return answer;
}

py::tuple read_file_bytes(py::object file_id, py::object version_id) {
  file_id = as_id(file_id, "file_id");
  version_id = as_optional_id(version_id, "version_id");
  Hold hold;
  Shelf &shelf = hold.shelf();
  auto entry = file_entry(shelf, file_id);
  if (!entry) refuse("文件不存在");
  // The version id is only validated, as no older content is stored; the bytes returned are those
  // on disk now.
  if (!version_id.is_none()) {
    auto version = version_entry(shelf, version_id);
    if (!version || !support::compare((*version)["file_id"], file_id, Py_EQ)) refuse("版本不存在");
  }
  py::str path = absolute(shelf, (*entry)["rel_path"]);
  if (!support::truth(ospath().attr("isfile")(path))) refuse("本地文件不存在");
  py::object mime = entry->attr("get")("mime_type");
  // An entry with a missing or empty MIME type falls back to the general binary type.
  return py::make_tuple(read_bytes(path), (*entry)["file_name"],
                        support::truth(mime) ? mime : py::str("application/octet-stream"));
}

}  // namespace

// Sets up what the operations look up through mod() while running: the lock for each Hold and the
// exception types for each refusal. Renaming one of these attributes breaks them at run time, not
// at compile time.
SOLVARIN_MODULE(script_shelf, m) {
  m.doc() = "The file manager's local store: a directory tree with a JSON registry.";
  m.attr("MAX_FILE_SIZE") = kMaxFileSize;
  // It has to be re-entrant: write_file_version_content calls upload_file_version while holding
  // it, and a plain lock would block its own thread there.
  m.attr("_lock") = support::process_lock("RLock");  // held across the shelf's operations
  m.attr("ScriptShelfError") = support::new_exception_type(
      "solvarin_client.com.local.script_shelf.ScriptShelfError", PyExc_RuntimeError,
      "A refused script-shelf operation; its text is the user's message.");
  m.attr("ScriptShelfValueError") = support::new_exception_type(
      "solvarin_client.com.local.script_shelf.ScriptShelfValueError", PyExc_ValueError,
      "An invalid value given to the script shelf; its text is the user's message.");

  // The argument names and defaults here are the Python interface; callers may pass them by
  // keyword, so renaming one changes that interface.
  support::def(m, "create_directory", &create_directory, "Creates a directory.",
               py::arg("organization_id"), py::arg("parent_dir_id"), py::arg("dir_name"),
               py::arg("description") = py::none());
  support::def(m, "get_directory_content", &get_directory_content,
               "The sub-directories and files of a directory (the root's row for None).",
               py::arg("organization_id"), py::arg("parent_dir_id"));
  support::def(m, "move_directory", &move_directory, "Moves a directory under another.",
               py::arg("dir_id"), py::arg("new_parent_dir_id"));
  support::def(m, "delete_directory", &delete_directory, "Deletes a directory and its tree.",
               py::arg("dir_id"));
  support::def(m, "upload_file_version", &upload_file_version,
               "Records the file's one version with a new size.", py::arg("file_id"),
               py::arg("file_size"), py::arg("version_name") = py::none(),
               py::arg("change_log") = py::none());
  support::def(m, "get_file_versions", &get_file_versions, "The file's version records.",
               py::arg("file_id"), py::arg("page") = 1, py::arg("per_page") = 10);
  support::def(m, "get_file_version_info", &get_file_version_info, "One version record.",
               py::arg("version_id"), py::arg("file_id"));
  support::def(m, "copy_file", &copy_file, "Copies a file into a directory.", py::arg("file_id"),
               py::arg("target_dir_id"), py::arg("new_name") = py::none());
  support::def(m, "move_file", &move_file, "Moves or renames a file.", py::arg("file_id"),
               py::arg("target_dir_id"), py::arg("new_name") = py::none());
  support::def(m, "delete_file", &delete_file, "Deletes a file.", py::arg("file_id"));
  support::def(m, "get_file_info", &get_file_info, "A file's metadata.", py::arg("file_id"));
  support::def(m, "get_file_by_path", &get_file_by_path,
               "A file's metadata by its path (\"/Local/...\").", py::arg("file_path"));
  support::def(m, "write_uploaded_file", &write_uploaded_file, "Stores a new file.",
               py::arg("organization_id"), py::arg("dir_id"), py::arg("file_name"),
               py::arg("content"), py::arg("description") = py::none(),
               py::arg("tags") = py::none());
  support::def(m, "write_file_version_content", &write_file_version_content,
               "Replaces a file's content.", py::arg("file_id"), py::arg("content"),
               py::arg("version_name") = py::none(), py::arg("change_log") = py::none());
  support::def(m, "read_file_bytes", &read_file_bytes,
               "(bytes, file name, MIME type) of a file.", py::arg("file_id"),
               py::arg("version_id") = py::none());
}
