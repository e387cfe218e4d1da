/*
 * Writes one time-stamped line per message to stderr, serialised by a mutex, with an exit path for
 * fatal errors.
 */
#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace zuv41::core {

namespace {
std::mutex logMutex;
}

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp);
    line.append(message);
    // A newline is added only when missing, so messages that already end in one are not doubled.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // Only the write is locked, so formatting runs concurrently while lines from different threads
    // never interleave.
    std::lock_guard lock(logMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void logFatal(std::string_view message) {
    logLine(message);
    std::exit(1);
}

}  // namespace zuv41::core
