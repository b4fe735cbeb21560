/*
 * Exposes the declared span vocabulary to Python through one function that takes no arguments and
 * returns a dict mapping each table name to a dict from korvel value to proto number.
 */
#include "python/vocabulary_py.h"

#include "python/args.h"
#include "schema/vocabulary.h"

namespace korvel::python {
namespace {

PyObject* vocabulary_tables(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* none_given[1];
    if (!parse_args(args, kwargs, "vocabulary_tables", nullptr, 0, none_given)) return nullptr;
    Dict outer;
    for (const schema::vocab::VocabularyTable& table : schema::vocab::vocabulary_tables()) {
      Dict inner;
      for (const schema::vocab::VocabularyEntry& e : table.entries) {
        // Every failed step returns null at once, so callers get either the whole mapping or null.
        if (!inner.set(e.korvel_value, to_py_int(e.number))) return nullptr;
      }
      if (!outer.set(table.name, inner.release())) return nullptr;
    }
    return outer.release();
  });
}

}  // namespace

PyMethodDef vocabulary_tables_def = {
    "vocabulary_tables", as_cfunction(&vocabulary_tables), METH_VARARGS | METH_KEYWORDS,
    "vocabulary_tables()\n--\n\n"
    "The declared span vocabulary, as `{enum name: {korvel value: proto number}}`."};

}  // namespace korvel::python
