#include "python/export_args.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "python/args.h"

namespace korvel::python {

bool read_export_args(PyObject* args, PyObject* kwargs, const char* func, bool with_compress, ExportArgs* out) {
  static const char* const kNames[] = {"envelope", "pii_mode", "pii_disabled", "limits", "compress"};
  PyObject* given[5];
  if (!parse_args(args, kwargs, func, kNames, with_compress ? 5 : 4, given)) return false;
  if (!given[0]) {
    PyErr_SetString(PyExc_TypeError, "missing required argument 'envelope'");
    return false;
  }
  out->envelope = given[0];
  std::string_view mode = "off";
  if ((given[1] && !arg_str(given[1], "pii_mode", &mode)) ||
      (given[2] && !arg_str_list(given[2], "pii_disabled", &out->options.pii_disabled)) ||
      !arg_limits(given[3], "limits", &out->options.limits) ||
      (with_compress && given[4] && !arg_bool(given[4], "compress", &out->compress))) {
    return false;
  }
  out->options.pii_mode = mode;
  return true;
}

namespace {

// A whole decimal number from the environment, or nullopt when unset or not one.
std::optional<unsigned long long> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || *v == '-') return std::nullopt;
  return n;
}

}  // namespace

// Threads: KORVEL_GZIP_THREADS when it is set to a number (1 keeps the call on the calling
// thread alone), else the machine's cores up to four. Work per thread: KORVEL_THREAD_BYTES
// when set, else the core's default.
core::parallel::Budget export_budget() {
  core::parallel::Budget budget;
  const auto threads = env_number("KORVEL_GZIP_THREADS");
  budget.threads = threads ? static_cast<unsigned>(std::clamp<unsigned long long>(*threads, 1, 64))
                           : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  if (const auto bytes = env_number("KORVEL_THREAD_BYTES")) {
    budget.bytes_per_thread = static_cast<size_t>(std::clamp<unsigned long long>(*bytes, 1, SIZE_MAX));
  }
  return budget;
}

}  // namespace korvel::python
