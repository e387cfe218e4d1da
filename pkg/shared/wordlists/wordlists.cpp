#include "pkg/shared/wordlists/wordlists.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "crypto/bytes.hpp"
#include "crypto/hash.hpp"
#include "crypto/text.hpp"

// The list texts and the manifest, built into the executable byte for byte.
extern const std::string_view zuv41_embedded_firstname;
extern const std::string_view zuv41_embedded_lastname;
extern const std::string_view zuv41_embedded_fingerprint;
extern const std::string_view zuv41_embedded_manifest;

namespace zuv41::wordlists {

namespace {

// Held for writing by every verification, for reading by the read-outs.
std::shared_mutex listsLock;

// The manifest as last parsed (guarded by listsLock).
Checksums loadedChecksums;

// The published lists: written once, by the first successful start
// verification, and read freely afterwards.
std::vector<std::string> firstNames;
std::vector<std::string> lastNames;
std::vector<std::string> fingerprintWords;
bool published = false;  // guarded by listsLock

// Set by the first verification of all three lists that succeeds; never cleared.
std::atomic<bool> listsVerified{false};

std::unexpected<Error> parseError(std::string_view cause) {
    return wrap("failed to parse checksums", Error{std::string(cause)});
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// The member `key` of an object: by exact name, or else the first whose name
// matches without regard to case. Null when absent.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (auto it = object.find(key); it != object.end()) return &*it;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (equalsIgnoringCase(it.key(), key)) return &*it;
    }
    return nullptr;
}

Status readText(const nlohmann::json& object, std::string_view list, std::string_view key, std::string& out) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_string()) return parseError(fmt::format("{}.{}: expected a string, got {}", list, key, value->type_name()));
    out = value->get<std::string>();
    return {};
}

Status readCount(const nlohmann::json& object, std::string_view list, std::int64_t& out) {
    const nlohmann::json* value = member(object, "count");
    if (value == nullptr || value->is_null()) return {};
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return parseError(fmt::format("{}.count: {} does not fit a signed 64-bit integer", list, u));
        }
        out = static_cast<std::int64_t>(u);
        return {};
    }
    if (!value->is_number_integer()) {
        return parseError(fmt::format("{}.count: expected an integer, got {}", list, value->type_name()));
    }
    out = value->get<std::int64_t>();
    return {};
}

Status readEntry(const nlohmann::json& object, std::string_view list, ListChecksum& out) {
    const nlohmann::json* value = member(object, list);
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_object()) return parseError(fmt::format("{}: expected an object, got {}", list, value->type_name()));
    if (auto st = readText(*value, list, "file", out.File); !st) return st;
    if (auto st = readText(*value, list, "algorithm", out.Algorithm); !st) return st;
    if (auto st = readText(*value, list, "checksum", out.Checksum); !st) return st;
    return readCount(*value, list, out.Count);
}

// The length of the white-space character at the start of `s`, or 0.
// White space is what Unicode calls so: the ASCII set (tab, line feed,
// vertical tab, form feed, carriage return, space) and, in UTF-8, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t spaceLength(std::string_view s) {
    const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    switch (b(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        return 1;
    case 0xC2:
        return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:
        return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
    case 0xE2:
        if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
        if (b(1) == 0x81 && b(2) == 0x9F) return 3;
        return 0;
    case 0xE3:
        return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
    default:
        return 0;
    }
}

// The pieces of `text` between runs of white space; empty pieces are dropped.
std::vector<std::string> splitFields(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    bool inWord = false;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = spaceLength(text.substr(i)); n > 0) {
            if (inWord) out.emplace_back(text.substr(start, i - start));
            inWord = false;
            i += n;
        } else {
            if (!inWord) start = i;
            inWord = true;
            ++i;
        }
    }
    if (inWord) out.emplace_back(text.substr(start));
    return out;
}

struct VerifiedLists {
    std::vector<std::string> first;
    std::vector<std::string> last;
    std::vector<std::string> fingerprint;
};

// All three lists against `manifest`, in order; the first error as it is.
// The caller holds listsLock for writing.
Result<VerifiedLists> verifyAllLocked(const Checksums& manifest) {
    VerifiedLists lists;
    auto first = loadAndVerify("firstname", firstnameText(), manifest.Firstname);
    if (!first) return std::unexpected(first.error());
    lists.first = std::move(*first);
    auto last = loadAndVerify("lastname", lastnameText(), manifest.Lastname);
    if (!last) return std::unexpected(last.error());
    lists.last = std::move(*last);
    auto fingerprint = loadAndVerify("fingerprint", fingerprintText(), manifest.Fingerprint);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    lists.fingerprint = std::move(*fingerprint);
    return lists;
}

}  // namespace

std::string_view firstnameText() { return zuv41_embedded_firstname; }
std::string_view lastnameText() { return zuv41_embedded_lastname; }
std::string_view fingerprintText() { return zuv41_embedded_fingerprint; }
std::string_view manifestText() { return zuv41_embedded_manifest; }

const std::vector<std::string>& FirstNames() { return firstNames; }
const std::vector<std::string>& LastNames() { return lastNames; }
const std::vector<std::string>& FingerprintWords() { return fingerprintWords; }

Result<Checksums> parseChecksums(std::string_view manifest) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(manifest);
    } catch (const nlohmann::json::exception& e) {
        return parseError(e.what());
    }
    Checksums out;
    if (doc.is_null()) return out;
    if (!doc.is_object()) return parseError(fmt::format("expected an object, got {}", doc.type_name()));
    if (auto st = readEntry(doc, "firstname", out.Firstname); !st) return std::unexpected(st.error());
    if (auto st = readEntry(doc, "lastname", out.Lastname); !st) return std::unexpected(st.error());
    if (auto st = readEntry(doc, "fingerprint", out.Fingerprint); !st) return std::unexpected(st.error());
    return out;
}

Result<std::vector<std::string>> loadAndVerify(std::string_view name, std::string_view listText,
                                               const ListChecksum& entry) {
    // entry.File and entry.Algorithm are carried only: the digest is always SHA3-512.
    const std::string got = crypto::hexEncode(crypto::sha3_512(crypto::asBytes(listText)));
    if (got != entry.Checksum) {
        return fail("{} wordlist checksum mismatch:\n  expected: {}\n  got:      {}\n  ⚠️  FILE MAY BE TAMPERED!", name,
                    entry.Checksum, got);
    }

    std::vector<std::string> words = splitFields(listText);
    if (static_cast<std::int64_t>(words.size()) != entry.Count) {
        return fail("{} wordlist count mismatch: expected {}, got {}", name, entry.Count, words.size());
    }

    std::unordered_set<std::string_view> seen;
    seen.reserve(words.size());
    for (const std::string& word : words) {
        if (!seen.insert(word).second) return fail("{} wordlist contains duplicate: {}", name, word);
    }
    return words;
}

Status loadAndVerifyAll() {
    std::unique_lock lock(listsLock);
    auto parsed = parseChecksums(manifestText());
    if (!parsed) return std::unexpected(parsed.error());
    loadedChecksums = std::move(*parsed);

    auto lists = verifyAllLocked(loadedChecksums);
    if (!lists) return std::unexpected(lists.error());

    // Readers use the published lists without the lock, so they are written
    // only once; the texts are built in, so a later run finds the same words.
    if (!published) {
        firstNames = std::move(lists->first);
        lastNames = std::move(lists->last);
        fingerprintWords = std::move(lists->fingerprint);
        published = true;
    }
    listsVerified.store(true);
    return {};
}

Status VerifyWordlists() {
    std::unique_lock lock(listsLock);
    auto parsed = parseChecksums(manifestText());
    if (!parsed) return std::unexpected(parsed.error());
    loadedChecksums = std::move(*parsed);

    if (auto lists = verifyAllLocked(loadedChecksums); !lists) return std::unexpected(lists.error());
    listsVerified.store(true);
    return {};
}

Result<Checksums> GetWordlistChecksums() {
    if (!listsVerified.load()) {
        if (auto st = VerifyWordlists(); !st) return std::unexpected(st.error());
    }
    std::shared_lock lock(listsLock);
    return loadedChecksums;
}

Result<std::map<std::string, ListInfo>> GetWordlistInfo() {
    if (auto st = VerifyWordlists(); !st) return std::unexpected(st.error());

    std::shared_lock lock(listsLock);
    const auto info = [](const std::vector<std::string>& words, const ListChecksum& entry) {
        return ListInfo{static_cast<std::int64_t>(words.size()), entry.Algorithm, entry.Checksum};
    };
    return std::map<std::string, ListInfo>{
        {"firstname", info(firstNames, loadedChecksums.Firstname)},
        {"lastname", info(lastNames, loadedChecksums.Lastname)},
        {"fingerprint", info(fingerprintWords, loadedChecksums.Fingerprint)},
    };
}

}  // namespace zuv41::wordlists
