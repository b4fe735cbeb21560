/*
 * Turns a ClassSpec into a Python heap type and supplies the slot functions those types share.
 * build_class_type fills the spec's getset and method tables and picks the slots: a constructor or
 * a refusal, repr when there are attributes, and comparison, hash and pickling for value classes.
 * It then records the type with its spec in a process-wide list. Later slot calls find an
 * instance's spec in that list by type check and read each attribute either through its getter on
 * the core value or, for records made by _restore, from the stored tuple.
 */
#include "python/native_class.h"

#include <iterator>
#include <string_view>

#include "python/attribute_docs.h"

namespace korvel::python {
namespace {

// The classes built so far, for the representation, comparison and pickling to find an
// instance's attribute table.
std::vector<std::pair<PyObject*, const ClassSpec*>>& built_classes() {
  // Created on first call and never shrinks. Each successful build_class_type appends one entry
  // holding a raw pointer to its ClassSpec, so that spec has to stay alive as long as the type.
  static std::vector<std::pair<PyObject*, const ClassSpec*>> classes;
  return classes;
}

// Linear scan with PyObject_TypeCheck, so an instance of a Python subclass also matches its native
// base. The loop does not stop at a match, so when several entries match, the last one in build
// order wins; with no match it sets TypeError and returns nullptr.
const ClassSpec* spec_of(PyObject* self) {
  const ClassSpec* cls = nullptr;
  for (const auto& [type, table] : built_classes()) {
    if (PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) cls = table;
  }
  if (!cls) PyErr_SetString(PyExc_TypeError, "not an instance of a native class");
  return cls;
}

// A copy of `v` whose lists and dicts (at any depth) are new, so that changing a value read
// from a restored record cannot change the record.
PyObject* fresh_copy(PyObject* v) {
  // Lists and tuples are rebuilt item by item and keep their own kind, so a tuple that holds lists
  // still gets new lists.
  if (PyList_Check(v) || PyTuple_Check(v)) {
    const Py_ssize_t n = PySequence_Size(v);
    // A negative size means the size query failed and its exception is already set.
    if (n < 0) return nullptr;
    Ref out(PyList_Check(v) ? PyList_New(n) : PyTuple_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item(PySequence_GetItem(v, i));
      PyObject* copy = item ? fresh_copy(item.get()) : nullptr;
      // On a failed item copy, `out` is released by Ref together with the items already stolen
      // into it.
      if (!copy) return nullptr;
      if (PyList_Check(v)) {
        PyList_SetItem(out.get(), i, copy);  // steals copy
      } else {
        PyTuple_SetItem(out.get(), i, copy);  // steals copy
      }
    }
    return out.release();
  }
  // Keys are reused as they are, because a dict key cannot be a list or dict; only values are
  // copied.
  if (PyDict_Check(v)) {
    Ref out(PyDict_New());
    if (!out) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &value)) {
      Ref copy(fresh_copy(value));
      if (!copy || PyDict_SetItem(out.get(), key, copy.get()) < 0) return nullptr;
    }
    return out.release();
  }
  // Every other value is returned as a new reference to the same object, not a copy.
  return Ref::borrow(v).release();
}

// Attribute `i` of the class `cls` of `self`.
PyObject* attribute_value(PyObject* self, const ClassSpec& cls, size_t i) {
  const NativeObject* obj = reinterpret_cast<NativeObject*>(self);
  // A restored record has a null core, so its values come from the tuple, copied so that a caller
  // cannot change the stored lists. `i` is in range because value_restore checked the tuple length
  // against the attribute count.
  if (obj->restored) return fresh_copy(PyTuple_GetItem(obj->restored, static_cast<Py_ssize_t>(i)));
  return cls.attributes[i].get(obj->core);
}

// `closure` is the Attribute entry that build_class_type stored in the getset row. For a restored
// record, the slot index is the entry's distance from the start of the spec's attribute vector:
// the third Attribute gives 2.
PyObject* get_attribute(PyObject* self, void* closure) {
  const Attribute* attr = static_cast<const Attribute*>(closure);
  const NativeObject* obj = reinterpret_cast<NativeObject*>(self);
  if (!obj->restored) return attr->get(obj->core);
  const ClassSpec* cls = spec_of(self);
  return cls ? attribute_value(self, *cls, static_cast<size_t>(attr - cls->attributes.data())) : nullptr;
}

void native_dealloc(PyObject* self) {
  NativeObject* obj = reinterpret_cast<NativeObject*>(self);
  // `destroy` is delete for heap cores and only the destructor for in-place cores, whose storage
  // goes with the object. Restored records have a null core, so only their tuple is released.
  if (obj->core && obj->destroy) obj->destroy(obj->core);
  obj->core = nullptr;
  Py_CLEAR(obj->restored);
  // The type is read before freeing because `self` is invalid once free_fn has run.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// The tp_new of every class without `construct`: calling the class raises TypeError naming it.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot create '%U' instances", name.get());
  return nullptr;
}

// ---- representation ----

// Byte and text values longer than this show their start and their full length.
constexpr Py_ssize_t kReprShown = 48;

// Declared ahead because sequence_repr and abbreviated_repr call each other for nested lists and
// tuples.
PyObject* abbreviated_repr(PyObject* v);

// Joins abbreviated_repr of each item with ", " inside the given brackets. A tuple holding one
// item x gives "(x,)", a list [x] gives "[x]", and an empty tuple gives "()".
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
  // A 100-byte value shows the repr of its first 48 bytes followed by "...(100 bytes)"; a value of
  // exactly 48 bytes shows in full.
  if (PyBytes_Check(v) && PyBytes_Size(v) > kReprShown) {
    Ref head(PyBytes_FromStringAndSize(PyBytes_AsString(v), kReprShown));
    return head ? PyUnicode_FromFormat("%R...(%zd bytes)", head.get(), PyBytes_Size(v)) : nullptr;
  }
  // Same rule, counted in code points rather than bytes.
  if (PyUnicode_Check(v) && PyUnicode_GetLength(v) > kReprShown) {
    Ref head(PyUnicode_Substring(v, 0, kReprShown));
    return head ? PyUnicode_FromFormat("%R...(%zd characters)", head.get(), PyUnicode_GetLength(v)) : nullptr;
  }
  if (PyList_Check(v)) return sequence_repr(v, "[", "]");
  if (PyTuple_Check(v)) return sequence_repr(v, "(", ")");
  // Dicts and all other types use plain repr, so long strings inside a dict are not shortened.
  return PyObject_Repr(v);
}

// "Name(attribute=value, ...)" over the class's attributes in table order.
PyObject* native_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const ClassSpec* cls = spec_of(self);
    Ref name = type_name(self);
    Ref parts(PyList_New(0));
    if (!cls || !name || !parts) return nullptr;
    // Values come through attribute_value, so restored records print from their tuple just as
    // other instances print from their core.
    for (size_t i = 0; i < cls->attributes.size(); ++i) {
      Ref value(attribute_value(self, *cls, i));
      Ref shown(value ? abbreviated_repr(value.get()) : nullptr);
      Ref part(shown ? PyUnicode_FromFormat("%s=%U", cls->attributes[i].name, shown.get()) : nullptr);
      if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    Ref sep(PyUnicode_FromString(", "));
    Ref joined(sep ? PyUnicode_Join(sep.get(), parts.get()) : nullptr);
    return joined ? PyUnicode_FromFormat("%U(%U)", name.get(), joined.get()) : nullptr;
  });
}

// ---- values ----

// The attribute values of `self` in table order, as a tuple.
PyObject* attribute_values(PyObject* self) {
  // Shared by comparison, hash and pickling, so all three see the same values in the same order.
  const ClassSpec* cls = spec_of(self);
  if (!cls) return nullptr;
  Ref values(PyTuple_New(static_cast<Py_ssize_t>(cls->attributes.size())));
  if (!values) return nullptr;
  for (size_t i = 0; i < cls->attributes.size(); ++i) {
    PyObject* v = attribute_value(self, *cls, i);
    if (!v) return nullptr;
    PyTuple_SetItem(values.get(), static_cast<Py_ssize_t>(i), v);  // steals v
  }
  return values.release();
}

PyObject* value_compare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyObject* {
    // Only == and != are handled, and only between objects of exactly the same type. Ordering, or
    // comparing a subclass instance with its base, returns NotImplemented so that Python falls
    // back to its default.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(self) != Py_TYPE(other)) return Py_NewRef(Py_NotImplemented);
    Ref mine(attribute_values(self));
    Ref theirs(mine ? attribute_values(other) : nullptr);
    // Tuple comparison goes attribute by attribute in table order.
    return theirs ? PyObject_RichCompare(mine.get(), theirs.get(), op) : nullptr;
  });
}

// `v` with its lists and tuples turned into tuples and its dicts into frozensets of their
// items, at any depth: what the hash of a value is taken over.
PyObject* frozen(PyObject* v) {
  // Lists become tuples so they can be hashed: ([1, 2], {'a': [3]}) becomes ((1, 2),
  // frozenset({('a', (3,))})).
  if (PyList_Check(v) || PyTuple_Check(v)) {
    const Py_ssize_t n = PySequence_Size(v);
    Ref out(n < 0 ? nullptr : PyTuple_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item(PySequence_GetItem(v, i));
      PyObject* f = item ? frozen(item.get()) : nullptr;
      if (!f) return nullptr;
      PyTuple_SetItem(out.get(), i, f);  // steals f
    }
    return out.release();
  }
  if (PyDict_Check(v)) {
    Ref items(PyList_New(0));
    if (!items) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &value)) {
      Ref f(frozen(value));
      Ref pair(f ? PyTuple_Pack(2, key, f.get()) : nullptr);
      if (!pair || PyList_Append(items.get(), pair.get()) < 0) return nullptr;
    }
    // A frozenset makes a dict's hash independent of its insertion order, matching dict equality.
    return PyFrozenSet_New(items.get());
  }
  // Other values pass through unchanged, so an unhashable type other than list or dict still makes
  // PyObject_Hash fail.
  return Ref::borrow(v).release();
}

// -1 is the error value the interpreter expects from a hash slot. Equal records hash equal because
// both hashes are taken over the same attribute values.
Py_hash_t value_hash(PyObject* self) {
  return guard<Py_hash_t>(-1, [&]() -> Py_hash_t {
    Ref values(attribute_values(self));
    Ref f(values ? frozen(values.get()) : nullptr);
    return f ? PyObject_Hash(f.get()) : -1;
  });
}

PyObject* value_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Ref values(attribute_values(self));
    if (!values) return nullptr;
    const ClassSpec* cls = spec_of(self);
    // A class with a constructor pickles as type(*values), which needs its parameters to be the
    // attributes in table order.
    if (cls && cls->construct) return Py_BuildValue("(OO)", type, values.get());
    // Looked up as an attribute, so it resolves only for classes whose method table kept
    // `_restore`, which build_class_type does only for classes without a constructor.
    Ref restore(PyObject_GetAttrString(type, "_restore"));
    return restore ? Py_BuildValue("(O(O))", restore.get(), values.get()) : nullptr;
  });
}

PyObject* value_restore(PyObject* type, PyObject* values) {
  return guarded([&]() -> PyObject* {
    const ClassSpec* cls = nullptr;
    // Requires identity with a built type, so calling `_restore` through a Python subclass raises
    // ValueError.
    for (const auto& [built, table] : built_classes()) {
      if (built == type) cls = table;
    }
    if (!cls) return raise_value_error("not a native record class");
    // The tuple needs exactly one item per attribute: a class of three attributes needs a 3-tuple.
    if (!PyTuple_Check(values) || PyTuple_Size(values) != static_cast<Py_ssize_t>(cls->attributes.size())) {
      PyErr_Format(PyExc_TypeError, "_restore() takes a tuple of %zu attribute values",
                   cls->attributes.size());
      return nullptr;
    }
    // Copied before allocation so that the stored tuple shares no list or dict with the unpickled
    // data.
    Ref copy(fresh_copy(values));
    Ref self(copy ? alloc_native(type, nullptr, nullptr) : nullptr);
    if (!self) return nullptr;
    // The object takes ownership of the tuple, and native_dealloc releases it.
    reinterpret_cast<NativeObject*>(self.get())->restored = copy.release();
    return self.release();
  });
}

// Order matters: build_class_type erases entry 1, `_restore`, for classes with a constructor. The
// all-null entry ends the table.
PyMethodDef value_methods[] = {
    {"__reduce__", as_cfunction(&value_reduce), METH_NOARGS, "The class and the attribute values."},
    {"_restore", as_cfunction(&value_restore), METH_O | METH_CLASS,
     "_restore(values)\n--\n\nA record of this class holding the attribute values given (for unpickling)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* build_class_type(ClassSpec& cls) {
  // Cleared first so that a retry after a failed build does not append the rows twice.
  cls.getset.clear();
  std::string_view short_name(cls.name);
  // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole name stays; "codec.Span"
  // gives "Span".
  short_name.remove_prefix(short_name.rfind('.') + 1);
  for (Attribute& a : cls.attributes) {
    // Fills in a missing doc and writes it back into the spec.
    if (!a.doc) a.doc = attribute_doc(short_name, a.name);
    // The closure points into `attributes`, so that vector must not reallocate once the type
    // exists.
    cls.getset.push_back(PyGetSetDef{a.name, &get_attribute, nullptr, a.doc, &a});
  }
  cls.getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&native_dealloc)});
  slots.push_back({Py_tp_getset, cls.getset.data()});
  // Every class gets a tp_new: its constructor, or the refusal.
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(cls.construct ? cls.construct : &refuse_construction)});
  if (cls.methods) slots.push_back({Py_tp_methods, cls.methods});
  if (!cls.attributes.empty()) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&native_repr)});
  // A value class is one with attributes and no methods.
  if (!cls.methods && !cls.attributes.empty()) {
    // A value class; only records without a constructor are restored through `_restore`.
    cls.method_table.assign(std::begin(value_methods), std::end(value_methods));
    if (cls.construct) cls.method_table.erase(cls.method_table.begin() + 1);
    slots.push_back({Py_tp_methods, cls.method_table.data()});
    slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&value_compare)});
    slots.push_back({Py_tp_hash, reinterpret_cast<void*>(&value_hash)});
  }
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (cls.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  // In-place cores live at kInlineOffset past the object start, so instances are made large enough
  // to hold that region.
  const size_t size = cls.inline_size ? kInlineOffset + cls.inline_size : sizeof(NativeObject);
  PyType_Spec type_spec{cls.name, static_cast<int>(size), 0, flags, slots.data()};
  // The slots vector is local, but getset and method tables live in the spec because the type
  // keeps pointers to them.
  cls.type = PyType_FromSpec(&type_spec);
  // Recorded only on success; a failed build leaves `type` null, so class_type tries again.
  if (cls.type) built_classes().emplace_back(cls.type, &cls);
  return cls.type;
}

PyObject* alloc_native(PyObject* type, void* core, void (*destroy)(void*)) {
  // No class here, nor a Python subclass of one, allocates otherwise.
  PyObject* self = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
  // On failure the core is destroyed here, so a caller passing ownership never leaks it; wrap
  // passes null for in-place cores.
  if (!self) {
    if (destroy) destroy(core);
    return nullptr;
  }
  NativeObject* obj = reinterpret_cast<NativeObject*>(self);
  obj->core = core;
  obj->destroy = destroy;
  obj->restored = nullptr;
  obj->busy = false;
  return self;
}

void raise_busy() { PyErr_SetString(PyExc_RuntimeError, "parser object is already in use by another call"); }

// Only reads the flag and never takes it; taking it is Exclusive's job.
bool check_not_busy(PyObject* self) {
  if (reinterpret_cast<NativeObject*>(self)->busy) {
    raise_busy();
    return false;
  }
  return true;
}

}  // namespace korvel::python
