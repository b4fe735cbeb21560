#pragma once

#include "python/py.h"

namespace korvel::py {
extern PyMethodDef vocabulary_tables_def;
}
