/*
 * Streams one model file from the user's drive to a pod as a multipart form and returns whether
 * the pod already had it. Bytes are pulled rather than pushed: the HTTP client calls the file
 * part's source, which reads through uploadProgressReader, which reads from DriveFile. The file
 * and the reader live on the stack of uploadModelArtifact and are captured by reference, so the
 * form must not be used after that call returns.
 */
#include "dsx/artifacts/model_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "dsx/artifacts/artifact_preparation.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/host_fault.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "dsx/metrics/service_metrics.hpp"

namespace dsx {

namespace {

// The length 2 is given because a plain C string would stop at the NUL and leave only "/" in the
// search set. "a/b" and ".." are refused, "model.bin" passes.
bool isBareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A file on the drive open for reading, closed with the object.
class DriveFile {
 public:
  static Result<DriveFile> open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
    return DriveFile(fd, path);
  }
  // The source is left with -1, so that its destructor does not close the descriptor the new
  // object now owns.
  DriveFile(DriveFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  DriveFile& operator=(DriveFile&&) = delete;
  ~DriveFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Up to n bytes of the file's next ones, but never more than limit in all; 0 at the end.
  Result<size_t> read(char* dst, size_t n, int64_t limit) {
    // The limit covers all calls together, not each one. With a limit of 11, a 12-byte file and an
    // 8-byte buffer, full reads give 8, then 3, then 0, and the last byte is never read.
    int64_t left = limit - consumed_;
    if (left <= 0 || n == 0) return size_t{0};
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    for (;;) {
      ssize_t got = ::read(fd_, dst, want);
      if (got >= 0) {
        consumed_ += got;
        return static_cast<size_t>(got);
      }
      // A read interrupted by a signal before it delivered anything is tried again; other errors
      // end the upload. A short read is no error, since the caller just asks for more.
      if (errno != EINTR) return fail("read " + path_ + ": " + std::strerror(errno));
    }
  }

 private:
  DriveFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  int64_t consumed_ = 0;
};

http::FormPart textPart(std::string name, std::string value) {
  http::FormPart part;
  part.name = std::move(name);
  part.value = std::move(value);
  return part;
}

}  // namespace

// Works on the text alone: nothing is looked up on disk and symbolic links are not followed.
// "/data//u1/./x/../" normalises to "/data/u1/", and the loop then takes off the last slash. The
// size test keeps "/" itself from becoming empty.
std::string cleanFilePath(std::string_view path) {
  std::string out = std::filesystem::path(path).lexically_normal().generic_string();
  while (out.size() > 1 && out.ends_with('/'))
    out.pop_back();
  return out.empty() ? "." : out;
}

Result<bool> uploadModelArtifact(const ArtifactDeps& deps, const Context& ctx,
                                 std::string_view serialNumber, std::string_view userID,
                                 std::string_view root, std::string_view role,
                                 const ArtifactFile& file, const UploadProgress& onRead) {
  auto driveRoot = deps.driveRoot(userID);
  if (!driveRoot) return fail(driveRoot.error());
  // The path opened below is built from this folder, not from the caller's root, which only has to
  // match it.
  std::string folder = cleanFilePath(*driveRoot);
  if (cleanFilePath(root) != folder || !isBareName(role) || !isBareName(file.Name)) {
    return fail(std::string(kModelArtifactPathInvalid));
  }
  auto opened = DriveFile::open(folder + "/" + std::string(role) + "/" + file.Name);
  if (!opened) return fail(opened.error());

  const int64_t limit = file.Size + 1;
  uploadProgressReader content(
      [&f = *opened, limit](char* dst, size_t n) { return f.read(dst, n, limit); }, file.Size,
      onRead, deps.timings.uploadProgressEvery);
  std::vector<http::FormPart> form;
  form.push_back(textPart("namespace", artifactNamespace()));
  form.push_back(textPart("role", std::string(role)));
  form.push_back(textPart("name", file.Name));
  form.push_back(textPart("size", std::to_string(file.Size)));
  form.push_back(textPart("sha256", file.SHA256));
  http::FormPart filePart;
  filePart.name = "file";
  filePart.fileName = file.Name;
  filePart.contentType = "application/octet-stream";
  // Looked up on the first upload and shared by all later ones.
  static prometheus::Counter& sent = serviceMetrics().transferBytes.with({});
  filePart.source = [&content](char* dst, size_t n) {
    auto got = content.Read(dst, n);
    // Counts bytes as they are handed to the client, so an upload that fails later has still added
    // what it read.
    if (got) sent.Increment(static_cast<double>(*got));
    return got;
  };
  form.push_back(std::move(filePart));

  std::string path = "/devices/" + escapePathSegment(serialNumber) + "/artifacts/upload";
  // The idle callback ticks the reader so that progress can be reported while no bytes move. The
  // stall time is cut to whole seconds: 1500 ms is passed as 1 s, anything under a second as 0.
  auto res = deps.host.postFormWithClient(
      ctx, &deps.host.deploymentClient(), deps.host.hostPath(path), std::move(form), userID,
      [&content] { content.tick(); },
      std::chrono::duration_cast<std::chrono::seconds>(deps.timings.uploadStall));
  if (!res) return fail(res.error());
  if (!res->is2xx()) return fail(hostRefused(res->status, res->statusLine, res->body));
  UploadResult answer;
  // A 2xx status with an unreadable body still fails the upload, because the reused flag could not
  // be told.
  if (auto st = json::decodeFirst(res->body, answer, json::Mode::Lenient); !st) {
    return fail(hostAnswerUnreadable(st.error()));
  }
  return answer.Reused;
}

}  // namespace dsx
