// The keys under which the span conversion flattens a span's LLM, agent and tool descriptions
// into Span.extra. They are OpenTelemetry attribute keys (gen_ai.*) or the system's own
// (korvel.*): the mapping emits Span.extra entries under them as they are, and reads the
// operation and model back by key.
#pragma once

namespace korvel::otlp::keys {

// map_span reads this entry with first_string before the extra list is moved. An operation of
// "execute_tool" makes the span a tool span. An operation that maps to chat, text_completion,
// embeddings or generate_content names the span after its model.
inline constexpr char kOperationName[] = "gen_ai.operation.name";
inline constexpr char kProviderName[] = "gen_ai.provider.name";
// span_name takes the model from the first non-empty entry under this key and falls back to
// kResponseModel only when this key has none.
inline constexpr char kRequestModel[] = "gen_ai.request.model";
inline constexpr char kResponseModel[] = "gen_ai.response.model";
inline constexpr char kResponseId[] = "gen_ai.response.id";
inline constexpr char kPromptName[] = "gen_ai.prompt.name";
inline constexpr char kUsageInputTokens[] = "gen_ai.usage.input_tokens";
inline constexpr char kUsageOutputTokens[] = "gen_ai.usage.output_tokens";
inline constexpr char kUsageCacheReadInputTokens[] = "gen_ai.usage.cache_read.input_tokens";
inline constexpr char kUsageCacheCreationInputTokens[] = "gen_ai.usage.cache_creation.input_tokens";
inline constexpr char kUsageReasoningOutputTokens[] = "gen_ai.usage.reasoning.output_tokens";
inline constexpr char kRequestMaxTokens[] = "gen_ai.request.max_tokens";
inline constexpr char kRequestSeed[] = "gen_ai.request.seed";
inline constexpr char kRequestChoiceCount[] = "gen_ai.request.choice.count";
inline constexpr char kRequestTemperature[] = "gen_ai.request.temperature";
inline constexpr char kRequestTopP[] = "gen_ai.request.top_p";
inline constexpr char kRequestTopK[] = "gen_ai.request.top_k";
inline constexpr char kRequestFrequencyPenalty[] = "gen_ai.request.frequency_penalty";
inline constexpr char kRequestPresencePenalty[] = "gen_ai.request.presence_penalty";
inline constexpr char kResponseTimeToFirstChunk[] = "gen_ai.response.time_to_first_chunk";
inline constexpr char kRequestStream[] = "gen_ai.request.stream";
inline constexpr char kRequestStopSequences[] = "gen_ai.request.stop_sequences";
inline constexpr char kResponseFinishReasons[] = "gen_ai.response.finish_reasons";
inline constexpr char kRequestEncodingFormats[] = "gen_ai.request.encoding_formats";
inline constexpr char kOutputType[] = "gen_ai.output.type";
inline constexpr char kAgentName[] = "gen_ai.agent.name";
inline constexpr char kAgentId[] = "gen_ai.agent.id";
inline constexpr char kAgentDescription[] = "gen_ai.agent.description";
// The korvel.* keys here pass through to the attributes unchanged, the same as the gen_ai.* keys.
inline constexpr char kKorvelAgentVersion[] = "korvel.agent.version";
inline constexpr char kKorvelAgentParent[] = "korvel.agent.parent";
inline constexpr char kKorvelAgentType[] = "korvel.agent.type";
inline constexpr char kToolName[] = "gen_ai.tool.name";
inline constexpr char kToolCallId[] = "gen_ai.tool.call.id";
inline constexpr char kToolDescription[] = "gen_ai.tool.description";
inline constexpr char kToolType[] = "gen_ai.tool.type";
inline constexpr char kKorvelToolExecutionType[] = "korvel.tool.execution_type";
// mapping.cc matches this same text through its own kUnmappedLimitationKey. make_keys_unique
// merges every entry under it into one array attribute.
inline constexpr char kKorvelLimitationUnmapped[] = "korvel.limitation.unmapped";

}  // namespace korvel::otlp::keys
