#pragma once

#include <QAccessibleWidget>

#include <vector>

namespace tolvo {

// A widget of the panel as assistive technology sees it. The tree it gives is the panel's controls
// and texts: hidden widgets leave it, pure decoration (backgrounds, the wordmark, the pictures) is
// not in it, and the unnamed containers that only lay the panel out are looked through, so their
// children are the children of the nearest widget that is in the tree.
class AccessiblePanelWidget : public QAccessibleWidget {
public:
    explicit AccessiblePanelWidget(QWidget* widget, QAccessible::Role role = QAccessible::Client);

    QAccessibleInterface* parent() const override;
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QString text(QAccessible::Text t) const override;

    // The panel that `widget` is part of (the panel itself included), or none.
    static QWidget* panelOf(const QWidget* widget);
    // The role a widget of the panel has in the tree; NoRole for what the tree looks through or
    // leaves out.
    static QAccessible::Role roleOf(const QWidget* widget);
    // Whether the tree leaves `widget` and everything in it out.
    static bool isDecoration(const QWidget* widget);
    // The children of `widget` in the tree, in the order they are laid out.
    static std::vector<QWidget*> childrenInTree(const QWidget* widget);
    // Whether the interface of `widget` is one of these rather than Qt's own.
    static bool isOurs(const QWidget* widget);

private:
    // A container that only lays its children out: it has no name, takes no focus, and is neither
    // a text nor a button.
    static bool isLookedThrough(const QWidget* widget);
    static bool isText(const QWidget* widget);
    // What a text reads: its accessible name, else what it shows.
    static QString nameOfText(const QWidget* widget);
    static void collect(const QWidget* widget, std::vector<QWidget*>& into);
};

} // namespace tolvo
