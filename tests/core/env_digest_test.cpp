/*
 * Checks the environment helpers and the digest functions. `env::flag` is true only for certain
 * exact words, in any letter case, with blanks not trimmed. `ScopedOverride` undoes chained
 * overrides in reverse order. The fallback helpers treat empty values as unset. The digests are
 * checked against fixed hex outputs.
 */
#include <gtest/gtest.h>

#include "veltrix_tester/core/digest.h"
#include "veltrix_tester/core/env.h"

namespace veltrix_tester {
namespace {

TEST(EnvTest, FlagRules) {
  // Unset and empty both read false, as do other spellings such as "y" and "on". "TRUE" and "Yes"
  // pass, so case is ignored; " yes" and "yes " fail, so blanks are not trimmed.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},      {"true", true},  {"TRUE", true},
      {"Yes", true},         {"1", true},      {" yes", false}, {"y", false},
      {"on", false},         {"false", false}, {"yes ", false},
  };
  for (const auto& [value, expected] : cases) {
    env::ScopedOverride scope("VELTRIX_TEST_FLAG", value);
    EXPECT_EQ(env::flag("VELTRIX_TEST_FLAG"), expected) << value.value_or("<unset>");
  }
}

TEST(EnvTest, ScopedOverrideRestoresInReverse) {
  env::set("VELTRIX_TEST_A", "before");
  env::unset("VELTRIX_TEST_B");
  {
    env::ScopedOverride scope("VELTRIX_TEST_A", "during");
    // A is overridden twice inside the scope. Restoring in reverse takes A from unset back to
    // "during" and then to "before", and B back to unset.
    scope.with("VELTRIX_TEST_B", "b").with("VELTRIX_TEST_A", std::nullopt);
    EXPECT_FALSE(env::get("VELTRIX_TEST_A").has_value());
    EXPECT_EQ(env::get_or_empty("VELTRIX_TEST_B"), "b");
  }
  EXPECT_EQ(env::get("VELTRIX_TEST_A"), "before");
  EXPECT_FALSE(env::get("VELTRIX_TEST_B").has_value());
  env::unset("VELTRIX_TEST_A");
}

TEST(EnvTest, EmptyCountsAsUnsetInFallbacks) {
  env::ScopedOverride scope("VELTRIX_TEST_X", "");
  scope.with("VELTRIX_TEST_Y", "y");
  EXPECT_FALSE(env::get_non_empty("VELTRIX_TEST_X").has_value());
  // X is skipped because its value is empty, so the first non-empty name is Y.
  EXPECT_EQ(env::first_non_empty({"VELTRIX_TEST_X", "VELTRIX_TEST_Y"}), "y");
}

TEST(DigestTest, KnownVectors) {
  // RFC 4231 test case 2.
  EXPECT_EQ(digest::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(digest::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // HMAC-SHA256 output is 32 bytes, so its hex form has 64 characters for any key and message,
  // including empty ones.
  EXPECT_EQ(digest::hmac_sha256_hex("", "").size(), 64u);
}

}  // namespace
}  // namespace veltrix_tester
