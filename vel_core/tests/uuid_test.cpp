/*
 * Checks UUID parsing, text form, ordering and hashing, then the two ways of making ids. Version 5
 * ids depend only on namespace and name, so they are compared with fixed values. Version 7 ids
 * depend on clock and random bits, so only their properties are checked: layout, time range, order
 * and uniqueness.
 */
#include "vel_core/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vel::core {
// Readable failure messages.
void PrintTo(const Uuid& id, std::ostream* os) { *os << id.str(); }
}  // namespace vel::core

namespace {

using vel::core::Uuid;

// Valid spellings in the parse table stand for this same id, so one expected value serves them
// all.
constexpr const char* kCanonical = "0190a3f1-7c2e-7abc-8def-0123456789ab";

// One text with the verdict expected from each parser.
struct ParseCase {
  const char* text;
  bool strict_ok;
  bool lenient_ok;
};

TEST(UuidParse, StrictAcceptsOnlyCanonicalLenientAlsoUpperAndBareHex) {
  // Lenient parsing adds two freedoms: upper or mixed case, and no hyphens at all. Hyphens are
  // otherwise all or nothing and must stand in their canonical places. Several bad texts have the
  // right length of 36 or 32, so a length check alone would let them through.
  const ParseCase cases[] = {
      {"0190a3f1-7c2e-7abc-8def-0123456789ab", true, true},
      {"0190A3F1-7C2E-7ABC-8DEF-0123456789AB", false, true},
      {"0190a3f1-7c2e-7abc-8DEF-0123456789ab", false, true},
      {"0190a3f17c2e7abc8def0123456789ab", false, true},
      {"0190A3F17C2E7ABC8DEF0123456789AB", false, true},
      {"{0190a3f1-7c2e-7abc-8def-0123456789ab}", false, false},
      {"urn:uuid:0190a3f1-7c2e-7abc-8def-0123456789ab", false, false},
      {"0190a3f1-7c2e-7abc-8def-0123456789a", false, false},
      {"0190a3f1-7c2e-7abc-8def-0123456789abc", false, false},
      {"0190a3f17-c2e-7abc-8def-0123456789ab", false, false},
      {"0190a3f1-7c2e-7abc-8def_0123456789ab", false, false},
      {"0190a3f1-7c2e-7abc-8deg-0123456789ab", false, false},
      {"0190a3f1-7c2e-7abc-8def-0123456789a ", false, false},
      {" 0190a3f1-7c2e-7abc-8def-0123456789a", false, false},
      {"0190a3f1-7c2e-7abc-8def-0123456789-b", false, false},
      {"0190a3f17c2e7abc8def0123456789a-", false, false},
      {"", false, false},
  };
  const Uuid expected = *Uuid::parse(kCanonical);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto strict = Uuid::parse(c.text);
    const auto lenient = Uuid::parse_lenient(c.text);
    EXPECT_EQ(strict.has_value(), c.strict_ok);
    EXPECT_EQ(lenient.has_value(), c.lenient_ok);
    // The result is an optional, so it is compared only when parsing succeeded; a wrong refusal
    // has already been reported above.
    if (strict) {
      EXPECT_EQ(*strict, expected);
    }
    if (lenient) {
      EXPECT_EQ(*lenient, expected);
      // Whatever spelling came in, the text form is lower case with hyphens.
      EXPECT_EQ(lenient->str(), kCanonical);
    }
  }
}

TEST(UuidParse, TextRoundTripsAndBytesAreBigEndian) {
  const Uuid id = *Uuid::parse(kCanonical);
  EXPECT_EQ(id.str(), kCanonical);
  // Bytes follow the order of the text: "01" comes first and "ab" last. The version is the high
  // half of byte 6, here 0x7a, hence 7.
  EXPECT_EQ(id.bytes()[0], 0x01);
  EXPECT_EQ(id.bytes()[15], 0xab);
  EXPECT_EQ(id.version(), 7);
  EXPECT_FALSE(id.is_nil());
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().str(), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidCompare, OrdersByBytesAndHashesByValue) {
  // low has its only set byte at the end and high at the start, so a comparison that began from
  // the last byte would order them the other way.
  const Uuid low = *Uuid::parse("00000000-0000-0000-0000-0000000000ff");
  const Uuid high = *Uuid::parse("ff000000-0000-0000-0000-000000000000");
  EXPECT_LT(low, high);
  EXPECT_LT(Uuid(), low);
  EXPECT_NE(low, high);
  // The third id repeats low, so equal values built separately must fall together and leave two.
  std::unordered_set<Uuid> set{low, high, *Uuid::parse("00000000-0000-0000-0000-0000000000ff")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(std::hash<Uuid>{}(low), std::hash<Uuid>{}(*Uuid::parse_lenient("000000000000000000000000000000FF")));
}

TEST(UuidV5, MatchesPublishedAndIndependentVectors) {
  struct Case {
    Uuid ns;
    const char* name;
    const char* expected;
  };
  // Computed independently with Python's uuid.uuid5.
  const Case cases[] = {
      {Uuid::namespace_dns(), "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {Uuid::namespace_url(), "http://python.org/", "4c565f0d-3f5a-5890-b41b-20cf47701c5e"},
      {Uuid::namespace_oid(), "1.3.6.1", "1447fa61-5277-5fef-a9b3-fbc6e44f4af3"},
      {Uuid::namespace_x500(), "cn=Velmora", "db9e119a-3654-5c40-9d5e-bcb8ec13a986"},
      {Uuid::namespace_url(), "https://velmora.es/catalogo/pe\xc3\xb1" "a", "94dc8a0b-f012-5079-b5e3-55e7ada8b63c"},
      {Uuid::namespace_dns(), "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid id = Uuid::v5(c.ns, c.name);
    EXPECT_EQ(id.str(), c.expected);
    EXPECT_EQ(id.version(), 5);
    EXPECT_EQ(Uuid::v5(c.ns, c.name), id);
  }
}

TEST(UuidV5, NamespacesAreTheStandardOnes) {
  // These values feed every version 5 id, so changing one would change all ids derived from it.
  // The first group ends in 810, 811, 812 and then 814; the gap belongs to the standard.
  EXPECT_EQ(Uuid::namespace_dns().str(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(Uuid::namespace_url().str(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(Uuid::namespace_oid().str(), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(Uuid::namespace_x500().str(), "6ba7b814-9dad-11d1-80b4-00c04fd430c8");
}

// Reads the first 48 bits, big-endian, which hold the Unix time in milliseconds in a version 7 id.
std::int64_t unix_ms_field(const Uuid& id) {
  std::int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | id.bytes()[i];
  return ms;
}

// Wall clock in whole milliseconds, truncated like the field it is compared with.
std::int64_t system_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(UuidV7, CarriesTimestampVersionAndVariant) {
  // The id is made between two clock readings, so its time must lie within them; this assumes that
  // the clock is not set back meanwhile.
  const std::int64_t before = system_ms();
  const Uuid id = Uuid::v7();
  const std::int64_t after = system_ms();
  EXPECT_EQ(id.version(), 7);
  // The top two bits of byte 8 are the variant, 10 for standard UUIDs.
  EXPECT_EQ(id.bytes()[8] >> 6, 0b10);
  EXPECT_GE(unix_ms_field(id), before);
  EXPECT_LE(unix_ms_field(id), after);
}

TEST(UuidV7, StrictlyIncreasingWithinOneThread) {
  Uuid previous = Uuid::v7();
  std::set<std::uint32_t> tails;
  // So many ids come out in a short time that many share a millisecond, so the timestamp alone
  // could not keep them in strict order.
  for (int i = 0; i < 20000; ++i) {
    const Uuid next = Uuid::v7();
    ASSERT_LT(previous, next) << previous.str() << " then " << next.str();
    // The first byte is widened before the shift, since moving a promoted int by 24 could reach
    // its sign bit.
    tails.insert(static_cast<std::uint32_t>(next.bytes()[12]) << 24 | next.bytes()[13] << 16 |
                 next.bytes()[14] << 8 | next.bytes()[15]);
    previous = next;
  }
  // The last 32 bits are fresh random bits for every id.
  EXPECT_GT(tails.size(), 19900u);
}

TEST(UuidV7, UniqueAndIncreasingPerThreadAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  // The outer vector has its full size before the threads start and each thread appends only to
  // its own entry, so no lock is needed.
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(Uuid::v7());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<Uuid> all;
  for (const auto& ids : made) {
    // Order is promised only within a thread; between threads the ids only have to differ.
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
