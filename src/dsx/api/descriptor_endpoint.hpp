// The descriptor endpoint: serves the catalog document on "/api/v1/descriptor" and
// "/api/catalog", for every method. Query and body are ignored.
#pragma once

#include "dsx/catalog/descriptor.hpp"
#include "http/message.hpp"

namespace dsx::api {

// 200 with the Descriptor, or 500 with {"error": ...} naming the first invalid piece (runtime
// image, runtime cache, model manifest).
void descriptor(http::Request& req, http::Response& res);

// The same handler over other sources.
http::Handler descriptorHandler(DescriptorSources sources);

}  // namespace dsx::api
