#pragma once

#include <QColor>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <cstdint>

namespace tolvo {

// A short readout drawn as 5 x 7 round dots per character, like an LED display. Unlit dots are
// drawn faintly so the empty cells still show the grid. The text is right-aligned in `cells`.
class DotMatrixText : public QWidget {
    Q_OBJECT
public:
    // One row per entry, top to bottom; bit 4 is the leftmost column.
    using Glyph = std::array<std::uint8_t, 7>;

    DotMatrixText(QString text, int cells, double dotSize, double dotSpacing, QColor color,
                  QWidget* parent = nullptr);

    void setText(const QString& text);
    void setColor(const QColor& color);
    const QString& text() const { return text_; }

    // The bitmap of one user-perceived character; characters outside the table are blank.
    static const Glyph& glyph(const QString& character);
    // The last `cells` characters of `text`, padded with leading spaces to exactly `cells`.
    static QStringList fitted(const QString& text, int cells);
    // The frame of the dot block (in logical pixels).
    static QSizeF blockSize(int cells, double dotSize, double dotSpacing);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    QStringList fitted_;
    int cells_;
    double dotSize_;
    double dotSpacing_;
    QColor color_;
};

} // namespace tolvo
