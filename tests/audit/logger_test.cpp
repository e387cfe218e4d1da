/*
 * Tests the audit logger end to end. Each fixture test runs in a fresh temporary directory with
 * umask 022, logs through NewLogger, captures what the logger writes to standard error and
 * compares it with what reached ./log/zuv41/audit.log. The helpers split each line into its
 * bracketed timestamp and the rest, check the timestamp's shape, read files and report permission
 * bits. ScopedZone sets TZ to fix the local offset for the timestamp tests, and the stand-alone
 * tests call formatTimestamp and escapeField directly.
 */
#include "audit/logger.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zuv41::audit {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// Whether `text` has the shape 2025-03-01T14:05:09Z or 2025-03-01T14:05:09+01:00.
bool isStamp(std::string_view text) {
    // In a shape, 'd' stands for any digit and '+' for either sign; every other character must
    // match exactly. The length picks the shape: 20 characters for UTC, 25 with an offset.
    const std::string_view utc = "dddd-dd-ddTdd:dd:ddZ";
    const std::string_view zoned = "dddd-dd-ddTdd:dd:dd+dd:dd";
    std::string_view shape = text.size() == utc.size() ? utc : zoned;
    // Text of any other length is compared against the zoned shape and fails here.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9')
                  : shape[i] == '+' ? (text[i] == '+' || text[i] == '-')
                                    : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

struct StampedLine {
    std::string stamp;
    std::string rest;  // everything after "] "
};

// Splits "[<stamp>] <rest>"; nothing when the line does not start that way.
std::optional<StampedLine> splitStamp(const std::string& line) {
    // E.g. "[S] X: y" gives the stamp "S" and the rest "X: y", and the stamp must then pass
    // isStamp.
    std::size_t close = line.find("] ");
    // line[0] is read only after the empty check, because || evaluates left to right.
    if (line.empty() || line[0] != '[' || close == std::string::npos) return std::nullopt;
    StampedLine out{line.substr(1, close - 1), line.substr(close + 2)};
    if (!isStamp(out.stamp)) return std::nullopt;
    return out;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // A last line without a line feed is still returned, while a trailing line feed adds
            // no empty entry, so a torn final write shows up as a wrong count or content.
            lines.push_back(text.substr(start));  // unterminated tail
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

unsigned permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Keeps the permission bits together with setuid, setgid and sticky. A failed stat records a
    // test failure and then returns the bits of a zeroed struct.
    return info.st_mode & 07777;
}

// Sets TZ for the scope and restores the previous value.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        // Remembers whether TZ was set at all, so the destructor can unset it instead of leaving
        // an empty value.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<std::string> old_;
};

// Runs each test in a fresh, empty working directory with umask 022.
class AuditLoggerTest : public testing::Test {
protected:
    void SetUp() override {
        oldDir_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "zuv41-audit-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why the pattern is held in a mutable
        // std::string.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
        // A fixed umask makes the permission checks independent of the environment: the 0700 and
        // 0600 expected below must come from the logger itself, not from the mask.
        oldMask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask_);
        // The old working directory is restored first, so the temporary directory is not the
        // working directory when it is removed.
        fs::current_path(oldDir_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Runs `body` and returns what it wrote to standard error.
    template <class Body>
    static std::string stderrOf(Body&& body) {
        testing::internal::CaptureStderr();
        body();
        return testing::internal::GetCapturedStderr();
    }

    // A relative path, which resolves inside the temporary directory that SetUp made the working
    // directory.
    fs::path logDir() const { return dir_ / "log" / "zuv41"; }
    fs::path logFile() const { return logDir() / "audit.log"; }

    fs::path oldDir_;
    fs::path dir_;
    mode_t oldMask_ = 0;
};

TEST_F(AuditLoggerTest, FirstEventCreatesOwnerOnlyFilesAndLaterEventsAppend) {
    Logger logger = NewLogger(true);
    std::string err = stderrOf([&] {
        logger.LogSystemEvent("WEB_SERVER_START", "ZUV-41 web server starting", "addr=127.0.0.1:9990");
    });
    // Each level must be owner-only even though umask 022 alone would give 0755 for directories
    // and 0644 for the file.
    EXPECT_EQ(permissions(dir_ / "log"), 0700u);
    EXPECT_EQ(permissions(logDir()), 0700u);
    EXPECT_EQ(permissions(logFile()), 0600u);

    err += stderrOf([&] { logger.LogSystemEvent("AUTH_INFO", "second", "INFO"); });

    std::string file = readFile(logFile());
    // Both event lines must match byte for byte in both places, so the file gets exactly the text
    // shown on the terminal.
    EXPECT_EQ(file, err) << "standard error and the file carry the same lines";
    auto lines = splitLines(file);
    ASSERT_EQ(lines.size(), 2u);
    auto first = splitStamp(lines[0]);
    ASSERT_TRUE(first) << lines[0];
    EXPECT_EQ(first->rest, "WEB_SERVER_START: ZUV-41 web server starting - addr=127.0.0.1:9990");
    auto second = splitStamp(lines[1]);
    ASSERT_TRUE(second) << lines[1];
    EXPECT_EQ(second->rest, "AUTH_INFO: second - INFO");
    EXPECT_EQ(file.back(), '\n');
    EXPECT_EQ(permissions(logFile()), 0600u);
    EXPECT_TRUE(logger.Close().has_value());
}

// An existing file is appended to, and its 0640 mode stays as it was.
TEST_F(AuditLoggerTest, ExistingFileKeepsItsPermissionsAndContents) {
    fs::create_directories(logDir());
    {
        std::ofstream(logFile()) << "earlier line\n";
    }
    ::chmod(logFile().c_str(), 0640);

    std::string err = stderrOf([] { NewLogger(true).LogSystemEvent("TOKEN_STORED", "stored", "INFO"); });

    EXPECT_EQ(permissions(logFile()), 0640u);
    EXPECT_EQ(readFile(logFile()), "earlier line\n" + err);
}

// A regular file named log stands where the directory must go, so creating the directory fails on
// every event.
TEST_F(AuditLoggerTest, BlockedDirectoryIsReportedOnStderrAndRetriedNextEvent) {
    {
        std::ofstream("log") << "not a directory";
    }
    Logger logger = NewLogger(true);
    std::string err = stderrOf([&] {
        logger.LogSystemEvent("API_AUTH_INIT", "first", "127.0.0.1");
        logger.LogSystemEvent("API_AUTH_INIT", "second", "127.0.0.1");
    });
    auto lines = splitLines(err);
    // Each event gives its own line on standard error followed by one error line; the event line
    // appears even though the file write fails.
    ASSERT_EQ(lines.size(), 4u) << err;
    EXPECT_THAT(lines[0], HasSubstr("] API_AUTH_INIT: first - 127.0.0.1"));
    EXPECT_THAT(lines[1], StartsWith("Failed to write audit log: failed to create log directory: "));
    EXPECT_THAT(lines[1], HasSubstr("./log"));
    EXPECT_THAT(lines[2], HasSubstr("] API_AUTH_INIT: second - 127.0.0.1"));
    // The failure is not remembered: the second event tries again and reports the same error.
    EXPECT_EQ(lines[3], lines[1]);
    EXPECT_EQ(readFile("log"), "not a directory");

    // Once the obstacle is gone the next event reaches the file.
    fs::remove("log");
    err = stderrOf([&] { logger.LogSystemEvent("API_AUTH_INIT", "third", "127.0.0.1"); });
    EXPECT_EQ(splitLines(err).size(), 1u) << err;
    // No error line this time, and the file holds only the third event.
    EXPECT_EQ(readFile(logFile()), err);
}

TEST_F(AuditLoggerTest, OpenFailureIsReportedUnwrapped) {
    fs::create_directories(logFile());  // a directory where the file belongs
    std::string err = stderrOf([] { NewLogger(true).LogSystemEvent("IDENTITY_REVOKE", "revoked", "127.0.0.1"); });
    auto lines = splitLines(err);
    ASSERT_EQ(lines.size(), 2u) << err;
    EXPECT_THAT(lines[0], HasSubstr("] IDENTITY_REVOKE: revoked - 127.0.0.1"));
    // This error names the file after "open", without the prefix used for a failed directory
    // creation.
    EXPECT_THAT(lines[1], StartsWith("Failed to write audit log: open ./log/zuv41/audit.log: "));
}

TEST_F(AuditLoggerTest, ASymbolicLinkInTheLogsPlaceIsRefusedNotFollowed) {
    {
        std::ofstream("elsewhere") << "precious\n";
    }
    fs::create_directories(logFile().parent_path());
    // Seen from log/zuv41, the link points two levels up to the elsewhere file in the test
    // directory.
    fs::create_symlink("../../elsewhere", logFile());
    std::string err = stderrOf([] { NewLogger(true).LogSystemEvent("TOKEN_STORED", "stored", "INFO"); });
    auto lines = splitLines(err);
    ASSERT_EQ(lines.size(), 2u) << err;
    // The logger must refuse to open through the link: the target keeps its content and the link
    // itself stays in place.
    EXPECT_EQ(lines[1], "Failed to write audit log: open ./log/zuv41/audit.log: is a symbolic link, not followed");
    EXPECT_EQ(readFile("elsewhere"), "precious\n");
    EXPECT_TRUE(fs::is_symlink(logFile()));
}

TEST_F(AuditLoggerTest, DisabledLoggerWritesNothingAnywhere) {
    Logger logger = NewLogger(false);
    std::string err = stderrOf([&] {
        logger.LogSystemEvent("WEB_SERVER_START", "message", "details");
        logger.LogAPIEvent("/api/generate", "POST", "127.0.0.1", 200);
    });
    // A disabled logger prints nothing and creates no directory.
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fs::exists("log"));
    EXPECT_TRUE(logger.Close().has_value());
}

TEST_F(AuditLoggerTest, ApiEventLineInUtc) {
    // With UTC fixed, formatTimestamp with an offset of 0 must reproduce the stamp.
    ScopedZone utc("UTC0");
    std::time_t before = std::time(nullptr);
    std::string err = stderrOf([] { NewLogger(true).LogAPIEvent("/api/generate", "POST", "127.0.0.1", 200); });
    std::time_t after = std::time(nullptr);

    std::string file = readFile(logFile());
    EXPECT_EQ(err, file);
    auto lines = splitLines(file);
    ASSERT_EQ(lines.size(), 1u) << file;
    auto line = splitStamp(lines[0]);
    ASSERT_TRUE(line) << lines[0];
    EXPECT_EQ(line->rest, "API: POST /api/generate from 127.0.0.1 - Status: 200");
    // Either time is accepted, because the second may change while the call runs.
    EXPECT_THAT(line->stamp, testing::AnyOf(formatTimestamp(before, 0), formatTimestamp(after, 0)));
}

TEST_F(AuditLoggerTest, TimestampUsesTheLocalZone) {
    struct Case {
        const char* tz;
        long offset;
        const char* suffix;
    };
    // POSIX TZ strings give the offset with the opposite sign: CET-1 is one hour east (+01:00,
    // 3600 seconds) and XST5:30 is five and a half hours west (-05:30, -19800 seconds).
    for (const Case& c : {Case{"UTC0", 0, "Z"}, Case{"CET-1", 3600, "+01:00"}, Case{"IST-5:30", 19800, "+05:30"},
                          Case{"XST5:30", -19800, "-05:30"}}) {
        SCOPED_TRACE(c.tz);
        ScopedZone zone(c.tz);
        std::time_t before = std::time(nullptr);
        std::string stamp = currentTimestamp();
        std::time_t after = std::time(nullptr);
        EXPECT_THAT(stamp, testing::EndsWith(c.suffix));
        EXPECT_THAT(stamp, testing::AnyOf(formatTimestamp(before, c.offset), formatTimestamp(after, c.offset)));
    }
}

TEST(AuditTimestamp, FormatsRfc3339WithWholeSecondsAndOffset) {
    struct Case {
        std::time_t when;
        long offset;
        const char* expected;
    };
    // Offsets are in seconds east of UTC. E.g. 3600 adds one hour and prints +01:00, while an
    // offset of 30 shifts the time by 30 seconds but prints +00:00, not Z, because the seconds of
    // the offset are dropped.
    const Case cases[] = {
        {1740837909, 0, "2025-03-01T14:05:09Z"},
        {1740837909, 3600, "2025-03-01T15:05:09+01:00"},
        {1740837909, -19800, "2025-03-01T08:35:09-05:30"},
        {1740837909, 20700, "2025-03-01T19:50:09+05:45"},
        {1740788400, -19800, "2025-02-28T18:50:00-05:30"},  // back across the month
        {1735689599, 50400, "2025-01-01T13:59:59+14:00"},   // forward across the year
        {1740837909, -1521, "2025-03-01T13:39:48-00:25"},   // seconds of the offset are dropped
        {1740837909, 30, "2025-03-01T14:05:39+00:00"},      // not UTC, so not "Z"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatTimestamp(c.when, c.offset), c.expected) << c.when << " " << c.offset;
    }
}

TEST(AuditEscape, ControlCharactersAndBackslashAreEscaped) {
    // Line feed, carriage return and tab get short escapes, other bytes below 0x20 and 0x7f get
    // \xNN, and a backslash is doubled so that an escape cannot be confused with typed text. Bytes
    // from 0x80 up pass through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text: 127.0.0.1 - ok", "plain text: 127.0.0.1 - ok"},
        {"a\nb", "a\\nb"},
        {"a\rb", "a\\rb"},
        {"a\tb", "a\\tb"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"\\n is not a line feed", "\\\\n is not a line feed"},
        {"caf\xc3\xa9 \xf0\x9f\x94\x90 ~ \x80\xff", "caf\xc3\xa9 \xf0\x9f\x94\x90 ~ \x80\xff"},  // bytes >= 0x80 untouched
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(escapeField(input), expected) << testing::PrintToString(input);
    }
}

// Line breaks planted in any field, even ones shaped like a stamped line, must come out escaped,
// so each event stays exactly one line.
TEST_F(AuditLoggerTest, OutsideInputCannotSplitOrForgeALine) {
    Logger logger = NewLogger(true);
    std::string err = stderrOf([&] {
        logger.LogSystemEvent("AUTH\nINFO", "x\n[2025-01-01T00:00:00Z] FAKE: x - y", "127.0.0.1\r\n");
        logger.LogAPIEvent("/api/generate\n[2025-01-01T00:00:00Z] API: GET / from 10.0.0.1 - Status: 200", "POST",
                           "127.0.0.1", 401);
    });
    std::string file = readFile(logFile());
    EXPECT_EQ(file, err);
    auto lines = splitLines(file);
    ASSERT_EQ(lines.size(), 2u) << file;
    EXPECT_THAT(lines[0], testing::EndsWith(
                              "] AUTH\\nINFO: x\\n[2025-01-01T00:00:00Z] FAKE: x - y - 127.0.0.1\\r\\n"));
    EXPECT_THAT(lines[1], testing::EndsWith(
                              "] API: POST /api/generate\\n[2025-01-01T00:00:00Z] API: GET / from 10.0.0.1 - "
                              "Status: 200 from 127.0.0.1 - Status: 401"));
}

TEST_F(AuditLoggerTest, ConcurrentEventsLandAsWholeLines) {
    constexpr int Threads = 8;
    constexpr int Events = 150;
    const std::string padding(600, 'p');  // long lines make torn writes likely to show
    Logger logger = NewLogger(true);
    // All threads spin until go is set, so they start logging together and their writes overlap.
    std::atomic<bool> go{false};

    std::string err = stderrOf([&] {
        std::vector<std::jthread> workers;
        for (int t = 0; t < Threads; ++t) {
            workers.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < Events; ++i) {
                    logger.LogSystemEvent("CONCURRENT", fmt::format("t{} e{} {}", t, i, padding), "INFO");
                }
            });
        }
        // Setting go releases the threads; the jthreads join when the vector is destroyed at the
        // end of the lambda, before the capture of standard error ends.
        go = true;
    });

    const std::string tail = " " + padding + " - INFO";
    // The file and standard error must each hold all 8 × 150 = 1200 lines, each one whole.
    for (const std::string& text : {readFile(logFile()), err}) {
        auto lines = splitLines(text);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * Events));
        std::set<std::pair<int, int>> seen;
        for (const std::string& line : lines) {
            auto stamped = splitStamp(line);
            ASSERT_TRUE(stamped) << line;
            const std::string& rest = stamped->rest;
            int t = -1;
            int i = -1;
            int used = 0;
            // %n records how many characters the thread and event numbers used, so the rest can be
            // compared with the exact padding tail; any bytes from another line would break the
            // match.
            ASSERT_EQ(std::sscanf(rest.c_str(), "CONCURRENT: t%d e%d%n", &t, &i, &used), 2) << line;
            ASSERT_EQ(rest.substr(static_cast<std::size_t>(used)), tail) << line;
            seen.emplace(t, i);
        }
        // Every thread and event pair must appear once, so no line was lost or duplicated.
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(Threads * Events));
    }
}

}  // namespace
}  // namespace zuv41::audit
