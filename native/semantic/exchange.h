// One captured exchange as the family recognition sees it. The tests that cost a parse (the
// event-stream test, the events, the dialect of the events, the provider marks of a plain
// body) are computed on first use and kept, so each row of the recognition table can ask for
// them without paying twice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"
#include "protocol/sse.h"

namespace korvel::semantic {

// The family that the first deciding event of an event stream belongs to.
enum class StreamDialect { None, Anthropic, OpenAIChat, OpenAIResponses };

// The members of a plain response body that tell families apart, read in one parse. A body
// that is not a JSON object carries no marks.
struct BodyMarks {
  bool anthropic = false;        // `stop_reason`, or `usage`.`input_tokens`
  bool openai = false;           // `choices`, or `usage`.`prompt_tokens`
  bool openai_response = false;  // `object` "response": a Responses API object
  // Ollama: `done` (chat, generate) or `embeddings` / `embedding`, in the body or, for a
  // newline-delimited stream, in its first line.
  bool ollama = false;
};

class Exchange {
 public:
  Exchange(std::string_view host_name, std::string_view request_path, std::string_view request_body,
           std::string response_body, const core::Limits& call_limits)
      : host(host_name),
        path(request_path),
        req(request_body),
        body(std::move(response_body)),
        limits(call_limits) {}

  const std::string_view host, path, req;
  std::string body;  // the response as decoded; a reader may move it into the record
  const core::Limits& limits;

  bool host_has(std::string_view word) const { return host.find(word) != std::string_view::npos; }
  bool path_has(std::string_view word) const { return path.find(word) != std::string_view::npos; }

  bool event_stream();
  const std::vector<protocol::SseEvent>& events();
  StreamDialect dialect();
  const BodyMarks& body_marks();
  // The non-blank lines of a newline-delimited JSON body.
  const std::vector<std::string_view>& ndjson_lines();

 private:
  std::optional<bool> event_stream_;
  std::optional<std::vector<protocol::SseEvent>> events_;
  std::optional<StreamDialect> dialect_;
  std::optional<BodyMarks> body_marks_;
  std::optional<std::vector<std::string_view>> ndjson_lines_;
};

}  // namespace korvel::semantic
