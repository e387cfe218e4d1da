/*
 * Keeps identity records as encrypted JSON files in one directory. SaveIdentity turns an Identity
 * into indented JSON, derives a key from the passphrase with Argon2id over a fresh random salt,
 * seals the JSON with AES-256-GCM under a random nonce, and writes an envelope of Base64 fields
 * atomically under a name built from the identity. LoadIdentity reverses this, also accepting
 * PBKDF2 envelopes, and refuses files whose reported mode differs from kOwnerFileMode. Stores made
 * by NewIdentityStore for the same cleaned directory share one mutex, held only around reading,
 * writing, erasing and listing; key derivation and encryption happen outside it.
 */
#include "core/identity_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_io.hpp"
#include "core/json_fields.hpp"
#include "crypto/aead.hpp"
#include "crypto/kdf.hpp"
#include "crypto/random.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"

namespace zuv41::core {
namespace {

// The same parameters serve saving and loading, and the envelope records only the salt and the KDF
// name, so changing any value here makes existing Argon2id files fail to decrypt.
constexpr crypto::Argon2Params kArgon2Params{.passes = 1, .memoryKiB = 64 * 1024, .lanes = 4,
                                             .outLen = kStoreKeySize};
// One buffer of at most this size is reused for every piece of the erase, so a large file does not
// need a buffer of its own size.
constexpr std::size_t kEraseChunk = 64 * 1024;

// ---- Paths ---------------------------------------------------------------------

// The lexical clean of a file path: repeated slashes collapsed, "."
// segments dropped, ".." segments resolved where they can be (kept at the
// start of a relative path, dropped at the root); "" becomes ".".
std::string cleanPath(std::string_view path) {
    const bool rooted = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The `<=` lets the text after the last slash be handled; when start reaches the size the part
    // is empty and skipped, and start then passes the size. Trace: "a//b/./../c/" keeps a, b, pops
    // b on "..", keeps c and gives "a/c"; "/../x" gives "/x"; "../../a" stays as it is.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            // A ".." cancels the previous segment unless that segment is itself an unresolved
            // "..", which can only happen in a relative path.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    // A relative path that cancels itself out, such as "a/..", ends up empty and becomes ".".
    if (out.empty()) out = ".";
    return out;
}

// The directory joined with a name, cleaned.
std::string joinPath(std::string_view dir, std::string_view name) {
    // An empty directory means the current one, so the name is cleaned on its own.
    if (dir.empty()) return cleanPath(name);
    return cleanPath(fmt::format("{}/{}", dir, name));
}

// A name that stays directly inside the store directory.
bool isPlainName(std::string_view name) {
    // Any "..", even inside "a..b", is refused, and so is NUL, which would cut the path short once
    // it is passed as a C string.
    return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
           name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The lock of a store directory, shared by every store opened on it.
std::shared_ptr<std::mutex> directoryLock(const std::string& cleanedDir) {
    // Entries are never removed, so a lock lives for the whole program. "x" and "./x" clean to the
    // same key, but an absolute and a relative path to the same directory get different locks.
    static std::mutex tableLock;
    static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
    std::lock_guard guard(tableLock);
    auto& slot = locks[cleanedDir];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// ---- Encodings --------------------------------------------------------------

// Now in the local zone, RFC 3339 in whole seconds ("Z" for a zero offset).
std::string localTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const long offset = local.tm_gmtoff;
    if (offset == 0) return text + "Z";
    const long magnitude = offset < 0 ? -offset : offset;
    // The offset is in seconds east of UTC; for -19800, the magnitude gives 19800/3600 = 5 hours
    // and 19800/60 % 60 = 30 minutes, so "-05:30".
    return text + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
}

// Two-space indented JSON; "<", ">", "&", U+2028 and U+2029 inside strings
// are written as escapes, and bytes that are not UTF-8 as U+FFFD.
template <class Json>
std::string indentedJson(const Json& value) {
    // No ASCII escaping is requested, so UTF-8 text stays as bytes; invalid sequences become
    // U+FFFD instead of throwing.
    std::string dumped = value.dump(2, ' ', false, Json::error_handler_t::replace);
    // Those characters only ever occur inside strings, so a plain scan is
    // enough. The output is sized up front so no stale copy is left behind.
    std::size_t extra = 0;
    for (std::size_t i = 0; i < dumped.size(); ++i) {
        const char c = dumped[i];
        if (c == '<' || c == '>' || c == '&') extra += 5;
        if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
            (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
            extra += 3;
        }
    }
    // With nothing to escape the dump itself is the result, so it is returned without being wiped.
    if (extra == 0) return dumped;
    std::string out;
    out.reserve(dumped.size() + extra);
    for (std::size_t i = 0; i < dumped.size(); ++i) {
        const char c = dumped[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
                   (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
            out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    // The unescaped dump may hold a plaintext identity, so it is wiped before it is freed.
    crypto::wipe(dumped);
    return out;
}

// Standard Base64; line breaks inside the text are skipped.
Result<crypto::Bytes> decodeBase64(std::string_view text) {
    // Text without line breaks is decoded directly, with no copy.
    if (text.find_first_of("\r\n") == std::string_view::npos) return crypto::base64Decode(text);
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') compact += c;
    }
    return crypto::base64Decode(compact);
}

// ---- File operations ----------------------------------------------------------

std::unexpected<DeleteError> deleteFailure(std::string_view op, std::string_view path, int code) {
    // The flag records whether the failure was a missing file (ENOENT), so callers can tell that
    // case apart.
    return std::unexpected(DeleteError{systemError(op, path, code), code == ENOENT});
}

// Overwrites the file's contents with random bytes, then zeros, each pass
// flushed to the device. An empty file and a symbolic link are left as
// they are (a link's target is not the store's to erase).
std::expected<void, DeleteError> secureDelete(const std::string& path) {
    struct stat info {};
    // lstat does not follow a link, so a link, or an empty file, returns success untouched and
    // DeleteIdentity then only unlinks it.
    if (::lstat(path.c_str(), &info) != 0) return deleteFailure("stat", path, errno);
    if (S_ISLNK(info.st_mode) || info.st_size == 0) return {};

    // O_NOFOLLOW makes the open fail if the path has been replaced by a symbolic link since the
    // lstat.
    FileDescriptor fd(openPath(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return deleteFailure("open", path, errno);
    // The size is read again from the open descriptor, so the passes cover the file actually
    // opened.
    if (::fstat(fd.get(), &info) != 0) return deleteFailure("stat", path, errno);
    const auto size = static_cast<std::size_t>(info.st_size);

    // For a 100 KiB file the buffer holds 65536 bytes, and each pass writes 65536 bytes at offset
    // 0, then 36864 at 65536.
    std::vector<std::uint8_t> chunk(std::min(size, kEraseChunk));
    for (const bool random : {true, false}) {
        // The second pass reuses the buffer, so its random bytes are replaced by zeros before
        // writing.
        if (!random) std::fill(chunk.begin(), chunk.end(), std::uint8_t{0});
        for (std::size_t offset = 0; offset < size; offset += chunk.size()) {
            const std::size_t n = std::min(chunk.size(), size - offset);
            const std::span<std::uint8_t> piece(chunk.data(), n);
            if (random) {
                if (auto st = crypto::randomFill(piece); !st) return std::unexpected(DeleteError{st.error(), false});
            }
            if (int code = writeAllAt(fd.get(), piece, static_cast<off_t>(offset)); code != 0) {
                return deleteFailure("write", path, code);
            }
        }
        // Each pass is synced before the next one starts, so the random bytes reach the device
        // before the zeros do.
        if (::fsync(fd.get()) != 0) return deleteFailure("sync", path, errno);
    }
    // The close result is checked because close can report a write error left over from earlier.
    if (int code = fd.close(); code != 0) return deleteFailure("close", path, code);
    return {};
}

}  // namespace

// ---- Envelope -------------------------------------------------------------------

std::string encodeEncryptedFile(const EncryptedFile& file) {
    // ordered_json keeps the keys in this order in the file; iterations is left out when zero, and
    // LoadIdentity reads zero as the default PBKDF2 count.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = file.Version;
    j["encrypted_data"] = file.EncryptedData;
    j["salt"] = file.Salt;
    j["nonce"] = file.Nonce;
    j["created_at"] = file.CreatedAt;
    j["kdf"] = file.KDF;
    if (file.Iterations != 0) j["iterations"] = file.Iterations;
    return indentedJson(j);
}

// The text "null" yields a default envelope; any JSON parse or type error becomes a failed result
// instead of an exception.
Result<EncryptedFile> parseEncryptedFile(std::string_view text) {
    try {
        const auto j = nlohmann::json::parse(text.begin(), text.end());
        EncryptedFile file;
        if (j.is_null()) return file;
        using json_fields::read;
        read(j, "version", file.Version);
        read(j, "encrypted_data", file.EncryptedData);
        read(j, "salt", file.Salt);
        read(j, "nonce", file.Nonce);
        read(j, "created_at", file.CreatedAt);
        read(j, "kdf", file.KDF);
        read(j, "iterations", file.Iterations);
        return file;
    } catch (const nlohmann::json::exception& e) {
        return fail("{}", e.what());
    }
}

// As with envelopes, "null" gives a default Identity and JSON errors come back as a failure.
Result<Identity> parseIdentity(std::string_view text) {
    try {
        const auto j = nlohmann::json::parse(text.begin(), text.end());
        Identity identity;
        if (!j.is_null()) from_json(j, identity);
        return identity;
    } catch (const nlohmann::json::exception& e) {
        return fail("failed to unmarshal identity: {}", e.what());
    }
}

// Servers are named "server_<ServerID>"; every other type uses the user identity with ':' and '.'
// turned into '_' plus the index, so "Ann.Lee:oak-fig.yorv" at index 3 becomes
// "user_Ann_Lee_oak-fig_yorv_3" followed by the suffix.
Result<std::string> identityFileName(const Identity& identity) {
    std::string part;
    std::string name;
    if (identity.Type == IdentityTypeServer) {
        part = identity.ServerID;
        name = fmt::format("server_{}{}", part, kEncryptedFileSuffix);
    } else {
        part = identity.UserIdentity;
        std::replace(part.begin(), part.end(), ':', '_');
        std::replace(part.begin(), part.end(), '.', '_');
        name = fmt::format("user_{}_{}{}", part, identity.Index, kEncryptedFileSuffix);
    }
    // In the user branch the dots are already gone, so a ".." can only come from a server ID.
    if (part.find('/') != std::string::npos || part.find("..") != std::string::npos ||
        part.find('\0') != std::string::npos) {
        return fail("{}", kInvalidFilename);
    }
    return name;
}

// ---- Store ------------------------------------------------------------------------

Result<IdentityStore> NewIdentityStore(std::string_view baseDir) {
    const std::string dir(baseDir);
    // A NUL would cut the C path short, so it is reported as an EINVAL mkdir failure before
    // anything is created.
    if (dir.find('\0') != std::string::npos) {
        return wrap("failed to create store directory", systemError("mkdir", dir, EINVAL));
    }
    if (auto made = makeDirectories(dir); !made) return wrap("failed to create store directory", made.error());
    // The store keeps the directory as given; only the lock key is cleaned.
    return IdentityStore(dir, directoryLock(cleanPath(dir)));
}

Result<std::string> IdentityStore::SaveIdentity(const Identity& identity, std::string_view passphrase) const {
    std::string plaintext;
    // The plaintext JSON is wiped on every return path, failures included.
    crypto::WipeOnExit wipePlaintext(plaintext);
    try {
        nlohmann::ordered_json j;
        to_json(j, identity);
        plaintext = indentedJson(j);
    } catch (const nlohmann::json::exception& e) {
        return fail("failed to marshal identity: {}", e.what());
    }

    // Each save draws a new salt and nonce, so both the key and the nonce change from one save to
    // the next.
    crypto::ByteArray<kStoreSaltSize> salt{};
    if (auto st = crypto::randomFill(salt); !st) return wrap("failed to generate salt", st.error());
    crypto::ByteArray<kStoreNonceSize> nonce{};
    if (auto st = crypto::randomFill(nonce); !st) return wrap("failed to generate nonce", st.error());

    auto key = crypto::argon2id(crypto::asBytes(passphrase), salt, kArgon2Params);
    if (!key) return wrap("failed to derive key", key.error());
    auto sealed = crypto::aes256GcmSeal(*key, nonce, crypto::asBytes(plaintext));
    // The key is cleared as soon as sealing ends, whether or not it succeeded.
    key->clear();
    if (!sealed) return wrap("failed to create cipher", sealed.error());

    EncryptedFile file;
    file.Version = kEncryptedFileVersion;
    file.EncryptedData = crypto::base64Encode(*sealed);
    file.Salt = crypto::base64Encode(salt);
    file.Nonce = crypto::base64Encode(nonce);
    file.CreatedAt = localTimestamp();
    file.KDF = std::string(kKdfArgon2id);

    auto name = identityFileName(identity);
    if (!name) return std::unexpected(name.error());
    std::string encoded;
    try {
        encoded = encodeEncryptedFile(file);
    } catch (const nlohmann::json::exception& e) {
        return fail("failed to marshal encrypted file: {}", e.what());
    }

    const std::string path = joinPath(baseDir_, *name);
    std::lock_guard guard(*lock_);
    // The error flag separates a failure to set file permissions from a failure to write the file.
    if (auto st = writeFileAtomically(baseDir_, path, *name, encoded); !st) {
        if (st.error().permissions) return wrap("failed to set file permissions", st.error().error);
        return wrap("failed to write encrypted file", st.error().error);
    }
    // The full path is returned, but LoadIdentity and DeleteIdentity take only the bare file name,
    // as listed by ListIdentities.
    return path;
}

Result<Identity> IdentityStore::LoadIdentity(std::string_view name, std::string_view passphrase) const {
    if (!isPlainName(name)) return fail("{}", kInvalidFilename);
    const std::string path = joinPath(baseDir_, name);

    Result<FileContents> contents;
    {
        std::lock_guard guard(*lock_);
        contents = readWholeFile(path);
    }
    if (!contents) return wrap("failed to read encrypted file", contents.error());
    // When the mode is not reported, the check is skipped; a mode of 0644 is refused as "insecure
    // file permissions: 644".
    if (contents->permissions && *contents->permissions != kOwnerFileMode) {
        return fail("insecure file permissions: {:o}", *contents->permissions);
    }

    auto file = parseEncryptedFile(contents->bytes);
    if (!file) return wrap("failed to parse encrypted file", file.error());
    auto ciphertext = decodeBase64(file->EncryptedData);
    if (!ciphertext) return wrap("failed to decode ciphertext", ciphertext.error());
    auto salt = decodeBase64(file->Salt);
    if (!salt) return wrap("failed to decode salt", salt.error());
    auto nonce = decodeBase64(file->Nonce);
    if (!nonce) return wrap("failed to decode nonce", nonce.error());

    const bool pbkdf2 = file->KDF == kKdfPbkdf2;
    if (!pbkdf2 && file->KDF != kKdfArgon2id) return fail("unsupported KDF: {}", file->KDF);
    // The iteration count matters only for PBKDF2; a stored zero means kDefaultPbkdf2Iterations.
    // Negative values or values above 4294967295 are refused, so the cast to 32 bits below cannot
    // wrap.
    std::int64_t iterations = file->Iterations == 0 ? kDefaultPbkdf2Iterations : file->Iterations;
    if (pbkdf2 && (iterations < 0 || iterations > std::numeric_limits<std::uint32_t>::max())) {
        return fail("invalid PBKDF2 iteration count: {}", file->Iterations);
    }
    // Only the nonce length is checked here; the salt and ciphertext go to the KDF and cipher as
    // decoded.
    if (nonce->size() != kStoreNonceSize) {
        return fail("invalid nonce size: {} bytes (must be {})", nonce->size(), kStoreNonceSize);
    }

    auto key = pbkdf2 ? crypto::pbkdf2HmacSha256(crypto::asBytes(passphrase), *salt,
                                                 static_cast<std::uint32_t>(iterations), kStoreKeySize)
                      : crypto::argon2id(crypto::asBytes(passphrase), *salt, kArgon2Params);
    if (!key) return wrap("failed to derive key", key.error());
    auto plaintext = crypto::aes256GcmOpen(*key, *nonce, *ciphertext);
    key->clear();
    // A wrong passphrase and altered data both fail GCM authentication and give the same error.
    if (!plaintext) return wrap("decryption failed (wrong passphrase?)", plaintext.error());

    return parseIdentity(crypto::asText(*plaintext));
}

// The contents are erased and the file unlinked under one lock; if erasing fails the file stays in
// place.
std::expected<void, DeleteError> IdentityStore::DeleteIdentity(std::string_view name) const {
    if (!isPlainName(name)) return std::unexpected(DeleteError{Error{std::string(kInvalidFilename)}, false});
    const std::string path = joinPath(baseDir_, name);
    std::lock_guard guard(*lock_);
    if (auto erased = secureDelete(path); !erased) return erased;
    if (::unlink(path.c_str()) != 0) return deleteFailure("remove", path, errno);
    return {};
}

Result<std::vector<std::string>> IdentityStore::ListIdentities() const {
    std::vector<std::string> names;
    std::lock_guard guard(*lock_);
    // An empty base directory means the current one.
    const std::string dirPath = baseDir_.empty() ? "." : baseDir_;
    DIR* dir = ::opendir(dirPath.c_str());
    if (dir == nullptr) return std::unexpected(systemError("open", baseDir_, errno));
    // The stream is closed on every return, including a read error partway through.
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    for (;;) {
        // readdir returns null both at the end and on an error, so errno is cleared first to tell
        // the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(systemError("readdirent", baseDir_, errno));
            break;
        }
        const std::string_view entryName(entry->d_name);
        if (entryName == "." || entryName == "..") continue;
        // Only the suffix is checked, not the entry type, and the names are then sorted bytewise
        // for a stable order.
        if (entryName.ends_with(kEncryptedFileSuffix)) names.emplace_back(entryName);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zuv41::core
