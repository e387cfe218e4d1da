#pragma once
// The three built-in word lists and their checksum manifest.
//
// The lists are verified against the manifest once at start
// (loadAndVerifyAll, run by the entry before anything else) and published as
// FirstNames, LastNames and FingerprintWords. A list whose bytes do not match
// the manifest is never published.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/shared/base/result.hpp"

namespace zuv41::wordlists {

struct ListChecksum {
    std::string File;       // "file"
    std::string Algorithm;  // "algorithm"
    std::string Checksum;   // "checksum"
    std::int64_t Count = 0; // "count"

    bool operator==(const ListChecksum&) const = default;
};

struct Checksums {
    ListChecksum Firstname;    // "firstname"
    ListChecksum Lastname;     // "lastname"
    ListChecksum Fingerprint;  // "fingerprint"

    bool operator==(const Checksums&) const = default;
};

// The built-in texts, byte for byte.
std::string_view firstnameText();
std::string_view lastnameText();
std::string_view fingerprintText();
std::string_view manifestText();

// The published lists: empty until (and unless) loadAndVerifyAll succeeds,
// never changed afterwards.
const std::vector<std::string>& FirstNames();
const std::vector<std::string>& LastNames();
const std::vector<std::string>& FingerprintWords();

// Reads a manifest text. Members are matched by exact name, or else without
// regard to case; missing members keep their empty values; a wrong type or
// text that is not JSON fails with "failed to parse checksums: ...".
Result<Checksums> parseChecksums(std::string_view manifest);

Result<std::vector<std::string>> loadAndVerify(std::string_view name, std::string_view listText,
                                               const ListChecksum& entry);
Status loadAndVerifyAll();
Status VerifyWordlists();
Result<Checksums> GetWordlistChecksums();

struct ListInfo {
    std::int64_t count = 0;
    std::string algorithm;
    std::string checksum;
};
// Keys "firstname", "lastname", "fingerprint".
Result<std::map<std::string, ListInfo>> GetWordlistInfo();

}  // namespace zuv41::wordlists
