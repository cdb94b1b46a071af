// Unit constants: a quantity is written as a number times its unit and comes out in the
// base unit of its kind (nanosecond, gigahertz, radian, arbitrary unit).
#include <solvarin/support.hpp>

#include <array>
#include <initializer_list>
#include <numbers>

namespace py = pybind11;

namespace {

struct Unit {
  std::initializer_list<const char *> names;  // aliases of one value
  double value;
};

// Python's math.pi is this same double.
constexpr double kPi = std::numbers::pi;

// In the order of definition; `Mhz` and `KHz` keep their historical spelling.
const std::array<Unit, 14> kUnits = {{
    {{"THz", "thz", "terahertz"}, 1000.0},
    {{"GHz", "ghz", "gigahertz"}, 1.0},
    {{"Mhz", "mhz", "megahertz"}, 0.001},
    {{"KHz", "khz", "kilohertz"}, 1e-6},
    {{"Hz", "hz", "hertz"}, 1e-9},
    {{"ps", "picosecond"}, 0.001},
    {{"ns", "nanosecond"}, 1.0},
    {{"us", "microsecond"}, 1000.0},
    {{"ms", "millisecond"}, 1e6},
    {{"s", "second"}, 1e9},
    {{"rad"}, 1.0},
    {{"degree"}, kPi / 180},
    {{"pi"}, kPi},
    {{"au", "arbitraryunit"}, 1.0},
}};

}  // namespace

SOLVARIN_MODULE(units, m) {
  for (const Unit &unit : kUnits) {
    py::float_ value(unit.value);  // aliases share one float object
    for (const char *name : unit.names) m.attr(name) = value;
  }
}
