/*
 * Reads host Python objects into the C++ values of the schema records. Each value converter
 * returns false with a Python exception set, and name_field can then rewrite that exception to
 * name the object's type and field. Attribute names are interned once by names(). Enum-like values
 * are read by value_of, which remembers per class whether the `value` property can be bypassed by
 * reading `_value_` directly. `pairs` turns iterables of key/value pairs into KeyValues, choosing
 * each value's kind by a fixed rule.
 */
#include "python/model_from_py.h"

#include <climits>
#include <iterator>

#include "python/args.h"

namespace korvel::python::model {
namespace {

// Non-int objects go through __index__, so a float raises TypeError while integer-like objects are
// accepted; `index` keeps the converted int alive until it has been read.
bool index_to_ll(PyObject* v, long long* out) {
  Ref index;
  if (!PyLong_Check(v)) {
    index = Ref(PyNumber_Index(v));
    if (!index) return false;
    v = index.get();
  }
  long long x = PyLong_AsLongLong(v);
  // -1 is a legitimate value; only -1 with an exception set means failure.
  if (x == -1 && PyErr_Occurred()) return false;
  *out = x;
  return true;
}

}  // namespace

// On the first call all names are interned; if one fails, the partial struct is deleted, nullptr
// is returned with the exception set, and the next call tries again because `n` is still null.
const Names* names() {
  static Names* n = nullptr;
  if (n) return n;
  Names* fresh = new Names();
#define KORVEL_MODEL_NAME_INIT(name)               \
  fresh->name = PyUnicode_InternFromString(#name); \
  if (!fresh->name) {                              \
    delete fresh;                                  \
    return nullptr;                                \
  }
  KORVEL_MODEL_NAMES(KORVEL_MODEL_NAME_INIT)
#undef KORVEL_MODEL_NAME_INIT
  n = fresh;  // kept for the life of the process
  return n;
}

bool to_str(PyObject* v, std::string* out) {
  // Only str and its subclasses pass; str_view failures (such as text that cannot be encoded)
  // propagate unchanged.
  if (!PyUnicode_Check(v)) return type_error(v, "str");
  std::string_view s;
  if (!str_view(v, &s)) return false;
  out->assign(s.data(), s.size());
  return true;
}

bool to_u64(PyObject* v, uint64_t* out) {
  Ref index;
  if (!PyLong_Check(v)) {
    index = Ref(PyNumber_Index(v));
    if (!index) return false;
    v = index.get();
  }
  // A negative int raises OverflowError here, and the all-ones maximum is told apart from an error
  // by PyErr_Occurred.
  unsigned long long x = PyLong_AsUnsignedLongLong(v);
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = x;
  return true;
}

bool to_i64(PyObject* v, int64_t* out) {
  long long x;
  if (!index_to_ll(v, &x)) return false;
  *out = x;
  return true;
}

bool to_i32(PyObject* v, int32_t* out) {
  long long x;
  if (!index_to_ll(v, &x)) return false;
  // Range check after a 64-bit read: for example 2147483648 exceeds INT32_MAX and raises
  // OverflowError with the "greater than maximum" message.
  if (x > INT32_MAX || x < INT32_MIN) {
    PyErr_SetString(PyExc_OverflowError, x > INT32_MAX ? "signed integer is greater than maximum"
                                                       : "signed integer is less than minimum");
    return false;
  }
  *out = static_cast<int32_t>(x);
  return true;
}

bool to_f64(PyObject* v, double* out) {
  // Accepts anything PyFloat_AsDouble accepts, including ints; -1.0 is only an error when an
  // exception is set.
  double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) return false;
  *out = d;
  return true;
}

bool to_f32(PyObject* v, float* out) {
  double d;
  if (!to_f64(v, &d)) return false;
  *out = static_cast<float>(d);
  return true;
}

bool to_bool(PyObject* v, bool* out) {
  // Only True and False and numpy bools count; an int such as 1 is refused with TypeError rather
  // than taken as truthy.
  if (PyBool_Check(v)) {
    *out = v == Py_True;
    return true;
  }
  if (is_numpy_bool(v)) {
    int t = PyObject_IsTrue(v);
    if (t < 0) return false;
    *out = t != 0;
    return true;
  }
  return type_error(v, "bool");
}

bool to_bytes(PyObject* v, std::string* out) {
  // bytes and bytearray are copied as they are; any other sequence is read element by element.
  if (PyBytes_Check(v)) {
    char* p = PyBytes_AsString(v);
    if (!p) return false;
    out->assign(p, static_cast<size_t>(PyBytes_Size(v)));
    return true;
  }
  if (PyByteArray_Check(v)) {
    char* p = PyByteArray_AsString(v);
    if (!p) return false;
    out->assign(p, static_cast<size_t>(PyByteArray_Size(v)));
    return true;
  }
  if (PyUnicode_Check(v)) {
    // A str is refused outright instead of being walked as a sequence of characters.
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a sequence of bytes");
    return false;
  }
  if (!PySequence_Check(v)) return type_error(v, "a sequence of ints in range(0, 256)");
  Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return false;
  // Output is cleared first, so on a failure it holds only the elements converted so far.
  out->clear();
  if (!reserve_reported(out, n)) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(v, i));
    if (!item) return false;
    long long x;
    if (!index_to_ll(item.get(), &x)) return false;
    // Each element must be an integer in 0..255: [0, 255] gives two bytes, while 256 or -1 raises
    // OverflowError.
    if (x < 0 || x > 255) {
      PyErr_SetString(PyExc_OverflowError, "byte value must be in range(0, 256)");
      return false;
    }
    out->push_back(static_cast<char>(x));
  }
  return true;
}

bool to_str_list(PyObject* v, std::vector<std::string>* out) {
  // A str is itself a sequence of one-character strs, so it is refused to keep "ab" from becoming
  // ["a", "b"].
  if (PyUnicode_Check(v)) {
    PyErr_SetString(PyExc_TypeError,
                    "a str cannot be taken as a list of strings; wrap it in a list or tuple");
    return false;
  }
  if (!PySequence_Check(v)) return type_error(v, "a sequence of str");
  Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return false;
  out->clear();
  if (!reserve_reported(out, n)) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(v, i));
    if (!item) return false;
    // The slot is appended before conversion, so a failing item leaves a partial entry at the end.
    out->emplace_back();
    if (!to_str(item.get(), &out->back())) return false;
  }
  return true;
}

namespace {

// True when `type` is an enum.Enum class whose `value` is Enum's own property (which returns
// the member's `_value_`) and whose attribute lookup is the ordinary one. Any failure while
// checking answers false, so the caller falls back to reading `value`.
bool plain_enum_type(PyTypeObject* type) {
  // Cached for the process only after a successful lookup; a failed lookup is cleared and retried
  // on the next call.
  static PyObject* enum_class = nullptr;
  static PyObject* value_property = nullptr;
  if (!enum_class) {
    Ref module(PyImport_ImportModule("enum"));
    Ref cls(module ? PyObject_GetAttrString(module.get(), "Enum") : nullptr);
    Ref dict(cls ? PyObject_GetAttrString(cls.get(), "__dict__") : nullptr);
    Ref property(dict ? PyMapping_GetItemString(dict.get(), "value") : nullptr);
    if (!property || !PyType_Check(cls.get())) {
      PyErr_Clear();
      return false;
    }
    enum_class = cls.release();  // kept for the life of the process
    value_property = property.release();
  }
  // A class with its own attribute lookup could make `value` return something else, so only the
  // generic lookup qualifies.
  if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(enum_class)) ||
      PyType_GetSlot(type, Py_tp_getattro) != reinterpret_cast<void*>(PyObject_GenericGetAttr)) {
    return false;
  }
  Ref mro(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__mro__"));
  if (!mro || !PyTuple_Check(mro.get())) {
    PyErr_Clear();
    return false;
  }
  // The first class in the MRO whose dict defines `value` decides: a subclass that overrides
  // `value` makes the type not plain.
  for (Py_ssize_t i = 0; i < PyTuple_Size(mro.get()); ++i) {
    Ref dict(PyObject_GetAttrString(PyTuple_GetItem(mro.get(), i), "__dict__"));
    if (!dict) {
      PyErr_Clear();
      return false;
    }
    if (!PyMapping_HasKeyString(dict.get(), "value")) continue;
    Ref found(PyMapping_GetItemString(dict.get(), "value"));
    if (!found) PyErr_Clear();
    return found.get() == value_property;
  }
  return false;
}

// obj.value. For members of ordinary Enum classes this reads `_value_`, which is what the
// `value` property returns, without running the property's Python code (the costliest
// attribute read of a span). The answer per class is remembered for a bounded set of classes.
bool value_of(PyObject* v, Ref* out) {
  struct Known {
    PyObject* type;  // a strong reference, so the address cannot be reused
    bool plain;
  };
  // Up to 32 classes are remembered by linear search, each pinned by a reference held for the life
  // of the process; classes beyond that are checked again on every call.
  static Known known[32];
  static size_t count = 0;
  PyTypeObject* type = Py_TYPE(v);
  bool plain = false;
  size_t i = 0;
  while (i < count && known[i].type != reinterpret_cast<PyObject*>(type)) ++i;
  if (i < count) {
    plain = known[i].plain;
  } else {
    plain = plain_enum_type(type);
    if (count < std::size(known)) {
      Py_INCREF(reinterpret_cast<PyObject*>(type));
      known[count++] = {reinterpret_cast<PyObject*>(type), plain};
    }
  }
  if (plain) {
    *out = Ref(PyObject_GetAttr(v, names()->_value_));
    if (*out) return true;
    PyErr_Clear();  // not set up as Enum expects; let the property decide
  }
  // The general path reads `value` through normal attribute access, running any property.
  return get(v, names()->value, out);
}

}  // namespace

bool enum_value_text(PyObject* v, std::string* out) {
  Ref value;
  if (!value_of(v, &value)) {
    // Only a missing attribute becomes the "enum member" TypeError; any other exception raised by
    // the object passes through.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;  // the host's own error
    PyErr_Clear();
    return type_error(v, "an enum member whose value is a str");
  }
  if (PyUnicode_Check(value.get())) return to_str(value.get(), out);
  // A non-str value raises TypeError naming the value's type.
  Ref tname = type_name(value.get());
  if (!tname) return false;
  PyErr_Format(PyExc_TypeError, "expected an enum member whose value is a str, got a value of type %U",
               tname.get());
  return false;
}

bool name_field(PyObject* obj, PyObject* name) {
  // Only these three kinds are rewritten; anything else is left as it is and false is returned.
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_AttributeError) &&
      !PyErr_ExceptionMatches(PyExc_OverflowError)) {
    return false;
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing yields an exception instance, and the traceback is attached so the chained cause
  // keeps it.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Ref t(type), original(value), tb(traceback);
  if (!original) return false;
  static PyObject* field_key = PyUnicode_InternFromString("field");
  if (!field_key) return false;
  // An inner name_field already set `field`, so the innermost location is kept and the outer
  // object does not prefix it again.
  if (PyObject_HasAttr(original.get(), field_key)) {  // a nested object's field, named already
    PyErr_Restore(t.release(), original.release(), tb.release());
    return false;
  }
  PyObject* kind =
      PyErr_GivenExceptionMatches(t.get(), PyExc_OverflowError) ? PyExc_OverflowError : PyExc_TypeError;
  Ref owner = type_name(obj);
  // For an object of type T and attribute n this gives "T.n", and the message becomes "T.n: "
  // followed by str() of the original error.
  Ref field(owner ? PyUnicode_FromFormat("%U.%U", owner.get(), name) : nullptr);
  Ref message(field ? PyUnicode_FromFormat("%U: %S", field.get(), original.get()) : nullptr);
  Ref error(message ? PyObject_CallFunctionObjArgs(kind, message.get(), nullptr) : nullptr);
  // If building the new error fails, false is returned with that failure's exception set in place
  // of the original.
  if (!error || PyObject_SetAttr(error.get(), field_key, field.get()) < 0) return false;
  // SetCause steals the reference, hence release().
  PyException_SetCause(error.get(), original.release());  // steals the cause
  PyErr_SetObject(kind, error.get());
  return false;
}

bool enum_or_str_text(PyObject* v, std::string* out) {
  // An exact str skips the `value` lookup; other objects, including str subclasses, try `value`
  // first.
  if (!PyUnicode_CheckExact(v)) {  // a plain str has no `value`; skip the lookup
    Ref value;
    value_of(v, &value);
    // A present `value` must be a str; a missing one (AttributeError) falls back to reading the
    // object itself as a str.
    if (value) return to_str(value.get(), out);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
  }
  return to_str(v, out);
}

namespace {

// The value rule for pairs: exact bool, then a 64-bit integer, then a float, then a str.
bool pair_value(PyObject* v, schema::AnyValue* out) {
  // bool is checked before int because bool is an int subclass; True stays a bool, not 1.
  if (PyBool_Check(v)) {
    *out = schema::AnyValue::of_bool(v == Py_True);
    return true;
  }
  if (PyLong_Check(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) return false;
    // An int that overflows 64 bits falls through to the float branch, so 2**64 becomes a double,
    // while an int too large for a double raises OverflowError there, is cleared, and then fails
    // as a non-str.
    if (!overflow) {
      *out = schema::AnyValue::of_int(x);
      return true;
    }
  } else if (!PyFloat_Check(v) && !PyUnicode_Check(v)) {
    long long x;
    // Objects with __index__ (other than float and str) become ints; otherwise the error is
    // cleared and float, then str, is tried.
    if (index_to_ll(v, &x)) {
      *out = schema::AnyValue::of_int(x);
      return true;
    }
    PyErr_Clear();
  }
  if (!PyUnicode_Check(v)) {
    double d = PyFloat_AsDouble(v);
    if (!(d == -1.0 && PyErr_Occurred())) {
      *out = schema::AnyValue::of_double(d);
      return true;
    }
    PyErr_Clear();
  }
  std::string s;
  if (!to_str(v, &s)) return false;
  *out = schema::AnyValue::of_string(std::move(s));
  return true;
}

bool item(PyObject* element, Py_ssize_t i, Ref* out) {
  // Tuples long enough use the borrowed item directly; anything else is indexed through obj[i],
  // where a short sequence raises IndexError.
  if (PyTuple_Check(element) && PyTuple_Size(element) > i) {
    *out = Ref::borrow(PyTuple_GetItem(element, i));
    return true;
  }
  Ref index(PyLong_FromSsize_t(i));
  if (!index) return false;
  *out = Ref(PyObject_GetItem(element, index.get()));
  return static_cast<bool>(*out);
}

}  // namespace

bool pairs(PyObject* v, std::vector<schema::KeyValue>* out) {
  Ref it(PyObject_GetIter(v));
  if (!it) return false;
  for (;;) {
    Ref element(PyIter_Next(it.get()));
    // A null from the iterator with no exception set is the normal end.
    if (!element) return !PyErr_Occurred();
    Ref key, value;
    schema::KeyValue& kv = out->emplace_back();  // on failure the caller drops the whole record
    // Each element needs a str at index 0 and a value at index 1; any further items are ignored.
    if (!item(element.get(), 0, &key) || !to_str(key.get(), &kv.key) || !item(element.get(), 1, &value) ||
        !pair_value(value.get(), &kv.value.emplace())) {
      return false;
    }
  }
}

bool id_bytes(PyObject* v, std::string* out) {
  Ref value;
  // The `value` attribute is converted by to_bytes, whose errors are not given a field name here.
  return get(v, names()->value, &value) && to_bytes(value.get(), out);
}

}  // namespace korvel::python::model
