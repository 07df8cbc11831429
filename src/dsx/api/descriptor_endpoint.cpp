/*
 * Calls buildDescriptor for each request and answers with its document or its error; both public
 * entry points share serveDescriptor.
 */
#include "dsx/api/descriptor_endpoint.hpp"

#include "http/json_io.hpp"

namespace dsx::api {

namespace {

void serveDescriptor(const DescriptorSources& sources, http::Response& res) {
  auto d = buildDescriptor(sources);
  if (!d) {
    http::writeError(res, http::Status::internal_server_error, d.error());
    return;
  }
  http::writeJSON(res, http::Status::ok, *d);
}

}  // namespace

void descriptor(http::Request&, http::Response& res) {
  serveDescriptor(DescriptorSources{}, res);
}

// The handler owns its sources, so the caller need not keep them alive.
http::Handler descriptorHandler(DescriptorSources sources) {
  return [sources = std::move(sources)](http::Request&, http::Response& res) {
    serveDescriptor(sources, res);
  };
}

}  // namespace dsx::api
