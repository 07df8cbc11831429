/*
 * Answers with the device list of the identified caller, turning a listing error into 502; the
 * handler refers to the listing, which must outlive it.
 */
#include "dsx/api/devices_endpoint.hpp"

#include "dsx/api/answer.hpp"
#include "http/json_io.hpp"

namespace dsx::api {

http::Handler devicesEndpoint(DeviceListing& listing) {
  return [&listing](http::Request& req, http::Response& res) {
    auto userID = callerOrRefuse(req, res);
    if (!userID) return;
    auto devices = listing.list(req.context(), *userID);
    if (!devices) return http::writeError(res, http::Status::bad_gateway, devices.error());
    http::writeJSON(res, http::Status::ok, *devices);
  };
}

}  // namespace dsx::api
