// The memory assessment of a live pod: the entry point for every caller that asks whether the
// model fits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/memory/assessment.hpp"

namespace dsx {

// Reads the pod's process status, then its memory (two host calls, in that order, nothing
// retried) and assesses them for context length L. Fails with "读取已有模型服务失败: " or
// "读取算力舱统一内存失败: " before the host error, or with the error of assessMemory.
// releasing: what our own service stopped a moment ago may still give back (MemoryReleases).
Result<memoryAssessment> fetchMemoryAssessment(HostBridge& host, const Context& ctx,
                                               std::string_view userID,
                                               std::string_view serialNumber, int64_t contextLength,
                                               const PendingRelease& releasing = {});

// The pod's memory in use that no listed process accounts for (unlistedMemoryBytes), from the
// same two reads; nullopt when either fails. Read just before our service is stopped, it is what
// the pod keeps for itself.
std::optional<int64_t> fetchUnlistedMemory(HostBridge& host, const Context& ctx,
                                           std::string_view userID, std::string_view serialNumber);

}  // namespace dsx
