#pragma once

#include <QDBusConnection>
#include <QStringList>

namespace tolvo::CommandLine {

// `tolvo OPTION`: asks the TOLVO running in this session, over `bus`, to switch on or off, toggle,
// switch A/B, apply a preset or set the gains, or prints its status. `arguments` include the
// program name. Answers the exit status: 0 done, 1 no TOLVO running or the request refused, 2 an
// unknown option or preset (the valid ones are printed) or a gain the sliders do not allow.
int run(const QStringList& arguments, QDBusConnection bus);

// A second launch: opens the panel of the TOLVO that runs already. Answers 0 when it did, or, with
// no session bus to reach it by, when it only says so.
int showRunningPanel(QDBusConnection bus);

} // namespace tolvo::CommandLine
