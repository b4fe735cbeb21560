// A decoded envelope rendered as dicts, lists and plain values for the host.
#pragma once

#include "python/py.h"
#include "schema/records.h"

namespace korvel::python {

// A new dict, or nullptr with an exception set.
PyObject* envelope_to_py(const schema::Envelope& envelope);

}  // namespace korvel::python
