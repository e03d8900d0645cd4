#pragma once

class QAccessibleInterface;
class QObject;
class QString;

namespace tolvo {

// How assistive technology sees TOLVO: the application with its open popups, the panel as a
// window, and its controls with their roles, values and actions. Qt asks the factory for every
// object it exposes, before its own interfaces.
namespace AccessibleFactory {

// Installs the factory once; later calls do nothing. Before the first interface is asked for.
void install();
// The interface for `object` asked for as an instance of `className`, or none where Qt's own serves.
QAccessibleInterface* interfaceFor(const QString& className, QObject* object);

} // namespace AccessibleFactory

} // namespace tolvo
