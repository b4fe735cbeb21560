/*
 * Exposes three protocol parsers to Python: WebSocket and JSON-RPC parser classes whose instances
 * hold a core parser and return wrapped results from feed, and one function that parses a single
 * claude stream-json line. Each result type is described by a ClassSpec built once in a
 * function-local static, and each of its attributes is an expression over the wrapped core value
 * v. wrap and wrap_list pair a spec with core values. Constructors parse limits and options and
 * then call new_parser with the specs of the types the instance hands out. Feed calls take the
 * instance exclusively while the core parser runs, and each entry point defined here runs under
 * guarded.
 */
#include "python/stream_py.h"

#include "protocol/claude_stream.h"
#include "protocol/json_rpc.h"
#include "protocol/websocket.h"
#include "python/args.h"
#include "python/native_class.h"

namespace korvel::python {
namespace {

// ---------------------------------------------------------------- WebSocket

// A frame's opcode name. The seven names are made once and handed out again: every frame of a
// session carries one of them, and a str is immutable.
PyObject* opcode_to_py(uint8_t opcode) {
  // Slots are indexed by the opcode's low four bits and filled on first use; each cached str keeps
  // one reference for the life of the process, and every caller gets a new one. If creation fails,
  // the slot stays empty, nullptr is returned with the error, and a later call tries again.
  static PyObject* names[16] = {};
  PyObject*& name = names[opcode & 0x0F];
  if (!name) name = to_py_str(protocol::ws::opcode_name(opcode));
  Py_XINCREF(name);
  return name;
}

ClassSpec& ws_frame_spec() {
  // Built on the first call; every wrapped frame reads its attributes through this spec, with a
  // missing close code shown as None.
  static ClassSpec cls = in_place<protocol::ws::WsFrame>({
      KORVEL_PROTOCOL_CLASS("WsFrame"),
      "A single WS frame (for Python exposure).",
      {
          KORVEL_ATTR(protocol::ws::WsFrame, "fin", to_py_bool(v.fin)),
          KORVEL_ATTR(protocol::ws::WsFrame, "opcode", opcode_to_py(v.opcode)),
          KORVEL_ATTR(protocol::ws::WsFrame, "masked", to_py_bool(v.masked)),
          KORVEL_ATTR(protocol::ws::WsFrame, "payload_len", to_py_uint(v.payload_len)),
          KORVEL_ATTR(protocol::ws::WsFrame, "close_code", v.close_code ? to_py_uint(*v.close_code) : none()),
          [] {
            // Made inside a lambda so the attribute from KORVEL_ATTR can be given a doc string
            // before it is placed in the list.
            Attribute a = KORVEL_ATTR(protocol::ws::WsFrame, "compressed", to_py_bool(v.compressed));
            a.doc =
                "RSV1 of the message's first frame for data frames: the message was sent\n"
                "compressed (permessage-deflate). For control frames, their own RSV1.";
            return a;
          }(),
      },
  });
  return cls;
}

PyObject* frames_to_py(const std::vector<protocol::ws::WsFrame>& frames) {
  // Each frame is copied into its own wrapped object, as the frames are only borrowed here through
  // a const reference.
  return to_py_list(
      frames, [](const protocol::ws::WsFrame& f) { return wrap(ws_frame_spec(), protocol::ws::WsFrame(f)); });
}

ClassSpec& ws_feed_result_spec() {
  static ClassSpec cls{
      KORVEL_PROTOCOL_CLASS("WsFeedResult"),
      "Result of a single feed call (for Python exposure).",
      {
          KORVEL_ATTR(protocol::ws::WsFeedResult, "frames", frames_to_py(v.frames)),
          KORVEL_ATTR(protocol::ws::WsFeedResult, "messages",
                      to_py_list(v.messages, [](std::string_view m) { return to_py_bytes(m); })),
          [] {
            // Each inner list turns its string views into new str objects, so the converted result
            // does not depend on the core's storage afterwards.
            Attribute a =
                KORVEL_ATTR(protocol::ws::WsFeedResult, "message_limitations",
                            to_py_list(v.message_limitations, [](const std::vector<std::string_view>& marks) {
                              return to_py_list(marks, [](std::string_view m) { return to_py_str(m); });
                            }));
            a.doc =
                "One list per message, in the order of `messages`: what was lost of it.\n"
                "\"payload_compressed\": the message was sent compressed and its sample is not\n"
                "(all) inflated: no extension was given, or its data could not be inflated.\n"
                "\"ws_payload_truncated\": it inflated past `max_decoded_bytes`; the sample\n"
                "holds its start (a sender without context takeover is inflated only until\n"
                "the sample is full). Empty when nothing was lost.";
            return a;
          }(),
      },
  };
  return cls;
}

PyObject* ws_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"limits", "extensions", "from_client"};
    PyObject* given[3];
    // Arguments are matched by position or keyword against the three names; one that is not given
    // is left null in given.
    if (!parse_args(args, kwargs, "WsParser", names, given)) return nullptr;
    core::Limits limits;
    if (!arg_limits(given[0], "limits", &limits)) return nullptr;
    std::string_view extensions;
    // Absent and None mean the same here: no extensions, so deflate stays empty and compressed
    // messages are not inflated.
    const bool has_extensions = given[1] && given[1] != Py_None;
    if (has_extensions && !arg_str(given[1], "extensions", &extensions)) return nullptr;
    bool from_client = false;
    // from_client stays false when omitted or None; it only matters when extensions are given, as
    // it feeds the negotiation below.
    if (given[2] && given[2] != Py_None && !arg_bool(given[2], "from_client", &from_client)) return nullptr;
    std::optional<protocol::ws::Deflate> deflate;
    if (has_extensions) deflate = protocol::ws::negotiated_deflate(extensions, from_client);
    // The instance is created with the specs of the feed result and frame types it hands out.
    return new_parser(type, {&ws_feed_result_spec(), &ws_frame_spec()},
                      protocol::ws::make_parser(limits, deflate));
  });
}

PyObject* ws_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::string_view data;
    Ref keep;
    // keep lives to the end of the body, so whatever parse_feed_data puts in it stays held while
    // data is parsed.
    if (!parse_feed_data(args, nargs, kwnames, &data, &keep)) return nullptr;
    // Arguments are parsed before the instance is taken; when Exclusive cannot have it, the body
    // returns nullptr and the core parser is not touched.
    Exclusive hold(self);
    if (!hold) return nullptr;
    protocol::ws::WsFeedResult result;
    // Frames, messages and limitations are collected into result, which is then moved into the
    // wrapped object.
    protocol::ws::feed(core_of<protocol::ws::WsParser>(self), data, result);
    return wrap(ws_feed_result_spec(), std::move(result));
  });
}

PyObject* ws_is_disabled(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* given[1];
    // No arguments are accepted; this query only checks that the instance is not busy, instead of
    // holding it.
    if (!parse_args(args, kwargs, "is_disabled", nullptr, 0, given)) return nullptr;
    if (!check_not_busy(self)) return nullptr;
    return to_py_bool(protocol::ws::is_disabled(core_of<protocol::ws::WsParser>(self)));
  });
}

// Each doc opens with a text signature ending in "--" and a blank line, from which CPython takes
// __text_signature__; the all-null entry ends the table.
PyMethodDef ws_methods[] = {
    {"feed", as_cfunction(&ws_feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"is_disabled", as_cfunction(&ws_is_disabled), METH_VARARGS | METH_KEYWORDS,
     "is_disabled($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

ClassSpec& ws_parser_spec() {
  // No attributes of its own: the parser is reached only through these methods, and ws_new builds
  // each instance.
  static ClassSpec cls{
      KORVEL_PROTOCOL_CLASS("WsParser"),
      "WsParser(limits=None, extensions=None, from_client=False)\n--\n\n"
      "Incremental WS stream parser for one direction (for Python exposure).",
      {},
      ws_methods,
      &ws_new,
  };
  return cls;
}

// ---------------------------------------------------------------- JSON-RPC

ClassSpec& json_rpc_message_spec() {
  using protocol::jsonrpc::JsonRpcMessage;
  static ClassSpec cls = in_place<JsonRpcMessage>({
      KORVEL_PROTOCOL_CLASS("JsonRpcMessage"),
      "A single parsed JSON-RPC message (for Python exposure).",
      {
          KORVEL_ATTR(JsonRpcMessage, "kind", to_py_str(v.kind)),
          KORVEL_ATTR(JsonRpcMessage, "id", to_py_opt_str(v.id)),
          KORVEL_ATTR(JsonRpcMessage, "method", to_py_opt_str(v.method)),
          KORVEL_ATTR(JsonRpcMessage, "params", to_py_opt_bytes(v.params)),
          KORVEL_ATTR(JsonRpcMessage, "result", to_py_opt_bytes(v.result)),
          KORVEL_ATTR(JsonRpcMessage, "error", to_py_opt_bytes(v.error)),
      },
  });
  return cls;
}

PyObject* json_rpc_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"limits"};
    PyObject* given[1];
    if (!parse_args(args, kwargs, "JsonRpcParser", names, given)) return nullptr;
    core::Limits limits;
    if (!arg_limits(given[0], "limits", &limits)) return nullptr;
    // Only the message spec is passed, since feed returns a plain list of messages.
    return new_parser(type, {&json_rpc_message_spec()}, protocol::jsonrpc::make_parser(limits));
  });
}

PyObject* json_rpc_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::string_view data;
    Ref keep;
    if (!parse_feed_data(args, nargs, kwnames, &data, &keep)) return nullptr;
    Exclusive hold(self);
    if (!hold) return nullptr;
    // Messages parsed from this chunk are appended to out and returned as a list of wrapped
    // messages; a chunk that yields none gives an empty list.
    std::vector<protocol::jsonrpc::JsonRpcMessage> out;
    protocol::jsonrpc::feed(core_of<protocol::jsonrpc::JsonRpcParser>(self), data, out);
    return wrap_list(json_rpc_message_spec(), out);
  });
}

// disabled_reason and buffered_len are template instances over JsonRpcParser rather than functions
// written here.
PyMethodDef json_rpc_methods[] = {
    {"feed", as_cfunction(&json_rpc_feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"disabled_reason", as_cfunction(&parser_disabled_reason<protocol::jsonrpc::JsonRpcParser>),
     METH_VARARGS | METH_KEYWORDS,
     "disabled_reason($self)\n--\n\n"
     "The failure marker once the parser has latched off, or None while it still parses "
     "normally."},
    {"buffered_len", as_cfunction(&parser_buffered_len<protocol::jsonrpc::JsonRpcParser>),
     METH_VARARGS | METH_KEYWORDS, "buffered_len($self)\n--\n\nBytes currently held awaiting a newline."},
    {nullptr, nullptr, 0, nullptr},
};

ClassSpec& json_rpc_parser_spec() {
  static ClassSpec cls{
      KORVEL_PROTOCOL_CLASS("JsonRpcParser"),
      "JsonRpcParser(limits=None)\n--\n\n"
      "Incremental JSON-RPC parser for a one-directional byte stream.",
      {},
      json_rpc_methods,
      &json_rpc_new,
  };
  return cls;
}

// ---------------------------------------------------------------- stream-json

using protocol::claude_stream::ClaudeStreamEvent;

// (id, name, input) with the input's JSON text as a list of byte values.
PyObject* tool_use_to_py(const protocol::claude_stream::ToolUse& t) {
  // Each item is set as soon as it is made, so if a later one fails, the Ref releases the tuple
  // together with the items already in it; PyTuple_SetItem takes each reference.
  Ref tuple(PyTuple_New(3));
  if (!tuple) return nullptr;
  PyObject* id = to_py_str(t.id);
  if (!id) return nullptr;
  PyTuple_SetItem(tuple.get(), 0, id);
  PyObject* name = to_py_str(t.name);
  if (!name) return nullptr;
  PyTuple_SetItem(tuple.get(), 1, name);
  // Each byte becomes an int from 0 to 255, read as unsigned so bytes above 127 do not turn
  // negative; e.g. the text {} gives [123, 125].
  PyObject* input = to_py_list(t.input_json, [](char c) { return to_py_int(static_cast<unsigned char>(c)); });
  if (!input) return nullptr;
  PyTuple_SetItem(tuple.get(), 2, input);
  return tuple.release();
}

ClassSpec& claude_stream_event_spec() {
  // Flat: every field of every event kind is an attribute, and an absent optional reads as None.
  static ClassSpec cls{
      KORVEL_PROTOCOL_CLASS("ClaudeStreamEvent"),
      "One parsed claude stream-json event (flat; kind discriminates).",
      {
          KORVEL_ATTR(ClaudeStreamEvent, "kind", to_py_str(v.kind)),
          KORVEL_ATTR(ClaudeStreamEvent, "session_id", to_py_opt_str(v.session_id)),
          KORVEL_ATTR(ClaudeStreamEvent, "model", to_py_opt_str(v.model)),
          KORVEL_ATTR(ClaudeStreamEvent, "message_id", to_py_opt_str(v.message_id)),
          KORVEL_ATTR(ClaudeStreamEvent, "stop_reason", to_py_opt_str(v.stop_reason)),
          KORVEL_ATTR(ClaudeStreamEvent, "tool_result_id", to_py_opt_str(v.tool_result_id)),
          KORVEL_ATTR(ClaudeStreamEvent, "parent_tool_use_id", to_py_opt_str(v.parent_tool_use_id)),
          KORVEL_ATTR(ClaudeStreamEvent, "subtype", to_py_opt_str(v.subtype)),
          KORVEL_ATTR(ClaudeStreamEvent, "task_id", to_py_opt_str(v.task_id)),
          KORVEL_ATTR(ClaudeStreamEvent, "task_status", to_py_opt_str(v.task_status)),
          KORVEL_ATTR(ClaudeStreamEvent, "task_tool_use_id", to_py_opt_str(v.task_tool_use_id)),
          KORVEL_ATTR(ClaudeStreamEvent, "content_json", to_py_opt_bytes(v.content_json)),
          KORVEL_ATTR(ClaudeStreamEvent, "tool_uses", to_py_list(v.tool_uses, tool_use_to_py)),
          KORVEL_ATTR(ClaudeStreamEvent, "input_tokens", to_py_opt_int(v.input_tokens)),
          KORVEL_ATTR(ClaudeStreamEvent, "output_tokens", to_py_opt_int(v.output_tokens)),
          KORVEL_ATTR(ClaudeStreamEvent, "cache_read_tokens", to_py_opt_int(v.cache_read_tokens)),
          KORVEL_ATTR(ClaudeStreamEvent, "cache_creation_tokens", to_py_opt_int(v.cache_creation_tokens)),
          KORVEL_ATTR(ClaudeStreamEvent, "num_turns", to_py_opt_int(v.num_turns)),
          KORVEL_ATTR(ClaudeStreamEvent, "total_cost_usd",
                      v.total_cost_usd ? to_py_float(*v.total_cost_usd) : none()),
          KORVEL_ATTR(ClaudeStreamEvent, "duration_ms", to_py_opt_int(v.duration_ms)),
          KORVEL_ATTR(ClaudeStreamEvent, "duration_api_ms", to_py_opt_int(v.duration_api_ms)),
          KORVEL_ATTR(ClaudeStreamEvent, "is_error", to_py_bool(v.is_error)),
      },
  };
  return cls;
}

PyObject* parse_claude_stream_line_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"data", "outbound"};
    PyObject* given[2];
    if (!parse_args(args, kwargs, "parse_claude_stream_line", names, given)) return nullptr;
    std::string_view data;
    Ref keep;
    bool outbound = false;
    // data is taken as bytes, with keep holding what backs the view, and outbound as a bool;
    // either failing returns nullptr.
    if (!arg_bytes(given[0], "data", &data, &keep) || !arg_bool(given[1], "outbound", &outbound))
      return nullptr;
    std::optional<ClaudeStreamEvent> event =
        protocol::claude_stream::parse_claude_stream_line(data, outbound);
    if (!event) return none();
    // The parsed event is moved into its wrapped object.
    return wrap(claude_stream_event_spec(), std::move(*event));
  });
}

}  // namespace

// Outside the anonymous namespace, so the module can register this function through its
// method-table entry.
PyMethodDef parse_claude_stream_line_def = {
    "parse_claude_stream_line", as_cfunction(&parse_claude_stream_line_py), METH_VARARGS | METH_KEYWORDS,
    "parse_claude_stream_line(data, outbound)\n--\n\n"
    "Parse one stream-json line. Returns None for unknown/non-semantic lines."};

// Each returns the class object for a spec, and calling the spec function builds that spec on
// first use through its static.
PyObject* json_rpc_parser_type() { return class_type(json_rpc_parser_spec()); }
PyObject* json_rpc_message_type() { return class_type(json_rpc_message_spec()); }
PyObject* ws_parser_type() { return class_type(ws_parser_spec()); }
PyObject* ws_feed_result_type() { return class_type(ws_feed_result_spec()); }
PyObject* ws_frame_type() { return class_type(ws_frame_spec()); }
PyObject* claude_stream_event_type() { return class_type(claude_stream_event_spec()); }

}  // namespace korvel::python
