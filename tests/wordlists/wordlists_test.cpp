/*
 * Tests the word lists end to end. The generator tool must reproduce the committed files and the
 * built-in copies byte for byte, the name lists must have the right form and the manifest the
 * right digests and counts. It also checks how manifest text parses, how loadAndVerify fails and
 * splits words, and what the published read-outs report. entryFor builds a manifest entry for any
 * text, which lets a case pass the digest check and reach the count and duplicate checks. The
 * published lists are filled once by the global test environment before the first test, and the
 * WordlistInfo tests rely on that.
 */
#include "pkg/shared/wordlists/wordlists.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "crypto/text.hpp"

namespace {

using namespace zuv41;
using namespace zuv41::wordlists;
namespace fs = std::filesystem;

// The committed lists in the source tree, located through the ZUV41_SOURCE_DIR build definition.
const fs::path kListDir = fs::path(ZUV41_SOURCE_DIR) / "pkg/shared/wordlists";

// Binary mode keeps the bytes exact for comparison. A file that cannot be read is a non-fatal
// failure and returns an empty string, which callers then assert against.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 64-byte SHA3-512 digest as 128 hex characters, the form manifest checksums take.
std::string sha3Hex(std::string_view text) { return crypto::hexEncode(crypto::sha3_512(crypto::asBytes(text))); }

// A manifest entry made for exactly this text.
ListChecksum entryFor(std::string_view text, std::int64_t count) {
    // With this entry the digest check passes, so count and duplicate checks decide the outcome.
    return {"pkg/shared/wordlists/test.txt", "SHA3-512", sha3Hex(text), count};
}

// Splits at '\n' only, with no trailing empty element: "a\nb\n" gives {"a","b"}, "a\n\nb" gives
// {"a","","b"}, and "" gives {}.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        out.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

class TempDir {
public:
    // mkdtemp fills in the XXXXXX in place and creates the directory. On failure path_ stays
    // empty, which the generator test asserts.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zuv41-wordgen-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // Removal errors are ignored so the destructor never throws.
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Parses the embedded manifest text. A parse failure is recorded and an empty Checksums is
// returned, so the calling test still runs.
Checksums builtInManifest() {
    auto parsed = parseChecksums(manifestText());
    EXPECT_TRUE(parsed) << parsed.error().message;
    return parsed.value_or(Checksums{});
}

// ---------------------------------------------------------------- the files

TEST(WordlistFiles, GeneratorReproducesTheCommittedListsAndTheBuiltInCopies) {
    // The generator writes into a fresh directory, so stale output cannot make the comparison
    // pass.
    TempDir out;
    ASSERT_FALSE(out.path().empty());
    const std::string command = std::string("\"") + ZUV41_WORDGEN + "\" \"" + kListDir.string() + "\" \"" +
                                out.path().string() + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    struct File {
        const char* name;
        std::string_view builtIn;
    };
    // Each generated file is compared with the committed one, and each built-in copy with the
    // committed file.
    for (const File& f : {File{"firstname.txt", firstnameText()}, File{"lastname.txt", lastnameText()},
                          File{"checksums.json", manifestText()}}) {
        SCOPED_TRACE(f.name);
        const std::string generated = readFile(out.path() / f.name);
        const std::string committed = readFile(kListDir / f.name);
        ASSERT_FALSE(generated.empty());
        // Compared as booleans: a failure would otherwise print 60 kB of names.
        EXPECT_TRUE(generated == committed) << "regenerate with zuv41_wordgen";
        EXPECT_TRUE(f.builtIn == committed) << "the built-in copy differs from the file";
    }
    // fingerprint.txt is only read by the generator, so only its built-in copy is compared.
    EXPECT_TRUE(fingerprintText() == readFile(kListDir / "fingerprint.txt"));
}

TEST(WordlistFiles, FingerprintIsTheBip39EnglishListWithoutItsFinalLineFeed) {
    const std::string published = readFile(ZUV41_TEST_DATA_DIR "/bip39-english.txt");
    ASSERT_FALSE(published.empty());
    ASSERT_EQ(published.back(), '\n');
    EXPECT_TRUE(fingerprintText() == std::string_view(published).substr(0, published.size() - 1));
    // 13115 bytes is the published file's size minus its final line feed.
    EXPECT_EQ(fingerprintText().size(), 13115u);
    EXPECT_TRUE(fingerprintText().starts_with("abandon\nability\n"));
    EXPECT_TRUE(fingerprintText().ends_with("\nzone\nzoo"));
}

// One name list's accessor and its inclusive letter-count range.
struct NameForm {
    const char* name;
    std::string_view (*text)();
    int minLen;
    int maxLen;
};

// gtest prints a parameter with this, so failure messages show the list name.
void PrintTo(const NameForm& form, std::ostream* out) { *out << form.name; }

class NameListForm : public ::testing::TestWithParam<NameForm> {};

// Strictly ascending byte order also proves every name is unique.
TEST_P(NameListForm, CapitalisedAsciiWordsOfTheRightLengthSortedUniqueOnePerLine) {
    const NameForm& form = GetParam();
    const std::string_view text = form.text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "every line ends with a line feed";

    // [A-Z][a-z]{minLen-1,maxLen-1}
    const auto wellFormed = [&](std::string_view w) {
        // cmp_less and cmp_greater compare the size_t length with the int limits without sign
        // conversion.
        if (std::cmp_less(w.size(), form.minLen) || std::cmp_greater(w.size(), form.maxLen)) return false;
        if (w[0] < 'A' || w[0] > 'Z') return false;
        return std::ranges::all_of(w.substr(1), [](char c) { return c >= 'a' && c <= 'z'; });
    };
    const std::vector<std::string> words = lines(text);
    ASSERT_EQ(words.size(), 9000u);
    for (std::size_t i = 0; i < words.size(); ++i) {
        ASSERT_TRUE(wellFormed(words[i])) << "line " << i + 1 << ": \"" << words[i] << "\"";
        if (i > 0) {
            ASSERT_LT(words[i - 1], words[i]) << "not strictly ascending at line " << i + 1;
        }
    }
}

// The ranges 5 to 7 and 6 to 9 are the ones the generator passes to makeNames.
INSTANTIATE_TEST_SUITE_P(Names, NameListForm,
                         ::testing::Values(NameForm{"firstname", firstnameText, 5, 7},
                                           NameForm{"lastname", lastnameText, 6, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the manifest

TEST(Manifest, DescribesEachListByPathDigestAndCount) {
    const std::string_view text = manifestText();
    // Two-space indentation, members in the order firstname, lastname, fingerprint.
    EXPECT_TRUE(text.starts_with("{\n  \"firstname\": {\n    \"file\": \"pkg/shared/wordlists/firstname.txt\",\n"));
    const auto first = text.find("\"firstname\"");
    const auto last = text.find("\"lastname\"");
    const auto fingerprint = text.find("\"fingerprint\"");
    EXPECT_LT(first, last);
    EXPECT_LT(last, fingerprint);
    // npos is the largest value, so if "fingerprint" were missing the EXPECT_LT above would still
    // pass; this check closes that gap.
    EXPECT_NE(fingerprint, std::string_view::npos);

    const Checksums manifest = builtInManifest();
    struct Row {
        const ListChecksum& entry;
        const char* file;
        std::string_view text;
        std::int64_t count;
    };
    // Counts: 9000 first names, 9000 last names, 2048 fingerprint words.
    for (const Row& row : {Row{manifest.Firstname, "pkg/shared/wordlists/firstname.txt", firstnameText(), 9000},
                           Row{manifest.Lastname, "pkg/shared/wordlists/lastname.txt", lastnameText(), 9000},
                           Row{manifest.Fingerprint, "pkg/shared/wordlists/fingerprint.txt", fingerprintText(), 2048}}) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(row.entry.File, row.file);
        EXPECT_EQ(row.entry.Algorithm, "SHA3-512");
        EXPECT_THAT(row.entry.Checksum, ::testing::MatchesRegex("[0-9a-f]{128}"));
        EXPECT_EQ(row.entry.Checksum, sha3Hex(row.text));
        EXPECT_EQ(row.entry.Count, row.count);
    }
    // Digest of the BIP-39 list as computed by an independent SHA3-512.
    EXPECT_EQ(manifest.Fingerprint.Checksum,
              "0ff419a03f2ad690f06a5d012a98c8bac718fc997c93d6cc48bf9620d39558579453892d8e7f1b2699e99e112545958c"
              "765b4c7d760bcceac0b4a78b069d1418");

    // The accessor must give the same entries as parsing the built-in text.
    auto copy = GetWordlistChecksums();
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_EQ(*copy, manifest);
}

TEST(Manifest, MalformedTextFailsToParse) {
    // Each case fails on shape or type. A fractional count and a count above the int64 range
    // (18446744073709551615) are refused too, not rounded or wrapped.
    for (const char* text : {
             "",
             "{",
             "[]",
             R"({"firstname": 5})",
             R"({"lastname": {"checksum": 12}})",
             R"({"fingerprint": {"count": "2048"}})",
             R"({"fingerprint": {"count": 2048.5}})",
             R"({"fingerprint": {"count": 18446744073709551615}})",
         }) {
        SCOPED_TRACE(text);
        auto parsed = parseChecksums(text);
        ASSERT_FALSE(parsed);
        EXPECT_THAT(parsed.error().message, ::testing::StartsWith("failed to parse checksums: "));
    }
}

TEST(Manifest, MembersMatchWithoutRegardToCaseAndMissingOnesStayEmpty) {
    // Member names match regardless of case, unknown members are ignored, and absent fields keep
    // their defaults.
    auto parsed = parseChecksums(R"({"FingerPrint": {"Count": 7, "CHECKSUM": "ab"}, "other": 1})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->Fingerprint.Count, 7);
    EXPECT_EQ(parsed->Fingerprint.Checksum, "ab");
    EXPECT_EQ(parsed->Fingerprint.File, "");
    EXPECT_EQ(parsed->Firstname, ListChecksum{});
    EXPECT_EQ(parsed->Lastname, ListChecksum{});
}

// ---------------------------------------------------------------- verification

TEST(LoadAndVerify, TamperedTextsFailWithTheMessageNamingTheList) {
    const Checksums manifest = builtInManifest();

    std::string changedFirst(firstnameText());
    // Choosing between 'x' and 'y' guarantees the byte really changes.
    changedFirst[1] = changedFirst[1] == 'x' ? 'y' : 'x';
    std::string changedLast(lastnameText());
    changedLast[lastnameText().size() / 2] = '#';
    std::string changedFingerprint(fingerprintText());
    changedFingerprint.back() = 'x';  // "zoo" -> "zox"

    // "zoo" replaced by "zone": 2048 words, the last one seen before.
    std::string duplicated(fingerprintText());
    duplicated.replace(duplicated.size() - 3, 3, "zone");
    // The first first-name twice, in place of the second one.
    const std::vector<std::string> firstWords = lines(firstnameText());
    std::string duplicatedFirst(firstnameText());
    // Offset first-word-length plus one is where the second line starts. The second word is
    // overwritten by the first, so the text holds the first name twice.
    duplicatedFirst.replace(firstWords[0].size() + 1, firstWords[1].size(), firstWords[0]);

    struct Case {
        const char* what;
        const char* name;
        std::string text;
        ListChecksum entry;
        std::string error;
    };
    const auto mismatch = [](std::string_view name, std::string_view expected, std::string_view text) {
        return std::string(name) + " wordlist checksum mismatch:\n  expected: " + std::string(expected) +
               "\n  got:      " + sha3Hex(text) + "\n  ⚠️  FILE MAY BE TAMPERED!";
    };
    // The count case keeps the real digest, so digest is checked before count. The duplicate cases
    // get an entry made for their text, so only the duplicate check can fail. Empty text matches
    // its own digest and then fails on a count of 0 against 1.
    const Case cases[] = {
        {"one letter of the first names", "firstname", changedFirst, manifest.Firstname,
         mismatch("firstname", manifest.Firstname.Checksum, changedFirst)},
        {"one letter of the last names", "lastname", changedLast, manifest.Lastname,
         mismatch("lastname", manifest.Lastname.Checksum, changedLast)},
        {"one letter of the fingerprint words", "fingerprint", changedFingerprint, manifest.Fingerprint,
         mismatch("fingerprint", manifest.Fingerprint.Checksum, changedFingerprint)},
        {"an extra blank line against the real digest", "firstname", std::string(firstnameText()) + "\n",
         manifest.Firstname, mismatch("firstname", manifest.Firstname.Checksum, std::string(firstnameText()) + "\n")},
        {"a count of 2047 for the fingerprint words", "fingerprint", std::string(fingerprintText()),
         ListChecksum{manifest.Fingerprint.File, "SHA3-512", manifest.Fingerprint.Checksum, 2047},
         "fingerprint wordlist count mismatch: expected 2047, got 2048"},
        {"a duplicated fingerprint word with a manifest made for it", "fingerprint", duplicated,
         entryFor(duplicated, 2048), "fingerprint wordlist contains duplicate: zone"},
        {"a duplicated first name with a manifest made for it", "firstname", duplicatedFirst,
         entryFor(duplicatedFirst, 9000), "firstname wordlist contains duplicate: " + firstWords[0]},
        {"an empty text counted as one word", "lastname", "", entryFor("", 1),
         "lastname wordlist count mismatch: expected 1, got 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto words = loadAndVerify(c.name, c.text, c.entry);
        ASSERT_FALSE(words);
        EXPECT_EQ(words.error().message, c.error);
    }
}

TEST(LoadAndVerify, BuiltInListsVerifyAndBlankLinesDoNotCountAsWords) {
    const Checksums manifest = builtInManifest();
    auto first = loadAndVerify("firstname", firstnameText(), manifest.Firstname);
    auto last = loadAndVerify("lastname", lastnameText(), manifest.Lastname);
    auto fingerprint = loadAndVerify("fingerprint", fingerprintText(), manifest.Fingerprint);
    ASSERT_TRUE(first && last && fingerprint);
    EXPECT_EQ(*first, lines(firstnameText()));
    EXPECT_EQ(*last, lines(lastnameText()));
    EXPECT_EQ(*fingerprint, lines(fingerprintText()));

    // The extra blank line changes the digest (above) but not the words.
    const std::string padded = std::string(firstnameText()) + "\n";
    // The entry is built for the padded text, so the words are compared after the digest check
    // passes.
    auto again = loadAndVerify("firstname", padded, entryFor(padded, 9000));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *first);
    EXPECT_NE(sha3Hex(padded), manifest.Firstname.Checksum);
}

TEST(LoadAndVerify, SplitsAtEveryKindOfWhiteSpace) {
    // Tab, CR LF, no-break space, em space, vertical tab, ideographic space,
    // next line; U+00E9 and the zero-width space (not white space) stay in words.
    const std::string text =
        "alpha\tbeta\r\ngamma\xc2\xa0"
        "delta \xe2\x80\x83"
        "epsilon\n\n\x0bzeta\xe3\x80\x80"
        "caf\xc3\xa9\xc2\x85"
        "a\xe2\x80\x8b"
        "b  ";
    // The text splits into eight words, so a count of 8 verifies.
    auto words = loadAndVerify("fingerprint", text, entryFor(text, 8));
    ASSERT_TRUE(words) << words.error().message;
    EXPECT_THAT(*words, ::testing::ElementsAre("alpha", "beta", "gamma", "delta", "epsilon", "zeta", "caf\xc3\xa9",
                                               "a\xe2\x80\x8b"
                                               "b"));
}

// ---------------------------------------------------------------- read-outs

TEST(WordlistInfo, ReportsThePublishedCountsAndTheManifestDigests) {
    // GetWordlistInfo has one entry per list, keyed by its name, with the published count and the
    // manifest's algorithm and digest.
    ASSERT_TRUE(VerifyWordlists());
    auto info = GetWordlistInfo();
    ASSERT_TRUE(info) << info.error().message;
    const Checksums manifest = builtInManifest();

    ASSERT_EQ(info->size(), 3u);
    struct Row {
        const char* key;
        std::int64_t count;
        const ListChecksum& entry;
    };
    for (const Row& row : {Row{"firstname", 9000, manifest.Firstname}, Row{"lastname", 9000, manifest.Lastname},
                           Row{"fingerprint", 2048, manifest.Fingerprint}}) {
        SCOPED_TRACE(row.key);
        ASSERT_TRUE(info->contains(row.key));
        const ListInfo& got = info->at(row.key);
        EXPECT_EQ(got.count, row.count);
        EXPECT_EQ(got.algorithm, "SHA3-512");
        EXPECT_EQ(got.checksum, row.entry.Checksum);
    }

    // The published lists equal the built-in texts split into lines; the fingerprint list holds
    // 2048 words from "abandon" to "zoo".
    EXPECT_EQ(FirstNames(), lines(firstnameText()));
    EXPECT_EQ(LastNames(), lines(lastnameText()));
    ASSERT_EQ(FingerprintWords().size(), 2048u);
    EXPECT_EQ(FingerprintWords().front(), "abandon");
    EXPECT_EQ(FingerprintWords().back(), "zoo");
}

TEST(WordlistInfo, ASecondStartVerificationLeavesThePublishedListsInPlace) {
    // The published vector's buffer address is compared across a second start verification. An
    // unchanged pointer shows the lists were left in place, not rebuilt.
    const std::string* before = FirstNames().data();
    ASSERT_TRUE(loadAndVerifyAll());
    EXPECT_EQ(FirstNames().data(), before) << "published lists must never be rewritten";
    EXPECT_EQ(FirstNames().size(), 9000u);
}

}  // namespace
