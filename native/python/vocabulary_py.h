/*
 * Shares vocabulary_tables_def, the Python method record for vocabulary_tables, across files.
 */
#pragma once

#include "python/py.h"

namespace korvel::python {
extern PyMethodDef vocabulary_tables_def;
}
