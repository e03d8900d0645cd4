/*
 * Checks the credits card without the panel around it: its version text, its close request and its
 * size. The tests send clicks and keys straight to the widgets and count the card's signal.
 */
#include "ui/CreditsView.h"

#include "ui/CapsuleButton.h"

#include "UiTest.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

using namespace tolvo;
using tolvo::test::UiTest;

class CreditsViewTest : public UiTest {};

TEST_F(CreditsViewTest, VersionTextFallsBackToOnePointZero) {
    EXPECT_EQ(CreditsView::versionText({}), QStringLiteral("Version 1.0"));
    EXPECT_EQ(CreditsView::versionText("2.3"), QStringLiteral("Version 2.3"));
}

TEST_F(CreditsViewTest, CloseButtonAloneAsksToClose) {
    CreditsView card("2.3");
    card.adjustSize();
    QSignalSpy closes(&card, &CreditsView::closeRequested);
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(30, 10)); // the card itself does nothing
    EXPECT_EQ(closes.count(), 0);
    QTest::mouseClick(card.closeButton(), Qt::LeftButton);
    EXPECT_EQ(closes.count(), 1);
    // The spy's count is cumulative, so the key press brings it to 2.
    QTest::keyClick(card.closeButton(), Qt::Key_Space);
    EXPECT_EQ(closes.count(), 2);
}

TEST_F(CreditsViewTest, CardStays260WideAndWrapsALongVersion) {
    CreditsView shortCard("2.3");
    // 160 characters without a space: the label has to break inside the text, or the card would
    // grow wider.
    CreditsView longCard(QString("9.").repeated(80));
    shortCard.adjustSize();
    longCard.adjustSize();
    EXPECT_EQ(shortCard.width(), 260);
    EXPECT_EQ(longCard.width(), 260);
    EXPECT_GT(longCard.height(), shortCard.height());
    const auto texts = shortCard.findChildren<QLabel*>();
    // The order of the labels matters below: version first, then the credit line.
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[0]->text(), QStringLiteral("Version 2.3"));
    EXPECT_EQ(texts[1]->text(), QStringLiteral("Made by Marlek"));
    EXPECT_EQ(shortCard.closeButton()->width(), 260 - 40); // the content's full width
}
