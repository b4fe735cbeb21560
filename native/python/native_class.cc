#include "python/native_class.h"

namespace korvel::py {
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

}  // namespace

PyObject* class_type(ClassSpec& cls) {
  if (cls.type) return cls.type;
  cls.getset.clear();
  for (const Attribute& a : cls.attributes) {
    cls.getset.push_back(PyGetSetDef{a.name, &get_attribute, nullptr, a.doc,
                                      const_cast<Attribute*>(&a)});
  }
  cls.getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&native_dealloc)});
  slots.push_back({Py_tp_getset, cls.getset.data()});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(cls.construct ? cls.construct : &refuse_construction)});
  if (cls.methods) slots.push_back({Py_tp_methods, cls.methods});
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (cls.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  PyType_Spec type_spec{cls.name, static_cast<int>(sizeof(NativeObject)), 0, flags, slots.data()};
  cls.type = PyType_FromSpec(&type_spec);
  return cls.type;
}

PyObject* alloc_native(PyObject* type, void* core, void (*destroy)(void*)) {
  PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc_fn = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc_fn(tp, 0);
  if (!self) {
    destroy(core);
    return nullptr;
  }
  NativeObject* obj = reinterpret_cast<NativeObject*>(self);
  obj->core = core;
  obj->destroy = destroy;
  obj->busy = false;
  return self;
}

Exclusive::Exclusive(PyObject* self) : obj_(reinterpret_cast<NativeObject*>(self)), held_(false) {
  if (obj_->busy) {
    PyErr_SetString(PyExc_RuntimeError, "parser object is already in use by another call");
    return;
  }
  obj_->busy = true;
  held_ = true;
}

Exclusive::~Exclusive() {
  if (held_) obj_->busy = false;
}

bool check_not_busy(PyObject* self) {
  if (reinterpret_cast<NativeObject*>(self)->busy) {
    PyErr_SetString(PyExc_RuntimeError, "parser object is already in use by another call");
    return false;
  }
  return true;
}

}  // namespace korvel::py
