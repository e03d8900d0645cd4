/*
 * Checks the dot-matrix text at two levels. The layout tests call the static functions for size,
 * fitting and glyph lookup without a widget. The render tests paint a widget, read the alpha at
 * each dot's centre and rebuild the glyphs from it, so the painted dots can be compared with the
 * table.
 */
#include "ui/DotMatrixText.h"

#include "UiTest.h"

using namespace tolvo;
using tolvo::test::UiTest;

// A cell is 5 dots wide and 7 high, and neighbouring cells are two gaps apart. With dot 3 and gap
// 1 a cell measures 5 * 3 + 4 = 19 by 7 * 3 + 6 = 27, and three cells 3 * 19 + 2 * 2 = 61. Zero
// cells must give width 0, not a negative one.
TEST(DotMatrixTextLayout, FrameSizeFollowsCellsDotsAndGaps) {
    EXPECT_EQ(DotMatrixText::blockSize(1, 3, 1), QSizeF(19, 27));
    EXPECT_EQ(DotMatrixText::blockSize(3, 3, 1), QSizeF(61, 27));
    EXPECT_EQ(DotMatrixText::blockSize(0, 3, 1), QSizeF(0, 27));
}

TEST(DotMatrixTextLayout, TextIsRightAlignedAndKeepsItsLastCharacters) {
    EXPECT_EQ(DotMatrixText::fitted("12", 4), (QStringList{" ", " ", "1", "2"}));
    // Too long a text loses its start, here the minus sign.
    EXPECT_EQ(DotMatrixText::fitted("-12.5", 4), (QStringList{"1", "2", ".", "5"}));
    EXPECT_EQ(DotMatrixText::fitted("+5", 3), (QStringList{" ", "+", "5"}));
    EXPECT_TRUE(DotMatrixText::fitted("12", 0).isEmpty());
    // A letter with a combining accent is one character, not two.
    EXPECT_EQ(DotMatrixText::fitted(QString::fromUtf8("1e\u0301"), 2), (QStringList{"1", QString::fromUtf8("e\u0301")}));
}

TEST(DotMatrixTextLayout, CharactersOutsideTheTableAreBlank) {
    const DotMatrixText::Glyph blank{};
    for (const char* c : {"a", "Z", ".", ",", "#", "é", " "}) EXPECT_EQ(DotMatrixText::glyph(QString::fromUtf8(c)), blank) << c;
    EXPECT_EQ(DotMatrixText::glyph("-"), (DotMatrixText::Glyph{0, 0, 0, 0b11111, 0, 0, 0}));
    EXPECT_EQ(DotMatrixText::glyph("1"), (DotMatrixText::Glyph{0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}));
}

class DotMatrixTextRender : public UiTest {
protected:
    // The alpha at the centre of dot (row, column) of cell `cell`, rendered at DPR 2.
    static int alphaOfDot(const QImage& image, int cell, int row, int column) {
        // The pitch is one cell plus the double gap: 15 + 6 = 21, and the step between dots is 4.
        // Cell 1, row 2, column 3 is therefore sampled at x = 21 + 12 + 1.5 = 34.5 and y = 8 + 1.5
        // = 9.5.
        const double pitch = 5 * dot + 6 * gap, step = dot + gap;
        return tolvo::test::pixelAt(image, {cell * pitch + column * step + dot / 2, row * step + dot / 2}).alpha();
    }
    // Each cell's dots as seven rows of five bits, read back from the pixels.
    static std::vector<DotMatrixText::Glyph> readCells(const QString& text, int cells) {
        DotMatrixText view(text, cells, dot, gap, Qt::white);
        const QImage image = tolvo::test::renderAt(view);
        std::vector<DotMatrixText::Glyph> read(static_cast<std::size_t>(cells));
        for (int i = 0; i < cells; ++i) {
            for (int r = 0; r < 7; ++r) {
                for (int c = 0; c < 5; ++c) {
                    const int a = alphaOfDot(image, i, r, c);
                    // Lit dots are opaque, unlit ones at 0.1; nothing in between at a centre.
                    EXPECT_TRUE(a > 240 || (a > 15 && a < 35)) << "alpha " << a;
                    // The leftmost column is the highest of the five bits: column 0 sets 0b10000,
                    // column 4 sets 0b00001, as in the glyph table.
                    if (a > 240) read[i][r] = static_cast<std::uint8_t>(read[i][r] | (1 << (4 - c)));
                }
            }
        }
        return read;
    }
    static constexpr double dot = 3, gap = 1;
};

TEST_F(DotMatrixTextRender, DrawsTheGlyphTableDotForDot) {
    const auto cells = readCells("12", 4);
    EXPECT_EQ(cells[0], DotMatrixText::Glyph{});
    EXPECT_EQ(cells[1], DotMatrixText::Glyph{});
    EXPECT_EQ(cells[2], DotMatrixText::glyph("1"));
    EXPECT_EQ(cells[3], DotMatrixText::glyph("2"));

    // Five characters in four cells: the minus is dropped, so cell 0 shows the 1.
    const auto readout = readCells("-12.5", 4);
    EXPECT_EQ(readout[0], DotMatrixText::glyph("1"));
    EXPECT_EQ(readout[2], DotMatrixText::Glyph{}); // the point
    EXPECT_EQ(readout[3], DotMatrixText::glyph("5"));

    const auto percent = readCells("+9%", 3);
    EXPECT_EQ(percent[0], DotMatrixText::glyph("+"));
    EXPECT_EQ(percent[1], DotMatrixText::glyph("9"));
    EXPECT_EQ(percent[2], DotMatrixText::glyph("%"));
}

TEST_F(DotMatrixTextRender, ZeroCellsDrawNothing) {
    DotMatrixText view("12", 0, dot, gap, Qt::white);
    // Sized by hand so that there are pixels to look at, as the layout for zero cells has no
    // width.
    view.resize(10, 27);
    const QImage image = tolvo::test::renderAt(view);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ASSERT_EQ(image.pixelColor(x, y).alpha(), 0);
}
