// The OpenAI-compatible records the simulated model service answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace dsx::sim {

// What the simulated model answers to every chat.
inline constexpr std::string_view kSimulatedReply = "Hello from the simulated Vela 3.8 27B.";

// One entry of the model list. Object and OwnedBy start with their fixed values, so code that
// fills an entry has to set ID at least. Created counts Unix seconds, as in the OpenAI API.
struct ModelEntry {
  std::string ID;
  std::string Object = "model";
  int64_t Created = 0;
  std::string OwnedBy = "kestrelrun";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("id", &ModelEntry::ID),
                           json::field("object", &ModelEntry::Object),
                           json::field("created", &ModelEntry::Created),
                           json::field("owned_by", &ModelEntry::OwnedBy));
  }
};

// The envelope around the entries: they go under "data", beside the "object" tag that tells a
// client it holds a list.
struct ModelList {
  std::string Object = "list";
  std::vector<ModelEntry> Data;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("object", &ModelList::Object),
                           json::field("data", &ModelList::Data));
  }
};

// The served model alone, as GET /v1/models lists it.
ModelList servedModels();

}  // namespace dsx::sim

namespace dsx::sim {

struct StreamOptions {
  bool IncludeUsage = false;  // a last chunk with the usage and no choices
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("include_usage", &StreamOptions::IncludeUsage));
  }
};

// The parts of a chat request the simulated model reads or records; the rest is ignored.
struct ChatRequest {
  std::string Model;
  // A plain bool, so once parsed a request without the key looks the same as one that says false;
  // MaxTokens is optional and can tell a missing limit from 0.
  bool Stream = false;
  StreamOptions StreamOpts;
  // Kept as a raw JSON value, so a message's content may be a string or a list of parts without
  // this record having to model either.
  json::Value Messages;
  std::optional<int64_t> MaxTokens;
  std::string ReasoningEffort;
  static constexpr auto jsonFields() {
    using T = ChatRequest;
    return std::make_tuple(json::field("model", &T::Model), json::field("stream", &T::Stream),
                           json::field("stream_options", &T::StreamOpts),
                           json::field("messages", &T::Messages),
                           json::field("max_tokens", &T::MaxTokens),
                           json::field("reasoning_effort", &T::ReasoningEffort));
  }
};

// Used both for a whole message and for a streamed delta. Both keys go through omitEmpty because a
// delta may carry just the role, just a piece of text, or neither in the chunk that ends the
// answer.
struct ChatMessage {
  std::string Role;
  std::string Content;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::omitEmpty("role", &ChatMessage::Role),
                           json::omitEmpty("content", &ChatMessage::Content));
  }
};

struct ChatChoice {
  int64_t Index = 0;
  std::optional<ChatMessage> Message;  // whole answers
  std::optional<ChatMessage> Delta;    // streamed chunks
  // Listed with field rather than omitEmpty, unlike Message and Delta: OpenAI clients expect the
  // key in each choice, null while the answer is still being streamed.
  std::optional<std::string> FinishReason;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("index", &ChatChoice::Index),
                           json::omitEmpty("message", &ChatChoice::Message),
                           json::omitEmpty("delta", &ChatChoice::Delta),
                           json::field("finish_reason", &ChatChoice::FinishReason));
  }
};

// Token counts as plain numbers. Nothing here adds them up, so whoever fills the record sets
// TotalTokens too: 12 prompt and 9 completion tokens need a total of 21.
struct ChatUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("prompt_tokens", &ChatUsage::PromptTokens),
                           json::field("completion_tokens", &ChatUsage::CompletionTokens),
                           json::field("total_tokens", &ChatUsage::TotalTokens));
  }
};

struct ChatCompletion {
  std::string ID;
  std::string Object;  // "chat.completion" or "chat.completion.chunk"
  int64_t Created = 0;
  std::string Model;
  // Listed with field, so that the closing usage chunk can still show an empty list, while Usage
  // is left out of answers that do not set it.
  std::vector<ChatChoice> Choices;
  std::optional<ChatUsage> Usage;
  static constexpr auto jsonFields() {
    using T = ChatCompletion;
    return std::make_tuple(json::field("id", &T::ID), json::field("object", &T::Object),
                           json::field("created", &T::Created), json::field("model", &T::Model),
                           json::field("choices", &T::Choices),
                           json::omitEmpty("usage", &T::Usage));
  }
};

}  // namespace dsx::sim
