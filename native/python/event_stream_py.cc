// The AWS event-stream parser and its message record.
#include "protocol/event_stream.h"
#include "python/args.h"
#include "python/native_class.h"
#include "python/stream_py.h"

namespace korvel::python {
namespace {

namespace es = protocol::event_stream;

// A header value as botocore gives it: bool, int (timestamps in milliseconds), str, or bytes
// (byte arrays and UUIDs).
PyObject* header_value_to_py(const es::EventStreamHeader& h) {
  // Both bool types take their truth value from integer being nonzero, not from the type tag
  // itself.
  switch (h.type) {
    case es::HeaderType::BoolTrue:
    case es::HeaderType::BoolFalse:
      return to_py_bool(h.integer != 0);
    case es::HeaderType::String:
      return to_py_str(h.bytes);
    case es::HeaderType::ByteArray:
    case es::HeaderType::Uuid:
      return to_py_bytes(h.bytes);
    // Every other header type, including timestamps, comes out as an int taken from integer.
    default:
      return to_py_int(h.integer);
  }
}

// A header becomes a (name, value) tuple. Each item is stored as soon as it is built, and a
// failure at either step returns nullptr, leaving the partly filled tuple to the Ref.
PyObject* header_to_py(const es::EventStreamHeader& h) {
  Ref tuple(PyTuple_New(2));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < 2; ++i) {
    PyObject* item = i == 0 ? to_py_str(h.name) : header_value_to_py(h);
    if (!item || PyTuple_SetItem(tuple.get(), i, item) != 0) return nullptr;
  }
  return tuple.release();
}

ClassSpec& event_stream_message_spec() {
  static ClassSpec cls = in_place<es::EventStreamMessage>({
      KORVEL_PROTOCOL_CLASS("EventStreamMessage"),
      "One message of an AWS event stream.",
      {
          KORVEL_ATTR(es::EventStreamMessage, "headers", to_py_list(v.headers, header_to_py)),
          KORVEL_ATTR(es::EventStreamMessage, "payload", to_py_bytes(v.payload)),
      },
  });
  return cls;
}

// limits may be omitted. The new parser records EventStreamMessage as its record class.
PyObject* event_stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"limits"};
    PyObject* given[1];
    if (!parse_args(args, kwargs, "EventStreamParser", names, given)) return nullptr;
    core::Limits limits;
    if (!arg_limits(given[0], "limits", &limits)) return nullptr;
    return new_parser(type, {&event_stream_message_spec()}, es::make_parser(limits));
  });
}

// The data argument is read before the parser is held. If the hold cannot be taken, the call
// returns nullptr without feeding. Only the messages completed by this chunk are returned; an
// unfinished tail stays buffered (see buffered_len).
PyObject* event_stream_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::string_view data;
    Ref keep;
    if (!parse_feed_data(args, nargs, kwnames, &data, &keep)) return nullptr;
    Exclusive hold(self);
    if (!hold) return nullptr;
    std::vector<es::EventStreamMessage> out;
    es::feed(core_of<es::EventStreamParser>(self), data, out);
    return wrap_list(event_stream_message_spec(), out);
  });
}

// The all-null entry ends the table, as CPython requires.
PyMethodDef event_stream_methods[] = {
    {"feed", as_cfunction(&event_stream_feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"disabled_reason", as_cfunction(&parser_disabled_reason<es::EventStreamParser>),
     METH_VARARGS | METH_KEYWORDS,
     "disabled_reason($self)\n--\n\n"
     "Why the parser stopped (a bad length, CRC or header, the decoded-bytes bound, or an "
     "exception message), or None while it still reads."},
    {"buffered_len", as_cfunction(&parser_buffered_len<es::EventStreamParser>), METH_VARARGS | METH_KEYWORDS,
     "buffered_len($self)\n--\n\nBytes of an unfinished message held awaiting the rest."},
    {nullptr, nullptr, 0, nullptr},
};

ClassSpec& event_stream_parser_spec() {
  static ClassSpec cls{
      KORVEL_PROTOCOL_CLASS("EventStreamParser"),
      "EventStreamParser(limits=None)\n--\n\n"
      "Incremental parser of an AWS event stream (application/vnd.amazon.eventstream).",
      {},
      event_stream_methods,
      &event_stream_new,
  };
  return cls;
}

}  // namespace

// Both getters return the type object built from the static spec.
PyObject* event_stream_parser_type() { return class_type(event_stream_parser_spec()); }
PyObject* event_stream_message_type() { return class_type(event_stream_message_spec()); }

}  // namespace korvel::python
