// The password hasher: the text form, known digests, verification of
// malformed and unusable hashes, and the iteration setting.
#include <gtest/gtest.h>

#include <set>

#include "vel_core/auth/password.h"
#include "vel_core/settings.h"

namespace vel::core::auth {
namespace {

// GoogleTest builds a new fixture for each test, so settings_ puts the iteration count at 1000
// before the body runs. PBKDF2's cost grows with that count, and the prefixes and offsets in the
// first test rely on its four digits.
class Passwords : public ::testing::Test {
 protected:
  ScopedSettings settings_{Settings(nlohmann::json{{"PASSWORD_ITERATIONS", 1000}})};
};

TEST_F(Passwords, TextFormHasAlgorithmIterationsSaltAndDigest) {
  std::set<std::string> salts;
  for (int i = 0; i < 5; ++i) {
    const std::string encoded = make_password("contraseña");
    ASSERT_TRUE(encoded.starts_with("pbkdf2_sha256$1000$")) << encoded;
    // "pbkdf2_sha256$" takes 14 characters and "1000$" 5 more, so the salt starts at 19 and its 22
    // characters end just before the '$' at 41. A setting with more or fewer digits would shift
    // these offsets.
    const std::string salt = encoded.substr(19, 22);
    EXPECT_EQ(salt.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    EXPECT_EQ(encoded[41], '$');
    EXPECT_EQ(encoded.size(), 42u + 44u);  // 32-byte digest in padded base64
    salts.insert(salt);
    EXPECT_TRUE(check_password("contraseña", encoded));
    EXPECT_FALSE(check_password("contrasena", encoded));
    EXPECT_FALSE(check_password("", encoded));
  }
  EXPECT_EQ(salts.size(), 5u);
}

// Digests computed independently (Python's hashlib.pbkdf2_hmac), so hashes
// made by the original framework verify here and the other way round.
TEST_F(Passwords, KnownDigests) {
  struct Case {
    const char* password;
    const char* salt;
    int iterations;
    const char* encoded;
  };
  const Case cases[] = {
      {"password", "salt", 1, "pbkdf2_sha256$1$salt$Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs="},
      {"lètmein", "seasalt", 1000, "pbkdf2_sha256$1000$seasalt$JgZryXe2Ga8ysg6XbzkLpTdyPQrHqsinbL9BnnhgX4A="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_password(c.password, c.salt, c.iterations), c.encoded);
    EXPECT_TRUE(check_password(c.password, c.encoded)) << c.encoded;
  }
}

TEST_F(Passwords, MalformedBlankAndUnusableHashesNeverVerify) {
  const std::string good = make_password("secreto", "sal", 1000);
  // Base64 has no '$', so the last one marks where the digest starts. Reusing it below keeps the
  // digest well formed in the cases that damage another field.
  const std::string digest = good.substr(good.rfind('$') + 1);
  // The iteration field needs a strict parse: digits alone, no sign, above zero and within range;
  // 99999999999 does not fit a 32-bit int. The last entries lengthen the 44-character digest, add
  // a fifth field, or cut the final padding character.
  const std::string hashes[] = {
      "",
      "secreto",
      "!" + good,
      make_unusable_password(),
      "pbkdf2_sha256$",
      "pbkdf2_sha256$1000$sal",
      "pbkdf2_sha256$1000$sal$",
      "pbkdf2_sha256$1000$$" + digest,
      "pbkdf2_sha256$$sal$" + digest,
      "pbkdf2_sha256$mil$sal$" + digest,
      "pbkdf2_sha256$+1000$sal$" + digest,
      "pbkdf2_sha256$-1000$sal$" + digest,
      "pbkdf2_sha256$0$sal$" + digest,
      "pbkdf2_sha256$99999999999$sal$" + digest,
      "pbkdf2_sha1$1000$sal$" + digest,
      good + "x",
      good + "$x",
      good.substr(0, good.size() - 1),
  };
  // Shows that password and hash match when intact, so the refusals that follow come from the
  // damage.
  EXPECT_TRUE(check_password("secreto", good));
  for (const auto& h : hashes) EXPECT_FALSE(check_password("secreto", h)) << h;
}

TEST_F(Passwords, UsableAndUnusable) {
  const std::string unusable = make_unusable_password();
  EXPECT_TRUE(unusable.starts_with("!"));
  EXPECT_EQ(unusable.size(), 41u);
  EXPECT_NE(unusable, make_unusable_password());
  EXPECT_FALSE(is_password_usable(unusable));
  EXPECT_TRUE(is_password_usable(make_password("x")));
  EXPECT_TRUE(is_password_usable(""));  // as the original: blank is not "unusable", it just never verifies
}

TEST_F(Passwords, IterationsComeFromTheSettingAndTravelInTheHash) {
  const std::string old = make_password("secreto");
  {
    ScopedSettings other(Settings(nlohmann::json{{"PASSWORD_ITERATIONS", 1200}}));
    EXPECT_EQ(password_iterations(), 1200);
    EXPECT_TRUE(make_password("secreto").starts_with("pbkdf2_sha256$1200$"));
    EXPECT_TRUE(check_password("secreto", old));  // made with 1000
  }
  // Null, zero and negative settings fall back to the default instead of reaching PBKDF2, which
  // needs at least one iteration.
  for (const auto& value : {nlohmann::json(nullptr), nlohmann::json(0), nlohmann::json(-3)}) {
    ScopedSettings other(Settings(nlohmann::json{{"PASSWORD_ITERATIONS", value}}));
    EXPECT_EQ(password_iterations(), kDefaultPasswordIterations);
  }
  // A '$' in the salt would break the split into fields, and an empty salt is refused too. The
  // last call fails on its zero iterations: unlike the setting, the argument gets no fallback.
  EXPECT_THROW(make_password("x", "con$dolar"), std::invalid_argument);
  EXPECT_THROW(make_password("x", "", 1000), std::invalid_argument);
  EXPECT_THROW(make_password("x", std::nullopt, 0), std::invalid_argument);
}

TEST_F(Passwords, DummyCheckNeverSucceeds) {
  for (const char* pw : {"", "velmora-dummy-password", "cualquiera"}) EXPECT_FALSE(dummy_password_check(pw));
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  // A text that is a prefix of the other must not match, so the lengths count as well as the
  // shared characters.
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
}

}  // namespace
}  // namespace vel::core::auth
