#pragma once

namespace platform {

// Ends the application's event loop, and every loop nested in it, at its next
// turn, whatever the windows answer. Qt's own quit() first asks each window
// to close, and a single one that refuses (a window that only hides itself,
// an alert that must be answered) cancels the whole quit, so the program
// keeps running with its other windows. Asked before the loop runs, the loop
// ends as soon as it starts. Main thread.
void quitApplication();

}  // namespace platform
