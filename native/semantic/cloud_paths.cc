/*
 * Splits cloud model API paths into a model id and a method. Any query is cut off first. The model
 * part is percent-decoded into an owned string, while the method stays a view into the caller's
 * path, so that path must outlive the returned ModelCall.
 */
#include "semantic/cloud_paths.h"

#include "core/ascii.h"

namespace korvel::semantic {
namespace {

std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

}  // namespace

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the `%`, and both must be hex digits; "%3A" becomes ':', while a
    // trailing "%4" or "%zz" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && core::ascii::is_hex_digit(s[i + 1]) &&
        core::ascii::is_hex_digit(s[i + 2])) {
      out.push_back(
          static_cast<char>(core::ascii::hex_value(s[i + 1]) * 16 + core::ascii::hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<ModelCall> google_model_call(std::string_view path) {
  path = without_query(path);
  const size_t slash = path.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t colon = segment.rfind(':');
  // Uses the last colon of the last segment; ":generateContent" (empty model) and "gemini-pro:"
  // (empty method) give no call.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == segment.size()) return std::nullopt;
  return ModelCall{percent_decoded(segment.substr(0, colon)), segment.substr(colon + 1)};
}

std::optional<ModelCall> bedrock_model_call(std::string_view path) {
  path = without_query(path);
  constexpr std::string_view kModel = "/model/";
  const size_t at = path.find(kModel);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = path.substr(at + kModel.size());
  const size_t slash = rest.find('/');
  // An empty id as in "/model//converse", or an id with no slash after it, gives no call; the
  // method is everything after that slash, further slashes included.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return ModelCall{percent_decoded(rest.substr(0, slash)), rest.substr(slash + 1)};
}

}  // namespace korvel::semantic
