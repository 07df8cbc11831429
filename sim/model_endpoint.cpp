#include "sim/model_endpoint.hpp"

#include <set>

#include "core/log.hpp"
#include "core/random_id.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "dsx/hostbridge/device.hpp"
#include "dsx/records/record.hpp"
#include "dsx/timings.hpp"
#include "http/json_io.hpp"
#include "sim/openai.hpp"

namespace dsx::sim {

namespace {

using S = http::Status;

void openAIError(http::Response& res, S status, const std::string& message) {
  json::Value body = {{"error", {{"message", message}, {"type", "invalid_request_error"}}}};
  http::writeJSON(res, status, body);
}

std::string completionID() {
  auto id = randomID();
  return "chatcmpl-" + (id ? *id : std::string("sim"));
}

void chatCompletions(http::Request& req, http::Response& res) {
  auto body = http::readJSONBody(req);
  ChatRequest chat;
  if (!body) return openAIError(res, S::bad_request, body.error().text());
  if (auto st = json::fromJSON(*body, chat, json::Mode::Lenient); !st)
    return openAIError(res, S::bad_request, st.error().text());
  if (!chat.Model.empty() && chat.Model != kServedModelName)
    return openAIError(res, S::not_found, "The model `" + chat.Model + "` does not exist.");
  if (!chat.Messages.is_array() || chat.Messages.empty())
    return openAIError(res, S::bad_request, "messages must be a non-empty list");

  ChatCompletion c{.ID = completionID(),
                   .Created = Time::now().unixSeconds(),
                   .Model = std::string(kServedModelName)};
  if (!chat.Stream) {
    c.Object = "chat.completion";
    c.Choices.push_back(ChatChoice{
        .Message = ChatMessage{.Role = "assistant", .Content = std::string(kSimulatedReply)},
        .FinishReason = "stop"});
    auto words = int64_t(split(kSimulatedReply, ' ').size());
    c.Usage = ChatUsage{.PromptTokens = int64_t(chat.Messages.size()) * 8,
                        .CompletionTokens = words,
                        .TotalTokens = int64_t(chat.Messages.size()) * 8 + words};
    return http::writeJSON(res, S::ok, c);
  }
  // Streamed: one event with the role, one per word, one with the finish reason, then [DONE].
  c.Object = "chat.completion.chunk";
  std::string events;
  auto event = [&](ChatChoice choice) {
    c.Choices = {std::move(choice)};
    events += "data: " + json::encode(json::toJSON(c)) + "\n\n";
  };
  event(ChatChoice{.Delta = ChatMessage{.Role = "assistant"}});
  auto words = split(kSimulatedReply, ' ');
  for (size_t i = 0; i < words.size(); ++i) {
    event(ChatChoice{.Delta = ChatMessage{.Content = (i ? " " : "") + words[i]}});
  }
  event(ChatChoice{.Delta = ChatMessage{}, .FinishReason = "stop"});
  events += "data: [DONE]\n\n";
  res.result(S::ok);
  res.set(http::Field::content_type, "text/event-stream");
  res.set(http::Field::cache_control, "no-cache");
  res.body() = std::move(events);
}

}  // namespace

ModelList servedModels() {
  return ModelList{.Data = {ModelEntry{.ID = std::string(kServedModelName),
                                       .Created = Time::now().unixSeconds()}}};
}

void serveModelEndpoint(http::Request& req, http::Response& res) {
  const std::string& path = req.path();
  if (path == "/v1/models" && req.method() == "GET")
    return http::writeJSON(res, S::ok, servedModels());
  if (path == "/v1/chat/completions" && req.method() == "POST") return chatCompletions(req, res);
  openAIError(res, S::not_found, "no route for " + std::string(req.method()) + " " + path);
}

void ModelEndpoints::sync(const std::vector<std::string>& ips) {
  std::lock_guard syncLock(syncMu_);
  std::set<std::string> want(ips.begin(), ips.end());
  for (auto it = open_.begin(); it != open_.end();) {
    if (want.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.server->close();
    it->second.thread.join();
    it = open_.erase(it);
  }
  for (const auto& ip : want) {
    // An address that failed is tried again only after it has left the set once.
    if (open_.contains(ip) || errors().contains(ip)) continue;
    auto server =
        std::make_unique<http::Server>(serveModelEndpoint, nullptr, transportLimits(Timings{}), 1);
    std::lock_guard lock(mu_);
    if (auto st = server->listen(ip, uint16_t(kModelServicePort)); !st) {
      logLine("hostbridge-sim: model endpoint: " + st.error().text());
      errors_[ip] = st.error().text();
      continue;
    }
    Endpoint e{.server = std::move(server)};
    e.thread = std::thread([s = e.server.get()] { (void)s->serve(); });
    open_.emplace(ip, std::move(e));
  }
  std::lock_guard lock(mu_);
  std::erase_if(errors_, [&](const auto& e) { return !want.contains(e.first); });
}

std::map<std::string, std::string> ModelEndpoints::errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

}  // namespace dsx::sim
