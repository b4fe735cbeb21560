// codec.encode_envelope_py and codec.decode_envelope_py (aliased as encode_envelope and
// decode_envelope when the codec module is filled).
#pragma once

#include "python/py.h"

namespace korvel::python {
extern PyMethodDef encode_envelope_py_def;
extern PyMethodDef decode_envelope_py_def;
}  // namespace korvel::python
