/*
 * Wraps the HTTP/1.x parser as the Http1Parser class and its output as RawHttpMessage records. A
 * parser serves one direction and is built with limits. feed returns the messages each chunk
 * completes, flush_truncated yields a message left unfinished, expect_response queues request
 * methods on a response parser, and disabled_reason reports the latched failure. feed,
 * flush_truncated and expect_response take an Exclusive hold on the parser before touching it;
 * disabled_reason only checks that the parser is not busy. Method, path and header text is read
 * through the message's view().
 */
#include "protocol/http1.h"
#include "python/args.h"
#include "python/http_py.h"
#include "python/native_class.h"

namespace korvel::python {
namespace {

using protocol::http1::RawHttpMessage;

PyObject* headers_to_py(const RawHttpMessage& m) {
  // The list is sized up front. Each pair tuple goes into the list before its items are filled, so
  // an early return leaves the half-built tuple owned by the list, which the Ref releases.
  Ref list(PyList_New(static_cast<Py_ssize_t>(m.headers.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& [name, value] : m.headers) {
    PyObject* pair = PyTuple_New(2);
    if (!pair) return nullptr;
    // PyList_SetItem and PyTuple_SetItem take over the reference they are given, so no decref
    // follows either call.
    PyList_SetItem(list.get(), i++, pair);  // steals; filled below
    PyObject* n = to_py_str(m.view(name));
    if (!n) return nullptr;
    PyTuple_SetItem(pair, 0, n);
    PyObject* v = to_py_str(m.view(value));
    if (!v) return nullptr;
    PyTuple_SetItem(pair, 1, v);
  }
  return list.release();
}

ClassSpec& raw_http_message_spec() {
  static ClassSpec cls = in_place<RawHttpMessage>({
      KORVEL_PROTOCOL_CLASS("RawHttpMessage"),
      "A single parsed HTTP message (for Python exposure).",
      {
          KORVEL_ATTR(RawHttpMessage, "is_request", to_py_bool(v.is_request)),
          KORVEL_ATTR(RawHttpMessage, "method", v.method ? to_py_str(v.view(*v.method)) : none()),
          KORVEL_ATTR(RawHttpMessage, "path", v.path ? to_py_str(v.view(*v.path)) : none()),
          KORVEL_ATTR(RawHttpMessage, "version", to_py_uint(v.version)),
          KORVEL_ATTR(RawHttpMessage, "status", v.status ? to_py_uint(*v.status) : none()),
          KORVEL_ATTR(RawHttpMessage, "headers", headers_to_py(v)),
          KORVEL_ATTR(RawHttpMessage, "body", to_py_bytes(v.body)),
          KORVEL_ATTR(RawHttpMessage, "truncated", to_py_bool(v.truncated)),
          KORVEL_ATTR(RawHttpMessage, "header_len", to_py_uint(v.header_len)),
          [] {
            // This attribute is built in a lambda that is called at once, so its doc can be set
            // before it joins the list.
            Attribute a =
                KORVEL_ATTR(RawHttpMessage, "limitations",
                            to_py_list(v.limitations, [](const std::string& s) { return to_py_str(s); }));
            a.doc =
                "Capture-limitation markers the parser attached to this message (e.g.\n"
                "`body_cap_exceeded`). Without this the host SDK cannot report that a\n"
                "body was capped, and HTTP/1 would truncate silently while HTTP/2 does\n"
                "not.";
            return a;
          }(),
      },
  });
  return cls;
}

PyObject* http1_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"is_request", "limits"};
    PyObject* given[2];
    if (!parse_args(args, kwargs, "Http1Parser", names, given)) return nullptr;
    bool is_request = false;
    core::Limits limits;
    if (!arg_bool(given[0], "is_request", &is_request) || !arg_limits(given[1], "limits", &limits)) {
      return nullptr;
    }
    // The is_request flag passed here fixes the direction for the parser's whole life.
    return new_parser(type, {&raw_http_message_spec()}, protocol::http1::make_parser(is_request, limits));
  });
}

PyObject* http1_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::string_view data;
    Ref keep;
    // The data argument is read before the hold is taken. If the hold fails, nothing is fed.
    if (!parse_feed_data(args, nargs, kwnames, &data, &keep)) return nullptr;
    Exclusive hold(self);
    if (!hold) return nullptr;
    std::vector<RawHttpMessage> out;
    protocol::http1::feed(core_of<protocol::http1::Http1Parser>(self), data, out);
    return wrap_list(raw_http_message_spec(), out);
  });
}

PyObject* http1_flush_truncated(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* given[1];
    // No argument names and a count of zero: the method accepts no arguments.
    if (!parse_args(args, kwargs, "flush_truncated", nullptr, 0, given)) return nullptr;
    Exclusive hold(self);
    if (!hold) return nullptr;
    std::optional<RawHttpMessage> m =
        protocol::http1::flush_truncated(core_of<protocol::http1::Http1Parser>(self));
    // None when no unfinished message is waiting. Otherwise the message is moved into its wrapper.
    if (!m) return none();
    return wrap(raw_http_message_spec(), std::move(*m));
  });
}

PyObject* http1_expect_response(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"method"};
    PyObject* given[1];
    if (!parse_args(args, kwargs, "expect_response", names, given)) return nullptr;
    std::string_view method;
    // The method text is read before the parser is held.
    if (!arg_str(given[0], "method", &method)) return nullptr;
    Exclusive hold(self);
    if (!hold) return nullptr;
    return to_py_bool(protocol::http1::expect_response(core_of<protocol::http1::Http1Parser>(self), method));
  });
}

PyObject* http1_disabled_reason(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* given[1];
    if (!parse_args(args, kwargs, "disabled_reason", nullptr, 0, given)) return nullptr;
    // Unlike the other methods, this one holds nothing; it returns nullptr only when the parser is
    // busy.
    if (!check_not_busy(self)) return nullptr;
    std::optional<std::string_view> reason =
        protocol::http1::disabled_reason(core_of<protocol::http1::Http1Parser>(self));
    // The reason, if any, is turned into a str.
    return reason ? to_py_str(*reason) : none();
  });
}

// The all-null entry ends the table.
PyMethodDef http1_methods[] = {
    {"feed", as_cfunction(&http1_feed), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"flush_truncated", as_cfunction(&http1_flush_truncated), METH_VARARGS | METH_KEYWORDS,
     "flush_truncated($self)\n--\n\n"},
    {"expect_response", as_cfunction(&http1_expect_response), METH_VARARGS | METH_KEYWORDS,
     "expect_response($self, method)\n--\n\n"
     "Tells a response parser the method of the next request it is to answer, in request\n"
     "order (the host reads them from the request parser's messages). A response to HEAD then\n"
     "ends at its head whatever its length headers say, and a 2xx response to CONNECT is the\n"
     "last one read: the tunnel after it is ignored without a failure. Without being told,\n"
     "every response is read by its own headers. Returns False when the method was not kept:\n"
     "on a request parser, after parsing stopped, or once more requests wait unanswered than\n"
     "`max_streams` runs of one method allow; from then on responses are read as when told\n"
     "nothing."},
    {"disabled_reason", as_cfunction(&http1_disabled_reason), METH_VARARGS | METH_KEYWORDS,
     "disabled_reason($self)\n--\n\n"
     "The failure marker once the parser has latched off, or None while it still parses "
     "normally."},
    {nullptr, nullptr, 0, nullptr},
};

ClassSpec& http1_parser_spec() {
  static ClassSpec cls{
      KORVEL_PROTOCOL_CLASS("Http1Parser"),
      "Http1Parser(is_request, limits=None)\n--\n\n"
      "Incremental HTTP/1.x parser for one direction of a connection.",
      {},
      http1_methods,
      &http1_new,
  };
  return cls;
}

}  // namespace

// Both getters return the type object built from their static spec.
PyObject* http1_parser_type() { return class_type(http1_parser_spec()); }
PyObject* raw_http_message_type() { return class_type(raw_http_message_spec()); }

}  // namespace korvel::python
