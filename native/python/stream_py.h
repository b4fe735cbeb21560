// Python classes of the stream family: the WebSocket parser with its frame and feed records,
// the JSON-RPC parser with its message record, and the stream-json line function with its
// event record; the AWS event-stream parser with its message record. Each type getter returns a borrowed type
// object, built on first use.
#pragma once

#include "python/py.h"

namespace korvel::python {

PyObject* json_rpc_parser_type();
PyObject* json_rpc_message_type();
PyObject* ws_parser_type();
PyObject* ws_feed_result_type();
PyObject* ws_frame_type();
PyObject* claude_stream_event_type();
extern PyMethodDef parse_claude_stream_line_def;
PyObject* event_stream_parser_type();
PyObject* event_stream_message_type();

}  // namespace korvel::python
