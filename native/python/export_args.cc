/*
 * Reads the argument set shared by the export functions into ExportArgs, and derives an export
 * thread budget from two environment variables and the hardware thread count.
 */
#include "python/export_args.h"

#include <cstdlib>
#include <string_view>
#include <thread>

#include "python/args.h"

namespace korvel::python {

bool read_export_args(PyObject* args, PyObject* kwargs, const char* func, bool with_compress,
                      ExportArgs* out) {
  static const char* const kNames[] = {"envelope", "pii_mode", "pii_disabled", "limits", "compress"};
  PyObject* given[5];
  // Without with_compress, only the first four names are passed, so "compress" is not among the
  // accepted arguments.
  if (!parse_args(args, kwargs, func, kNames, with_compress ? 5 : 4, given)) return false;
  // envelope has no default, so its absence is reported here.
  if (!given[0]) {
    PyErr_SetString(PyExc_TypeError, "missing required argument 'envelope'");
    return false;
  }
  out->envelope = given[0];
  // pii_mode stays "off" unless given, and is stored in the options only after every converter has
  // succeeded.
  std::string_view mode = "off";
  if ((given[1] && !arg_str(given[1], "pii_mode", &mode)) ||
      (given[2] && given[2] != Py_None &&
       !arg_str_list(given[2], "pii_disabled", &out->options.pii_disabled)) ||
      !arg_limits(given[3], "limits", &out->options.limits) ||
      (with_compress && given[4] && !arg_bool(given[4], "compress", &out->compress))) {
    return false;
  }
  out->options.pii_mode = mode;
  return true;
}

core::parallel::Budget export_budget() {
  // getenv returns null for an unset variable, and that null is passed on as is.
  return core::parallel::budget_from_settings(std::getenv("KORVEL_GZIP_THREADS"),
                                              std::getenv("KORVEL_THREAD_BYTES"),
                                              std::thread::hardware_concurrency());
}

}  // namespace korvel::python
