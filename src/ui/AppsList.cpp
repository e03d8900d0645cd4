#include "ui/AppsList.h"

#include "ui/CapsuleButton.h"
#include "ui/TOLVOTheme.h"
#include "ui/ToggleSwitch.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tolvo {

namespace {

constexpr int refreshMs = 1000;
// Room for the name beside the hint and the switch.
constexpr int nameWidth = 190;

using TOLVOTheme::textLabel;

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

AppsList::AppsList(PlayingSource playing, QWidget* parent) : QWidget(parent), playing_(std::move(playing)) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(textLabel(QStringLiteral("APPS"), TOLVOTheme::tracked(TOLVOTheme::captionBold(), 0.8),
                            TOLVOTheme::white(0.45), this),
                      0, Qt::AlignVCenter);
    header->addStretch(1);
    button_ = new CapsuleButton({}, TOLVOTheme::tracked(TOLVOTheme::captionBold(), 0.6), {9, 4, 9, 4}, this);
    button_->setLook({TOLVOTheme::white(0.7), {}, TOLVOTheme::white(0.25)});
    button_->setAccessibleName(QStringLiteral("Applications"));
    connect(button_, &CapsuleButton::clicked, this, [this] { setOpen(!open_); });
    header->addWidget(button_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    body_ = new QWidget(this);
    body_->setAttribute(Qt::WA_TranslucentBackground);
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(12, 8, 8, 8);
    bodyLayout_->setSpacing(6);
    body_->hide();
    column->addWidget(body_);

    presentButton();
    timer_ = new QTimer(this);
    timer_->setInterval(refreshMs);
    connect(timer_, &QTimer::timeout, this, &AppsList::refresh);
}

QString AppsList::summary(std::size_t excluded) {
    if (excluded == 0) return QStringLiteral("ALL EQUALIZED");
    return QStringLiteral("%1 LEFT ALONE").arg(excluded);
}

void AppsList::presentButton() {
    // Points down to open, up to close.
    button_->setText(summary(excluded_.size()) + (open_ ? QStringLiteral(" \u25B4") : QStringLiteral(" \u25BE")));
    button_->setAccessibleDescription(summary(excluded_.size()).toLower() +
                                      QStringLiteral("; choose which applications TOLVO equalizes"));
}

void AppsList::setExcluded(const std::vector<std::string>& names) {
    if (names == excluded_) return; // the panel presents its whole model at every change
    excluded_ = names;
    presentButton();
    if (open_) refresh();
}

void AppsList::setOpen(bool open) {
    if (open == open_) return;
    open_ = open;
    if (open_) refresh();
    body_->setVisible(open_);
    presentButton();
    followTimer();
    emit openChanged(open_);
}

void AppsList::refresh() {
    if (playing_) lastPlaying_ = playing_();
    // Playing ones first, as the server lists them; then those left alone that play nothing now.
    std::vector<Row> rows;
    for (const std::string& name : lastPlaying_) rows.push_back({name, true});
    for (const std::string& name : excluded_) {
        if (!contains(lastPlaying_, name)) rows.push_back({name, false});
    }
    present(std::move(rows));
    for (const auto& [name, toggle] : switches_) toggle->setChecked(!contains(excluded_, name));
}

void AppsList::present(std::vector<Row> rows) {
    if (presented_ && rows == rows_) return;
    presented_ = true;
    rows_ = std::move(rows);
    switches_.clear();
    // Deleted once control returns to the event loop: the switch whose click led here may be among them.
    while (QLayoutItem* item = bodyLayout_->takeAt(0)) {
        item->widget()->hide();
        item->widget()->deleteLater();
        delete item;
    }
    if (rows_.empty()) {
        bodyLayout_->addWidget(
            textLabel(QStringLiteral("No application is playing"), TOLVOTheme::caption(), TOLVOTheme::white(0.4), body_));
        return;
    }
    for (const Row& row : rows_) {
        auto* line = new QWidget(body_);
        line->setAttribute(Qt::WA_TranslucentBackground);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        const QString name = QString::fromStdString(row.name);
        const QFont font = TOLVOTheme::caption();
        const QFontMetrics metrics(font);
        const QString hint = row.playing ? QString() : QStringLiteral("\u00B7 not playing");
        const int room = nameWidth - (hint.isEmpty() ? 0 : metrics.horizontalAdvance(hint) + layout->spacing());
        QLabel* title = textLabel(metrics.elidedText(name, Qt::ElideRight, room), font, TOLVOTheme::white(0.75), line);
        title->setToolTip(name);
        layout->addWidget(title, 0, Qt::AlignVCenter);
        if (!hint.isEmpty()) layout->addWidget(textLabel(hint, font, TOLVOTheme::white(0.35), line), 0, Qt::AlignVCenter);
        layout->addStretch(1);
        auto* toggle = new ToggleSwitch(TOLVOTheme::yellow(), line);
        toggle->setAccessibleName(QStringLiteral("Equalize %1").arg(name));
        toggle->setChecked(!contains(excluded_, row.name));
        // The switch shows the model's list, which answers through setExcluded.
        connect(toggle, &ToggleSwitch::clicked, this, [this, toggle, application = row.name](bool on) {
            toggle->setChecked(!contains(excluded_, application));
            emit exclusionRequested(application, !on);
        });
        layout->addWidget(toggle, 0, Qt::AlignVCenter);
        bodyLayout_->addWidget(line);
        switches_.emplace_back(row.name, toggle);
    }
}

ToggleSwitch* AppsList::switchFor(const std::string& name) const {
    for (const auto& [listed, toggle] : switches_) {
        if (listed == name) return toggle;
    }
    return nullptr;
}

void AppsList::followTimer() {
    if (open_ && isVisible())
        timer_->start();
    else
        timer_->stop();
}

// The open list sits on a card of its own, as the readout does.
void AppsList::paintEvent(QPaintEvent*) {
    if (!open_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(body_->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(TOLVOTheme::white(0.12), 1));
    painter.setBrush(TOLVOTheme::cardGradient(card));
    painter.drawRoundedRect(card, 12, 12);
}

void AppsList::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (open_) refresh();
    followTimer();
}

void AppsList::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    followTimer();
}

} // namespace tolvo
