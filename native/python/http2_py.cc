/*
 * Exposes the HTTP/2 parser for one connection to the host as Http2Parser, fed with bytes from
 * either side. Each feed returns a pair: the stream ids whose requests ended, and the transactions
 * completed, wrapped as Http2Transaction records. The parser is built with limits and is held
 * exclusively for every feed.
 */
#include "protocol/http2.h"
#include "python/args.h"
#include "python/http_py.h"
#include "python/native_class.h"

namespace korvel::python {
namespace {

using protocol::http2::Http2Transaction;

ClassSpec& http2_transaction_spec() {
  // content_type and grpc_message go through to_py_opt_str, and grpc_status becomes None when
  // unset.
  static ClassSpec cls = in_place<Http2Transaction>({
      KORVEL_PROTOCOL_CLASS("Http2Transaction"),
      "A completed HTTP/2 transaction (for Python exposure).",
      {
          KORVEL_ATTR(Http2Transaction, "stream_id", to_py_uint(v.stream_id)),
          KORVEL_ATTR(Http2Transaction, "method", to_py_str(v.method)),
          KORVEL_ATTR(Http2Transaction, "path", to_py_str(v.path)),
          KORVEL_ATTR(Http2Transaction, "status", to_py_uint(v.status)),
          KORVEL_ATTR(Http2Transaction, "request_body", to_py_bytes(v.request_body)),
          KORVEL_ATTR(Http2Transaction, "response_body", to_py_bytes(v.response_body)),
          KORVEL_ATTR(Http2Transaction, "truncated", to_py_bool(v.truncated)),
          KORVEL_ATTR(Http2Transaction, "content_type", to_py_opt_str(v.content_type)),
          KORVEL_ATTR(Http2Transaction, "grpc_status", v.grpc_status ? to_py_int(*v.grpc_status) : none()),
          KORVEL_ATTR(Http2Transaction, "grpc_message", to_py_opt_str(v.grpc_message)),
      },
  });
  return cls;
}

// Both lists are built before the tuple, so a failure needs only the Refs to let go. release()
// then hands each reference to the tuple, giving (requests_ended, transactions).
PyObject* result_to_py(protocol::http2::FeedResult& r) {
  Ref ended(to_py_list(r.requests_ended, [](uint32_t id) { return to_py_uint(id); }));
  if (!ended) return nullptr;
  Ref done(wrap_list(http2_transaction_spec(), r.transactions));
  if (!done) return nullptr;
  PyObject* pair = PyTuple_New(2);
  if (!pair) return nullptr;
  PyTuple_SetItem(pair, 0, ended.release());
  PyTuple_SetItem(pair, 1, done.release());
  return pair;
}

PyObject* http2_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"limits"};
    PyObject* given[1];
    if (!parse_args(args, kwargs, "Http2Parser", names, given)) return nullptr;
    core::Limits limits;
    if (!arg_limits(given[0], "limits", &limits)) return nullptr;
    return new_parser(type, {&http2_transaction_spec()}, protocol::http2::make_parser(limits));
  });
}

PyObject* http2_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    bool from_client = false;
    std::string_view data;
    Ref keep;
    // The usual call, feed(True or False, bytes), goes without the general argument reading.
    if (nargs == 2 && !kwnames && PyBool_Check(args[0]) && Py_IS_TYPE(args[1], &PyBytes_Type)) {
      // True and False are singletons, so comparing against Py_True is enough.
      from_client = args[0] == Py_True;
      if (!bytes_view(args[1], &data)) return nullptr;
    } else {
      static const char* const names[] = {"from_client", "data"};
      PyObject* given[2];
      if (!parse_fast_args(args, nargs, kwnames, "feed", names, given)) return nullptr;
      if (!arg_bool(given[0], "from_client", &from_client) || !arg_bytes(given[1], "data", &data, &keep))
        return nullptr;
    }
    // The hold is taken only after the arguments are read, whichever path read them.
    Exclusive hold(self);
    if (!hold) return nullptr;
    protocol::http2::FeedResult result;
    // feed adds the ended stream ids and the completed transactions to result, which is then
    // converted as a whole.
    protocol::http2::feed(core_of<protocol::http2::Http2Parser>(self), from_client, data, result);
    return result_to_py(result);
  });
}

// The all-null entry ends the table.
PyMethodDef http2_methods[] = {
    {"feed", as_cfunction(&http2_feed), METH_FASTCALL | METH_KEYWORDS,
     "feed($self, from_client, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

ClassSpec& http2_parser_spec() {
  static ClassSpec cls{
      KORVEL_PROTOCOL_CLASS("Http2Parser"),
      "Http2Parser(limits=None)\n--\n\n"
      "Incremental parser for a single h2 connection.",
      {},
      http2_methods,
      &http2_new,
  };
  return cls;
}

}  // namespace

PyObject* http2_parser_type() { return class_type(http2_parser_spec()); }
PyObject* http2_transaction_type() { return class_type(http2_transaction_spec()); }

}  // namespace korvel::python
