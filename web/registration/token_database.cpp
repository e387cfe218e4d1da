/*
 * Keeps the server-registration store and the bootstrap-token store in memory and mirrors them to
 * one JSON file. parseTokenDatabase and encodeTokenDatabase convert between that text and a
 * TokenDatabase, and every time member goes through the formatter and parser here. loadTokens
 * fills the stores at start. A damaged file is moved aside; if that fails, a refusal is set and
 * each later saveTokens fails. saveTokens copies both stores under tokenStoreLock and writes the
 * copy atomically. saveHeartbeat rate-limits heartbeat saves through a timer, and flushTokens
 * writes what a heartbeat left unsaved; SaveState holds the refusal, that timer and a generation
 * that clearTokenStores bumps.
 */
#include "web/registration/token_database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "crypto/random.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"

namespace zuv41::web::registration {
namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// kZeroTime is TimePoint::min(), far outside the years the file writes, so both formatters
// special-case it to this text.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March so the leap day ends the year: January and February belong to the
    // year before. Example 1970-03-01: era 4, yoe 370, doy 0, doe 135139, and
    // 4*146097+135139-719468 = 59.
    y -= m <= 2 ? 1 : 0;
    // Eras are 400-year cycles of 146097 days; subtracting 399 makes the division round down for
    // negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Seconds of 0001-01-01T00:00:00Z since 1970 (-62135596800): what unixSeconds gives for kZeroTime
// and the instant parseFileTime maps back to it.
constexpr std::int64_t kZeroTimeSeconds = daysFromCivil(1, 1, 1) * 86400;

// One instant broken down in the local zone, with that zone's offset at the same instant, so the
// date and the suffix agree.
struct LocalParts {
    std::tm tm{};
    long offset = 0;  // seconds east of UTC
};

LocalParts localParts(std::int64_t unix) {
    LocalParts parts;
    const auto when = static_cast<std::time_t>(unix);
    // localtime_r applies the zone rules in force at this instant, so the offset follows
    // daylight-saving changes; tm_gmtoff carries it.
    localtime_r(&when, &parts.tm);
    parts.offset = parts.tm.tm_gmtoff;
    return parts;
}

std::string zoneSuffix(long offset) {
    // UTC is written "Z"; otherwise sign plus hours:minutes of the magnitude, e.g. -16200 s gives
    // 4 hours and 270 % 60 = 30 minutes, "-04:30". Leftover seconds of an offset are dropped.
    if (offset == 0) return "Z";
    const long magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
}

std::string dateTime(const std::tm& tm) {
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads exactly `width` decimal digits at `pos`.
std::optional<unsigned> digits(std::string_view text, std::size_t pos, std::size_t width) {
    // A field running past the end fails here; widths are at most four, so the value cannot
    // overflow.
    if (pos + width > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

bool isLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(unsigned y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12 because kDays is indexed by m - 1; parseFileTime checks the month before
    // calling this.
    return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Written with the field names as keys, the form readTokenInfo reads back.
Json tokenJson(const BootstrapTokenInfo& info) {
    Json j = Json::object();
    j["Token"] = info.Token;
    j["ExpiresAt"] = formatFileTime(info.ExpiresAt);
    return j;
}

// Overwrites every string of a JSON value (the encoded records carry
// private keys).
void wipeStrings(Json& value) {
    // Recurses into arrays and objects so strings nested in records are overwritten too; other
    // scalars are left alone.
    if (value.is_string()) {
        crypto::wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) wipeStrings(item);
    }
}

// A missing or null member reads as kZeroTime; a non-string or unparsable one fails with the
// member name in front.
Result<TimePoint> readTime(const Json& object, std::string_view name) {
    const Json* member = findMember(object, name);
    if (member == nullptr || member->is_null()) return kZeroTime;
    if (!member->is_string()) return fail("{}: a time must be a string, not {}", name, member->type_name());
    auto time = parseFileTime(member->get_ref<const std::string&>());
    if (!time) return wrap(name, time.error());
    return *time;
}

Result<ServerRegistration> readRegistration(const Json& object) {
    if (!object.is_object()) return fail("cannot read {} as a server registration", object.type_name());
    ServerRegistration r;
    std::optional<Error> failure;
    // Each helper does nothing once a member has failed, so the error returned is the first
    // failing member's in the order below.
    auto text = [&](std::string_view name, std::string& out) {
        if (failure) return;
        if (auto value = getString(object, name)) {
            out = std::move(*value);
        } else {
            failure = value.error();
        }
    };
    auto bytes = [&](std::string_view name, crypto::Bytes& out) {
        if (failure) return;
        if (auto value = getBytes(object, name)) {
            out = std::move(*value);
        } else {
            failure = value.error();
        }
    };
    auto time = [&](std::string_view name, TimePoint& out) {
        if (failure) return;
        if (auto value = readTime(object, name)) {
            out = *value;
        } else {
            failure = value.error();
        }
    };
    text("server_id", r.ServerID);
    text("fingerprint", r.Fingerprint);
    text("device_name", r.DeviceName);
    bytes("dilithium_public", r.DilithiumPublic);
    bytes("dilithium_private", r.DilithiumPrivate);
    bytes("ed25519_public", r.Ed25519Public);
    bytes("ed25519_private", r.Ed25519Private);
    bytes("pepper", r.Pepper);
    text("master_mnemonic", r.MasterMnemonic);
    text("address", r.Address);
    time("registered_at", r.RegisteredAt);
    time("last_seen", r.LastSeen);
    time("expires_at", r.ExpiresAt);
    text("bootstrap_token", r.BootstrapToken);
    time("token_expires_at", r.TokenExpiresAt);
    if (failure) return std::unexpected(*failure);
    return r;
}

// Reads Token first and stops at the first failing member.
Result<BootstrapTokenInfo> readTokenInfo(const Json& object) {
    if (!object.is_object()) return fail("cannot read {} as a bootstrap token", object.type_name());
    BootstrapTokenInfo info;
    auto token = getString(object, "Token");
    if (!token) return std::unexpected(token.error());
    info.Token = std::move(*token);
    auto expires = readTime(object, "ExpiresAt");
    if (!expires) return std::unexpected(expires.error());
    info.ExpiresAt = *expires;
    return info;
}

// Reads the members of one of the two maps; null members are skipped.
template <class Record, class Read>
Status readMap(const Json& root, std::string_view name, std::map<std::string, Record, std::less<>>& out,
               Read read) {
    // A missing or null map leaves out unchanged; a null record is skipped, and any other failure
    // names the map and key, e.g. "servers: abc: ...".
    const Json* member = findMember(root, name);
    if (member == nullptr || member->is_null()) return {};
    if (!member->is_object()) return fail("{}: cannot read {} as an object", name, member->type_name());
    for (const auto& [key, value] : member->items()) {
        if (value.is_null()) continue;
        auto record = read(value);
        if (!record) return fail("{}: {}: {}", name, key, record.error().message);
        // insert_or_assign replaces a record already stored under the same key.
        out.insert_or_assign(key, std::move(*record));
    }
    return {};
}

// What the file's saves must know besides the stores.
struct SaveState {
    // Guarded by tokenStoreLock: a heartbeat changed a lease that no save
    // has written yet.
    bool heartbeatUnsaved = false;

    std::mutex lock;  // guards the members below
    // Why saves are refused (a damaged file that could not be moved aside);
    // empty when they are not.
    std::string refusal;
    TimePoint lastHeartbeatSave = kZeroTime;
    // The save that follows a heartbeat within the interval.
    std::optional<TimerQueue::Handle> heartbeatTimer;
    // Counts resets, so that a timer of an earlier clock does nothing.
    std::uint64_t generation = 0;
};

SaveState& saveState() {
    // Never destroyed: a timer may still reach it while the process exits.
    static auto* const state = new SaveState;
    return *state;
}

// Copies the text under the lock so the caller can use it after the lock is released.
std::string refusal() {
    std::lock_guard lock(saveState().lock);
    return saveState().refusal;
}

// Moves the damaged file at kTokenFile aside under a name no file has;
// the new path.
Result<std::string> moveAside(TimePoint now) {
    // Up to 100 names: attempt 1 has no suffix, later attempts add "-2", "-3" and so on.
    // RENAME_NOREPLACE makes the rename fail with EEXIST rather than overwrite a file moved aside
    // earlier, and the loop then tries the next name. Any other error ends the move.
    const std::string path(kTokenFile);
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string aside = fmt::format("{}/{}", kTokenDirectory, damagedTokenFileName(now, attempt));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(core::systemError("rename", path, errno));
        }
        // The file holds private keys: owner only, whatever it had before.
        if (::fchmodat(AT_FDCWD, aside.c_str(), core::kOwnerFileMode, AT_SYMLINK_NOFOLLOW) != 0) {
            core::logf("Warning: Failed to restrict {}: {}", aside, core::systemMessage(errno));
        }
        // Syncs the directory so the rename itself reaches the disk; failing to open or sync it
        // does not fail the move.
        if (core::FileDescriptor dir(core::openPath(std::string(kTokenDirectory), O_RDONLY | O_DIRECTORY));
            dir.get() >= 0) {
            (void)::fsync(dir.get());
        }
        return aside;
    }
    return fail("rename {}: every name for the damaged file is taken", path);
}

// The file exists but could not be read or parsed (`cause`): it is the only
// copy of the servers' keys, so no save may replace it.
void keepDamagedFile(const audit::Logger& logger, const Error& cause) {
    const std::string path(kTokenFile);
    struct stat info {};
    // lstat examines a link itself, not its target, so a symlink lands in the non-regular branch
    // below.
    if (::lstat(path.c_str(), &info) != 0) return;  // gone meanwhile: nothing to keep
    if (!S_ISREG(info.st_mode)) {
        // A link is never followed and never replaced by a save; a directory
        // cannot be replaced by one: saves fail while it is there.
        logger.LogSystemEvent("TOKEN_FILE_DAMAGED", fmt::format("Token file {} is not a regular file; left in place", path),
                              cause.message);
        return;
    }
    auto aside = moveAside(processTimers().now());
    if (!aside) {
        // The refusal makes each saveTokens fail until clearTokenStores clears it, so the damaged
        // file stays as it is.
        const std::string why = fmt::format("damaged token file {} could not be moved aside: {}", path,
                                            aside.error().message);
        {
            std::lock_guard lock(saveState().lock);
            saveState().refusal = fmt::format("{}; not overwriting it", why);
        }
        core::logf("Error: {}; tokens will not be saved until it is", why);
        logger.LogSystemEvent("TOKEN_FILE_DAMAGED", "Token file could not be moved aside; saves refused",
                              fmt::format("{}: {}", cause.message, aside.error().message));
        return;
    }
    core::logf("Warning: Damaged token file moved aside to {}", *aside);
    logger.LogSystemEvent("TOKEN_FILE_DAMAGED", fmt::format("Token file moved aside to {}", *aside), cause.message);
}

}  // namespace

// Only the private key bytes, the pepper and the mnemonic are wiped; public keys and identifiers
// are left as they are.
ServerRegistration::~ServerRegistration() {
    crypto::wipe(DilithiumPrivate);
    crypto::wipe(Ed25519Private);
    crypto::wipe(Pepper);
    crypto::wipe(MasterMnemonic);
}

std::int64_t unixSeconds(TimePoint time) {
    // The zero time is 0001-01-01T00:00:00Z, as the file writes it.
    if (time == kZeroTime) return kZeroTimeSeconds;
    // floor rounds toward the past: 1.5 s before 1970 gives -2, not -1.
    return floor<seconds>(time.time_since_epoch()).count();
}

std::string formatFileTime(TimePoint time) {
    if (time == kZeroTime) return std::string(kZeroTimeText);
    // floor keeps the fraction non-negative: 0.25 s before 1970 becomes whole -1 plus 750000000
    // ns, written as 23:59:59.75 in UTC.
    const auto whole = floor<seconds>(time.time_since_epoch());
    const auto nanos = duration_cast<nanoseconds>(time.time_since_epoch() - whole).count();
    const LocalParts parts = localParts(whole.count());
    std::string text = dateTime(parts.tm);
    if (nanos != 0) {
        // Nine digits with trailing zeros cut: 500000000 ns becomes ".5", 120000 ns ".00012".
        std::string fraction = fmt::format("{:09d}", nanos);
        while (fraction.back() == '0') fraction.pop_back();
        text += '.';
        text += fraction;
    }
    return text + zoneSuffix(parts.offset);
}

std::string formatWholeSeconds(TimePoint time) {
    if (time == kZeroTime) return std::string(kZeroTimeText);
    // Goes through unixSeconds, so the fraction is dropped by rounding down.
    const LocalParts parts = localParts(unixSeconds(time));
    return dateTime(parts.tm) + zoneSuffix(parts.offset);
}

Result<TimePoint> parseFileTime(std::string_view text) {
    auto bad = [&] { return fail("cannot read {:?} as an RFC 3339 time", text); };
    // YYYY-MM-DDTHH:MM:SS
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    // The field checks run before the separators are indexed: a failed seconds field means fewer
    // than 19 bytes, and short-circuiting keeps text[4] to text[16] in range.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return bad();
    }
    // The day is checked against its month and year, so February 29 passes only in leap years;
    // second 60 is rejected.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59) {
        return bad();
    }
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    // Any number of fraction digits is accepted: past nine they are dropped, not rounded, and
    // fewer are scaled up, so ".12" gives 120000000 ns. A dot with no digit fails.
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return bad();
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset = 0;
    // The zone must be "Z" or ±hh:mm, and nothing may follow it.
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const auto oh = digits(text, pos + 1, 2);
        const auto om = digits(text, pos + 4, 2);
        // The minutes field reaches pos+6, so when it succeeds text[pos+3] is in range.
        if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59) return bad();
        // Subtracted below, so 10:00:00+02:00 is 08:00:00 UTC.
        offset = (text[pos] == '-' ? -1 : 1) * (static_cast<std::int64_t>(*oh) * 3600 + *om * 60);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != text.size()) return bad();

    // E.g. 1970-03-01T00:00:00Z: 59 days * 86400 = 5097600.
    const std::int64_t unix = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
                              offset;
    // Only that exact instant with no fraction becomes kZeroTime; a nanosecond later it is far
    // below -kLimit and fails the range check.
    if (unix == kZeroTimeSeconds && nanos == 0) return kZeroTime;
    // The range a nanosecond time point can hold (about 1678 to 2262).
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (unix <= -kLimit || unix >= kLimit) return fail("time {:?} is out of range", text);
    return TimePoint(duration_cast<Clock::duration>(seconds(unix) + nanoseconds(nanos)));
}

// Device name, address and bootstrap token are left out when empty; every time, kZeroTime
// included, is written.
Json registrationJson(const ServerRegistration& r) {
    Json j = Json::object();
    j["server_id"] = r.ServerID;
    j["fingerprint"] = r.Fingerprint;
    if (!r.DeviceName.empty()) j["device_name"] = r.DeviceName;
    j["dilithium_public"] = bytesOrNull(r.DilithiumPublic);
    j["dilithium_private"] = bytesOrNull(r.DilithiumPrivate);
    j["ed25519_public"] = bytesOrNull(r.Ed25519Public);
    j["ed25519_private"] = bytesOrNull(r.Ed25519Private);
    j["pepper"] = bytesOrNull(r.Pepper);
    j["master_mnemonic"] = r.MasterMnemonic;
    if (!r.Address.empty()) j["address"] = r.Address;
    j["registered_at"] = formatFileTime(r.RegisteredAt);
    j["last_seen"] = formatFileTime(r.LastSeen);
    j["expires_at"] = formatFileTime(r.ExpiresAt);
    if (!r.BootstrapToken.empty()) j["bootstrap_token"] = r.BootstrapToken;
    j["token_expires_at"] = formatFileTime(r.TokenExpiresAt);
    return j;
}

std::string encodeTokenDatabase(const TokenDatabase& database) {
    Json root = Json::object();
    root["servers"] = mapJson(database.Servers, registrationJson);
    root["bootstrap_tokens"] = mapJson(database.BootstrapTokens, tokenJson);
    // The tree holds copies of the private keys: its strings are wiped once the text is built, and
    // the returned text is the caller's to wipe, as saveTokens does.
    std::string text = toJsonPretty(root);
    wipeStrings(root);
    return text;
}

Result<TokenDatabase> parseTokenDatabase(std::string_view text) {
    auto root = parseObject(text);
    if (!root) return std::unexpected(root.error());
    TokenDatabase database;
    Status read = readMap(*root, "servers", database.Servers, readRegistration);
    // Reading stops at the first failing map.
    if (read) read = readMap(*root, "bootstrap_tokens", database.BootstrapTokens, readTokenInfo);
    // Wiped before any error is returned, so a failed read leaves no key text in the tree either.
    wipeStrings(*root);
    if (!read) return std::unexpected(read.error());
    return database;
}

ServerStore& serverStore() {
    static ServerStore store;
    return store;
}

BootstrapTokenStore& bootstrapTokenStore() {
    static BootstrapTokenStore store;
    return store;
}

std::mutex& tokenStoreLock() {
    static std::mutex lock;
    return lock;
}

// The two locks are taken one after the other, never nested.
void clearTokenStores() {
    {
        std::lock_guard lock(tokenStoreLock());
        serverStore().clear();
        bootstrapTokenStore().clear();
        saveState().heartbeatUnsaved = false;
    }
    std::optional<TimerQueue::Handle> timer;
    {
        std::lock_guard lock(saveState().lock);
        saveState().refusal.clear();
        saveState().lastHeartbeatSave = kZeroTime;
        // The handle is taken out under the lock and cancelled after it is released; the
        // generation bump makes a callback already running return without saving.
        timer.swap(saveState().heartbeatTimer);
        ++saveState().generation;
    }
    if (timer) timer->cancel();
}

std::string damagedTokenFileName(TimePoint when, int attempt) {
    // Always UTC, unlike the file's times, so the name does not depend on the zone.
    const auto unix = static_cast<std::time_t>(unixSeconds(when));
    std::tm tm{};
    gmtime_r(&unix, &tm);
    std::string name = fmt::format("{}.damaged-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", kTokenFileName,
                                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (attempt > 1) name += fmt::format("-{}", attempt);
    return name;
}

void loadTokens(const audit::Logger& logger) {
    bool missing = false;
    auto contents = core::readWholeFile(std::string(kTokenFile), &missing);
    if (!contents) {
        // A missing file is an empty database: no log line and no refusal.
        if (missing) return;
        core::logf("Warning: Failed to load tokens: {}", contents.error().message);
        keepDamagedFile(logger, contents.error());
        return;
    }
    // The raw text holds private keys; it is wiped when this scope ends, on every return below.
    crypto::WipeOnExit wipeText(contents->bytes);
    auto database = parseTokenDatabase(contents->bytes);
    if (!database) {
        core::logf("Warning: Failed to parse tokens: {}", database.error().message);
        keepDamagedFile(logger, database.error());
        return;
    }
    {
        std::lock_guard lock(tokenStoreLock());
        // The stores are not cleared first: entries under other IDs stay, and equal IDs are
        // replaced.
        for (auto& [id, record] : database->Servers) {
            serverStore().insert_or_assign(id, std::make_shared<ServerRegistration>(std::move(record)));
        }
        for (auto& [id, info] : database->BootstrapTokens) {
            bootstrapTokenStore().insert_or_assign(id, std::make_shared<BootstrapTokenInfo>(std::move(info)));
        }
    }
    core::logf("✅ Loaded {} servers and {} tokens from disk", database->Servers.size(),
               database->BootstrapTokens.size());
}

bool saveTokens() {
    // One save at a time, each writing the snapshot it took: the file never
    // goes back to an older state than the last save wrote.
    static std::mutex saveLock;
    std::lock_guard saving(saveLock);

    // A refusal set by keepDamagedFile stops the save before the stores are read.
    if (const std::string refused = refusal(); !refused.empty()) {
        core::logf("Error writing token file: {}", refused);
        return false;
    }
    TokenDatabase snapshot;
    bool heartbeatUnsaved = false;
    auto keepHeartbeatUnsaved = [&] {
        if (!heartbeatUnsaved) return;
        std::lock_guard lock(tokenStoreLock());
        saveState().heartbeatUnsaved = true;
    };
    {
        std::lock_guard lock(tokenStoreLock());
        // The flag is taken and cleared together with the snapshot; keepHeartbeatUnsaved sets it
        // again on failure so a later flushTokens retries.
        heartbeatUnsaved = std::exchange(saveState().heartbeatUnsaved, false);
        for (const auto& [id, record] : serverStore()) {
            // Records are copied while the lock is held, as their fields may only be read under
            // it; null entries are skipped.
            if (record) snapshot.Servers.emplace(id, *record);
        }
        for (const auto& [id, info] : bootstrapTokenStore()) {
            if (info) snapshot.BootstrapTokens.emplace(id, *info);
        }
    }

    std::string text;
    crypto::WipeOnExit wipeText(text);
    // Encoding may throw; that is logged and reported as a failed save.
    try {
        text = encodeTokenDatabase(snapshot);
    } catch (const std::exception& e) {
        core::logf("Error saving tokens: {}", e.what());
        keepHeartbeatUnsaved();
        return false;
    }
    if (auto made = core::makeDirectories(std::string(kTokenDirectory)); !made) {
        core::logf("Error creating token directory: {}", made.error().message);
        keepHeartbeatUnsaved();
        return false;
    }
    if (auto written = core::writeFileAtomically(kTokenDirectory, std::string(kTokenFile), kTokenFileName, text);
        !written) {
        core::logf("Error writing token file: {}", written.error().error.message);
        keepHeartbeatUnsaved();
        return false;
    }
    return true;
}

void flushTokens() {
    // The flag is read under tokenStoreLock and the lock released before saveTokens, which takes
    // that non-recursive mutex itself.
    bool unsaved = false;
    {
        std::lock_guard lock(tokenStoreLock());
        unsaved = saveState().heartbeatUnsaved;
    }
    if (unsaved) saveTokens();
}

// The first heartbeat, or one a full interval after the last heartbeat save, saves at once. One
// within the interval schedules a single timer for the interval's end. Heartbeats meanwhile only
// set the flag.
void saveHeartbeat() {
    {
        std::lock_guard lock(tokenStoreLock());
        saveState().heartbeatUnsaved = true;
    }
    SaveState& state = saveState();
    TimerQueue& clock = processTimers();
    const TimePoint now = clock.now();
    std::unique_lock lock(state.lock);
    if (state.heartbeatTimer) return;  // a save is already on its way
    const TimePoint last = state.lastHeartbeatSave;
    // A clock that went back counts as an interval over.
    if (last == kZeroTime || now < last || now - last >= kHeartbeatSaveInterval) {
        // Stored before unlocking, so a heartbeat racing with this one schedules a timer instead
        // of saving too.
        state.lastHeartbeatSave = now;
        lock.unlock();
        saveTokens();
        return;
    }
    // E.g. with a 60 s interval and the last save 20 s ago, the timer fires in 40 s; the captured
    // generation makes a timer from before clearTokenStores do nothing.
    state.heartbeatTimer = clock.after(last + kHeartbeatSaveInterval - now, [generation = state.generation] {
        SaveState& state = saveState();
        {
            std::lock_guard lock(state.lock);
            if (state.generation != generation) return;
            state.heartbeatTimer.reset();
            state.lastHeartbeatSave = processTimers().now();
        }
        // flushTokens skips the write if another save already cleared the flag.
        flushTokens();
    });
}

Result<std::string> generateBootstrapToken() {
    // 32 random bytes become 64 hex digits; the raw bytes are wiped once encoded.
    crypto::ByteArray<32> bytes{};
    if (auto st = crypto::randomFill(bytes); !st) return wrap("failed to generate bootstrap token", st.error());
    std::string token = crypto::hexEncode(bytes);
    crypto::wipe(bytes);
    return token;
}

}  // namespace zuv41::web::registration
