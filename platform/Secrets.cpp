/*
 * Keeps passwords at rest either as Argon2id hash strings, which can only be checked, or as
 * secretbox-sealed Base64 text, which can be opened again. Both ProtectSecret and UnprotectSecret
 * take the per-user key through UserKey, and only ProtectSecret may create that key. Each stack
 * copy of the key is wiped with sodium_memzero once the box is sealed or opened.
 */
#include "platform/Secrets.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/Paths.h"
#include "platform/Text.h"

namespace platform {

namespace {

constexpr const char* kKeyFileName = "secret.key";
using TKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

void InitSodium() {
    // This is a function-local static, so sodium_init runs once per process even when many threads
    // call in. A failed result is kept, and every later call throws again.
    static const int result = sodium_init();
    if (result < 0) throw TSecretError("libsodium cannot be initialised");
}

bool ReadExactly(int fd, unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, buffer + done, size - done);
        // A return of zero means end of file, so a file shorter than size gives false.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteExactly(int fd, const unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, buffer + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<TKey> ReadKey(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    TKey key{};
    // A key file shorter than 32 bytes reads as no key.
    bool ok = ReadExactly(fd, key.data(), key.size());
    close(fd);
    if (!ok) return std::nullopt;
    return key;
}

// The user's key, made on first use. Two processes that make it at once agree on one key: the file is made
// under a temporary name and linked into place, so the loser reads the winner's key.
TKey UserKey(bool create) {
    InitSodium();
    static std::mutex makeLock;
    std::scoped_lock lock(makeLock);
    std::string dir = ConfigDir();
    std::string path = dir + kKeyFileName;
    if (auto key = ReadKey(path)) return *key;
    // Read-only callers such as UnprotectSecret never create a key.
    if (!create) throw TSecretError("no key");
    if (!MakeDirectories(dir)) throw TSecretError("the config folder cannot be made");
    TKey key{};
    crypto_secretbox_keygen(key.data());
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw TSecretError("the key file cannot be made");
    // Mode 0600 is set before the key bytes are written, and fsync puts them on disk before the
    // key's real name can point at them.
    bool ok = fchmod(fd, 0600) == 0 && WriteExactly(fd, key.data(), key.size()) && fsync(fd) == 0;
    // close is evaluated first, so the descriptor is closed even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    // EEXIST means another process linked its key first; that is not a failure, because the read
    // below returns that key.
    if (ok && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    // The temporary name goes on every path past mkostemp; the key remains under the linked name.
    unlink(temp.c_str());
    sodium_memzero(key.data(), key.size());
    if (!ok) throw TSecretError("the key file cannot be written");
    // The key is returned from the file rather than from memory, so every caller gets the key that
    // won.
    if (auto stored = ReadKey(path)) return *stored;
    throw TSecretError("the key file cannot be read");
}

}  // namespace

std::string HashPassword(std::string_view password, THashStrength strength) {
    InitSodium();
    char out[crypto_pwhash_STRBYTES];
    bool minimum = strength == THashStrength::Minimum;
    if (crypto_pwhash_str_alg(out, password.data(), password.size(),
                              minimum ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              minimum ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw TSecretError("the password cannot be hashed");
    return out;
}

bool IsPasswordHash(std::string_view stored) { return stored.substr(0, kHashPrefix.size()) == kHashPrefix; }

bool VerifyPassword(std::string_view stored, std::string_view offered) {
    // Text of crypto_pwhash_STRBYTES bytes or more cannot be a terminated hash string, so it is
    // refused. The copy below adds the terminating zero that a string_view does not promise.
    if (!IsPasswordHash(stored) || stored.size() >= crypto_pwhash_STRBYTES) return false;
    InitSodium();
    std::string hash(stored);
    return crypto_pwhash_str_verify(hash.c_str(), offered.data(), offered.size()) == 0;
}

std::string ProtectSecret(std::string_view secret) {
    TKey key = UserKey(true);
    // The box is the nonce followed by the MAC and the ciphertext. A 10-byte secret gives 24 + 16
    // + 10 = 50 bytes, which become 68 Base64 characters after the prefix.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size());
    // The nonce is fresh for each call, so sealing one secret twice gives two different texts.
    randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), box.data(), key.data());
    sodium_memzero(key.data(), key.size());
    return std::string(kProtectedPrefix) +
           Base64(std::string_view(reinterpret_cast<const char*>(box.data()), box.size()));
}

std::optional<std::string> UnprotectSecret(std::string_view stored) {
    if (stored.substr(0, kProtectedPrefix.size()) != kProtectedPrefix) return std::nullopt;
    std::string_view encoded = stored.substr(kProtectedPrefix.size());
    try {
        InitSodium();
        std::vector<unsigned char> box(encoded.size());
        std::size_t length = 0;
        if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0)
            return std::nullopt;
        // Fewer than 40 bytes cannot hold a nonce and a MAC.
        if (length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
        // With no key file, UserKey throws, and the catch below turns that into nothing.
        TKey key = UserKey(false);
        std::string plain(length - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
        int result = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                                box.data() + crypto_secretbox_NONCEBYTES,
                                                length - crypto_secretbox_NONCEBYTES, box.data(), key.data());
        sodium_memzero(key.data(), key.size());
        if (result != 0) return std::nullopt;
        return plain;
    } catch (const TSecretError&) {
        return std::nullopt;
    }
}

}  // namespace platform
