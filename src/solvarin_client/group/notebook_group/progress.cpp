// The progress box of a result pull: one status line for the experiment (icon and colours
// by status, number, title, steps, speed and time left) with a link into the studio's live
// plotter, redrawn whole at every update, the live plot above it when asked for.
#include "notebook.hpp"

#include <cmath>
#include <string_view>

namespace solvarin::notebook {

namespace {

// One row of the status table. The members point at string literals, so a row can be held by
// reference for the life of the program. color is the stronger tone, for the number and the link;
// border is the one for the bar and the link's frame.
struct Look {
  std::string_view status;
  const char *color;
  const char *icon;
  const char *border;
};

// Matched by exact status text. The service's own finished statuses ("COMPLETE", "ERROR",
// "CANCELED") are not rows: they take the last, grey look, as the older names did not.
constexpr Look kLooks[] = {
    {"RUNNING", "#1890ff", "⚙️", "#91d5ff"},
    {"FINISHED", "#52c41a", "✅", "#b7eb8f"},
    {"FAILED", "#ff4d4f", "❌", "#ffccc7"},
    {"CANCELLED", "#faad14", "⚠️", "#ffe58f"},
};
// The fallback is returned directly and never matched, so its empty status has no effect on the
// search.
constexpr Look kOtherLook = {"", "#595959", "📋", "#d9d9d9"};

// The comparison is case-sensitive, so "running" gets the grey look. A None status, which
// show_progress lets through, is not a str and gets it as well.
const Look &look_of(py::handle status) {
  if (!PyUnicode_Check(status.ptr())) return kOtherLook;
  const std::string text = status.cast<std::string>();
  for (const Look &look : kLooks) {
    if (look.status == text) return look;
  }
  return kOtherLook;
}

// Cuts toward zero instead of rounding, so 59.9 seconds reads "59s" and never "60s".
long long whole(double value) {
  return static_cast<long long>(std::trunc(value));
}

// Seconds left as "59s", "4m12s", "2h3m" or "1d1h" (integer parts, remainders taken with
// the divisor's sign); "NaN" when the time left is not a finite number.
std::string time_text(double t) {
  if (!std::isfinite(t)) return "NaN";
  auto mod = [](double x, double y) {
    double r = std::fmod(x, y);
    if (r != 0 && (r < 0) != (y < 0)) r += y;
    return r;
  };
  // An ETA already in the past also ends here: -5 seconds gives "-5s".
  if (t < 60) return std::to_string(whole(t)) + "s";
  // 252.7 seconds: 252.7 / 60 cuts to 4 and the remainder 12.7 to 12, giving "4m12s".
  if (t < 3600)
    return std::to_string(whole(t / 60)) + "m" + std::to_string(whole(mod(t, 60))) + "s";
  // Two units at most, so seconds are dropped: 7425 gives 2 hours and a remainder of 225, which is
  // 3 whole minutes, hence "2h3m".
  if (t < 86400) {
    return std::to_string(whole(t / 3600)) + "h" + std::to_string(whole(mod(t, 3600) / 60)) + "m";
  }
  return std::to_string(whole(t / 86400)) + "d" + std::to_string(whole(mod(t, 86400) / 3600)) + "h";
}

// Decides whether an ETA can be used in arithmetic. A numeric string such as "30" is not a number
// here and is shown as it stands.
bool is_number(py::handle value) {
  return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

// "37/120 • 2.5 its/s • ETA 4m12s" while running, else the status itself.
std::string progress_text(py::handle exp_detail, py::handle status) {
  if (!(PyUnicode_Check(status.ptr()) && py::str(status).equal(py::str("RUNNING")))) {
    return text_of(status);
  }
  py::object entry = exp_detail["progress"];
  // If the entry is not a dict, it is itself shown as the step count, with "NaN" for speed and
  // time left.
  py::object steps = entry, speed = py::str("NaN");
  std::string time_left = "NaN";
  if (PyDict_Check(entry.ptr())) {
    steps = entry.attr("get")("progress", "0/0");
    speed = entry.attr("get")("it_per_second", "NaN");
    py::object eta = entry.attr("get")("eta", "NaN");
    if (is_number(eta)) {
      // A numeric eta is a point in time on the clock of time.time(), so the time left is the
      // difference from now and shrinks at each redraw.
      py::object now = global("time").attr("time")();
      // The C call returns a new reference, or null with a Python error set; the null is turned
      // into an exception, and the steal below takes over the reference without adding another.
      PyObject *left = PyNumber_Subtract(eta.ptr(), now.ptr());
      if (!left) throw py::error_already_set();
      time_left = time_text(py::reinterpret_steal<py::object>(left).cast<double>());
    } else {
      time_left = text_of(eta);
    }
  }
  return text_of(steps) + " • " + text_of(speed) + " its/s • ETA " + time_left;
}

// The rules contain the status colours, so the block is rebuilt for each box and a change of
// status recolours the bar and the link.
std::string style(const Look &look) {
  const std::string color = look.color, border = look.border;
  return "<style>\n"
         ".progress-container { margin: 6px 0; padding: 6px 10px; background: #f0f0f0; "
         "border-left: 3px solid " +
         border +
         "; border-radius: 3px; }\n"
         ".progress-text { color: #333333; }\n"
         ".progress-separator { color: #999999; }\n"
         ".progress-divider { color: #999999; }\n"
         ".progress-link { background: #ffffff; border: 1px solid " +
         border +
         "; }\n"
         ".progress-link:hover { background: #f5f5f5; border-color: " +
         color +
         "; }\n"
         "</style>\n";
}

// The colours come from the fixed table and go in unescaped; the link carries caller data and is
// escaped. The handlers use single quotes because the attributes around them use double ones.
std::string link_items(const Look &look, py::handle group, py::handle space_id, py::handle exp_id) {
  py::list pairs;
  pairs.append(py::make_tuple("device_group_name", group));
  pairs.append(py::make_tuple("space_id", space_id));
  pairs.append(py::make_tuple("exp_id", exp_id));
  const std::string color = look.color, border = look.border;
  return "<span class=\"progress-divider\" style=\"font-size: 11px;\">|</span>\n"
         "<a class=\"progress-link\" href=\"" +
         escaped(py::str(studio_link("/experiment/plotter", pairs))) +
         "\" target=\"_blank\" style=\"color: " + color +
         "; text-decoration: none; font-size: 11px; padding: 2px 6px; border-radius: 2px; "
         "transition: all 0.2s;\" onmouseover=\"this.style.borderColor='" +
         color + "'; this.style.color='" + color + "';\" onmouseout=\"this.style.borderColor='" +
         border + "'; this.style.color='" + color + "';\">🔗</a>\n";
}

}  // namespace

// quote replaces urlencode's default quoting, which would write a space as "+": a group "lab a/b"
// becomes "lab%20a%2Fb". The path is appended unencoded, so it has to be URL-ready already.
std::string studio_link(const char *path, py::list pairs) {
  py::object quote = support::module_attr("urllib.parse", "quote");
  py::object query =
      support::module_attr("urllib.parse", "urlencode")(pairs, "quote_via"_a = quote);
  return std::string("http://127.0.0.1:6886") + path + "?" + text_of(query);
}

py::object show_progress(py::object result, py::object finished, py::object exp_detail,
                         py::object device_group_name, py::object space_id, py::object enable_plot,
                         py::object select_fields) {
  if (!PyDict_Check(exp_detail.ptr())) {
    support::require_exact(exp_detail, &PyDict_Type, "exp_detail");
  }
  support::require_exact_or_none(device_group_name, &PyUnicode_Type, "device_group_name");
  space_id = support::real_as_int_or_none(space_id, "space_id");
  const bool done = support::truth(finished);

  py::object html_img = py::none();
  // The plot is rendered before the output is cleared, so the previous box stays visible
  // meanwhile. The truth test comes first, so a None result never reaches len().
  if (support::truth(enable_plot) && support::truth(result) && py::len(result) > 0) {
    html_img = global("show_realtime_plot")(result, py::bool_(done), exp_detail,
                                            "select_fields"_a = select_fields);
  }

  // job_run_id, status and title are required keys; a missing one raises KeyError here, while the
  // cell still shows its old output.
  py::object exp_id = support::real_as_int_or_none(exp_detail["job_run_id"], "job_run_id");
  py::object status = exp_detail["status"];
  support::require_exact_or_none(status, &PyUnicode_Type, "status");
  py::object title = exp_detail["title"];
  support::require_exact(title, &PyUnicode_Type, "title");
  title = title.attr("strip")();
  // The caller's group wins; the detail's own is only a fallback, and get() leaves None when that
  // is missing too.
  if (device_group_name.is_none()) {
    device_group_name = exp_detail.attr("get")("device_group_name");
    support::require_exact_or_none(device_group_name, &PyUnicode_Type, "device_group_name");
  }

  const Look &look = look_of(status);
  const std::string color = look.color;
  std::string html = style(look);
  html +=
      "<div class=\"progress-container\">\n"
      "<div style=\"display: flex; align-items: center; gap: 6px; flex-wrap: wrap;\">\n"
      "<span style=\"font-size: 14px;\">" +
      std::string(look.icon) +
      "</span>\n"
      "<span style=\"font-weight: 600; font-size: 12px; color: " +
      color + ";\">Exp #" + escaped(exp_id) +
      "</span>\n"
      "<span class=\"progress-separator\" style=\"font-size: 11px;\">•</span>\n"
      "<span class=\"progress-text\" style=\"font-size: 12px; max-width: 200px; overflow: "
      "hidden; text-overflow: ellipsis; white-space: nowrap;\" title=\"" +
      escaped(title) + "\">" + escaped(title) +
      "</span>\n"
      "<span class=\"progress-divider\" style=\"font-size: 11px;\">•</span>\n"
      "<span class=\"progress-text\" style=\"font-size: 11px; font-family: 'Courier New', "
      "monospace;\">" +
      escaped(py::str(progress_text(exp_detail, status))) + "</span>\n";
  // The link needs both a group and a space. An empty group name or a space id of 0 counts as
  // absent, and the box is then drawn without the link.
  const bool has_group = !device_group_name.is_none() && py::len(device_group_name) > 0;
  const bool has_space = !space_id.is_none() && support::truth(space_id);
  if (has_group && has_space) html += link_items(look, device_group_name, space_id, exp_id);
  html += "</div>\n</div>";

  // With wait=True the old output is removed only when new output arrives, which avoids a flicker
  // between updates. The image goes first so that it ends up above the box.
  global("clear_output")("wait"_a = true);
  if (support::truth(html_img)) global("display")(global("HTML")(html_img));
  show_html(html);
  return py::none();
}

}  // namespace solvarin::notebook
