// The group base's parts share these: the protocol helpers and argument checks, the
// native JSON codec (number texts, plain containers, numeric arrays), the typed parameter
// encoding and the group's state and parameter operations.
#pragma once

#include "number_text.hpp"

#include <solvarin/support.hpp>

#include <cmath>
#include <cstring>

namespace py = pybind11;
namespace support = solvarin::support;

namespace solvarin::group_module {

// Declares the functions that the group code shares across its source files, nearly all passing
// Python objects by handle or reference. The JSON functions try a native route first and fall back
// to Python's json or numpy when it gives up, so callers get one result whichever route ran. The
// array functions build on the plain ones for that fallback.
constexpr const char *kModuleName = "solvarin_client.group.group";
py::object get_or_none(py::handle mapping, py::handle key);
std::string_view tag_text(py::handle tag);
void require_text(py::handle value, const char *name);
void require_text_or_none(py::handle value, const char *name);
void require_dict(py::handle value, const char *name);
void require_dict_or_none(py::handle value, const char *name);
void require_list(py::handle value, const char *name);
void require_list_or_none(py::handle value, const char *name);

// A native attempt that gives up midway, as on a container subclass or nesting 200 levels deep, is
// discarded whole and json.dumps starts afresh. Compact gives {"a":[1,2]}; otherwise items are
// indented by two spaces.
py::object json_dumps(py::handle value, bool compact);
py::object json_loads(py::handle text);
// Only an exact ndarray in native byte order is read from its buffer; others go through tolist()
// and json_dumps. Large arrays are read with the GIL released, so they must not change meanwhile.
py::object array_json(py::handle value, bool compact);
// The widest element decides the dtype: [1, true] gives int64 [1, 1], [1, 2.5] gives float64.
// Empty or ragged lists, nulls and integers beyond int64 are left to
// numpy.array(json_loads(text)).
py::object array_from_json(py::handle text);
py::tuple serialize_parameter(py::object key, py::object value, py::object json_compact);
py::object deserialize_single_parameter(py::object text, py::object tag);
py::dict deserialize_parameter(py::object keys, py::object values, py::object tags);
py::object temporaries(py::handle self);
py::object queue_of(py::handle self);
void group_init(py::object self, py::object group_name, py::object space_id,
                py::object space_version, py::object space_parameters,
                py::object temporary_parameters);
void set_space_id(py::object self, py::object space_id);
py::object space_parameters_of(py::object self);
py::list parent_space_ids(py::object self);
bool check_key_format(py::object, py::object key);
py::object get_space_parameter(py::object self, py::object key, py::object fallback,
                               py::object refresh_cache, py::object timestamp);
void set_space_parameter(py::object self, py::object parameter_dict);
void submit_space_parameter(py::object self);
void set_temporary_parameter(py::object self, py::object key, py::object value);
void clear_temporary_parameters(py::object self);
py::dict get_serialized_temporary_parameters(py::object self);
void set_serialized_temporary_parameters(py::object self, py::object parameters);
void input_space_parameter_from_cache(py::object self, py::object space_id, py::object parameters);
void update_space_parameter_from_cache(py::object self, py::object space_id, py::object parameters);
py::object coerce_root_value_to_dict(py::object raw);
py::object coerce_json_if_str(py::object value);
py::object read_group_extension_setting(py::object group);

}  // namespace solvarin::group_module
