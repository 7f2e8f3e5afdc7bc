#pragma once
// A counter of sign-in attempts per key in the default cache, shared by the
// staff sign-in and the administration site's sign-in.
//
// count_attempt() counts an attempt before its credentials are examined and
// returns the count, so that of simultaneous attempts with one key only the
// allowed number ever get as far as the password: add() creates the counter
// with the window's lifetime (fixed from the first attempt), incr() is atomic
// and keeps that lifetime. A refused attempt takes its own count back with
// uncount_attempt(); a successful sign-in deletes the counter.
#include <chrono>
#include <cstdint>
#include <string>

namespace vel::core::auth {

std::int64_t count_attempt(const std::string& key, std::chrono::seconds window);
void uncount_attempt(const std::string& key);
void clear_attempts(const std::string& key);

}  // namespace vel::core::auth
