/*
 * Checks argon2id password hashing and secrets sealed with a key file that belongs to each user. A
 * hash carries its own salt and verifies only its exact password. A sealed secret starts with
 * sbox: and can hold any bytes, NUL included. It refuses to open when it has been altered, is
 * malformed, is clear text, or is tried under another user's key.
 */
#include "platform/Secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/TestSupport.h"

namespace {

using platform::THashStrength;

TEST(SecretsTest, HashesVerifyOnlyTheirOwnPassword) {
    std::string hash = platform::HashPassword("s3cret pass", THashStrength::Minimum);
    EXPECT_TRUE(platform::IsPasswordHash(hash));
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u);
    EXPECT_TRUE(platform::VerifyPassword(hash, "s3cret pass"));
    EXPECT_FALSE(platform::VerifyPassword(hash, "s3cret Pass"));
    EXPECT_FALSE(platform::VerifyPassword(hash, ""));
    // Two hashes of one password differ (each has its own salt).
    EXPECT_NE(hash, platform::HashPassword("s3cret pass", THashStrength::Minimum));
}

TEST(SecretsTest, ClearTextIsNeverTakenForAHash) {
    // An argon2i hash, a broken argon2id one and plain text must each fail, even when the password
    // given is the stored text itself.
    for (const char* stored : {"", "password", "$argon2i$v=19$m=4096,t=3,p=1$x$y", "$argon2id$broken"}) {
        SCOPED_TRACE(stored);
        EXPECT_FALSE(platform::VerifyPassword(stored, stored));
    }
    EXPECT_FALSE(platform::IsPasswordHash("password"));
}

TEST(SecretsTest, ProtectedSecretsRoundTripUnderTheUsersKey) {
    testsupport::TTestUser user;
    // The length of 18 keeps the embedded NUL and the text after it as part of the secret.
    const std::string secret = std::string("pop3 pass\0with nul", 18) + "\xe9";
    std::string stored = platform::ProtectSecret(secret);
    EXPECT_EQ(stored.rfind("sbox:", 0), 0u);
    EXPECT_EQ(stored.find(secret), std::string::npos);
    EXPECT_EQ(platform::UnprotectSecret(stored), secret);
    EXPECT_EQ(platform::UnprotectSecret(platform::ProtectSecret("")), "");

    struct stat info {};
    ASSERT_EQ(stat((user.ConfigDir() + "/varnok/secret.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The key file is made on first use, is readable by its owner only, and holds 32 bytes.
    EXPECT_EQ(info.st_size, 32);

    std::string altered = stored;
    // Flipping a character near the end of the encoded text to a different letter must make
    // opening fail.
    altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(platform::UnprotectSecret(altered));
    EXPECT_FALSE(platform::UnprotectSecret("sbox:not base64!"));
    EXPECT_FALSE(platform::UnprotectSecret("clear text"));

    // Another user's key cannot open it.
    testsupport::TTestUser other;
    EXPECT_FALSE(platform::UnprotectSecret(stored));
}

}  // namespace
