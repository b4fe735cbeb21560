/*
 * Turns a Python call's arguments into C++ values in two steps. First, parse_args (tuple and dict
 * calls) or parse_fast_args (vectorcall arrays) fills one borrowed slot per declared name,
 * positionals first and then keywords. Then the arg_* converters check and convert one slot each.
 * Conversion TypeErrors pass through name_type_error, so they mention the parameter and chain the
 * original error as the cause. The slots, and the views from arg_str and arg_bytes, stay valid
 * only while the caller's objects, or the Ref handed back as keep, live.
 */
#include "python/args.h"

#include <climits>
#include <cstring>
#include <utility>

#include "python/limits_py.h"

namespace korvel::python {

namespace {

// Callers pass a non-negative npos, so the cast keeps its value. For example, count 1 with npos 2
// gives "feed() takes at most 1 arguments (2 given)".
bool too_many(const char* func, size_t count, Py_ssize_t npos) {
  if (static_cast<size_t>(npos) <= count) return false;
  PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)", func, count, npos);
  return true;
}

// Puts the value of keyword `key` in its slot.
bool place_keyword(PyObject* key, PyObject* value, const char* func, const char* const* names, size_t count,
                   PyObject** out) {
  std::string_view k;
  if (!PyUnicode_Check(key) || !str_view(key, &k)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", func);
    return false;
  }
  // The index of the matching name is also its slot, so names and out must share one order.
  size_t i = 0;
  while (i < count && k != names[i]) ++i;
  if (i == count) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, key);
    return false;
  }
  // A filled slot means the parameter already came positionally or by an earlier keyword, as in
  // feed(b'x', data=b'y').
  if (out[i]) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func, names[i]);
    return false;
  }
  out[i] = value;
  return true;
}

}  // namespace

bool parse_args(PyObject* args, PyObject* kwargs, const char* func, const char* const* names, size_t count,
                PyObject** out) {
  // Clearing first lets nullptr mean "not given" and lets place_keyword catch duplicates.
  for (size_t i = 0; i < count; ++i) out[i] = nullptr;
  // A null args counts as no positionals. npos is -1, with an exception set, only when args is not
  // a tuple.
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0 || too_many(func, count, npos)) return false;
  // PyTuple_GetItem gives borrowed references, so out owns nothing.
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);
  if (!kwargs) return true;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!place_keyword(key, value, func, names, count, out)) return false;
  }
  return true;
}

bool parse_fast_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* func,
                     const char* const* names, size_t count, PyObject** out) {
  for (size_t i = 0; i < count; ++i) out[i] = nullptr;
  if (too_many(func, count, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (!kwnames) return true;
  const Py_ssize_t nkw = PyTuple_Size(kwnames);
  if (nkw < 0) return false;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    // Vectorcall places keyword values right after the positionals: with nargs 1 and kwnames
    // ('x',), the value of x is args[1].
    if (!place_keyword(PyTuple_GetItem(kwnames, k), args[nargs + k], func, names, count, out)) return false;
  }
  return true;
}

void name_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  // PyErr_Fetch clears the indicator and hands over owned references, which the Refs below take so
  // each is released on every return path.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Ref cause(value);
  Ref type_ref(type);
  Ref tb_ref(tb);
  // If a step below fails, its own error (such as MemoryError) is left pending in place of the
  // original TypeError.
  Ref text(PyObject_Str(cause.get()));
  if (!text) return;
  Ref msg(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!msg) return;
  Ref named(PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr));
  if (!named) return;
  PyException_SetCause(named.get(), cause.release());  // steals
  PyErr_SetObject(PyExc_TypeError, named.get());
}

namespace {

bool missing(PyObject* o, const char* name) {
  if (o) return false;
  PyErr_Format(PyExc_TypeError, "missing required argument '%s'", name);
  return true;
}

bool wrong_type(PyObject* o, const char* name, const char* expected) {
  type_error(o, expected);
  name_type_error(name);
  return false;
}

}  // namespace

// NumPy's boolean scalar counts as a bool; recognised by its type rather than by import.
bool is_numpy_bool(PyObject* o) {
  // Reading the type's __module__ and __name__ avoids importing NumPy. Any failure counts as "not
  // a NumPy bool", with its error cleared.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref mod(PyObject_GetAttrString(type, "__module__"));
  Ref tname(PyObject_GetAttrString(type, "__name__"));
  if (!mod || !tname) {
    PyErr_Clear();
    return false;
  }
  std::string_view m, n;
  if (!PyUnicode_Check(mod.get()) || !PyUnicode_Check(tname.get()) || !str_view(mod.get(), &m) ||
      !str_view(tname.get(), &n)) {
    PyErr_Clear();
    return false;
  }
  return m == "numpy" && (n == "bool_" || n == "bool");
}

bool arg_bytes(PyObject* o, const char* name, std::string_view* out, Ref* keep) {
  if (missing(o, name)) return false;
  if (PyBytes_Check(o)) return bytes_view(o, out);
  Ref buffer(PyMemoryView_FromObject(o));
  if (!buffer) {
    // Only a TypeError (no buffer protocol) becomes the named "bytes-like object" error; other
    // failures propagate.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return wrong_type(o, name, "a bytes-like object");
  }
  // A bytearray is read in place; the memoryview moved into keep holds an export that blocks
  // resizing while out is in use.
  if (PyByteArray_Check(o)) {
    const char* p = PyByteArray_AsString(o);
    if (!p) return false;
    *out = std::string_view(p, static_cast<size_t>(PyByteArray_Size(o)));
    *keep = std::move(buffer);
    return true;
  }
  // Other buffers are copied into a new bytes object that keep owns and out views.
  Ref copy(PyBytes_FromObject(buffer.get()));
  if (!copy || !bytes_view(copy.get(), out)) return false;
  *keep = std::move(copy);
  return true;
}

bool arg_str(PyObject* o, const char* name, std::string_view* out) {
  if (missing(o, name)) return false;
  if (!PyUnicode_Check(o)) return wrong_type(o, name, "str");
  return str_view(o, out);
}

bool arg_bool(PyObject* o, const char* name, bool* out) {
  if (missing(o, name)) return false;
  // Identity with Py_True decides the value; ints such as 1 fall through and are rejected.
  if (PyBool_Check(o)) {
    *out = o == Py_True;
    return true;
  }
  if (is_numpy_bool(o)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    *out = t != 0;
    return true;
  }
  return wrong_type(o, name, "bool");
}

bool arg_u64(PyObject* o, const char* name, uint64_t* out) {
  if (missing(o, name)) return false;
  // PyNumber_Index takes int and objects with __index__, but not float or str; only its failure is
  // renamed.
  Ref index(PyNumber_Index(o));
  if (!index) {
    name_type_error(name);
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 is both 2**64 - 1 and the error sentinel, so PyErr_Occurred tells them apart. Negative or
  // oversized ints raise an OverflowError that is left unnamed.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool arg_i32(PyObject* o, const char* name, int32_t* out) {
  if (missing(o, name)) return false;
  Ref index(PyNumber_Index(o));
  if (!index) {
    name_type_error(name);
    return false;
  }
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  // Range is checked on a long long so each side gets its own message: 2**31 passes
  // PyLong_AsLongLong and fails here.
  if (v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return false;
  }
  if (v < INT32_MIN) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

bool arg_str_list(PyObject* o, const char* name, std::vector<std::string>* out) {
  if (missing(o, name)) return false;
  // A str is itself a sequence of str, so without this check 'abc' would become ['a', 'b', 'c'].
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError,
                    "a str cannot be taken as a list of strings; wrap it in a list or tuple");
    name_type_error(name);
    return false;
  }
  if (!PySequence_Check(o)) return wrong_type(o, name, "a sequence of str");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    name_type_error(name);
    return false;
  }
  // On a later failure, out keeps the items converted so far.
  out->clear();
  if (!reserve_reported(out, n)) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(o, i));
    if (!item) {
      name_type_error(name);
      return false;
    }
    std::string_view s;
    if (!PyUnicode_Check(item.get())) return wrong_type(item.get(), name, "str items");
    if (!str_view(item.get(), &s)) return false;
    // Each item's text is copied into a std::string, so out does not depend on the sequence.
    out->emplace_back(s);
  }
  return true;
}

bool parse_feed_data_slow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string_view* data,
                          Ref* keep) {
  static const char* const names[] = {"data"};
  PyObject* given[1];
  return parse_fast_args(args, nargs, kwnames, "feed", names, 1, given) &&
         arg_bytes(given[0], "data", data, keep);
}

bool arg_limits(PyObject* o, const char* name, core::Limits* out) {
  // An absent argument and None both select the default-constructed limits.
  if (!o || o == Py_None) {
    *out = core::Limits{};
    return true;
  }
  PyObject* type = limits_type();
  if (!type) return false;
  // PyObject_IsInstance also accepts subclasses of the type, and returns -1 with an exception set
  // on failure.
  int is = PyObject_IsInstance(o, type);
  if (is < 0) return false;
  if (!is) return wrong_type(o, name, "Limits or None");
  *out = limits_of(o);
  return true;
}

}  // namespace korvel::python
