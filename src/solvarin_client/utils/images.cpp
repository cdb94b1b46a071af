// Square 128 x 128 previews of images, written beside the source, for fitting images that
// are uploaded together with their thumbnail.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kModule = "solvarin_client.utils.images";

constexpr long kSide = 128;

struct Placement {
  long width;
  long height;
  long x;
  long y;
};

// The ratio is kept as a double and the long side pinned to the canvas, so the short side
// is the truncated quotient or product of that double (128 x 93 gives 92, not 93).
Placement fit_into_square(long width, long height) {
  if (height == 0) support::raise(PyExc_ZeroDivisionError, "float division by zero");
  const double ratio = static_cast<double>(width) / static_cast<double>(height);
  constexpr double target_ratio = static_cast<double>(kSide) / static_cast<double>(kSide);
  Placement p{};
  if (ratio > target_ratio) {
    p.width = kSide;
    p.height = static_cast<long>(static_cast<double>(kSide) / ratio);
  } else {
    p.height = kSide;
    p.width = static_cast<long>(static_cast<double>(kSide) * ratio);
  }
  // Both leftovers are never negative: an odd pixel goes to the right or bottom band.
  p.x = (kSide - p.width) / 2;
  p.y = (kSide - p.height) / 2;
  return p;
}

py::object lanczos(const py::module_ &image_module) {
  // Pillow moved its filters into Image.Resampling (9.1) and dropped the old names (10).
  if (support::has_attr(image_module, "Resampling")) {
    return image_module.attr("Resampling").attr("LANCZOS");
  }
  return image_module.attr("LANCZOS");
}

// "dir/fit.png" -> "dir/fit.thumb.png", with os.path's own rules for separators and for
// dots at the start of a name.
py::tuple thumbnail_path(py::handle input_path) {
  py::module_ os_path = py::module_::import("os.path");
  py::tuple head_tail = os_path.attr("split")(input_path);
  py::tuple stem_ext = os_path.attr("splitext")(head_tail[1]);
  py::object stem = stem_ext[0];
  py::object extension = stem_ext[1];
  py::object name = stem + py::str(".thumb") + extension;
  py::object output = os_path.attr("join")(head_tail[0], name);
  return py::make_tuple(output, extension);
}

void close_quietly(py::handle image) {
  try {
    image.attr("close")();
  } catch (py::error_already_set &) {
    // The caller's own error is the one to report.
  }
}

py::tuple make_thumbnail(const py::object &image_module, py::handle input_path,
                         py::handle background_color) {
  py::object source = image_module.attr("open")(input_path);
  try {
    py::object canvas =
        image_module.attr("new")("RGB", py::make_tuple(kSide, kSide), background_color);
    py::tuple size = source.attr("size");
    const Placement p = fit_into_square(size[0].cast<long>(), size[1].cast<long>());
    py::object scaled =
        source.attr("resize")(py::make_tuple(p.width, p.height), lanczos(image_module));
    canvas.attr("paste")(scaled, py::make_tuple(p.x, p.y));
    py::tuple output = thumbnail_path(input_path);
    canvas.attr("save")(output[0]);
    source.attr("close")();
    return output;
  } catch (py::error_already_set &) {
    close_quietly(source);
    throw;
  }
}

py::tuple compress_image_to_128(py::object input_path, py::object background_color) {
  py::object image_module = support::module_attr(kModule, "Image");
  try {
    return make_thumbnail(image_module, input_path, background_color);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    py::str text = py::str(support::exception_value(caught));
    support::raise_in_handler(PyExc_RuntimeError,
                              py::str(py::str("Error processing image: ") + text), caught);
  }
}

}  // namespace

SOLVARIN_MODULE(images, m) {
  // Bound at load, as `from PIL import Image` would be: without Pillow the module fails to
  // import, instead of every thumbnail failing as a bad image.
  m.attr("Image") = py::module_::import("PIL.Image");
  support::def(m, "compress_image_to_128", &compress_image_to_128,
               "Writes a 128 x 128 RGB thumbnail of the image at `input_path` beside it\n"
               "(name.png -> name.thumb.png), the image scaled to fit with its aspect ratio\n"
               "kept and centred on `background_color`. Returns (thumbnail path, extension).",
               py::arg("input_path"), py::arg("background_color") = py::make_tuple(255, 255, 255));
}
