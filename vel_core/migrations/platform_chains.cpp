/*
 * Builds the platform's own schema chains as plain values and hands them to a registry; nothing
 * here touches a database. Each builder returns a label and its ordered steps, whose operations
 * the runner first replays into a SchemaState and then runs against the connection. The runner
 * recognises an applied step by its label and name alone, so changing either makes it look pending
 * again and its create_table would meet an existing table.
 */
#include "vel_core/migrations/platform_chains.h"

namespace vel::core::migrations {

// The second step references kUserTable, so it has to stay after the step that creates it.
Chain auth_chain() {
  return {"auth",
          {
              {"0001_initial",
               {create_table(std::string(kUserTable),
                             {
                                 col::auto_pk(),
                                 col::text("password", 128),
                                 col::instant("last_login").null(),
                                 col::boolean("is_superuser").def(false),
                                 col::text("username", 150).unique(),
                                 col::text("first_name", 150).blank(),
                                 col::text("last_name", 150).blank(),
                                 col::email("email").blank(),
                                 col::boolean("is_staff").def(false),
                                 col::boolean("is_active").def(true),
                                 col::instant("date_joined"),
                             })}},
              {"0002_user_permissions",
               {create_table(std::string(kUserPermissionTable),
                             {
                                 col::auto_pk(),
                                 col::reference("user", std::string(kUserTable), OnDelete::cascade),
                                 col::text("codename", 100),
                             },
                             {unique_constraint("auth_user_permissions_user_codename_uniq", {"user", "codename"})})}},
          }};
}

// A primary key gets no extra index from all_indexes, so only expire_date adds one, named
// "vel_session_expire_date_idx".
Chain sessions_chain() {
  return {"sessions",
          {
              {"0001_initial",
               {create_table(std::string(kSessionTable),
                             {
                                 col::text("session_key", 40).primary_key(),
                                 col::long_text("session_data"),
                                 col::instant("expire_date").index(),
                             })}},
          }};
}

Chain cache_chain() {
  return {"cache",
          {
              {"0001_initial",
               {create_table(std::string(kCacheTable),
                             {
                                 col::text("cache_key", 255).primary_key(),
                                 col::long_text("value"),
                                 col::instant("expires").index(),
                             })}},
          }};
}

// None of these chains references a table of another, so the three calls do not depend on their
// order.
void add_platform_chains(ChainRegistry& registry) {
  registry.add(auth_chain());
  registry.add(sessions_chain());
  registry.add(cache_chain());
}

}  // namespace vel::core::migrations
