// Argument parsing shared by every function, constructor and method: every parameter is
// positional-or-keyword, and each converter names its parameter in the TypeError it raises,
// with the underlying conversion error chained as the cause. OverflowError and other
// conversion errors propagate unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"
#include "python/py.h"

namespace korvel::python {

// Fills out[i] (borrowed, nullptr when not given) for each name. Raises TypeError for too
// many positional arguments, an unknown keyword, or a parameter given twice.
bool parse_args(PyObject* args, PyObject* kwargs, const char* func, const char* const* names, size_t count,
                PyObject** out);

template <size_t N>
bool parse_args(PyObject* args, PyObject* kwargs, const char* func, const char* const (&names)[N],
                PyObject* (&out)[N]) {
  return parse_args(args, kwargs, func, names, N, out);
}

// The same for a METH_FASTCALL | METH_KEYWORDS method: positional arguments in args[0, nargs),
// then the keyword arguments' values, named in order by the tuple `kwnames`. Same errors.
bool parse_fast_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* func,
                     const char* const* names, size_t count, PyObject** out);

template <size_t N>
bool parse_fast_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* func,
                     const char* const (&names)[N], PyObject* (&out)[N]) {
  return parse_fast_args(args, nargs, kwnames, func, names, N, out);
}

// Each converter returns false with the exception set. A missing required argument
// (nullptr) raises TypeError naming it.
// A bytes-like argument: bytes, bytearray, or any other object with the buffer protocol
// (memoryview, array.array, mmap, NumPy arrays). The view stays valid while `keep` lives: it
// holds the bytearray's buffer (which keeps it from being resized meanwhile) or the copy of
// another buffer, as the stable ABI of the oldest supported Python cannot read buffers in
// place; bytes need nothing kept.
bool arg_bytes(PyObject* o, const char* name, std::string_view* out, Ref* keep);
bool arg_str(PyObject* o, const char* name, std::string_view* out);  // view into the str object
bool arg_bool(PyObject* o, const char* name, bool* out);
bool arg_u64(PyObject* o, const char* name, uint64_t* out);
bool arg_i32(PyObject* o, const char* name, int32_t* out);
bool arg_str_list(PyObject* o, const char* name, std::vector<std::string>* out);
bool arg_limits(PyObject* o, const char* name, core::Limits* out);  // None or absent: the defaults

// A NumPy boolean scalar, recognised by its type (numpy is never imported for this).
bool is_numpy_bool(PyObject* o);

// The one `data` (bytes-like) argument of a parser's feed method (METH_FASTCALL |
// METH_KEYWORDS): feeds are the hottest calls a host makes, so no argument tuple is built for
// them, and the usual call, feed(data) with exactly bytes, costs one comparison and one call.
// `keep` as for arg_bytes.
bool parse_feed_data_slow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string_view* data,
                          Ref* keep);

inline bool bytes_view(PyObject* o, std::string_view* out) {
  char* p = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(o, &p, &size) < 0) return false;
  *out = std::string_view(p, static_cast<size_t>(size));
  return true;
}

inline bool parse_feed_data(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            std::string_view* data, Ref* keep) {
  if (nargs == 1 && !kwnames && Py_IS_TYPE(args[0], &PyBytes_Type)) return bytes_view(args[0], data);
  return parse_feed_data_slow(args, nargs, kwnames, data, keep);
}

// Turns the pending TypeError into one that names the parameter, chaining the original as
// its cause; any other pending exception is left as it is.
void name_type_error(const char* name);

}  // namespace korvel::python
