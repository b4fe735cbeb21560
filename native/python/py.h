// The binding layer's shared machinery: owned references, conversions to Python, the
// exception guard that keeps C++ exceptions out of the interpreter, the interpreter-lock
// release, and the module "add" operation. Only files under native/python include Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>  // abi::__forced_unwind, which only libstdc++ has
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::python {

// Whether the interpreter is finalizing; readable without the interpreter lock. A finalizing
// interpreter ends a daemon thread that asks for the lock back by unwinding its stack, and
// that thread does not hold the lock while the unwind runs our destructors.
extern int (*const interpreter_finalizing)();

// An owned (strong) reference, released on destruction. While the interpreter finalizes the
// reference is left as it is: the destructor may be running without the lock, and nothing
// needs to be released in a process that is ending.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() {
    if (p_ && !interpreter_finalizing()) Py_DECREF(p_);
  }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---- conversions to Python (new references, nullptr with an exception set on failure) ----

inline PyObject* to_py_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
inline PyObject* to_py_bytes(std::string_view s) {
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
inline PyObject* to_py_bool(bool b) {
  PyObject* r = b ? Py_True : Py_False;
  Py_INCREF(r);
  return r;
}
inline PyObject* to_py_int(int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py_uint(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py_float(double v) { return PyFloat_FromDouble(v); }
inline PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

// Absent optional values surface as None.
template <class T, class F>
PyObject* to_py_opt(const std::optional<T>& v, F convert) {
  return v ? convert(*v) : none();
}
inline PyObject* to_py_opt_str(const std::optional<std::string>& v) { return to_py_opt(v, to_py_str); }
inline PyObject* to_py_opt_bytes(const std::optional<std::string>& v) { return to_py_opt(v, to_py_bytes); }
inline PyObject* to_py_opt_int(const std::optional<int64_t>& v) { return to_py_opt(v, to_py_int); }

// A list built from a sequence of core values by a converter; nullptr on failure.
template <class Seq, class F>
PyObject* to_py_list(const Seq& seq, F convert) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(seq.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : seq) {
    PyObject* o = convert(item);
    if (!o) return nullptr;
    PyList_SetItem(list.get(), i++, o);  // steals o
  }
  return list.release();
}

// Builds one dict; `set` steals the value and fails (returns false) on a null value or a
// dict that could not be created. A key given as a view is any text (the later value of a
// repeated key wins); a C string key is a name written in the binding.
class Dict {
 public:
  Dict() : d_(PyDict_New()) {}
  explicit operator bool() const { return static_cast<bool>(d_); }
  bool set(const char* key, PyObject* value) {
    Ref v(value);
    return d_ && v && PyDict_SetItemString(d_.get(), key, v.get()) == 0;
  }
  bool set(std::string_view key, PyObject* value) {
    Ref v(value);
    Ref k(d_ && v ? to_py_str(key) : nullptr);
    return k && PyDict_SetItem(d_.get(), k.get(), v.get()) == 0;
  }
  PyObject* get() const { return d_.get(); }
  PyObject* release() { return d_.release(); }

 private:
  Ref d_;
};

// UTF-8 view of a str; valid while the str lives. nullptr data with an exception set on
// failure (a lone surrogate cannot be encoded).
bool str_view(PyObject* s, std::string_view* out);

// Full type names: the part before the last dot becomes the class's `__module__`, so that
// help(), pickling errors and the import under warnings-as-errors see where a class lives.
#define KORVEL_MODULE_NAME "korvel_sdk._korvel_native"
#define KORVEL_MODULE_CLASS(name) KORVEL_MODULE_NAME "." name
#define KORVEL_PROTOCOL_CLASS(name) KORVEL_MODULE_NAME ".protocol." name

// ---- failures ----

// Raises ValueError carrying `message` exactly (a core failure's text); returns nullptr.
PyObject* raise_value_error(std::string_view message);

// The `__name__` of `o`'s type (the limited API has no direct read before 3.11); nullptr
// with an exception set on failure.
Ref type_name(PyObject* o);

// Raises TypeError "expected <expected>, got <type name of v>"; returns false.
bool type_error(PyObject* v, const char* expected);

// Raised for a broken invariant inside the core; derives from BaseException so that
// ordinary `except Exception` handlers in the host do not swallow it.
PyObject* internal_fault_type();
void raise_internal_fault(const char* what);

// Keeps a thread that a finalizing interpreter is ending waiting, holding nothing, until the
// process exits: what is left of its stack must not run on without the lock.
[[noreturn]] void park_thread() noexcept;

// Runs a binding body so that no C++ exception reaches the interpreter: allocation
// failure becomes MemoryError, anything else the internal-fault exception. The one
// exception let through is the unwind by which a finalizing interpreter ends a daemon thread
// that ran Python code from within the body: it must go on to the thread's start, and
// raising a Python exception here, without the lock, would be wrong. libstdc++ names that
// unwind by a type; other C++ runtimes have none, and there it is known by when it happens,
// only while the interpreter finalizes; as they cannot rethrow it either (to them it is a
// foreign exception), the thread is parked there.
template <class R, class F>
R guard(R on_error, F&& body) {
  try {
    return body();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
#if !defined(__GLIBCXX__)
    if (interpreter_finalizing()) park_thread();
#endif
    raise_internal_fault("unknown C++ exception in the native core");
  }
  return on_error;
}
template <class F>
PyObject* guarded(F&& body) {
  return guard<PyObject*>(nullptr, std::forward<F>(body));
}

// The bookkeeping of calls that run with the interpreter lock released, so that the process
// can end and fork while such calls run elsewhere.
namespace released_calls {

// Counts this thread's call in, then releases the lock; the count is raised while the lock is
// still held, so a thread that holds the lock sees every thread working without it.
PyThreadState* begin();

// Counts the call out, then takes the lock back. A daemon thread that asks for the lock while
// the interpreter is finalizing is never given it again; the interpreter ends such a thread
// with a forced unwind, which may not leave a destructor. The thread is then kept waiting
// instead, holding nothing, until the process exits.
void end(PyThreadState* state) noexcept;

// Set up once, when the module is first loaded: at the very end of interpreter finalization,
// before the process destroys its static objects (ours and those of the libraries we call),
// the exit waits until no thread is still working with the lock released (such threads finish
// their call and are then kept waiting in end(), so none can touch an object the exit has
// destroyed); and the child of a fork counts only the calls of the thread that forked, since
// the parent's other threads do not exist there.
void track();

}  // namespace released_calls

// Runs `call`, core work that touches nothing of Python, with the interpreter lock released,
// and returns what it returns (the lock is held again by then, also when it throws).
template <class F>
decltype(auto) without_lock(F&& call) {
  struct Released {
    PyThreadState* state = released_calls::begin();
    ~Released() { released_calls::end(state); }
  } released;
  return std::forward<F>(call)();
}

// Makes room for the items of a sequence by the length it reports. The length is only the
// object's claim: one that no process could hold raises MemoryError (as CPython's own
// containers do), and at most a modest room is taken up front, the rest growing as items
// actually arrive (where running out of memory is a MemoryError too, through the guard).
template <class C>
bool reserve_reported(C* out, Py_ssize_t n) {
  constexpr size_t kUpFront = 4096;
  // Half the address range: no platform gives a process more.
  constexpr size_t kMost = static_cast<size_t>(PTRDIFF_MAX / 2) / sizeof(typename C::value_type);
  if (n < 0 || static_cast<size_t>(n) > std::min(kMost, out->max_size())) {
    PyErr_NoMemory();
    return false;
  }
  out->reserve(std::min(static_cast<size_t>(n), kUpFront));
  return true;
}

// Sets module.name = value and appends name to module.__all__ (created on first use).
// Steals `value`. Returns false with an exception set on failure.
bool add(PyObject* module, const char* name, PyObject* value);

// A method-table entry's function pointer: the table stores every calling convention under
// one type.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

// A function object for a static method table entry, owned by `module`.
PyObject* make_function(PyMethodDef* def, PyObject* module);

}  // namespace korvel::python
