/*
 * Runs one-shot tasks on a single worker thread. after stores each task in tasks_, keyed by due
 * time and a rising sequence number, and wakes the worker. run sleeps until the earliest key is
 * due, then runs that task with the lock released. It loops until the destructor sets stopping_.
 * processTimers hands out one shared service for the whole process.
 */
#include "web/timers.hpp"

#include <exception>

#include "core/log.hpp"

namespace zuv41::web {

// worker_ is declared last, so every other member is constructed before the thread starts run.
ThreadTimerService::ThreadTimerService() : worker_([this] { run(); }) {}

ThreadTimerService::~ThreadTimerService() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void ThreadTimerService::after(std::chrono::milliseconds delay, std::function<void()> task) {
    {
        std::lock_guard lock(lock_);
        // The sequence number breaks ties, so two tasks due at the same instant both stay in the
        // map and run in the order they were added.
        tasks_.emplace(Due{std::chrono::steady_clock::now() + delay, sequence_++}, std::move(task));
    }
    changed_.notify_all();
}

void ThreadTimerService::run() {
    std::unique_lock lock(lock_);
    while (!stopping_) {
        if (tasks_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto due = tasks_.begin()->first.first;
        if (std::chrono::steady_clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        auto task = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
        // The lock is released while the task runs, so a task may call after without blocking on
        // lock_.
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            core::logf("timer: a scheduled task failed: {}", e.what());
        } catch (...) {
            core::logLine("timer: a scheduled task failed");
        }
        lock.lock();
    }
}

std::shared_ptr<TimerService> processTimers() {
    // Kept alive for the whole process: expiring entries may be due while
    // the process exits.
    static auto* const timers = new std::shared_ptr<TimerService>(std::make_shared<ThreadTimerService>());
    return *timers;
}

}  // namespace zuv41::web
