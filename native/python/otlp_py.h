// codec.encode_otlp_traces, codec.encode_otlp_requests and codec.decode_otlp_traces.
#pragma once

#include "python/py.h"

namespace korvel::python {
extern PyMethodDef encode_otlp_traces_def;
extern PyMethodDef encode_otlp_requests_def;
extern PyMethodDef decode_otlp_traces_def;
}  // namespace korvel::python
