/*
 * Bridges envelopes between the host and the native codec. encode_envelope_py reads the shared
 * export arguments, converts the host's envelope object (state snapshots included) into a
 * schema::Envelope, runs the export with the interpreter lock released, and returns the encoded
 * bytes. decode_envelope_py takes bytes, decodes them with the lock held, and rebuilds plain
 * Python structures. Both run inside guarded and return nullptr with an exception set on failure;
 * codec errors are raised as ValueError.
 */
#include "python/envelope_py.h"

#include "export/export.h"
#include "python/args.h"
#include "python/envelope_from_py.h"
#include "python/envelope_to_py.h"
#include "python/export_args.h"
#include "schema/envelope_codec.h"

namespace korvel::python {
namespace {

PyObject* encode_envelope_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    ExportArgs call;
    if (!read_export_args(args, kwargs, "encode_envelope_py", false, &call)) return nullptr;
    schema::Envelope envelope;
    // Declared after envelope, so it is destroyed before envelope is.
    exports::ReusedItems reused(&envelope);
    // true: the host object must carry state_snapshots, which the OTLP encoders do not need.
    if (!envelope_from_py(call.envelope, true, &envelope)) return nullptr;
    // The lambda uses only the C++ envelope and the options, so no Python object is touched while
    // the lock is released.
    core::Result<exports::EnvelopeBytes> encoded =
        without_lock([&] { return exports::export_envelope(&envelope, call.options); });
    if (!encoded.ok()) return raise_value_error(encoded.error().display());
    return to_py_bytes(encoded.value().bytes());
  });
}

PyObject* decode_envelope_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"data"};
    PyObject* given[1];
    std::string_view data;
    // arg_bytes fills keep alongside the data view, and keep outlives the decode that reads data.
    Ref keep;
    if (!parse_args(args, kwargs, "decode_envelope_py", kNames, given) ||
        !arg_bytes(given[0], "data", &data, &keep)) {
      return nullptr;
    }
    // Unlike the export above, decoding runs with the interpreter lock held.
    core::Result<schema::Envelope> decoded = schema::decode_envelope_bytes(data);
    if (!decoded.ok()) return raise_value_error(decoded.error().display());
    return envelope_to_py(decoded.value());
  });
}

}  // namespace

// The "name(args)\n--\n\n" docstring form gives the function a text signature that Python's
// inspect can read.
PyMethodDef encode_envelope_py_def = {
    "encode_envelope_py", as_cfunction(&encode_envelope_py), METH_VARARGS | METH_KEYWORDS,
    "encode_envelope_py(envelope, pii_mode=\"off\", pii_disabled=None, limits=None)\n--\n\n"};

PyMethodDef decode_envelope_py_def = {"decode_envelope_py", as_cfunction(&decode_envelope_py),
                                      METH_VARARGS | METH_KEYWORDS, "decode_envelope_py(data)\n--\n\n"};

}  // namespace korvel::python
