/*
 * Exposes the core limits record to Python as a `Limits` class and a `limits_defaults()` function,
 * all generated from the KORVEL_LIMITS_FIELDS list, so the argument names, conversions, attributes
 * and defaults dict share one field order. The constructor fills a slot per field, starts from a
 * default-constructed core::Limits and overwrites only the fields that were given. The class is
 * built from a static spec on first use.
 */
#include "python/limits_py.h"

#include <string>

#include "python/args.h"
#include "python/native_class.h"

namespace korvel::python {
namespace {

#define KORVEL_LIMITS_NAME(type, name, def) #name,
// One name per field in declared order; index i here is the same index used for `given` in
// limits_new.
const char* const kFieldNames[] = {KORVEL_LIMITS_FIELDS(KORVEL_LIMITS_NAME)};
#undef KORVEL_LIMITS_NAME
constexpr size_t kFieldCount = sizeof(kFieldNames) / sizeof(kFieldNames[0]);

// The overload is picked by each field's declared type, so the macro-generated code needs no
// per-field converter.
bool convert_field(PyObject* o, const char* name, uint64_t* out) { return arg_u64(o, name, out); }
bool convert_field(PyObject* o, const char* name, int32_t* out) { return arg_i32(o, name, out); }
PyObject* field_to_py(uint64_t v) { return to_py_uint(v); }
PyObject* field_to_py(int32_t v) { return to_py_int(v); }

PyObject* limits_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* given[kFieldCount];
    if (!parse_args(args, kwargs, "Limits", kFieldNames, given)) return nullptr;
    core::Limits limits;
    size_t i = 0;
// `i` advances once per field whether or not it was given, keeping given[i] paired with
// kFieldNames[i]; a missing or None slot keeps the core default, so Limits(x=None) equals
// Limits().
#define KORVEL_LIMITS_CONVERT(type, name, def)                                                          \
  if (given[i] && given[i] != Py_None && !convert_field(given[i], #name, &limits.name)) return nullptr; \
  ++i;
    KORVEL_LIMITS_FIELDS(KORVEL_LIMITS_CONVERT)
#undef KORVEL_LIMITS_CONVERT
    return alloc_native(reinterpret_cast<PyObject*>(type), new core::Limits(limits),
                        &destroy_core<core::Limits>);
  });
}

// The class doc: a text signature listing every field (in declared order, all defaulting
// to None), then the description.
const std::string& limits_doc() {
  // Built once; the spec stores c_str() of this static string, which stays valid for the life of
  // the process.
  static const std::string doc = [] {
    std::string d = "Limits(";
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (i) d += ", ";
      d += kFieldNames[i];
      d += "=None";
    }
    return d + ")\n--\n\nPython-visible resource limits. Unspecified fields keep the core default.";
  }();
  return doc;
}

ClassSpec& limits_spec() {
  static ClassSpec cls{
      KORVEL_MODULE_CLASS("Limits"),
      limits_doc().c_str(),
      {
#define KORVEL_LIMITS_ATTR(type, name, def) KORVEL_ATTR(core::Limits, #name, field_to_py(v.name)),
          KORVEL_LIMITS_FIELDS(KORVEL_LIMITS_ATTR)
#undef KORVEL_LIMITS_ATTR
      },
      nullptr,
      &limits_new,
      true,
  };
  return cls;
}

PyObject* limits_defaults(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* none_given[1];
    if (!parse_args(args, kwargs, "limits_defaults", kFieldNames, 0, none_given)) return nullptr;
    // A default-constructed record holds the core defaults; a failing dict set returns null with
    // its exception set.
    const core::Limits defaults;
    Dict dict;
#define KORVEL_LIMITS_ITEM(type, name, def) \
  if (!dict.set(#name, field_to_py(defaults.name))) return nullptr;
    KORVEL_LIMITS_FIELDS(KORVEL_LIMITS_ITEM)
#undef KORVEL_LIMITS_ITEM
    return dict.release();
  });
}

}  // namespace

PyObject* limits_type() { return class_type(limits_spec()); }

// Returns the core value by value, so later changes to the returned record do not reach the Python
// object.
core::Limits limits_of(PyObject* limits) { return core_of<core::Limits>(limits); }

PyMethodDef limits_defaults_def = {
    "limits_defaults", as_cfunction(&limits_defaults), METH_VARARGS | METH_KEYWORDS,
    "limits_defaults()\n--\n\n"
    "The core's default limits as a plain dict, against which the host's mirror checks key "
    "parity."};

}  // namespace korvel::python
