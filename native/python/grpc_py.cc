/*
 * Exposes gRPC framing to the host. parse_grpc_frames splits one direction's body into per-message
 * metadata, returned as a GrpcFrames object, and grpc_status_name maps a numeric status code to
 * its name. Both record classes come from static ClassSpecs built on first use. A GrpcFrames
 * object's messages attribute holds a copy of each GrpcMessage, each wrapped as its own
 * GrpcMessage object.
 */
#include "protocol/grpc.h"
#include "python/args.h"
#include "python/http_py.h"
#include "python/native_class.h"

namespace korvel::python {
namespace {

using protocol::grpc::GrpcFrames;
using protocol::grpc::GrpcMessage;

ClassSpec& grpc_message_spec() {
  // Each message exposes only its compressed flag and its length, not its payload.
  static ClassSpec cls = in_place<GrpcMessage>({
      KORVEL_PROTOCOL_CLASS("GrpcMessage"),
      "Metadata for a single gRPC message (for Python exposure).",
      {
          KORVEL_ATTR(GrpcMessage, "compressed", to_py_bool(v.compressed)),
          KORVEL_ATTR(GrpcMessage, "length", to_py_uint(v.length)),
      },
  });
  return cls;
}

ClassSpec& grpc_frames_spec() {
  static ClassSpec cls{
      KORVEL_PROTOCOL_CLASS("GrpcFrames"),
      "gRPC framing result for one direction's body (for Python exposure).",
      {
          KORVEL_ATTR(
              GrpcFrames, "messages",
              to_py_list(v.messages,
                         [](const GrpcMessage& m) { return wrap(grpc_message_spec(), GrpcMessage(m)); })),
          KORVEL_ATTR(GrpcFrames, "truncated", to_py_bool(v.truncated)),
      },
  };
  return cls;
}

PyObject* parse_grpc_frames(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"body"};
    PyObject* given[1];
    if (!parse_args(args, kwargs, "parse_grpc_frames", names, given)) return nullptr;
    std::string_view body;
    Ref keep;
    // keep outlives the framing call that reads body.
    if (!arg_bytes(given[0], "body", &body, &keep)) return nullptr;
    return wrap(grpc_frames_spec(), protocol::grpc::parse_grpc_frames(body));
  });
}

PyObject* grpc_status_name(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"code"};
    PyObject* given[1];
    if (!parse_args(args, kwargs, "grpc_status_name", names, given)) return nullptr;
    int32_t code = 0;
    // arg_i32 keeps the code within 32-bit range before the lookup.
    if (!arg_i32(given[0], "code", &code)) return nullptr;
    return to_py_str(protocol::grpc::grpc_status_name(code));
  });
}

}  // namespace

PyObject* grpc_message_type() { return class_type(grpc_message_spec()); }
PyObject* grpc_frames_type() { return class_type(grpc_frames_spec()); }

PyMethodDef parse_grpc_frames_def = {"parse_grpc_frames", as_cfunction(&parse_grpc_frames),
                                     METH_VARARGS | METH_KEYWORDS, "parse_grpc_frames(body)\n--\n\n"};

PyMethodDef grpc_status_name_def = {"grpc_status_name", as_cfunction(&grpc_status_name),
                                    METH_VARARGS | METH_KEYWORDS, "grpc_status_name(code)\n--\n\n"};

}  // namespace korvel::python
