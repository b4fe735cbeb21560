#include "python/vocabulary_py.h"

#include "python/args.h"
#include "schema/vocabulary.h"

namespace korvel::python {
namespace {

PyObject* vocabulary_tables(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* none_given[1];
    if (!parse_args(args, kwargs, "vocabulary_tables", nullptr, 0, none_given)) return nullptr;
    Ref outer(PyDict_New());
    if (!outer) return nullptr;
    for (const schema::vocab::VocabularyTable& table : schema::vocab::vocabulary_tables()) {
      Ref inner(PyDict_New());
      if (!inner) return nullptr;
      for (const schema::vocab::VocabularyEntry& e : table.entries) {
        Ref number(to_py_int(e.number));
        Ref key(to_py_str(e.korvel_value));
        if (!number || !key || PyDict_SetItem(inner.get(), key.get(), number.get()) < 0) return nullptr;
      }
      if (PyDict_SetItemString(outer.get(), table.name, inner.get()) < 0) return nullptr;
    }
    return outer.release();
  });
}

}  // namespace

PyMethodDef vocabulary_tables_def = {
    "vocabulary_tables", as_cfunction(&vocabulary_tables),
    METH_VARARGS | METH_KEYWORDS,
    "vocabulary_tables()\n--\n\n"
    "The declared span vocabulary, as `{enum name: {korvel value: proto number}}`."};

}  // namespace korvel::python
