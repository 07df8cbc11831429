/*
 * Turns records into one-line texts and puts them on the terminal or in a log. The static bar and
 * line build the text from a record's fields alone; show, removed and notice change the stored
 * state and decide where it goes. In live mode each of them ends in redraw, which repaints all
 * bars from shown_ in the order of order_. That works only while drawn_ equals the lines the last
 * frame left above the cursor, so nothing else may print to the same terminal between frames.
 */
#include "cli/progress_view.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include <ctime>

#include "cli/answer_fields.hpp"

namespace dsx::cli {

namespace {

std::string podName(const json::Value& r) {
  std::string name = textOf(r, "deviceName");
  return name.empty() ? textOf(r, "serialNumber") : name;
}

// The speed and time left, when the record tells them.
std::string rateAndTimeLeft(const json::Value& r) {
  std::string s;
  if (int64_t speed = numberOf(r, "speedBytesPerSecond"); speed > 0) s += "  " + byteRate(speed);
  if (int64_t eta = numberOf(r, "etaSeconds"); eta > 0) s += "  本步剩余 " + duration(eta);
  return s;
}

// The time left for the whole run, when the record tells it: "还需约 4 分钟  ".
std::string wholeTimeLeft(const json::Value& r) {
  const int64_t left = numberOf(r, "overallEtaSeconds");
  if (left <= 0) return "";
  std::string s = "还需";
  return s.append(roughDuration(left)).append("  ");
}

// The display width of one code point: two for East Asian wide and full-width forms.
int codePointColumns(uint32_t cp) {
  const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                    (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
  return wide ? 2 : 1;
}

// The UTF-8 sequence at s[i]: its length from its lead byte, and its code point in cp.
size_t decodeUTF8(const std::string& s, size_t i, uint32_t& cp) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // A stray continuation byte (0x80 to 0xBF) counts as a sequence of one, so the length is never 0
  // and the callers' loops always move on.
  size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // The shift leaves the lead byte's payload bits. For E6 97 B6 the length is 3 and the mask 0x0F,
  // giving 6; the two loop steps then give 0x197 and 0x65F6.
  cp = len == 1 ? lead : lead & (0x7F >> len);
  // A sequence cut off by the end of the string is read only as far as it goes, yet its full
  // length is returned, so a caller's index may pass s.size() and must be compared with "<".
  for (size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// The local time of day, "15:04:05".
std::string clockNow() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

}  // namespace

int terminalColumns(std::FILE* out) {
  winsize ws{};
  // The call fails when out is not a terminal, and a terminal may report a width of 0; both take
  // the fallback.
  if (::ioctl(::fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string byteRate(int64_t bytesPerSecond) {
  const char* units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  double v = static_cast<double>(bytesPerSecond);
  int u = 0;
  // Steps are decimal, not 1024: 12300000 is divided twice and prints as "12.3 MB/s". The bound on
  // u keeps larger rates in the last unit of the table.
  while (v >= 1000 && u < 3) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

std::string duration(int64_t seconds) {
  if (seconds >= 3600) {
    // From an hour up the seconds are dropped: 3900 gives 1 hour and 300 / 60 = 5 minutes.
    return std::to_string(seconds / 3600) + " 小时 " + std::to_string(seconds % 3600 / 60) + " 分";
  }
  if (seconds >= 60) {
    return std::to_string(seconds / 60) + " 分 " + std::to_string(seconds % 60) + " 秒";
  }
  return std::to_string(seconds) + " 秒";
}

std::string roughDuration(int64_t seconds) {
  if (seconds < 60) return "不到 1 分钟";
  // Rounds to the nearest minute before the hour is tested, so 3570 seconds become 60 minutes and
  // read as "约 1 小时", not as 60 minutes.
  const int64_t minutes = (seconds + 30) / 60;
  if (minutes < 60) return "约 " + std::to_string(minutes) + " 分钟";
  std::string s = "约 " + std::to_string(minutes / 60) + " 小时";
  if (minutes % 60 != 0) s.append(" ").append(std::to_string(minutes % 60)).append(" 分钟");
  return s;
}

std::string fitColumns(const std::string& s, int columns) {
  int used = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t len = decodeUTF8(s, i, cp);
    const int w = codePointColumns(cp);
    // Cuts before the character that would not fit, never inside its bytes. Three wide characters
    // in 5 columns leave two, which use 4.
    if (used + w > columns) return s.substr(0, i);
    used += w;
    i += len;
  }
  return s;
}

std::string padColumns(const std::string& s, int columns) {
  int used = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    i += decodeUTF8(s, i, cp);
    used += codePointColumns(cp);
  }
  // Text already wide enough comes back whole; without the max, a negative count would turn into a
  // huge size_t.
  return s + std::string(static_cast<size_t>(std::max(0, columns - used)), ' ');
}

std::string stageLabel(const json::Value& r) {
  static const std::map<std::string, std::string, std::less<>> kEnded = {
      {"succeeded", "已部署"}, {"failed", "失败"}, {"canceled", "已取消"}, {"stopped", "已停止"}};
  static const std::map<std::string, std::string, std::less<>> kStages = {
      {"queued", "排队中"},
      {"checking", "检查中"},
      {"stopping", "释放内存"},
      {"downloading", "下载中"},
      {"verifying", "校验中"},
      {"transferring", "传输中"},
      {"loading", "载入镜像"},
      {"prepare", "准备中"},
      {"deploying", "部署中"},
      {"pulling", "准备镜像"},
      {"preparing_cache", "准备缓存"},
      {"restoring_cache", "恢复缓存"},
      {"starting", "启动中"},
      {"loading_weights", "加载权重"},
      {"initializing_kv", "初始化缓存"},
      {"compiling_kernels", "编译内核"},
      {"waiting", "等待就绪"},
      {"health_check", "健康检查"},
      {"ready", "就绪"},
      {"completed", "就绪"},
      {"deleted", "已删除"}};
  const std::string status = textOf(r, "status");
  // ProgressView::removed writes the stage "deleted" but leaves the status alone, so a succeeded
  // record has to skip the ended labels here to show as deleted.
  if (textOf(r, "stage") != "deleted") {
    if (auto it = kEnded.find(status); it != kEnded.end()) return it->second;
  }
  const std::string stage = textOf(r, "stage");
  if (auto it = kStages.find(stage); it != kStages.end()) return it->second;
  return stage.empty() ? status : stage;
}

std::string serviceStateText(const json::Value& r) {
  const std::string state = textOf(r, "serviceState");
  if (state == "not_running") return "已部署，但模型服务未在运行";
  if (state == "unknown") return "已部署，但算力舱暂未回应，无法确认模型服务是否在运行";
  return "";
}

std::string ProgressView::bar(const json::Value& r, std::optional<int> percent, int columns) {
  const std::string status = textOf(r, "status");
  std::string head = podName(r);
  // Appended piece by piece: g++ 12 at -O2 warns falsely about `" " + std::string`.
  std::string tail = " ";
  if (percent) tail.append(std::to_string(*percent)).append("%");
  tail.append("  ").append(stageLabel(r)).append("  ");
  tail.append(wholeTimeLeft(r)).append(textOf(r, "message")).append(rateAndTimeLeft(r));
  // A bar shows the error only for these two statuses, whereas line prints any error that is not
  // empty.
  if (status == "failed" || status == "canceled") tail.append("  ").append(textOf(r, "error"));
  if (std::string live = serviceStateText(r); !live.empty()) tail.append("  ").append(live);
  // The bar takes what is left of a 100-column line, between 10 and 40 cells.
  const int cells = std::clamp(columns - 60, 10, 40);
  // With 80 columns there are 20 cells, and 45 percent fills 9. Rounding down keeps the last cell
  // empty until 100. The percentage must lie within 0 to 100, or one of the two fill counts below
  // would go negative.
  const int filled = percent.value_or(0) * cells / 100;
  std::string line = std::move(head);
  line.append("  [").append(filled, '#').append(cells - filled, '-').append("]").append(tail);
  // The cut falls at the end, so on a narrow terminal the error and service state are lost before
  // the name and the bar.
  return fitColumns(line, columns);
}

std::string ProgressView::line(const json::Value& r, std::optional<int> percent) {
  std::string s = clockNow() + "  " + textOf(r, "id") + "  " + podName(r) + "  " + stageLabel(r) +
                  "  " + (percent ? std::to_string(*percent) + "%  " : "") + wholeTimeLeft(r) +
                  textOf(r, "message") + rateAndTimeLeft(r);
  if (std::string err = textOf(r, "error"); !err.empty()) s += "  " + err;
  if (std::string live = serviceStateText(r); !live.empty()) s += "  " + live;
  return s;
}

ProgressView::ProgressView(bool live, std::FILE* out) : live_(live), out_(out) {}

void ProgressView::show(const json::Value& record) {
  const std::string id = textOf(record, "id");
  // Has to come before shown_[id], which creates the entry; after it the id would always be found
  // and never get a place in order_.
  if (!shown_.contains(id)) order_.push_back(id);
  Shown& shown = shown_[id];
  shown.record = record;
  // Each form of the record must pass through its own RunShare, in order, because the percentage
  // depends on the forms seen before.
  shown.percent = shown.share.next(record);
  notice_.clear();  // records come again
  if (!live_) {
    std::fprintf(out_, "%s\n", line(record, shown.percent).c_str());
    // Output to a pipe or file is buffered in blocks, so without the flush a reader would see
    // changes late.
    std::fflush(out_);
    return;
  }
  redraw();
}

void ProgressView::removed(const std::string& id) {
  if (!live_) {
    std::fprintf(out_, "%s  %s  已删除\n", clockNow().c_str(), id.c_str());
    std::fflush(out_);
    return;
  }
  auto it = shown_.find(id);
  if (it == shown_.end()) return;
  // The entry stays in shown_ and order_, so the number of bars never shrinks, which the line
  // count in redraw relies on.
  it->second.record["stage"] = "deleted";
  redraw();
}

void ProgressView::notice(const std::string& text) {
  if (!live_) {
    std::fprintf(stderr, "vela38: %s\n", text.c_str());
    return;
  }
  notice_ = text;
  redraw();
}

// Moves the cursor up over the last frame and writes every line anew, clearing each first so that
// a shorter text leaves no remains. Each bar must fill exactly one terminal line: a wrapped one
// would take two while drawn_ counts one, and the next frame would start too low.
void ProgressView::redraw() {
  const int columns = terminalColumns(out_) - 1;  // never the last column: no wrapping
  std::string frame;
  if (drawn_ > 0) frame += "\x1b[" + std::to_string(drawn_) + "F";  // to the first bar's line
  for (const auto& id : order_) {
    const Shown& shown = shown_[id];
    frame += "\x1b[2K" + bar(shown.record, shown.percent, columns) + "\n";
  }
  // The notice's line is cleared once it is gone.
  const bool noticeLine = !notice_.empty() || drawn_ > static_cast<int>(order_.size());
  if (noticeLine) frame += "\x1b[2K" + fitColumns(notice_, columns) + "\n";
  // A cleared notice line still counts, as the cursor ends below it. Two bars and a notice make 3;
  // once the notice is gone, 3 > 2 writes an empty line and the count stays 3, until a third bar
  // takes that line over.
  drawn_ = static_cast<int>(order_.size()) + (noticeLine ? 1 : 0);
  std::fputs(frame.c_str(), out_);
  std::fflush(out_);
}

}  // namespace dsx::cli
