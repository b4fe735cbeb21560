#include "python/native_class.h"

#include <string_view>

#include "python/attribute_docs.h"

namespace korvel::python {
namespace {

PyObject* get_attribute(PyObject* self, void* closure) {
  const Attribute* attr = static_cast<const Attribute*>(closure);
  return attr->get(reinterpret_cast<NativeObject*>(self)->core);
}

void native_dealloc(PyObject* self) {
  NativeObject* obj = reinterpret_cast<NativeObject*>(self);
  if (obj->core && obj->destroy) obj->destroy(obj->core);
  obj->core = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot create '%U' instances", name.get());
  return nullptr;
}


// ---- representation ----

// Byte and text values longer than this show their start and their full length.
constexpr Py_ssize_t kReprShown = 48;

PyObject* abbreviated_repr(PyObject* v);

PyObject* sequence_repr(PyObject* v, const char* open, const char* close) {
  Ref parts(PyList_New(0));
  Py_ssize_t n = PySequence_Size(v);
  if (!parts || n < 0) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(v, i));
    Ref r(item ? abbreviated_repr(item.get()) : nullptr);
    if (!r || PyList_Append(parts.get(), r.get()) < 0) return nullptr;
  }
  Ref sep(PyUnicode_FromString(", "));
  Ref joined(sep ? PyUnicode_Join(sep.get(), parts.get()) : nullptr);
  if (!joined) return nullptr;
  const char* tail = (n == 1 && close[0] == ')') ? ",)" : close;  // a 1-tuple keeps its comma
  return PyUnicode_FromFormat("%s%U%s", open, joined.get(), tail);
}

// repr(v), except that long bytes and str show only their start and their length, inside
// lists and tuples too, so a record with a large body prints in a line or two.
PyObject* abbreviated_repr(PyObject* v) {
  if (PyBytes_Check(v) && PyBytes_Size(v) > kReprShown) {
    Ref head(PyBytes_FromStringAndSize(PyBytes_AsString(v), kReprShown));
    return head ? PyUnicode_FromFormat("%R...(%zd bytes)", head.get(), PyBytes_Size(v)) : nullptr;
  }
  if (PyUnicode_Check(v) && PyUnicode_GetLength(v) > kReprShown) {
    Ref head(PyUnicode_Substring(v, 0, kReprShown));
    return head ? PyUnicode_FromFormat("%R...(%zd characters)", head.get(), PyUnicode_GetLength(v)) : nullptr;
  }
  if (PyList_Check(v)) return sequence_repr(v, "[", "]");
  if (PyTuple_Check(v)) return sequence_repr(v, "(", ")");
  return PyObject_Repr(v);
}

// The classes built so far, for the representation to find an instance's attribute table.
std::vector<std::pair<PyObject*, const ClassSpec*>>& built_classes() {
  static std::vector<std::pair<PyObject*, const ClassSpec*>> classes;
  return classes;
}

// "Name(attribute=value, ...)" over the class's attributes in table order.
PyObject* native_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const ClassSpec* cls = nullptr;
    for (const auto& [type, table] : built_classes()) {
      if (PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) cls = table;
    }
    Ref name = type_name(self);
    Ref parts(PyList_New(0));
    if (!cls || !name || !parts) return nullptr;
    const void* core = reinterpret_cast<NativeObject*>(self)->core;
    for (const Attribute& a : cls->attributes) {
      Ref value(a.get(core));
      Ref shown(value ? abbreviated_repr(value.get()) : nullptr);
      Ref part(shown ? PyUnicode_FromFormat("%s=%U", a.name, shown.get()) : nullptr);
      if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    Ref sep(PyUnicode_FromString(", "));
    Ref joined(sep ? PyUnicode_Join(sep.get(), parts.get()) : nullptr);
    return joined ? PyUnicode_FromFormat("%U(%U)", name.get(), joined.get()) : nullptr;
  });
}

}  // namespace

PyObject* build_class_type(ClassSpec& cls) {
  cls.getset.clear();
  std::string_view short_name(cls.name);
  short_name.remove_prefix(short_name.rfind('.') + 1);
  for (Attribute& a : cls.attributes) {
    if (!a.doc) a.doc = attribute_doc(short_name, a.name);
    cls.getset.push_back(PyGetSetDef{a.name, &get_attribute, nullptr, a.doc, &a});
  }
  cls.getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&native_dealloc)});
  slots.push_back({Py_tp_getset, cls.getset.data()});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(cls.construct ? cls.construct : &refuse_construction)});
  if (cls.methods) slots.push_back({Py_tp_methods, cls.methods});
  if (!cls.attributes.empty()) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&native_repr)});
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (cls.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  const size_t size = cls.inline_size ? kInlineOffset + cls.inline_size : sizeof(NativeObject);
  PyType_Spec type_spec{cls.name, static_cast<int>(size), 0, flags, slots.data()};
  cls.type = PyType_FromSpec(&type_spec);
  if (cls.type) built_classes().emplace_back(cls.type, &cls);
  return cls.type;
}

PyObject* alloc_native(PyObject* type, void* core, void (*destroy)(void*)) {
  // No class here, nor a Python subclass of one, allocates otherwise.
  PyObject* self = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (!self) {
    if (destroy) destroy(core);
    return nullptr;
  }
  NativeObject* obj = reinterpret_cast<NativeObject*>(self);
  obj->core = core;
  obj->destroy = destroy;
  obj->busy = false;
  return self;
}

void raise_busy() { PyErr_SetString(PyExc_RuntimeError, "parser object is already in use by another call"); }

bool check_not_busy(PyObject* self) {
  if (reinterpret_cast<NativeObject*>(self)->busy) {
    raise_busy();
    return false;
  }
  return true;
}

}  // namespace korvel::python
