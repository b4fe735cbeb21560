// The module tree: `_korvel_native` with `__version__`, `Limits`, `limits_defaults`, the
// submodules `protocol` and `codec` (both also entered into sys.modules) and `InternalFault`.
// Names are added in a fixed order; each `add` also appends to the module's `__all__`.
#include "python/envelope_py.h"
#include "python/http_py.h"
#include "python/limits_py.h"
#include "python/llm_py.h"
#include "python/otlp_py.h"
#include "python/py.h"
#include "python/stream_py.h"
#include "python/vocabulary_py.h"

namespace korvel::python {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_korvel_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* g_module = nullptr;
PyInterpreterState* g_interpreter = nullptr;

bool add_function(PyObject* module, PyMethodDef& def) {
  return add(module, def.ml_name, make_function(&def, module));
}

bool add_type(PyObject* module, const char* name, PyObject* type) {
  if (!type) return false;
  Py_INCREF(type);
  return add(module, name, type);
}

bool fill_protocol(PyObject* protocol) {
  if (!add_type(protocol, "Http1Parser", http1_parser_type())) return false;
  if (!add_type(protocol, "RawHttpMessage", raw_http_message_type())) return false;
  if (!add_type(protocol, "Http2Parser", http2_parser_type())) return false;
  if (!add_type(protocol, "Http2Transaction", http2_transaction_type())) return false;
  if (!add_type(protocol, "LlmSemantics", llm_semantics_type())) return false;
  if (!add_type(protocol, "JsonRpcParser", json_rpc_parser_type())) return false;
  if (!add_type(protocol, "JsonRpcMessage", json_rpc_message_type())) return false;
  if (!add_function(protocol, parse_llm_semantics_def)) return false;
  if (!add_type(protocol, "WsParser", ws_parser_type())) return false;
  if (!add_type(protocol, "WsFeedResult", ws_feed_result_type())) return false;
  if (!add_type(protocol, "WsFrame", ws_frame_type())) return false;
  if (!add_type(protocol, "GrpcMessage", grpc_message_type())) return false;
  if (!add_type(protocol, "GrpcFrames", grpc_frames_type())) return false;
  if (!add_function(protocol, parse_grpc_frames_def)) return false;
  if (!add_function(protocol, grpc_status_name_def)) return false;
  if (!add_type(protocol, "ClaudeStreamEvent", claude_stream_event_type())) return false;
  if (!add_function(protocol, parse_claude_stream_line_def)) return false;
  if (!add_type(protocol, "EventStreamParser", event_stream_parser_type())) return false;
  if (!add_type(protocol, "EventStreamMessage", event_stream_message_type())) return false;
  return true;
}

bool fill_codec(PyObject* codec) {
  if (!add_function(codec, encode_envelope_py_def)) return false;
  if (!add_function(codec, decode_envelope_py_def)) return false;
  if (!add_function(codec, encode_otlp_traces_def)) return false;
  if (!add_function(codec, encode_otlp_requests_def)) return false;
  if (!add_function(codec, decode_otlp_traces_def)) return false;
  if (!add_function(codec, vocabulary_tables_def)) return false;
  // The aliases are the very function objects, read back from the finished module.
  for (const auto& [alias, original] : {std::pair{"encode_envelope", "encode_envelope_py"},
                                        std::pair{"decode_envelope", "decode_envelope_py"}}) {
    if (!add(codec, alias, PyObject_GetAttrString(codec, original))) return false;
  }
  return true;
}

// Adds the submodule `name`, whose own name is the full dotted one (so help() and pickling
// say where its classes and functions live), and enters it into sys.modules under that name,
// so `import korvel_sdk._korvel_native.<name>` and tools that import by name find it.
bool add_submodule(PyObject* module, const char* name, PyObject* sub) {
  Ref sys(PyImport_ImportModule("sys"));
  if (!sys) return false;
  Ref modules(PyObject_GetAttrString(sys.get(), "modules"));
  Ref full(PyModule_GetNameObject(sub));
  if (!modules || !full || PyObject_SetItem(modules.get(), full.get(), sub) < 0) return false;
  return add(module, name, Ref::borrow(sub).release());
}

PyObject* build_module() {
  Ref module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  if (!add(module.get(), "__version__", PyUnicode_FromString(KORVEL_VERSION))) return nullptr;
  PyObject* limits = limits_type();
  if (!limits) return nullptr;
  Py_INCREF(limits);
  if (!add(module.get(), "Limits", limits)) return nullptr;
  if (!add_function(module.get(), limits_defaults_def)) return nullptr;

  Ref protocol(PyModule_New(KORVEL_MODULE_NAME ".protocol"));
  if (!protocol || !fill_protocol(protocol.get())) return nullptr;
  if (!add_submodule(module.get(), "protocol", protocol.get())) return nullptr;

  Ref codec(PyModule_New(KORVEL_MODULE_NAME ".codec"));
  if (!codec || !fill_codec(codec.get())) return nullptr;
  if (!add_submodule(module.get(), "codec", codec.get())) return nullptr;

  // Named in the error model, so reachable for `except` clauses.
  if (!add_type(module.get(), "InternalFault", internal_fault_type())) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace korvel::python

PyMODINIT_FUNC PyInit__korvel_native(void) {
  using namespace korvel::python;
  return guarded([]() -> PyObject* {
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (g_module) {
      if (interp != g_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "korvel_sdk._korvel_native cannot be loaded in more than one interpreter");
        return nullptr;
      }
      Py_INCREF(g_module);
      return g_module;
    }
    PyObject* module = build_module();
    if (!module) return nullptr;
    g_interpreter = interp;
    g_module = module;
    released_calls::track();
    Py_INCREF(g_module);  // the cache keeps its own reference for the life of the process
    return module;
  });
}
