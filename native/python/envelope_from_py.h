// The host's envelope object tree read into the korvel.v1 model, with the interpreter lock
// held. The first failing access or conversion stops the reading and its exception is left
// set, unchanged; nothing partial is kept by the caller.
#pragma once

#include "python/py.h"
#include "schema/records.h"

namespace korvel::python {

// `include_snapshots` false: the object needs no `state_snapshots` (the OTLP encoders).
bool envelope_from_py(PyObject* envelope, bool include_snapshots, schema::Envelope* out);

// One element of an envelope's `spans`.
bool span_from_py(PyObject* span, schema::Span* out);

}  // namespace korvel::python
