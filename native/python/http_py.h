// Python classes of the HTTP family: the HTTP/1.x and HTTP/2 parsers with their records, and
// the gRPC framing functions with theirs. Each type getter returns a borrowed type object,
// built on first use.
#pragma once

#include "python/py.h"

namespace korvel::python {

PyObject* http1_parser_type();
PyObject* raw_http_message_type();
PyObject* http2_parser_type();
PyObject* http2_transaction_type();
PyObject* grpc_message_type();
PyObject* grpc_frames_type();

extern PyMethodDef parse_grpc_frames_def;
extern PyMethodDef grpc_status_name_def;

}  // namespace korvel::python
