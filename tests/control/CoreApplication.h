#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <chrono>
#include <functional>

namespace tolvo::test {

// The process's one QCoreApplication, made on first use and kept.
inline void ensureCoreApplication() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "tolvo_control_tests";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv); // kept: one per process
}

// Processes events until `done` holds; false when it never did (a generous bound, not a timing check).
inline bool runUntil(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(std::chrono::seconds(10));
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace tolvo::test
