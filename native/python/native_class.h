// One generic mechanism for every Python class over a core value: the class is described by
// a table of (attribute name, getter) pairs, optional methods and an optional constructor,
// and its type object is built on first use. Instances own one core value: on the heap, or
// in place inside the instance for record classes that give it room.
//
// Result classes have no constructor (calling them raises TypeError); parser classes add a
// constructor, methods and the exclusive-use guard.
//
// A class without methods is a value: all it holds is its attributes. Its instances compare
// equal when their types and attribute values are equal, hash by those values, and pickle (and
// copy) by them: through the constructor where there is one (its parameters are the attributes,
// in order), otherwise through the class's `_restore`, which gives a record that holds the
// values themselves in place of a core value.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/args.h"
#include "python/py.h"

namespace korvel::python {

struct NativeObject {
  PyObject_HEAD void* core;
  void (*destroy)(void*);
  PyObject* restored;  // a restored record's attribute values (a tuple); its core is then null
  bool busy;           // a method call holds the object exclusively
};

using Getter = PyObject* (*)(const void* core);

struct Attribute {
  const char* name;
  Getter get;
  const char* doc = nullptr;
};

struct ClassSpec {
  const char* name;
  const char* doc;  // starts with the text signature header for classes with a constructor
  std::vector<Attribute> attributes;
  PyMethodDef* methods = nullptr;  // static, nullptr-terminated
  newfunc construct = nullptr;     // nullptr: a result class
  bool subclassable = false;
  PyObject* type = nullptr;  // built on first use, then kept for the process
  std::vector<PyGetSetDef> getset{};
  std::vector<PyMethodDef> method_table{};  // `methods`, or those of a value class
  // Room for the core value inside each instance; 0: the value lives on the heap. Records that
  // come by the hundred from one call (frames, messages) keep their value in place, which
  // saves an allocation and a release per record.
  size_t inline_size = 0;
};

// A record class whose instances hold their value of type T in place.
template <class T>
ClassSpec in_place(ClassSpec cls) {
  static_assert(alignof(T) <= alignof(std::max_align_t));
  cls.inline_size = sizeof(T);
  return cls;
}

// Where an in-place core value starts: past the object, aligned for any value (the
// interpreter's allocator aligns objects as malloc does).
inline constexpr size_t kInlineOffset = (sizeof(NativeObject) + alignof(std::max_align_t) - 1) /
                                        alignof(std::max_align_t) * alignof(std::max_align_t);

// The type object (borrowed), built on first use. nullptr with an exception on failure.
PyObject* build_class_type(ClassSpec& cls);
inline PyObject* class_type(ClassSpec& cls) { return cls.type ? cls.type : build_class_type(cls); }

// A new instance of `type` owning `core` (destroyed by `destroy` if allocation fails).
PyObject* alloc_native(PyObject* type, void* core, void (*destroy)(void*));

template <class T>
void destroy_core(void* p) {
  delete static_cast<T*>(p);
}

template <class T>
void destroy_in_place(void* p) {
  static_cast<T*>(p)->~T();
}

// A new parser object of `type` owning `parser`, once the record classes its methods return
// exist, so that a feed never fails on building them.
template <class P>
PyObject* new_parser(PyTypeObject* type, std::initializer_list<ClassSpec*> records, P&& parser) {
  for (ClassSpec* cls : records) {
    if (!class_type(*cls)) return nullptr;
  }
  using V = std::decay_t<P>;
  return alloc_native(reinterpret_cast<PyObject*>(type), new V(std::forward<P>(parser)), &destroy_core<V>);
}

// Wraps a core value into a new instance of the class described by `cls`.
template <class T>
PyObject* wrap(ClassSpec& cls, T&& value) {
  PyObject* type = class_type(cls);
  if (!type) return nullptr;
  using V = std::decay_t<T>;
  if (sizeof(V) <= cls.inline_size) {
    Ref self(alloc_native(type, nullptr, nullptr));
    if (!self) return nullptr;
    NativeObject* obj = reinterpret_cast<NativeObject*>(self.get());
    obj->core = new (reinterpret_cast<char*>(obj) + kInlineOffset) V(std::forward<T>(value));
    obj->destroy = &destroy_in_place<V>;
    return self.release();
  }
  return alloc_native(type, new V(std::forward<T>(value)), &destroy_core<V>);
}

// A new list of record objects, each taking one value moved out of `values`.
template <class T>
PyObject* wrap_list(ClassSpec& cls, std::vector<T>& values) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list || values.empty()) return list.release();
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = wrap(cls, std::move(values[i]));
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

template <class T>
T& core_of(PyObject* self) {
  return *static_cast<T*>(reinterpret_cast<NativeObject*>(self)->core);
}

// Raises the RuntimeError of a call that found the object held by another.
void raise_busy();

// Takes a parser object exclusively for the duration of a method call; a second, overlapping
// call on the same object fails with RuntimeError instead of interleaving.
class Exclusive {
 public:
  explicit Exclusive(PyObject* self) : obj_(reinterpret_cast<NativeObject*>(self)), held_(!obj_->busy) {
    if (held_) {
      obj_->busy = true;
    } else {
      raise_busy();
    }
  }
  ~Exclusive() {
    if (held_) obj_->busy = false;
  }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
  explicit operator bool() const { return held_; }

 private:
  NativeObject* obj_;
  bool held_;
};

// For reading accessors: fails with RuntimeError while another call holds the object.
bool check_not_busy(PyObject* self);

// The two queries of every incremental parser whose core type has `disabled_reason(core)`
// (the latch reason, or nothing) and `buffered_len(core)` beside it, as methods.
template <class Core>
PyObject* parser_disabled_reason(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* given[1];
    if (!parse_args(args, kwargs, "disabled_reason", nullptr, 0, given)) return nullptr;
    if (!check_not_busy(self)) return nullptr;
    std::optional<std::string_view> reason = disabled_reason(core_of<Core>(self));
    return reason ? to_py_str(*reason) : none();
  });
}

template <class Core>
PyObject* parser_buffered_len(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* given[1];
    if (!parse_args(args, kwargs, "buffered_len", nullptr, 0, given)) return nullptr;
    if (!check_not_busy(self)) return nullptr;
    return to_py_uint(buffered_len(core_of<Core>(self)));
  });
}

}  // namespace korvel::python

// An attribute whose value is `expr`, computed from `v`, the core value of type T.
#define KORVEL_ATTR(T, attr_name, expr)                                        \
  ::korvel::python::Attribute {                                                \
    attr_name, [](const void* p_) -> PyObject* {                               \
      const T& v = *static_cast<const T*>(p_);                                 \
      return ::korvel::python::guarded([&]() -> PyObject* { return (expr); }); \
    }                                                                          \
  }
