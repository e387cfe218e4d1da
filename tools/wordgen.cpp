// Makes the first-name and last-name lists and the checksum manifest.
//
//   zuv41_wordgen <source-folder> <output-folder>
//
// Reads fingerprint.txt from <source-folder> (for its digest and to keep
// common English words out of the names) and writes firstname.txt,
// lastname.txt and checksums.json into <output-folder>. The output depends on
// nothing but this file: the random source is a fixed-seed SplitMix64 and
// every choice is made from its raw output, so every machine writes the same
// bytes. Changing anything here changes every identity derived from the lists.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/bytes.hpp"
#include "crypto/hash.hpp"
#include "crypto/text.hpp"

namespace {

constexpr std::size_t kNameCount = 9000;
constexpr std::uint64_t kFirstNameSeed = 0x5a55'7634'3146'6e61ULL;
constexpr std::uint64_t kLastNameSeed = 0x5a55'7634'314c'6e61ULL;

class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // 0 <= result < n (the tiny modulo bias is irrelevant here).
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // True with probability percent/100.
    bool chance(unsigned percent) { return below(100) < percent; }

    template <std::size_t N>
    std::string_view pick(const std::array<std::string_view, N>& from) {
        return from[below(N)];
    }

private:
    std::uint64_t state_;
};

// Syllable parts. Repeated entries are simply more likely.
constexpr auto kOnsets = std::to_array<std::string_view>({
    "b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t",
    "v", "w", "z", "l", "m", "n", "r", "s", "t", "d", "br", "cr", "dr", "fr", "gr",
    "tr", "bl", "cl", "fl", "gl", "ch", "sh", "th", "st", "sk", "qu", "v", "k", "y",
});
constexpr auto kVowels = std::to_array<std::string_view>({
    "a", "e", "i", "o", "u", "a", "e", "i", "o", "a", "e", "a", "i", "o",
    "y", "ai", "au", "ea", "ei", "ia", "io", "oa", "ou", "ae", "ie", "ue",
});
constexpr auto kCodas = std::to_array<std::string_view>({
    "n", "r", "l", "s", "m", "n", "r", "l", "th", "nd", "rn", "ll",
    "rd", "st", "x", "k", "sh", "nt", "ld", "rk", "v", "z",
});
constexpr auto kFirstEndings = std::to_array<std::string_view>({
    "a", "o", "en", "ia", "el", "iel", "ine", "ette", "an", "is", "ra", "na",
    "ian", "ella", "io", "os", "ina", "or", "ar", "wen", "ric", "lyn", "dor", "mir",
});
constexpr auto kLastEndings = std::to_array<std::string_view>({
    "son", "ley", "ton", "ford", "wick", "more", "dale", "ham", "well", "by", "er", "man",
    "stone", "wood", "field", "holm", "berg", "vale", "croft", "ridge", "worth", "mont", "ard", "ell",
});

// Fragments that must not appear anywhere in a name.
constexpr auto kBlocked = std::to_array<std::string_view>({
    "fuck", "shit", "cunt", "nig", "fag", "rape", "rapi", "kill", "porn", "sex", "slut", "whor",
    "dick", "cock", "piss", "anal", "anus", "tit", "cum", "nazi", "hitl", "bitch", "bastard", "damn",
    "hell", "dam", "poo", "pee", "puss", "butt", "kkk", "jew", "gay", "homo",
});

bool isVowel(char c) {
    return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y';
}

// Rejects awkward clusters: three equal letters, more than three consonants
// or more than two vowels in a row, and blocked fragments.
bool pronounceable(std::string_view word) {
    int consonants = 0;
    int vowels = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (i >= 2 && word[i] == word[i - 1] && word[i] == word[i - 2]) return false;
        if (isVowel(word[i])) {
            consonants = 0;
            if (++vowels > 2) return false;
        } else {
            vowels = 0;
            if (++consonants > 3) return false;
        }
    }
    for (std::string_view bad : kBlocked) {
        if (word.find(bad) != std::string_view::npos) return false;
    }
    return true;
}

// One lower-case candidate: one to three syllables, often with a name ending.
template <std::size_t E>
std::string candidate(SplitMix64& rng, const std::array<std::string_view, E>& endings,
                      unsigned endingPercent) {
    std::string word;
    const std::size_t syllables = 1 + rng.below(3);
    for (std::size_t s = 0; s < syllables; ++s) {
        // A word may open on a vowel; later syllables always start with a consonant.
        if (s > 0 || rng.chance(80)) word += rng.pick(kOnsets);
        word += rng.pick(kVowels);
        if (rng.chance(35)) word += rng.pick(kCodas);
    }
    if (rng.chance(endingPercent)) word += rng.pick(endings);
    return word;
}

std::string capitalised(std::string word) {
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

// kNameCount distinct names of minLen to maxLen letters, sorted by bytes.
// Words in `avoid` (lower case) are skipped.
template <std::size_t E>
std::vector<std::string> makeNames(std::uint64_t seed, std::size_t minLen, std::size_t maxLen,
                                   const std::array<std::string_view, E>& endings, unsigned endingPercent,
                                   const std::set<std::string>& avoid) {
    SplitMix64 rng(seed);
    std::set<std::string> names;
    while (names.size() < kNameCount) {
        std::string word = candidate(rng, endings, endingPercent);
        if (word.size() < minLen || word.size() > maxLen) continue;
        if (!pronounceable(word) || avoid.contains(word)) continue;
        names.insert(std::move(word));
    }
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& name : names) out.push_back(capitalised(name));
    std::sort(out.begin(), out.end());
    return out;
}

std::string joinLines(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) {
        text += w;
        text += '\n';
    }
    return text;
}

std::size_t countWords(std::string_view text) {
    std::istringstream in{std::string(text)};
    return static_cast<std::size_t>(std::distance(std::istream_iterator<std::string>(in),
                                                  std::istream_iterator<std::string>()));
}

nlohmann::ordered_json entry(std::string_view file, std::string_view text) {
    nlohmann::ordered_json e;
    e["file"] = file;
    e["algorithm"] = "SHA3-512";
    e["checksum"] = zuv41::crypto::hexEncode(zuv41::crypto::sha3_512(zuv41::crypto::asBytes(text)));
    e["count"] = countWords(text);
    return e;
}

bool readFile(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool writeFile(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <source-folder> <output-folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path source = argv[1];
    const std::filesystem::path output = argv[2];

    std::string fingerprint;
    if (!readFile(source / "fingerprint.txt", fingerprint)) {
        std::fprintf(stderr, "cannot read %s\n", (source / "fingerprint.txt").c_str());
        return 1;
    }
    std::set<std::string> avoid;
    {
        std::istringstream in(fingerprint);
        for (std::string w; in >> w;) avoid.insert(w);
    }

    const std::vector<std::string> first = makeNames(kFirstNameSeed, 5, 7, kFirstEndings, 45, avoid);
    for (const std::string& name : first) {
        std::string lower = name;
        lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
        avoid.insert(std::move(lower));  // keeps the two name lists apart
    }
    const std::vector<std::string> last = makeNames(kLastNameSeed, 6, 9, kLastEndings, 55, avoid);

    const std::string firstText = joinLines(first);
    const std::string lastText = joinLines(last);

    nlohmann::ordered_json manifest;
    manifest["firstname"] = entry("pkg/shared/wordlists/firstname.txt", firstText);
    manifest["lastname"] = entry("pkg/shared/wordlists/lastname.txt", lastText);
    manifest["fingerprint"] = entry("pkg/shared/wordlists/fingerprint.txt", fingerprint);
    const std::string manifestText = manifest.dump(2) + "\n";

    std::error_code ec;
    std::filesystem::create_directories(output, ec);
    if (!writeFile(output / "firstname.txt", firstText) || !writeFile(output / "lastname.txt", lastText) ||
        !writeFile(output / "checksums.json", manifestText)) {
        std::fprintf(stderr, "cannot write into %s\n", output.c_str());
        return 1;
    }
    return 0;
}
