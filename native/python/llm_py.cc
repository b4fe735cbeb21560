/*
 * Exposes the core LLM body parser to Python: `parse_llm_semantics` converts host, path, request
 * and response bodies and optional limits, runs semantic::parse_llm_semantics and wraps a result
 * in an `LlmSemantics` object. That class keeps the core value, and each attribute is computed
 * from it when read, with empty optionals becoming None. A parse that finds nothing returns None
 * rather than raising.
 */
#include "python/llm_py.h"

#include "python/args.h"
#include "python/native_class.h"
#include "semantic/llm_semantics.h"

namespace korvel::python {
namespace {

// Absent optionals become None; present ones go through the given scalar converter.
PyObject* opt_float(const std::optional<double>& v) { return to_py_opt(v, to_py_float); }
PyObject* opt_bool(const std::optional<bool>& v) { return to_py_opt(v, to_py_bool); }
PyObject* opt_str_list(const std::optional<std::vector<std::string>>& v) {
  // A present but empty vector gives an empty list, not None, so callers can tell "no entries"
  // from "not found".
  return v ? to_py_list(*v, [](const std::string& s) { return to_py_str(s); }) : none();
}

ClassSpec& llm_semantics_spec() {
  using S = semantic::LlmSemantics;
  // Built once on first use; each entry maps a Python attribute name to an expression over the
  // stored value `v`. Note that top_k is exposed through opt_float, so Python sees a float for it.
  static ClassSpec cls{
      KORVEL_PROTOCOL_CLASS("LlmSemantics"),
      "LLM body semantic extraction result (wrapper around core LlmSemantics).",
      {
          KORVEL_ATTR(S, "provider", to_py_str(v.provider)),
          KORVEL_ATTR(S, "operation", to_py_str(v.operation)),
          KORVEL_ATTR(S, "request_model", to_py_opt_str(v.request_model)),
          KORVEL_ATTR(S, "response_model", to_py_opt_str(v.response_model)),
          KORVEL_ATTR(S, "response_id", to_py_opt_str(v.response_id)),
          KORVEL_ATTR(S, "input_tokens", to_py_opt_int(v.input_tokens)),
          KORVEL_ATTR(S, "output_tokens", to_py_opt_int(v.output_tokens)),
          KORVEL_ATTR(S, "cache_read_input_tokens", to_py_opt_int(v.cache_read_input_tokens)),
          KORVEL_ATTR(S, "cache_creation_input_tokens", to_py_opt_int(v.cache_creation_input_tokens)),
          KORVEL_ATTR(S, "reasoning_output_tokens", to_py_opt_int(v.reasoning_output_tokens)),
          KORVEL_ATTR(S, "temperature", opt_float(v.temperature)),
          KORVEL_ATTR(S, "top_p", opt_float(v.top_p)),
          KORVEL_ATTR(S, "top_k", opt_float(v.top_k)),
          KORVEL_ATTR(S, "frequency_penalty", opt_float(v.frequency_penalty)),
          KORVEL_ATTR(S, "presence_penalty", opt_float(v.presence_penalty)),
          KORVEL_ATTR(S, "max_tokens", to_py_opt_int(v.max_tokens)),
          KORVEL_ATTR(S, "seed", to_py_opt_int(v.seed)),
          KORVEL_ATTR(S, "choice_count", to_py_opt_int(v.choice_count)),
          KORVEL_ATTR(S, "stop_sequences", opt_str_list(v.stop_sequences)),
          KORVEL_ATTR(S, "stream", opt_bool(v.stream)),
          KORVEL_ATTR(S, "finish_reasons", opt_str_list(v.finish_reasons)),
          KORVEL_ATTR(S, "output_type", to_py_opt_str(v.output_type)),
          KORVEL_ATTR(S, "decoded_response", to_py_opt_bytes(v.decoded_response)),
          KORVEL_ATTR(S, "reassembled_from_stream", to_py_bool(v.reassembled_from_stream)),
          KORVEL_ATTR(S, "output_messages", to_py_opt_str(v.output_messages)),
          KORVEL_ATTR(S, "tool_args_unparsed", to_py_bool(v.tool_args_unparsed)),
          KORVEL_ATTR(S, "output_messages_has_unmapped", to_py_bool(v.output_messages_has_unmapped)),
          KORVEL_ATTR(S, "input_messages", to_py_opt_str(v.input_messages)),
          KORVEL_ATTR(S, "system_instructions", to_py_opt_str(v.system_instructions)),
          KORVEL_ATTR(S, "input_messages_has_unmapped", to_py_bool(v.input_messages_has_unmapped)),
      },
  };
  return cls;
}

PyObject* parse_llm_semantics_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // This order is the positional order, and given[i] corresponds to names[i].
    static const char* const names[] = {"host", "path", "req", "resp", "limits"};
    PyObject* given[5];
    if (!parse_args(args, kwargs, "parse_llm_semantics", names, given)) return nullptr;
    std::string_view host, path, req, resp;
    // These hold what arg_bytes keeps alive for the req and resp views, which must stay valid
    // until the core parse below returns.
    Ref keep_req, keep_resp;
    core::Limits limits;
    // Converted left to right with short-circuit: the first bad argument leaves its exception set
    // and later ones are not read.
    if (!arg_str(given[0], "host", &host) || !arg_str(given[1], "path", &path) ||
        !arg_bytes(given[2], "req", &req, &keep_req) || !arg_bytes(given[3], "resp", &resp, &keep_resp) ||
        !arg_limits(given[4], "limits", &limits)) {
      return nullptr;
    }
    std::optional<semantic::LlmSemantics> result =
        semantic::parse_llm_semantics(host, path, req, resp, limits);
    // No result is reported as None, not as an exception.
    if (!result) return none();
    // The result is moved into the wrapper, so its strings and byte buffers are not duplicated
    // here.
    return wrap(llm_semantics_spec(), std::move(*result));
  });
}

}  // namespace

PyObject* llm_semantics_type() { return class_type(llm_semantics_spec()); }

// The text signature shows limits=None, matching the optional fifth argument.
PyMethodDef parse_llm_semantics_def = {"parse_llm_semantics", as_cfunction(&parse_llm_semantics_py),
                                       METH_VARARGS | METH_KEYWORDS,
                                       "parse_llm_semantics(host, path, req, resp, limits=None)\n--\n\n"};

}  // namespace korvel::python
