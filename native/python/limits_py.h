// The Python `Limits` class and `limits_defaults()`, both derived from the core record's
// field list.
#pragma once

#include "core/limits.h"
#include "python/py.h"

namespace korvel::python {

PyObject* limits_type();                   // borrowed; built on first use
core::Limits limits_of(PyObject* limits);  // the core value of a Limits instance
extern PyMethodDef limits_defaults_def;

}  // namespace korvel::python
