// The front door of the export entry points (encode_envelope_py, encode_otlp_traces,
// encode_otlp_requests): their shared arguments and the host's thread settings, each read in
// this one place.
#pragma once

#include "core/parallel.h"
#include "export/export.h"
#include "python/py.h"

namespace korvel::python {

struct ExportArgs {
  PyObject* envelope = nullptr;  // borrowed from the call's arguments
  exports::ExportOptions options;
  bool compress = true;
};

// Reads (envelope, pii_mode="off", pii_disabled=None, limits=None) (None: nothing disabled,
// as leaving it out) and, when `with_compress`,
// compress=True. False with the exception set: a TypeError for an unknown, repeated or
// missing argument, or the failing converter's error. The PII mode's text is checked later,
// by the export itself.
bool read_export_args(PyObject* args, PyObject* kwargs, const char* func, bool with_compress,
                      ExportArgs* out);

// How far one OTLP export call may spread, from KORVEL_GZIP_THREADS and KORVEL_THREAD_BYTES;
// read on every call, with the interpreter lock held, so a host may change them at run time.
core::parallel::Budget export_budget();

}  // namespace korvel::python
