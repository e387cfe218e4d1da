#pragma once
// The encrypted identity store: one directory of files, each holding one
// Identity encrypted under a passphrase.
//
// A file is a small JSON envelope around the AES-256-GCM encryption of the
// identity's JSON. Files written here derive their key with Argon2id (one
// pass, 64 MiB, 4 lanes); files using PBKDF2-HMAC-SHA256 are accepted when
// loading. Directories are created 0700, files written 0600, and a file is
// loaded only when its permission bits are exactly 0600.
//
// Saving is atomic: the envelope goes to a fresh temporary file in the same
// directory, which is flushed and renamed over the target, so a crash never
// leaves a torn or empty identity file. Operations on the files of one
// directory are serialised by a process-wide lock per directory; key
// derivation runs outside it.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::core {

inline constexpr std::int64_t kEncryptedFileVersion = 1;
inline constexpr std::string_view kKdfArgon2id = "argon2id";
inline constexpr std::string_view kKdfPbkdf2 = "pbkdf2";
// PBKDF2 iterations of an envelope that gives none.
inline constexpr std::int64_t kDefaultPbkdf2Iterations = 100000;
inline constexpr std::size_t kStoreSaltSize = 16;
inline constexpr std::size_t kStoreNonceSize = 12;
inline constexpr std::size_t kStoreKeySize = 32;
inline constexpr std::string_view kEncryptedFileSuffix = ".enc.json";
// The refusal of a file name that could leave the store directory.
inline constexpr std::string_view kInvalidFilename = "Invalid filename";

// The envelope. JSON members in field order, two-space indentation, no line
// feed after the closing brace.
struct EncryptedFile {
    std::int64_t Version = 0;   // "version"
    std::string EncryptedData;  // "encrypted_data": Base64 of ciphertext followed by the 16-byte tag
    std::string Salt;           // "salt": Base64
    std::string Nonce;          // "nonce": Base64
    std::string CreatedAt;      // "created_at": RFC 3339, whole seconds, local zone
    std::string KDF;            // "kdf": "argon2id" or "pbkdf2"
    std::int64_t Iterations = 0;  // "iterations", left out when 0 (PBKDF2 only; 0 means 100000)

    bool operator==(const EncryptedFile&) const = default;
};

// The envelope as written to disk.
[[nodiscard]] std::string encodeEncryptedFile(const EncryptedFile& file);
// The envelope read back: one JSON object, unknown members ignored, names
// matched exactly or else without regard to case.
[[nodiscard]] Result<EncryptedFile> parseEncryptedFile(std::string_view text);

// The decrypted identity JSON read back: names matched exactly or else
// without regard to case, unknown members ignored, null as an empty identity.
[[nodiscard]] Result<Identity> parseIdentity(std::string_view text);

// The file name the store gives an identity: "server_<ServerID>.enc.json"
// for type "server", else "user_<UserIdentity>_<Index>.enc.json" with every
// ':' and '.' of the user identity replaced by '_'. A name part holding "/"
// or ".." (or a NUL byte) is refused with kInvalidFilename.
[[nodiscard]] Result<std::string> identityFileName(const Identity& identity);

// The error of DeleteIdentity: its message, and whether it reports a
// missing file.
struct DeleteError {
    Error error;
    bool notFound = false;
};

class IdentityStore {
public:
    // The directory as given to NewIdentityStore.
    [[nodiscard]] const std::string& BaseDir() const noexcept { return baseDir_; }

    // Encrypts the identity under the passphrase and writes it, replacing an
    // earlier file of the same name. Returns the path (the directory joined
    // with the file name).
    [[nodiscard]] Result<std::string> SaveIdentity(const Identity& identity, std::string_view passphrase) const;

    // Reads, checks and decrypts the named file of the directory. A name
    // that is empty, "." or holds "/" or ".." is refused with
    // kInvalidFilename before the disk is touched.
    [[nodiscard]] Result<Identity> LoadIdentity(std::string_view name, std::string_view passphrase) const;

    // Overwrites the named file's contents (a random pass, then a zero pass,
    // each flushed to the device) and removes it. A symbolic link is removed
    // without touching what it points to. Names are checked as for loading.
    [[nodiscard]] std::expected<void, DeleteError> DeleteIdentity(std::string_view name) const;

    // The names in the directory that end in ".enc.json", sorted.
    [[nodiscard]] Result<std::vector<std::string>> ListIdentities() const;

private:
    friend Result<IdentityStore> NewIdentityStore(std::string_view baseDir);
    IdentityStore(std::string baseDir, std::shared_ptr<std::mutex> lock)
        : baseDir_(std::move(baseDir)), lock_(std::move(lock)) {}

    std::string baseDir_;
    std::shared_ptr<std::mutex> lock_;  // shared by every store of the same directory
};

// Creates the directory and its missing parents (0700) and gives the store
// of that directory. An existing directory is fine.
[[nodiscard]] Result<IdentityStore> NewIdentityStore(std::string_view baseDir);

}  // namespace zuv41::core
