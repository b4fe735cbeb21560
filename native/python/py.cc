#include "python/py.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace korvel::python {
namespace {

int never_finalizing() { return 0; }

// The stable ABI answers the question only from 3.13 on; earlier versions export the same
// check under its older, private name.
int (*find_finalizing_check())() {
  for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
    if (void* check = dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<int (*)()>(check);
  }
  return &never_finalizing;
}

}  // namespace

int (*const interpreter_finalizing)() = find_finalizing_check();

namespace released_calls {
namespace {

// Threads working with the lock released, and how many of them this thread is (0 or 1: a
// released call never runs another).
std::atomic<int> running{0};
thread_local int running_here = 0;

void wait_at_exit() {
  // Calls always finish; the wait lasts as long as the longest call still running.
  const timespec pause_for{0, 1000000};
  while (running.load() > 0) nanosleep(&pause_for, nullptr);
}

void forget_other_threads() { running.store(running_here); }

}  // namespace

PyThreadState* begin() {
  running.fetch_add(1);
  ++running_here;
  return PyEval_SaveThread();
}

void end(PyThreadState* state) noexcept {
  --running_here;
  running.fetch_sub(1);
  try {
    PyEval_RestoreThread(state);
  } catch (...) {   // only the forced unwind leaves the interpreter here; not bound to a name,
                    // as it is no object
    park_thread();  // neither rethrown nor left
  }
}

void track() {
  // If the table of exit functions is full, exit works as before: without the wait.
  Py_AtExit(&wait_at_exit);
  pthread_atfork(nullptr, nullptr, &forget_other_threads);
}

}  // namespace released_calls

void park_thread() noexcept {
  for (;;) pause();
}

bool str_view(PyObject* s, std::string_view* out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) return false;
  *out = std::string_view(p, static_cast<size_t>(n));
  return true;
}

PyObject* raise_value_error(std::string_view message) {
  Ref text(to_py_str(message));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

Ref type_name(PyObject* o) {
  return Ref(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
}

bool type_error(PyObject* v, const char* expected) {
  Ref tname = type_name(v);
  if (tname) PyErr_Format(PyExc_TypeError, "expected %s, got %U", expected, tname.get());
  return false;
}

PyObject* internal_fault_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        KORVEL_MODULE_CLASS("InternalFault"),
        "A broken invariant inside the native core. Derives from BaseException so that it is "
        "not mistaken for an ordinary, recoverable error.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal_fault(const char* what) {
  PyObject* type = internal_fault_type();
  if (!type) return;  // the failure to create the type is the exception now
  PyErr_SetString(type, what);
}

bool add(PyObject* module, const char* name, PyObject* value) {
  Ref owned(value);
  if (!owned) return false;
  if (PyObject_SetAttrString(module, name, owned.get()) < 0) return false;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  Ref key(PyUnicode_FromString(name));
  return key && PyList_Append(all.get(), key.get()) == 0;
}

PyObject* make_function(PyMethodDef* def, PyObject* module) {
  Ref modname(PyModule_GetNameObject(module));
  if (!modname) return nullptr;
  return PyCFunction_NewEx(def, nullptr, modname.get());
}

}  // namespace korvel::python
