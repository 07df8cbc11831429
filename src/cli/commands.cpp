/*
 * Turns the client's commands into calls on the service's HTTP API, prints what comes back and
 * returns the process exit code. Commands make their calls through ask(), which yields either a
 * successful answer or, with the message already printed, the code to return, so a caller must not
 * report that error again. Those that wait for a deployment then pass its id to follow(), which
 * feeds record events to a ProgressView until a predicate says to stop. Results and progress go to
 * stdout and errors to stderr. No state outlives a call.
 */
#include "cli/commands.hpp"

#include <boost/url/url.hpp>
#include <cstdio>
#include <expected>
#include <optional>
#include <set>

#include "cli/answer_fields.hpp"
#include "cli/fit_report.hpp"
#include "cli/progress_view.hpp"
#include "cli/record_feed.hpp"
#include "dsx/records/record.hpp"

namespace dsx::cli {

namespace {

// A status outside these three counts as ended, including an unknown one and the "" that textOf
// gives for a missing field, so a wait stops on it rather than going on for good.
bool inProgress(std::string_view status) {
  return status == kStatusQueued || status == kStatusDeploying || status == kStatusStarting;
}

// Where a succeeded deployment's model answers, and its key.
std::string modelAddress(const json::Value& r) {
  std::string address = textOf(r, "apiUrl");
  return address.append("  API 密钥 ").append(textOf(r, "apiKey"));
}

// Narrower than "not succeeded": a record that ended in some other status passes here. watch()
// uses this test, while followToEnd() accepts nothing but "succeeded".
bool endedBadly(std::string_view status) {
  return status == kStatusFailed || status == kStatusCanceled;
}

// A failed call: the transport's error or the service's words; 130 when the user interrupted.
int failed(const Context& ctx, const std::string& text) {
  // Checked first because an interrupt also makes the pending call fail; that error would
  // otherwise be printed as if the service were at fault.
  if (ctx.done()) return kExitInterrupted;
  std::fprintf(stderr, "vela38: %s\n", text.c_str());
  return kExitFailed;
}

// Prints a refusal; one that needs the user's consent also says what would be stopped and which
// option agrees to it.
int refused(const Answer& a) {
  // The is_object() test must come before value(), which throws on JSON that is not an object.
  // Past the return for !consent below, the body is therefore known to be an object.
  const bool consent =
      a.status == 409 && a.body.is_object() && a.body.value("requiresConfirmation", false);
  if (consent && !a.body.contains("error")) {
    std::fprintf(stderr, "vela38: 需要先停止算力舱上的这些服务：\n");
  } else {
    std::fprintf(stderr, "vela38: %s\n", errorText(a).c_str());
  }
  if (!consent) return kExitFailed;
  if (auto reasons = a.body.find("reasons"); reasons != a.body.end() && reasons->is_array()) {
    for (const auto& r : *reasons)
      if (r.is_string()) std::fprintf(stderr, "  - %s\n", r.get<std::string>().c_str());
  }
  // Each piece brings its own leading space. With requiresStop true and protectedProcessIds ["a1",
  // "b2"] this becomes " --stop-existing --stop-protected a1 b2"; an empty id list adds no option.
  std::string agree;
  if (a.body.value("requiresStop", false)) agree += " --stop-existing";
  if (auto ids = a.body.find("protectedProcessIds"); ids != a.body.end() && ids->is_array()) {
    if (!ids->empty()) agree += " --stop-protected";
    for (const auto& id : *ids)
      if (id.is_string()) agree.append(" ").append(id.get_ref<const std::string&>());
  }
  if (!agree.empty()) {
    std::fprintf(stderr, "如要停止它们并继续，请加上这些选项再运行一次：%s\n", agree.c_str());
  }
  return kExitFailed;
}

// One call that must succeed: its answer, or (printed already) the exit code to end with.
std::expected<Answer, int> ask(const Context& ctx, ServiceAPI& api, const std::string& method,
                               const std::string& path,
                               const std::optional<json::Value>& body = std::nullopt) {
  auto a = api.call(ctx, method, path, body);
  if (!a) return std::unexpected(failed(ctx, a.error().text()));
  if (!a->ok()) return std::unexpected(refused(*a));
  return std::move(*a);
}

// A key is sent only for what the user agreed to. Protected processes are named one by one, so
// agreeing to stop some does not cover others.
void addConsent(json::Value& body, const DeployOptions& o) {
  if (o.stopExisting) body["stopExisting"] = true;
  if (!o.stopProtected.empty()) {
    body["stopProtected"] = true;
    body["protectedProcessIds"] = o.stopProtected;
  }
}

// Follows the records named in ids (all when empty) on the view until done says to stop.
// Returns the status followRecords ended with.
Status follow(const Context& ctx, ServiceAPI& api, const std::set<std::string>& ids,
              ProgressView& view, Output out, const std::function<bool(const RecordEvent&)>& done) {
  return followRecords(
      ctx, api,
      [&](const RecordEvent& e) {
        // Returning true keeps the stream going, so records of other deployments are passed over
        // without reaching the view or done.
        if (!ids.empty() && !ids.contains(e.id)) return true;
        if (e.deleted) {
          view.removed(e.id);
        } else {
          view.show(e.record);
        }
        // done answers "stop" while the callback answers "go on", hence the negation. It runs
        // after the view is updated, so the event that ends the wait is still shown.
        return !done(e);
      },
      [&](const std::string& why) {
        view.notice(out.live ? "服务暂时无法连接，正在重试……" : why + "，正在重新连接……");
      });
}

// Follows the records named in ids until none is under way: 0 when each succeeded (its model's
// address printed), 1 with the record's error otherwise.
int followToEnd(const Context& ctx, ServiceAPI& api, const std::set<std::string>& ids, Output out) {
  ProgressView view(out.live, stdout);
  std::map<std::string, json::Value> last;
  auto followed = follow(ctx, api, ids, view, out, [&](const RecordEvent& e) {
    last[e.id] = e.deleted ? json::Value{{"id", e.id}, {"status", "deleted"}, {"stage", "deleted"}}
                           : e.record;
    // Until all ids have been seen, the ones in last say nothing about the rest. With ids {a, b},
    // a succeeding first leaves one entry of two and the wait goes on; it ends once b has an entry
    // too and neither is in progress.
    if (last.size() < ids.size()) return false;
    for (const auto& [id, r] : last)
      if (inProgress(textOf(r, "status"))) return false;
    return true;
  });
  if (!followed) return failed(ctx, followed.error().text());
  int status = kExitOK;
  for (const auto& [id, r] : last) {
    const std::string s = textOf(r, "status");
    if (s == "succeeded") {
      std::printf("%s  %s\n", id.c_str(), modelAddress(r).c_str());
      continue;
    }
    status = kExitFailed;
    // The record's own error comes first, then the fixed text for a deletion, then its last
    // message.
    std::string why = textOf(r, "error");
    if (why.empty()) why = s == "deleted" ? "部署已被删除" : textOf(r, "message");
    std::fprintf(stderr, "vela38: %s %s：%s\n", id.c_str(), stageLabel(r).c_str(), why.c_str());
  }
  return status;
}

}  // namespace

int listDevices(const Context& ctx, ServiceAPI& api) {
  auto a = ask(ctx, api, "GET", "/api/v1/devices");
  if (!a) return a.error();
  // printf's field width counts bytes, and a Chinese character takes three in UTF-8 but two
  // columns on screen, so the headings and names go through padColumns.
  std::printf("%s  %s  %s  %s  %s\n", padColumns("序列号", 16).c_str(),
              padColumns("名称", 20).c_str(), padColumns("型号", 18).c_str(),
              padColumns("状态", 6).c_str(), "模型文件");
  for (const auto& d : a->body) {
    std::printf("%-16s  %s  %-18s  %s  %s\n", textOf(d, "serialNumber").c_str(),
                padColumns(textOf(d, "name"), 20).c_str(), textOf(d, "model").c_str(),
                padColumns(d.value("online", false) ? "在线" : "离线", 6).c_str(),
                d.value("modelReady", false) ? "已就绪" : "");
  }
  return kExitOK;
}

int listDeployments(const Context& ctx, ServiceAPI& api) {
  auto a = ask(ctx, api, "GET", "/api/v1/deployments");
  if (!a) return a.error();
  std::printf("%s  %s  %s  %s  %s  %s\n", padColumns("编号", 24).c_str(),
              padColumns("序列号", 16).c_str(), padColumns("名称", 20).c_str(),
              padColumns("状态", 10).c_str(), "进度", "消息");
  for (const auto& r : a->body) {
    std::string message = textOf(r, "message");
    // Appended piece by piece: g++ 12 at -O2 warns falsely about `"  " + std::string`.
    if (std::string live = serviceStateText(r); !live.empty()) message.append("  ").append(live);
    if (textOf(r, "status") == "succeeded") message.append("  ").append(modelAddress(r));
    const auto done = RunShare::of(r);
    std::printf("%-24s  %-16s  %s  %s  %4s  %s\n", textOf(r, "id").c_str(),
                textOf(r, "serialNumber").c_str(), padColumns(textOf(r, "deviceName"), 20).c_str(),
                padColumns(stageLabel(r), 10).c_str(),
                done ? (std::to_string(*done) + "%").c_str() : "", message.c_str());
  }
  return kExitOK;
}

int deploy(const Context& ctx, ServiceAPI& api, const DeployOptions& o, Output out) {
  json::Value body = {{"serialNumber", o.serialNumber}};
  json::Value parameters = json::Value::object();
  // Zero or empty means the user gave no value: the key is left out and the choice stays with the
  // service. The context length sits at the top level, the other two under "parameters", which is
  // itself omitted when empty.
  if (o.contextLength > 0) body["contextLength"] = o.contextLength;
  if (o.concurrency > 0) parameters["concurrency"] = o.concurrency;
  if (!o.provider.empty()) parameters["modelProvider"] = o.provider;
  if (!parameters.empty()) body["parameters"] = parameters;
  addConsent(body, o);

  auto a = ask(ctx, api, "POST", "/api/v1/deployments", body);
  if (!a) return a.error();
  // One record, or {"records": [...]} for several.
  std::vector<json::Value> created;
  if (a->body.contains("records")) {
    for (const auto& r : a->body["records"])
      created.push_back(r);
  } else {
    created.push_back(a->body);
  }
  // A set, so that followToEnd() compares the number of records seen with the number of distinct
  // ids.
  std::set<std::string> ids;
  for (const auto& r : created)
    ids.insert(textOf(r, "id"));
  if (!o.wait) {
    for (const auto& r : created)
      std::printf("%s\n", ProgressView::line(r).c_str());
    return kExitOK;
  }

  return followToEnd(ctx, api, ids, out);
}

int watch(const Context& ctx, ServiceAPI& api, const std::string& id, Output out) {
  std::set<std::string> ids;
  if (!id.empty()) {
    // Asked first so that an id the service refuses ends the command at once, instead of waiting
    // for events about it.
    if (auto a = ask(ctx, api, "GET", "/api/v1/deployments/" + id); !a) return a.error();
    ids.insert(id);
  }
  ProgressView view(out.live, stdout);
  std::string endedAs;
  auto followed = follow(ctx, api, ids, view, out, [&](const RecordEvent& e) {
    // Without an id there is no end to wait for: the watch lasts until followRecords itself
    // returns, for instance on an error.
    if (id.empty()) return false;
    endedAs = e.deleted ? "deleted" : textOf(e.record, "status");
    return !inProgress(endedAs);
  });
  if (!followed) return failed(ctx, followed.error().text());
  // "deleted" is tested apart because it is set here from the event and is not one of the statuses
  // endedBadly() knows.
  return endedBadly(endedAs) || endedAs == "deleted" ? kExitFailed : kExitOK;
}

int start(const Context& ctx, ServiceAPI& api, const std::string& id, const DeployOptions& o,
          Output out) {
  json::Value body = json::Value::object();
  addConsent(body, o);
  auto a = ask(ctx, api, "POST", "/api/v1/deployments/" + id + "/start", body);
  if (!a) return a.error();
  if (!o.wait) {
    std::printf("%s\n", ProgressView::line(a->body).c_str());
    return kExitOK;
  }
  return followToEnd(ctx, api, {id}, out);
}

int act(const Context& ctx, ServiceAPI& api, const std::string& action, const std::string& id) {
  const std::string path = "/api/v1/deployments/" + id;
  // Deletion is an HTTP method of its own; another action becomes the last path segment, so "stop"
  // on d1 is POST /api/v1/deployments/d1/stop.
  auto a = action == "delete" ? ask(ctx, api, "DELETE", path)
                              : ask(ctx, api, "POST", path + "/" + action);
  if (!a) return a.error();
  if (action == "delete") {
    std::printf("%s 已删除\n", id.c_str());
  } else {
    std::printf("%s\n", ProgressView::line(a->body).c_str());
  }
  return kExitOK;
}

int check(const Context& ctx, ServiceAPI& api, const DeployOptions& o) {
  boost::urls::url path("/api/v1/deployments/requirements");
  // Appending through params() percent-encodes the value, so a serial number containing "&" or a
  // space stays one parameter.
  path.params().append({"serialNumber", o.serialNumber});
  if (o.contextLength > 0) path.params().append({"contextLength", std::to_string(o.contextLength)});
  auto a = ask(ctx, api, "GET", std::string(path.buffer()));
  if (!a) return a.error();
  if (!a->body.is_object()) return failed(ctx, "服务的回答无法识别");
  // The concurrency is not part of the request; it is applied here, when the report is worked out
  // from the answer.
  const FitReport report = fitReport(o.serialNumber, a->body, o.concurrency);
  std::fputs(report.text.c_str(), stdout);
  return report.fits ? kExitOK : kExitFailed;
}

int rename(const Context& ctx, ServiceAPI& api, const std::string& id, const std::string& name) {
  auto a = ask(ctx, api, "PATCH", "/api/v1/deployments/" + id, json::Value{{"deviceName", name}});
  if (!a) return a.error();
  std::printf("%s\n", ProgressView::line(a->body).c_str());
  return kExitOK;
}

int piAgentConfig(const Context& ctx, ServiceAPI& api, const std::string& id) {
  auto a = ask(ctx, api, "GET", "/api/v1/deployments/" + id + "/pi-agent-config");
  if (!a) return a.error();
  // With no JSON body the answer's raw text is printed; otherwise the JSON is indented by two
  // spaces.
  std::printf("%s\n", a->body.is_null() ? a->text.c_str() : a->body.dump(2).c_str());
  return kExitOK;
}

}  // namespace dsx::cli
