#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace tolvo {

// A label of the panel: `text` in `font` and `color`, as plain text.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent);

} // namespace tolvo
