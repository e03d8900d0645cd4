/*
 * Draws a short text as rows of round dots and keeps the widget at one fixed size. New text is
 * split into user-perceived characters, fitted to the cell count and cached, so painting only
 * looks up one bitmap per cell and draws its 35 dots, lit or faint. The cell count and dot
 * measures are set once at construction and decide the size, which is why a change of text or
 * colour needs a repaint but no new layout. blockSize and paintEvent share the same spacing rule
 * and have to change together.
 */
#include "ui/DotMatrixText.h"

#include <QPainter>
#include <QTextBoundaryFinder>

#include <cmath>
#include <unordered_map>

namespace tolvo {

namespace {
// Packs five '0'/'1' characters into the low five bits, the first one ending at bit 4: "10011"
// becomes 16 + 2 + 1 = 19. The array type holds five digits plus the terminator, so a literal of
// another length does not compile.
constexpr std::uint8_t row(const char (&bits)[6]) {
    std::uint8_t v = 0;
    for (int i = 0; i < 5; ++i) v = static_cast<std::uint8_t>((v << 1) | (bits[i] == '1' ? 1 : 0));
    return v;
}

using Glyph = DotMatrixText::Glyph;

const std::unordered_map<char16_t, Glyph>& patterns() {
    static const std::unordered_map<char16_t, Glyph> table{
        {u'0', {row("01110"), row("10001"), row("10011"), row("10101"), row("11001"), row("10001"), row("01110")}},
        {u'1', {row("00100"), row("01100"), row("00100"), row("00100"), row("00100"), row("00100"), row("01110")}},
        {u'2', {row("01110"), row("10001"), row("00001"), row("00010"), row("00100"), row("01000"), row("11111")}},
        {u'3', {row("11111"), row("00010"), row("00100"), row("00010"), row("00001"), row("10001"), row("01110")}},
        {u'4', {row("00010"), row("00110"), row("01010"), row("10010"), row("11111"), row("00010"), row("00010")}},
        {u'5', {row("11111"), row("10000"), row("11110"), row("00001"), row("00001"), row("10001"), row("01110")}},
        {u'6', {row("00110"), row("01000"), row("10000"), row("11110"), row("10001"), row("10001"), row("01110")}},
        {u'7', {row("11111"), row("00001"), row("00010"), row("00100"), row("01000"), row("01000"), row("01000")}},
        {u'8', {row("01110"), row("10001"), row("10001"), row("01110"), row("10001"), row("10001"), row("01110")}},
        {u'9', {row("01110"), row("10001"), row("10001"), row("01111"), row("00001"), row("00010"), row("01100")}},
        {u'+', {row("00000"), row("00100"), row("00100"), row("11111"), row("00100"), row("00100"), row("00000")}},
        {u'-', {row("00000"), row("00000"), row("00000"), row("11111"), row("00000"), row("00000"), row("00000")}},
        {u'%', {row("11001"), row("11010"), row("00100"), row("00100"), row("01000"), row("01011"), row("10011")}},
        {u' ', {0, 0, 0, 0, 0, 0, 0}},
    };
    return table;
}
} // namespace

DotMatrixText::DotMatrixText(QString text, int cells, double dotSize, double dotSpacing, QColor color,
                             QWidget* parent)
    : QWidget(parent), cells_(std::max(cells, 0)), dotSize_(dotSize), dotSpacing_(dotSpacing),
      color_(std::move(color)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setText(text);
    setFixedSize(sizeHint());
}

void DotMatrixText::setText(const QString& text) {
    // The second test lets the constructor's call through when the text is empty: text_ already
    // equals it then, but the blank cells have not been made yet.
    if (text == text_ && !fitted_.isEmpty()) return;
    text_ = text;
    fitted_ = fitted(text_, cells_);
    setAccessibleName(text_);
    update();
}

void DotMatrixText::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

const Glyph& DotMatrixText::glyph(const QString& character) {
    const auto& table = patterns();
    // A character of several UTF-16 units, such as a surrogate pair or a letter with a combining
    // mark, skips the lookup and comes out blank.
    if (character.size() == 1) {
        if (auto it = table.find(character.front().unicode()); it != table.end()) return it->second;
    }
    // at() throws when the key is absent, so the table must keep its entry for the space.
    return table.at(u' ');
}

// Cuts at grapheme boundaries, so a letter with its combining marks takes one cell. With 4 cells
// "-12" becomes " ", "-", "1", "2"; with 3 cells "12345" keeps "3", "4", "5". A negative cell
// count is treated as zero and gives an empty list.
QStringList DotMatrixText::fitted(const QString& text, int cells) {
    QStringList characters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        characters.append(text.mid(start, end - start));
        start = end;
    }
    const qsizetype n = std::max(cells, 0);
    if (characters.size() > n) characters = characters.mid(characters.size() - n);
    while (characters.size() < n) characters.prepend(QStringLiteral(" "));
    return characters;
}

QSizeF DotMatrixText::blockSize(int cells, double dotSize, double dotSpacing) {
    // A cell is 5 dots and 4 gaps wide, and neighbouring cells are 2 gaps apart. For 3 cells, dot
    // 2 and spacing 1: 3 * 14 + 2 * 1 * 2 = 46 wide and 7 * 2 + 6 = 20 high.
    const double w = cells * (5 * dotSize + 4 * dotSpacing) + 2 * dotSpacing * std::max(cells - 1, 0);
    const double h = 7 * dotSize + 6 * dotSpacing;
    return {w, h};
}

QSize DotMatrixText::sizeHint() const {
    const QSizeF s = blockSize(cells_, dotSize_, dotSpacing_);
    // The small subtraction keeps floating-point noise just above a whole number from adding a
    // pixel.
    return {static_cast<int>(std::ceil(s.width() - 1e-9)), static_cast<int>(std::ceil(s.height() - 1e-9))};
}

void DotMatrixText::paintEvent(QPaintEvent*) {
    if (fitted_.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QSizeF block = blockSize(cells_, dotSize_, dotSpacing_);
    const double startX = (width() - block.width()) / 2;
    const double startY = (height() - block.height()) / 2;
    // The distance between the left edges of two cells: 5 dots, their 4 gaps and the 2 gaps
    // between cells. It has to agree with blockSize, or the block would no longer be centred.
    const double pitch = 5 * dotSize_ + 6 * dotSpacing_;
    const double step = dotSize_ + dotSpacing_;
    QColor faint = color_;
    // Scales the colour's own alpha, so a translucent colour keeps the same contrast: 0.5 gives
    // unlit dots at 0.05.
    faint.setAlphaF(color_.alphaF() * 0.1f);
    for (qsizetype i = 0; i < fitted_.size(); ++i) {
        const Glyph& g = glyph(fitted_[i]);
        const double left = startX + static_cast<double>(i) * pitch;
        for (int r = 0; r < 7; ++r) {
            for (int c = 0; c < 5; ++c) {
                const bool lit = (g[r] >> (4 - c)) & 1;
                p.setBrush(lit ? color_ : faint);
                p.drawEllipse(QRectF(left + c * step, startY + r * step, dotSize_, dotSize_));
            }
        }
    }
}

} // namespace tolvo
