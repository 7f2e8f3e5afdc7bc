#pragma once
// The platform's own schema chains: users ("auth"), sessions ("sessions")
// and the database cache ("cache").
#include "vel_core/migrations/chain.h"

namespace vel::core::migrations {

inline constexpr std::string_view kUserTable = "auth_user";
inline constexpr std::string_view kUserPermissionTable = "auth_user_permissions";
inline constexpr std::string_view kSessionTable = "vel_session";
inline constexpr std::string_view kCacheTable = "velmora_cache";

// auth.0001_initial: the user table, which the domain's user profiles reference;
// auth.0002_user_permissions: the per-record-type permissions of each user.
Chain auth_chain();
// sessions.0001_initial: one row per session, found by its key.
Chain sessions_chain();
// cache.0001_initial: the database cache's entries.
Chain cache_chain();

void add_platform_chains(ChainRegistry& registry);

}  // namespace vel::core::migrations
