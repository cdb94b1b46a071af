// Package icons: fetched from the distribution centre once per package and kept in memory,
// with the centre's logo (or a built-in image) for every package that has none. The route
// never answers an error.
#include "hub.hpp"

namespace solvarin::plugin_hub {

namespace {

constexpr const char *kFallbackSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48" fill="none">)svg"
    R"svg(<rect width="48" height="48" rx="12" fill="#243044"/>)svg"
    R"svg(<rect x="10" y="10" width="28" height="28" rx="8" stroke="#5b7cfa" stroke-width="1.5" fill="rgba(59,130,246,0.12)"/>)svg"
    R"svg(<path d="M18 22l6-4 6 4v10l-6 4-6-4V22z" stroke="#93c5fd" stroke-width="1.5" stroke-linejoin="round"/>)svg"
    R"svg(<path d="M24 18v8M18 22l6 4 6-4" stroke="#93c5fd" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/>)svg"
    R"svg(</svg>)svg";

py::object icon_response(py::object data, py::object content_type) {
  support::require_exact(data, &PyBytes_Type, "data");
  text_arg(content_type, "content_type");
  py::dict headers;
  headers["Cache-Control"] = "public, max-age=86400";
  return mod("Response")("content"_a = data, "media_type"_a = content_type, "headers"_a = headers);
}

py::object answer(py::handle pair) {
  return mod("_icon_response")(pair[py::int_(0)], pair[py::int_(1)]);
}

// The bytes and content type of `path` on the distribution centre; a reply that is not an
// image counts as a failed fetch.
py::object fetch_image(py::handle path) {
  py::object base = mod("get_token_config")()[py::int_(0)];
  py::object pair = mod("fetch_deploy_icon_bytes")(path, "base_url"_a = base);
  py::str type = py::str(pair[py::int_(1)]).attr("lower")();
  if (!support::truth(type.attr("startswith")("image/"))) fail(support::concat("图标类型无效：", pair[py::int_(1)]));
  return pair;
}

py::object get_default_icon_bytes() {
  py::object cached = mod("_DEFAULT_ICON_CACHE");
  if (!cached.is_none()) return cached;
  py::object chosen;
  try {
    chosen = fetch_image(mod("DEFAULT_DEPLOY_ICON_PATH"));
  } catch (py::error_already_set &e) {
    if (!support::matches(e, PyExc_Exception)) throw;
    chosen = mod("_FALLBACK_ICON");
  }
  set_mod("_DEFAULT_ICON_CACHE", chosen);
  return mod("_DEFAULT_ICON_CACHE");
}

py::object default_icon() { return answer(mod("_get_default_icon_bytes")()); }

// A requested icon path counts only when relative to the distribution centre: a scheme, a
// host or a leading "//" would send the fetch elsewhere.
bool relative_reference(py::handle path) {
  if (support::truth(path.attr("startswith")("//"))) return false;
  py::object parts = support::module_attr("urllib.parse", "urlsplit")(path);
  return !support::truth(parts.attr("scheme")) && !support::truth(parts.attr("netloc"));
}

}  // namespace

py::object package_icon_route(py::object package_id, py::object icon_path) {
  py::object cache = mod("_ICON_CACHE");
  py::object cached = cache.attr("get")(package_id);
  if (!cached.is_none()) return answer(cached);
  py::object missing = mod("_NO_ICON_PACKAGES");
  if (support::contains(missing, package_id)) return default_icon();
  py::str path = icon_path.is_none() ? py::str("") : strip(icon_path);
  if (PyUnicode_GetLength(path.ptr()) > 0 && !relative_reference(path)) path = py::str("");
  if (PyUnicode_GetLength(path.ptr()) == 0) {
    try {
      py::object detail = mod("get_deploy_package_detail")(package_id);
      path = strip(get_or(detail, "icon_path", py::str("")));
    } catch (py::error_already_set &e) {
      if (!support::matches(e, PyExc_Exception)) throw;
      path = py::str("");
    }
  }
  if (PyUnicode_GetLength(path.ptr()) == 0) {
    missing.attr("add")(package_id);
    return default_icon();
  }
  py::object pair;
  try {
    pair = fetch_image(path);
    cache[package_id] = py::make_tuple(pair[py::int_(0)], pair[py::int_(1)]);
  } catch (py::error_already_set &e) {
    if (!support::matches(e, PyExc_Exception)) throw;
    missing.attr("add")(package_id);
    return default_icon();
  }
  return answer(cache[package_id]);
}

void define_icons(py::module_ &m) {
  m.attr("_ICON_CACHE") = py::dict();
  m.attr("_NO_ICON_PACKAGES") = py::set();
  m.attr("_DEFAULT_ICON_CACHE") = py::none();
  m.attr("_FALLBACK_ICON") = py::make_tuple(py::bytes(kFallbackSvg), "image/svg+xml");
  support::def(m, "_icon_response", &icon_response,
               "An icon reply: the image bytes, their content type and a day's caching.",
               py::arg("data"), py::arg("content_type"));
  support::def(m, "_get_default_icon_bytes", &get_default_icon_bytes,
               "The default icon: the distribution centre's logo, fetched once, else the "
               "built-in image.");
}

}  // namespace solvarin::plugin_hub
