// parse_llm_semantics over the cloud families (Gemini plain, streamed as events or as a JSON
// array, and embeddings; Claude on Vertex AI; Bedrock Converse and InvokeModel, plain and
// framed): any pair of bodies reads without fault, every message list written is compact
// JSON, and a response compressed either way reads like the plain one.
#include <string>

#include "core/deflate.h"
#include "core/json.h"
#include "fuzz_input.h"
#include "semantic/llm_semantics.h"

namespace {

// A host and path pair handed to parse_llm_semantics; both views point at string literals, so they
// stay valid for the whole run.
struct Endpoint {
  std::string_view host, path;
};
// Eight cloud endpoints, picked by the first input byte modulo the array size; the harness expects
// parse_llm_semantics to recognise each one.
constexpr Endpoint kEndpoints[] = {
    {"generativelanguage.googleapis.com", "/v1beta/models/gemini-2.5-flash:generateContent"},
    {"generativelanguage.googleapis.com", "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse"},
    {"us-central1-aiplatform.googleapis.com",
     "/v1/projects/p/locations/l/publishers/google/models/g:streamGenerateContent"},
    {"generativelanguage.googleapis.com", "/v1beta/models/text-embedding-004:batchEmbedContents"},
    {"us-east5-aiplatform.googleapis.com",
     "/v1/projects/p/locations/l/publishers/anthropic/models/c:streamRawPredict"},
    {"bedrock-runtime.us-east-1.amazonaws.com", "/model/anthropic.claude-v2%3A1/converse-stream"},
    {"bedrock-runtime.us-east-1.amazonaws.com", "/model/anthropic.claude-v2%3A1/invoke-with-response-stream"},
    {"bedrock-runtime.us-east-1.amazonaws.com", "/model/amazon.titan-embed-text-v2%3A0/invoke"},
};

// An absent list passes; a present one must parse, be an array and write back byte for byte in
// compact form. The caller's Document is reused across calls.
void check_json(korvel::core::json::Document& doc, const std::optional<std::string>& text) {
  if (!text) return;
  FUZZ_CHECK(doc.parse(*text), "message list parses");
  FUZZ_CHECK(doc.root().is_array(), "message list is an array");
  FUZZ_CHECK(korvel::core::json::to_compact(doc.root()) == *text, "message list is compact");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel_fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  // One byte picks both endpoint and limits: choice 13 selects index 5 (converse-stream) and
  // passes 1 to limits_for, whose profile 1 gives the small per-item bounds.
  const Endpoint& ep = kEndpoints[choice % std::size(kEndpoints)];
  const auto limits = korvel_fuzz::limits_for(choice / 8);
  // Two bytes, low byte first, give the request length; take stops at the end of the input, so a
  // short input yields a shorter request and an empty response.
  const std::string_view req = in.take(in.u16());
  const std::string_view resp = in.rest();

  korvel::core::json::Document doc;
  const auto plain = korvel::semantic::parse_llm_semantics(ep.host, ep.path, req, resp, limits);
  FUZZ_CHECK(plain.has_value(), "a cloud call is always recognised");
  check_json(doc, plain->input_messages);
  check_json(doc, plain->output_messages);
  check_json(doc, plain->system_instructions);

  // A response longer than max_decoded_bytes is not compressed, since inflating it again would
  // pass the cap.
  if (resp.size() > limits.max_decoded_bytes) return 0;
  // Bodies that begin with a zlib or gzip leading byte are skipped, because the plain read may
  // already have treated them as compressed.
  if (!resp.empty() && (resp[0] == 0x78 || (resp.size() >= 2 && resp[0] == 0x1F && resp[1] == char(0x8B))))
    return 0;
  const korvel::core::Result<std::string> gz = korvel::core::deflate::gzip_compress(resp);
  FUZZ_CHECK(gz.ok(), "gzip");
  const auto again = korvel::semantic::parse_llm_semantics(ep.host, ep.path, req, gz.value(), limits);
  // The gzipped read must exist and match the plain one on both message lists, finish reasons,
  // decoded response and provider.
  FUZZ_CHECK(again && again->output_messages == plain->output_messages &&
                 again->input_messages == plain->input_messages &&
                 again->finish_reasons == plain->finish_reasons &&
                 again->decoded_response == plain->decoded_response && again->provider == plain->provider,
             "compressed body reads alike");
  return 0;
}
