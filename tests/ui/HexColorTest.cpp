#include "ui/HexColor.h"

#include <gtest/gtest.h>

using namespace tolvo;

TEST(HexColor, ParsesLikeAStandardHexScanner) {
    struct Case {
        const char16_t* text;
        int r, g, b;
    };
    const Case cases[] = {
        {u"FF5A5A", 255, 90, 90},
        {u"BB2C90", 187, 44, 144},
        {u"bb2c90", 187, 44, 144},
        {u"0xBB2C90", 187, 44, 144},
        {u"0XBB2C90", 187, 44, 144},
        {u"  \tBB2C90", 187, 44, 144},
        {u"#BB2C90", 0, 0, 0},         // a number sign is not a prefix
        {u"", 0, 0, 0},
        {u"zz", 0, 0, 0},
        {u"0x", 0, 0, 0},
        {u"F6D818 trailing", 246, 216, 24},
        {u"F6D8G18", 0, 0xF6, 0xD8},   // digits stop at the first non-digit
        {u"80BB2C90", 187, 44, 144},   // eight digits carry no alpha
        {u"5A", 0, 0, 90},
    };
    for (const auto& c : cases) {
        const QColor color = colorFromHex(QStringView(c.text));
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        EXPECT_EQ(color.red(), c.r);
        EXPECT_EQ(color.green(), c.g);
        EXPECT_EQ(color.blue(), c.b);
        EXPECT_EQ(color.alpha(), 255);
        EXPECT_EQ(color, color.toRgb()); // a plain RGB colour: equal only when already in that model
    }
}
