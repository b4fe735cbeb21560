// parse_llm_semantics over any pair of bodies, for each kind of endpoint. A response that is
// gzip- or zlib-compressed (within max_decoded_bytes) reads exactly like the plain one, an event
// stream reads alike with any line ends, and every message list written is compact JSON.
#include <libdeflate.h>

#include <memory>
#include <string>

#include "core/deflate.h"
#include "core/json.h"
#include "fuzz_input.h"
#include "semantic/llm_semantics.h"

namespace {

// Host and path handed to parse_llm_semantics; both are views of string literals.
struct Endpoint {
  std::string_view host, path;
};
// Known provider hosts, an unrecognised host with the same paths, and one unrelated path; unlike
// the cloud harness, a result is not required.
constexpr Endpoint kEndpoints[] = {
    {"api.openai.com", "/v1/chat/completions"}, {"api.anthropic.com", "/v1/messages"},
    {"api.openai.com", "/v1/embeddings"},       {"api.anthropic.com", "/v1/embeddings"},
    {"proxy.internal", "/v1/chat/completions"}, {"proxy.internal", "/v1/messages"},
    {"proxy.internal", "/v1/embeddings"},       {"proxy.internal", "/other"},
};

// Compares every field; a difference in any one fails the alike checks below.
bool same(const korvel::semantic::LlmSemantics& a, const korvel::semantic::LlmSemantics& b) {
  // Optional doubles match when both are absent, equal, or both NaN: x != x holds only for NaN, so
  // two NaN temperatures count as the same.
  auto same_double = [](const std::optional<double>& x, const std::optional<double>& y) {
    if (x.has_value() != y.has_value()) return false;
    return !x || *x == *y || (*x != *x && *y != *y);
  };
  return a.input_tokens == b.input_tokens && a.output_tokens == b.output_tokens &&
         a.cache_read_input_tokens == b.cache_read_input_tokens &&
         a.cache_creation_input_tokens == b.cache_creation_input_tokens &&
         a.reasoning_output_tokens == b.reasoning_output_tokens &&
         same_double(a.temperature, b.temperature) && same_double(a.top_p, b.top_p) &&
         same_double(a.top_k, b.top_k) && same_double(a.frequency_penalty, b.frequency_penalty) &&
         same_double(a.presence_penalty, b.presence_penalty) && a.max_tokens == b.max_tokens &&
         a.seed == b.seed && a.choice_count == b.choice_count && a.provider == b.provider &&
         a.operation == b.operation && a.request_model == b.request_model &&
         a.response_model == b.response_model && a.response_id == b.response_id &&
         a.stop_sequences == b.stop_sequences && a.finish_reasons == b.finish_reasons &&
         a.stream == b.stream && a.output_type == b.output_type && a.decoded_response == b.decoded_response &&
         a.output_messages == b.output_messages && a.input_messages == b.input_messages &&
         a.system_instructions == b.system_instructions &&
         a.reassembled_from_stream == b.reassembled_from_stream &&
         a.tool_args_unparsed == b.tool_args_unparsed &&
         a.output_messages_has_unmapped == b.output_messages_has_unmapped &&
         a.input_messages_has_unmapped == b.input_messages_has_unmapped;
}

void check_json(korvel::core::json::Document& doc, const std::optional<std::string>& text) {
  if (!text) return;
  FUZZ_CHECK(doc.parse(*text), "message list parses");
  FUZZ_CHECK(doc.root().is_array(), "message list is an array");
  FUZZ_CHECK(korvel::core::json::to_compact(doc.root()) == *text, "message list is compact");
}

// Wraps data in zlib with libdeflate at level 6: the buffer is sized to the compress bound, then
// cut to the bytes written, and the unique_ptr frees the compressor on return.
std::string zlib(std::string_view data) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
      libdeflate_alloc_compressor(6), &libdeflate_free_compressor);
  std::string out(libdeflate_zlib_compress_bound(c.get(), data.size()), '\0');
  out.resize(libdeflate_zlib_compress(c.get(), data.data(), data.size(), out.data(), out.size()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel_fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  const Endpoint& ep = kEndpoints[choice % std::size(kEndpoints)];
  // Endpoint from choice % 8, limits profile from choice / 8, reduced modulo 3 in limits_for:
  // choice 18 picks /v1/embeddings on api.openai.com with profile 2, the small stream buffer.
  const auto limits = korvel_fuzz::limits_for(choice / 8);
  // Two bytes, low byte first, give the request length; the rest of the input is the response.
  const std::string_view req = in.take(in.u16());
  const std::string_view resp = in.rest();

  korvel::core::json::Document doc;
  const auto plain = korvel::semantic::parse_llm_semantics(ep.host, ep.path, req, resp, limits);
  // A nullopt result is allowed here; its lists are checked only when present.
  if (plain) {
    check_json(doc, plain->input_messages);
    check_json(doc, plain->output_messages);
    check_json(doc, plain->system_instructions);
  }

  // An event stream reads the same whatever its lines end with: LF, CR LF or a lone CR. Only
  // bodies without a CR of their own, and that cannot be taken for compressed ones, qualify.
  const bool maybe_compressed =
      !resp.empty() && (resp[0] == 0x78 || (resp.size() >= 2 && resp[0] == 0x1F && resp[1] == char(0x8B)));
  // Only responses reassembled from a stream, holding no CR of their own and without
  // compressed-looking first bytes, are respelled; otherwise the rewrite could change content or
  // decoding.
  if (plain && plain->reassembled_from_stream && !maybe_compressed &&
      resp.find('\r') == std::string_view::npos) {
    // Each LF is replaced first by CR LF, then by a lone CR: a body 'a LF LF' becomes 'a CR LF CR
    // LF' and then 'a CR CR', and every field must match the LF read.
    for (std::string_view line_end : {std::string_view("\r\n"), std::string_view("\r")}) {
      std::string respelled;
      for (char c : resp) {
        if (c == '\n') {
          respelled += line_end;
        } else {
          respelled.push_back(c);
        }
      }
      const auto again = korvel::semantic::parse_llm_semantics(ep.host, ep.path, req, respelled, limits);
      FUZZ_CHECK(again.has_value() && same(*plain, *again), "line ends read alike");
    }
  }

  // The same response compressed both ways reads the same, unless it could itself be taken
  // for a compressed body or inflates past the cap.
  if (resp.size() > limits.max_decoded_bytes) return 0;
  // Bodies that begin with a zlib or gzip leading byte are skipped, since the plain read may
  // already inflate them.
  if (!resp.empty() && (resp[0] == 0x78 || (resp.size() >= 2 && resp[0] == 0x1F && resp[1] == char(0x8B))))
    return 0;
  const korvel::core::Result<std::string> gz = korvel::core::deflate::gzip_compress(resp);
  FUZZ_CHECK(gz.ok(), "gzip");
  // Both wrappings go through the same checks: decode_response_body must restore the exact bytes,
  // and the parse must agree on whether there is a result and, if so, on every field.
  for (const std::string& packed : {gz.value(), zlib(resp)}) {
    FUZZ_CHECK(korvel::semantic::decode_response_body(packed, limits.max_decoded_bytes) == resp,
               "inflate round trip");
    const auto again = korvel::semantic::parse_llm_semantics(ep.host, ep.path, req, packed, limits);
    // If the plain body is not recognised, the compressed one must not be either.
    FUZZ_CHECK(plain.has_value() == again.has_value(), "compressed body classified alike");
    if (plain) FUZZ_CHECK(same(*plain, *again), "compressed body reads alike");
  }
  return 0;
}
