#include "python/envelope_py.h"

#include <optional>
#include <vector>

#include "export/export.h"
#include "python/args.h"
#include "python/envelope_from_py.h"
#include "python/envelope_to_py.h"
#include "schema/envelope_codec.h"

namespace korvel::python {
namespace {

// The envelope's item vector is handed from one call to the next on a thread: allocated
// afresh, a vector of a thousand spans is mapped and faulted in again on every call. Its
// items are always destroyed; only the memory of a modest vector is kept.
class ReusedItems {
 public:
  explicit ReusedItems(schema::Envelope* envelope) : envelope_(envelope) { envelope_->items.swap(spare()); }
  ~ReusedItems() {
    envelope_->items.clear();
    if (envelope_->items.capacity() <= kKeepBytes / sizeof(schema::EnvelopeItem)) envelope_->items.swap(spare());
  }
  ReusedItems(const ReusedItems&) = delete;
  ReusedItems& operator=(const ReusedItems&) = delete;

 private:
  static constexpr size_t kKeepBytes = 4 * 1024 * 1024;
  static std::vector<schema::EnvelopeItem>& spare() {
    thread_local std::vector<schema::EnvelopeItem> items;
    return items;
  }
  schema::Envelope* envelope_;
};

PyObject* encode_envelope_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"envelope", "pii_mode", "pii_disabled", "limits"};
    PyObject* given[4];
    if (!parse_args(args, kwargs, "encode_envelope_py", kNames, given)) return nullptr;
    if (!given[0]) {
      PyErr_SetString(PyExc_TypeError, "missing required argument 'envelope'");
      return nullptr;
    }
    std::string_view mode = "off";
    exports::ExportOptions options;
    if ((given[1] && !arg_str(given[1], "pii_mode", &mode)) ||
        (given[2] && !arg_str_list(given[2], "pii_disabled", &options.pii_disabled)) ||
        !arg_limits(given[3], "limits", &options.limits)) {
      return nullptr;
    }
    options.pii_mode = mode;

    schema::Envelope envelope;
    ReusedItems reused(&envelope);
    if (!envelope_from_py(given[0], true, &envelope)) return nullptr;

    std::optional<core::Result<exports::EnvelopeBytes>> encoded;
    {
      NoGil released;
      encoded.emplace(exports::export_envelope(&envelope, options));
    }
    if (!encoded->ok()) return raise_value_error(encoded->error().display());
    return to_py_bytes(encoded->value().bytes());
  });
}

PyObject* decode_envelope_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"data"};
    PyObject* given[1];
    std::string_view data;
    Ref keep;
    if (!parse_args(args, kwargs, "decode_envelope_py", kNames, given) ||
        !arg_bytes(given[0], "data", &data, &keep)) {
      return nullptr;
    }
    core::Result<schema::Envelope> decoded = schema::decode_envelope_bytes(data);
    if (!decoded.ok()) return raise_value_error(decoded.error().display());
    return envelope_to_py(decoded.value());
  });
}

}  // namespace

PyMethodDef encode_envelope_py_def = {
    "encode_envelope_py", as_cfunction(&encode_envelope_py),
    METH_VARARGS | METH_KEYWORDS,
    "encode_envelope_py(envelope, pii_mode=\"off\", pii_disabled=..., limits=None)\n--\n\n"};

PyMethodDef decode_envelope_py_def = {
    "decode_envelope_py", as_cfunction(&decode_envelope_py),
    METH_VARARGS | METH_KEYWORDS, "decode_envelope_py(data)\n--\n\n"};

}  // namespace korvel::python
