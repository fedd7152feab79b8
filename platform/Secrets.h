#pragma once
// Passwords at rest.
//
// Passwords that the system only verifies are kept as the string of libsodium's crypto_pwhash_str (Argon2id;
// it begins with "$argon2id$" and carries its salt and parameters). Passwords that the system must present to
// another server are kept encrypted: "sbox:" followed by standard Base64 (with padding) of the 24-byte nonce
// followed by the crypto_secretbox_easy output, under a random per-user key of 32 bytes kept in the file
// "secret.key" of the config folder (mode 0600, made on first use). Thread-safe.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kHashPrefix = "$argon2id$";
inline constexpr std::string_view kProtectedPrefix = "sbox:";

// How much work a new hash costs. Verification reads the cost from the stored string, so hashes of either
// strength verify the same way; tests store with the minimum to run quickly.
enum class THashStrength { Interactive, Minimum };

class TSecretError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A salted one-way hash of `password`. Throws TSecretError when hashing fails (out of memory).
std::string HashPassword(std::string_view password, THashStrength strength = THashStrength::Interactive);
// True when `stored` is a hash made by HashPassword (as opposed to a clear text of an earlier installation).
bool IsPasswordHash(std::string_view stored);
// True when `stored` is a hash and `offered` is the password it was made from.
bool VerifyPassword(std::string_view stored, std::string_view offered);

// Encrypts `secret` with the user's key, making the key on first use. Throws TSecretError when the key
// cannot be read or made.
std::string ProtectSecret(std::string_view secret);
// Decrypts what ProtectSecret made; nothing when `stored` is not in that form, was made with another key or
// was altered.
std::optional<std::string> UnprotectSecret(std::string_view stored);

}  // namespace platform
