#include "web/http/timers.hpp"

#include "web/http/timer_queue.hpp"

namespace zuv41::web::http {

std::shared_ptr<TimerService> processTimers() {
    // Kept alive for the whole process: expiring entries may be due while
    // the process exits.
    static auto* const timers = new std::shared_ptr<TimerService>(std::make_shared<TimerQueue>());
    return *timers;
}

}  // namespace zuv41::web::http
