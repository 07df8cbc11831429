#include "dsx/hostbridge/host_fault.hpp"

#include "core/strings.hpp"
#include "dsx/hostbridge/host_client.hpp"

namespace dsx {

namespace {

bool transientStatus(int status) {
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

// What an answer of this status means, when the host's own words will not do.
std::string_view statusWords(int status, std::string_view hostText) {
  switch (status) {
    case 408:
    case 504:
      return "主程序响应超时";
    case 429:
      return "主程序繁忙";
    case 502:
      return "主程序暂时不可用";
    case 503:
      return toLower(hostText).contains("offline") ? "算力舱暂时离线" : "主程序暂时不可用";
    case 400:
    case 422:
      return "主程序拒绝了请求";
    case 401:
    case 403:
      return "主程序拒绝了访问";
    case 404:
      return "主程序找不到所请求的内容";
    case 409:
      return "主程序拒绝了请求：与算力舱当前的状态冲突";
    default:
      return "主程序处理请求时出错";
  }
}

// Whether text holds a CJK ideograph (U+4E00..U+9FFF: E4 B8 80 .. E9 BF BF in UTF-8).
bool holdsChinese(std::string_view text) {
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0xE4 && b <= 0xE9 && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80)
      return true;
  }
  return false;
}

}  // namespace

HostFault hostFaultOf(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    switch (at->kind()) {
      case ErrorKind::Transient:
        return HostFault::Transient;
      case ErrorKind::NotFound:
        return HostFault::Unknown;
      case ErrorKind::Permanent:
      case ErrorKind::NeedsConsent:
      case ErrorKind::Canceled:
      case ErrorKind::DeadlineExceeded:
        return HostFault::Permanent;
      case ErrorKind::Other:
        break;
    }
  }
  return HostFault::Permanent;
}

Error hostUnreachable(Error cause) {
  const bool slow = cause.isDeadlineExceeded();
  return Error::withCause(slow ? "主程序长时间没有响应" : "与主程序的连接中断",
                          ErrorKind::Transient, std::move(cause));
}

Error hostRefused(int status, std::string_view statusLine, std::string_view body,
                  std::string_view what) {
  Error host = hostResponseError(statusLine, body);
  std::string call = std::string(what) + " returned " + std::string(statusLine);
  if (!isBlank(body)) call += ": " + trimmed(body);
  Error cause = what.empty() ? host : Error(std::move(call));
  const ErrorKind kind = transientStatus(status) ? ErrorKind::Transient
                         : status == 404         ? ErrorKind::NotFound
                                                 : ErrorKind::Permanent;
  // A body that says nothing leaves hostResponseError's "主程序返回 <status line>": its status
  // words say it in full.
  const std::string_view said =
      host.text().starts_with("主程序返回 ") ? std::string_view() : std::string_view(host.text());
  // Why the model service did not start is the service's own words, which the host hands on
  // ("external service start failed: ..."): the user needs them to act (memory, a port in use).
  std::string shown = toLower(body).contains("external service start failed:")
                          ? std::string(said)
                          : readableHostText(said, statusWords(status, said));
  return Error::withCause(std::move(shown), kind, std::move(cause));
}

Error hostAnswerUnreadable(Error cause) {
  return Error::withCause("主程序的回答不完整", ErrorKind::Transient, std::move(cause));
}

std::string readableHostText(std::string_view hostText, std::string_view fallback) {
  std::string_view text = trim(hostText);
  if (text.empty() || !holdsChinese(text) || text.contains("://")) return std::string(fallback);
  return std::string(text);
}

}  // namespace dsx
