#pragma once
// Ctrl+C: SIGINT and SIGTERM end the process through the interrupt handler,
// which wipes the start-up secret and puts the terminal back first.
namespace zuv41::terminal {

// Subscribes to SIGINT and SIGTERM and starts the thread that runs
// handleInterrupt on the first of them. Called once by the entry; later
// calls do nothing.
void SetupSignalHandler();

// Work the process must finish before an interrupt ends it (the web service
// writes what its stores hold that is not on disk yet). Set once by the
// entry before SetupSignalHandler; null for none.
void SetBeforeExit(void (*task)());

// Wipes the start-up secret, runs the SetBeforeExit task, leaves the display if it is on screen, resets
// the terminal, says so and ends the process with status 1.
[[noreturn]] void handleInterrupt();

}  // namespace zuv41::terminal
