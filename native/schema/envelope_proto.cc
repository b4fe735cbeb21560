// Protocol-buffers encoding and decoding of the korvel.v1 records: wire_message.h walks the
// descriptions of schema/descriptions.h to size, write and read them.
#include "schema/descriptions.h"
#include "schema/envelope_codec.h"

namespace korvel::schema {

void encode_envelope_proto(const Envelope& envelope, std::vector<size_t>* sizes, core::ByteBuffer* out) {
  // The lengths are written over the previous call's, so the vector is not regrown.
  const size_t n = core::wire::Sizer(sizes).body(envelope);
  out->clear();
  char* start = out->grow(n);
  core::wire::Encoder enc(start, *sizes);
  enc.body(envelope);
  enc.check(reinterpret_cast<const uint8_t*>(start), n);
  out->commit(n);
}

core::Result<Envelope> decode_envelope_proto(std::string_view data) {
  Envelope out;
  core::wire::Decoder d(data);
  if (!d.top(out)) return core::Error::decode(d.r.error().to_string());
  return out;
}

}  // namespace korvel::schema
