// DeploymentState: what the deployment work reads and changes of the service's shared state,
// and nothing more: copies of records, the one record update, and the pods last listed for a
// user. ServiceState implements it over the shared records and the device cache; the work never
// sees their locks or maps.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "dsx/hostbridge/device.hpp"
#include "dsx/hostbridge/device_cache.hpp"
#include "dsx/records/record.hpp"
#include "dsx/records/shared_records.hpp"
#include "dsx/records/store.hpp"

namespace dsx {

class DeploymentState {
 public:
  virtual ~DeploymentState() = default;

  // A copy of the record (cloneDeploymentRecord is not applied), or nullopt when there is none.
  virtual std::optional<DeploymentRecord> copyRecord(const std::string& id) const = 0;
  // Applies change under the store's rules (RecordStore::updateLocked); false when the record is
  // gone or finished. change runs under the state's lock: it must neither block nor call back.
  virtual bool updateRecord(const std::string& id, const RecordChange& change) = 0;
  // Runs edit with the store under the exclusive lock, for changes that must see and change
  // several records at once (admitting deployments). edit may write the records file, nothing
  // else that blocks.
  virtual void withRecordsLocked(const std::function<void(RecordStore&)>& edit) = 0;
  // The pod with this serial number in the user's last device listing, or nullopt.
  virtual std::optional<Device> cachedDevice(const std::string& userID,
                                             const std::string& serialNumber) const = 0;
};

// The service's own state: its shared records and device cache.
class ServiceState final : public DeploymentState {
 public:
  ServiceState(SharedRecords& records, DeviceCache& devices)
      : records_(records), devices_(devices) {}
  std::optional<DeploymentRecord> copyRecord(const std::string& id) const override {
    return records_.copy(id);
  }
  bool updateRecord(const std::string& id, const RecordChange& change) override {
    return records_.update(id, change);
  }
  void withRecordsLocked(const std::function<void(RecordStore&)>& edit) override {
    records_.edit(edit);
  }
  std::optional<Device> cachedDevice(const std::string& userID,
                                     const std::string& serialNumber) const override {
    return devices_.find(userID, serialNumber);
  }

 private:
  SharedRecords& records_;
  DeviceCache& devices_;
};

}  // namespace dsx
