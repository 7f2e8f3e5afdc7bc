#pragma once
// Table names of the synchronisation records: "vel_api_" and the record's
// name in lower case.
#include <string_view>

namespace vel::api::tables {

inline constexpr std::string_view kOutboxEntry = "vel_api_outboxentry";
inline constexpr std::string_view kFileOutboxEntry = "vel_api_fileoutboxentry";
inline constexpr std::string_view kTenantCursor = "vel_api_tenantcursor";
inline constexpr std::string_view kLocalSyncState = "vel_api_localsyncstate";
inline constexpr std::string_view kAppliedChange = "vel_api_appliedchange";
inline constexpr std::string_view kDispositivoSync = "vel_api_dispositivosync";

}  // namespace vel::api::tables
