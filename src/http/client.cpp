#include "http/client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstring>

#include "core/strings.hpp"

namespace dsx::http {

namespace {

// libcurl's global set-up, once per process before the first handle.
void initCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

constexpr size_t kMaxIdleSlots = 16;
constexpr int kPollCapMs = 1000;
// A streamed body is read and sent in pieces of this size (curl's default is 64 KiB): a model
// file of gigabytes then takes a sixteenth of the reads, sends and transfer-loop rounds, which
// on loopback or a fast link is what sets the pace, not the bytes.
constexpr long kUploadBuffer = 1 << 20;

struct Transfer {
  const ClientRequest* req = nullptr;
  ClientResponse* res = nullptr;
  CURL* easy = nullptr;
  std::optional<Error> sourceError;
  bool failureBodyFull = false;
  bool sinkStopped = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": the status line of the final answer (after any 100 Continue).
    line = trim(line);
    auto sp = line.find(' ');
    t->res->statusLine = sp == std::string_view::npos ? "" : trimmed(line.substr(sp + 1));
    t->res->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->res->headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  } else if (trim(line).empty()) {
    // The blank line that ends a header block: the final one unless its status is 1xx.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && t->req->onHeaders) {
      t->res->status = static_cast<int>(code);
      t->req->onHeaders(*t->res);
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  size_t bytes = size * n;
  if (code < 200 || code >= 300) {
    // Failure answers are kept to their first MiB; the rest is not wanted.
    size_t room = kMaxFailureBody - std::min(kMaxFailureBody, t->res->body.size());
    t->res->body.append(data, std::min(room, bytes));
    if (bytes > room) {
      t->failureBodyFull = true;
      return 0;  // stops the transfer
    }
    return bytes;
  }
  if (t->req->sink) {
    if (t->req->sink(std::string_view(data, bytes))) return bytes;
    t->sinkStopped = true;
    return 0;  // stops the transfer
  }
  t->res->body.append(data, bytes);
  return bytes;
}

// A streamed body, or one streamed part of a form: where its bytes come from, and where a
// failure to produce them is kept.
struct StreamedBody {
  Transfer* transfer = nullptr;
  const BodySource* source = nullptr;
};

size_t onRead(char* dst, size_t size, size_t n, void* user) {
  auto* body = static_cast<StreamedBody*>(user);
  auto got = (*body->source)(dst, size * n);
  if (!got) {
    body->transfer->sourceError = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// The request's form as a curl mime handle; streamed parts read through their entry in bodies
// (one per part, kept alive by the caller for the whole transfer).
curl_mime* buildForm(CURL* easy, const ClientRequest& req, Transfer& t,
                     std::vector<StreamedBody>& bodies) {
  curl_mime* mime = curl_mime_init(easy);
  bodies.reserve(req.form.size());
  for (const auto& part : req.form) {
    curl_mimepart* p = curl_mime_addpart(mime);
    curl_mime_name(p, part.name.c_str());
    if (part.source) {
      bodies.push_back(StreamedBody{&t, &part.source});
      curl_mime_data_cb(p, -1, onRead, nullptr, nullptr, &bodies.back());
      curl_mime_filename(p, part.fileName.c_str());
      if (!part.contentType.empty()) curl_mime_type(p, part.contentType.c_str());
    } else {
      curl_mime_data(p, part.value.data(), part.value.size());
    }
  }
  return mime;
}

}  // namespace

struct Client::Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

Client::Client(std::chrono::steady_clock::duration timeout) : timeout_(timeout) {
  initCurlOnce();
}

Client::~Client() = default;

std::unique_ptr<Client::Slot> Client::takeSlot() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  return std::make_unique<Slot>();
}

void Client::returnSlot(std::unique_ptr<Slot> slot) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleSlots) idle_.push_back(std::move(slot));
}

Result<ClientResponse> Client::send(const Context& ctx, const ClientRequest& req) {
  std::string what = req.method + " " + req.url + ": ";
  if (auto err = ctx.err()) return fail(Error::wrap(what, *err));

  auto slot = takeSlot();
  CURL* easy = slot->easy;
  curl_easy_reset(easy);  // keeps the slot's open connections

  ClientResponse res;
  Transfer t{&req, &res, easy, std::nullopt, false, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  StreamedBody streamed{&t, &req.source};
  std::vector<StreamedBody> formBodies;
  curl_mime* form = nullptr;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // never wait for 100 Continue

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(
      easy, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  if (req.stallTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stallTimeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  if (req.source || !req.form.empty())
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  if (req.source) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &streamed);
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  } else if (!req.form.empty()) {
    // A form of unknown length goes out chunked.
    form = buildForm(easy, req, t, formBodies);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
  } else if (req.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  // Ending the context wakes the transfer loop at once.
  CURLM* multi = slot->multi;
  std::atomic<bool> ended{false};
  auto wake = ctx.onDone([&] {
    ended = true;
    curl_multi_wakeup(multi);
  });

  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished && !ended) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || ended) break;
    if (req.onTick) req.onTick();
    // Sleeps until the transfer has work or the context wakes it; the cap only bounds how long
    // curl's own timers may go unchecked.
    curl_multi_poll(multi, nullptr, 0, kPollCapMs, nullptr);
  }
  wake = {};  // no wake-ups after this point
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headers);
  if (form) {
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
    curl_mime_free(form);
  }
  bool aborted = ended && !finished;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  res.reusedConnection = connects == 0;
  if (!aborted) returnSlot(std::move(slot));  // an aborted transfer leaves its connection unusable

  if (aborted) return fail(Error::wrap(what, ctx.err().value_or(Error::canceled())));
  if (t.sourceError) return fail(Error::wrap(what + "read request body: ", *t.sourceError));
  if (result == CURLE_WRITE_ERROR && (t.failureBodyFull || t.sinkStopped)) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return fail(Error(what + "client time-out exceeded: " + detail, ErrorKind::DeadlineExceeded));
    }
    return fail(what + detail);
  }
  res.status = static_cast<int>(code);
  if (res.statusLine.empty()) res.statusLine = std::to_string(code);
  return res;
}

}  // namespace dsx::http
