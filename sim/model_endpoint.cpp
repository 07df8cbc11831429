/*
 * Plays the model service on pod addresses: it lists one model and answers chat requests with a
 * fixed reply. sync opens and closes one HTTP server per address, each with its own thread; their
 * requests pass through ModelEndpoints::serve, which has serveModelEndpoint answer and then
 * records what was seen. syncMu_ lets one sync run at a time, while mu_ guards the request log and
 * the errors that server threads and readers share.
 */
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
  // When no random id can be made, the id is "chatcmpl-sim".
  return "chatcmpl-" + (id ? *id : std::string("sim"));
}

void chatCompletions(http::Request& req, http::Response& res, ModelRequest& seen) {
  auto body = http::readJSONBody(req);
  ChatRequest chat;
  if (!body) return openAIError(res, S::bad_request, body.error().text());
  if (auto st = json::fromJSON(*body, chat, json::Mode::Lenient); !st)
    return openAIError(res, S::bad_request, st.error().text());
  // Noted before the checks below, so a request refused for its model or messages is still
  // recorded with these values.
  seen.Model = chat.Model;
  seen.MaxTokens = chat.MaxTokens;
  seen.Stream = chat.Stream;
  seen.ReasoningEffort = chat.ReasoningEffort;
  // An empty model name is accepted and answered as the served model.
  if (!chat.Model.empty() && chat.Model != kServedModelName)
    return openAIError(res, S::not_found, "The model `" + chat.Model + "` does not exist.");
  if (!chat.Messages.is_array() || chat.Messages.empty())
    return openAIError(res, S::bad_request, "messages must be a non-empty list");

  ChatCompletion c{.ID = completionID(),
                   .Created = Time::now().unixSeconds(),
                   .Model = std::string(kServedModelName)};
  // Rough counts: eight tokens a message in, one a word out.
  auto words = split(kSimulatedReply, ' ');
  // Three messages count as 24 tokens; with a reply of five words the total would be 29.
  auto prompt = int64_t(chat.Messages.size()) * 8;
  ChatUsage usage{.PromptTokens = prompt,
                  .CompletionTokens = int64_t(words.size()),
                  .TotalTokens = prompt + int64_t(words.size())};
  if (!chat.Stream) {
    c.Object = "chat.completion";
    c.Choices.push_back(ChatChoice{
        .Message = ChatMessage{.Role = "assistant", .Content = std::string(kSimulatedReply)},
        .FinishReason = "stop"});
    c.Usage = usage;
    return http::writeJSON(res, S::ok, c);
  }
  // Streamed: one event with the role, one per word, one with the finish reason, the usage
  // without choices when asked for, then [DONE].
  c.Object = "chat.completion.chunk";
  std::string events;
  // The events share c, so they carry the same id and creation time; just the choice is replaced.
  auto event = [&](ChatChoice choice) {
    c.Choices = {std::move(choice)};
    events += "data: " + json::encode(json::toJSON(c)) + "\n\n";
  };
  event(ChatChoice{.Delta = ChatMessage{.Role = "assistant"}});
  for (size_t i = 0; i < words.size(); ++i) {
    // The space goes before each word but the first, so the pieces joined give the reply exactly.
    event(ChatChoice{.Delta = ChatMessage{.Content = (i ? " " : "") + words[i]}});
  }
  event(ChatChoice{.Delta = ChatMessage{}, .FinishReason = "stop"});
  if (chat.StreamOpts.IncludeUsage) {
    // Without this the usage event would repeat the finish choice. Usage is set only now, so the
    // earlier events go without it.
    c.Choices.clear();
    c.Usage = usage;
    events += "data: " + json::encode(json::toJSON(c)) + "\n\n";
  }
  events += "data: [DONE]\n\n";
  res.result(S::ok);
  res.set(http::Field::content_type, "text/event-stream");
  res.set(http::Field::cache_control, "no-cache");
  // The events are gathered into one body, not sent one by one.
  res.body() = std::move(events);
}

}  // namespace

ModelList servedModels() {
  return ModelList{.Data = {ModelEntry{.ID = std::string(kServedModelName),
                                       .Created = Time::now().unixSeconds()}}};
}

void serveModelEndpoint(http::Request& req, http::Response& res, ModelRequest& seen) {
  const std::string& path = req.path();
  // Filled in before routing, so requests that find no route are recorded too.
  seen.Method = std::string(req.method());
  seen.Path = path;
  seen.Authorization = std::string(req.header("Authorization"));
  if (path == "/v1/models" && req.method() == "GET")
    return http::writeJSON(res, S::ok, servedModels());
  if (path == "/v1/chat/completions" && req.method() == "POST")
    return chatCompletions(req, res, seen);
  openAIError(res, S::not_found, "no route for " + std::string(req.method()) + " " + path);
}

// Returns just the addresses that failed in this call, while errors_ keeps a failure until its
// address opens.
std::map<std::string, std::string> ModelEndpoints::sync(const std::vector<std::string>& ips) {
  std::lock_guard syncLock(syncMu_);
  std::map<std::string, std::string> failed;
  // The set drops duplicates, which would otherwise try to listen twice.
  std::set<std::string> want(ips.begin(), ips.end());
  for (auto it = open_.begin(); it != open_.end();) {
    if (want.contains(it->first)) {
      ++it;
      continue;
    }
    // Close comes first so that the thread's serve call can end, and join must precede erase,
    // since destroying a joinable thread terminates the program. mu_ is not held here: a request
    // still being handled needs it to finish.
    it->second.server->close();
    it->second.thread.join();
    it = open_.erase(it);
  }
  for (const auto& ip : want) {
    if (open_.contains(ip)) continue;
    // An IPv6 address gets brackets, so ::1 becomes [::1] before the port.
    auto server = std::make_unique<http::Server>(
        [this, endpoint = (ip.contains(':') ? "[" + ip + "]" : ip) + ":" +
                          std::to_string(kModelServicePort)](
            http::Request& req, http::Response& res) { serve(endpoint, req, res); },
        nullptr, transportLimits(Timings{}), 1);
    // Listening happens here rather than in the thread, so a failure can be returned to the
    // caller. A failed address stays out of open_, and the next sync that wants it tries again.
    auto listening = server->listen(ip, uint16_t(kModelServicePort));
    std::lock_guard lock(mu_);
    if (!listening) {
      logLine("hostbridge-sim: model endpoint: " + listening.error().text());
      errors_[ip] = failed[ip] = listening.error().text();
      continue;
    }
    errors_.erase(ip);
    Endpoint e{.server = std::move(server)};
    // The server lives on the heap, so this pointer stays valid when e is moved into the map.
    e.thread = std::thread([s = e.server.get()] { (void)s->serve(); });
    open_.emplace(ip, std::move(e));
  }
  return failed;
}

void ModelEndpoints::serve(const std::string& endpoint, http::Request& req, http::Response& res) {
  ModelRequest seen{.Endpoint = endpoint};
  serveModelEndpoint(req, res, seen);
  // Taken after the answer is made, so slow requests do not block each other. When the log is over
  // its limit, the oldest entry goes.
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(seen));
  if (requests_.size() > kMaxModelRequests) requests_.pop_front();
}

std::vector<ModelRequest> ModelEndpoints::requests() const {
  std::lock_guard lock(mu_);
  return {requests_.begin(), requests_.end()};
}

std::map<std::string, std::string> ModelEndpoints::errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

}  // namespace dsx::sim
