// The `LlmSemantics` result class and `parse_llm_semantics`.
#pragma once

#include "python/py.h"

namespace korvel::python {

PyObject* llm_semantics_type();  // borrowed; built on first use
extern PyMethodDef parse_llm_semantics_def;

}  // namespace korvel::python
