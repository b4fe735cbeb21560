// Python classes of the HTTP family: the HTTP/1.x and HTTP/2 parsers with their records, and
// the gRPC framing functions with theirs. Each type getter returns a borrowed type object,
// built on first use.
#pragma once

#include "python/py.h"

namespace korvel::py {

PyObject* http1_parser_type();
PyObject* raw_http_message_type();

}  // namespace korvel::py
