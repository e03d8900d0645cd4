#pragma once

#include <QWidget>

#include <vector>

namespace tolvo {

// The live spectrum as LED bars: one column of round dots per level, lit from the bottom in
// proportion to the level (0 silent, 1 full scale), the top fifth of the scale in yellow. Unlit
// dots are drawn faintly; with no levels nothing is drawn. The block is centred in the view.
class SpectrumView : public QWidget {
    Q_OBJECT
public:
    explicit SpectrumView(int rows = 7, double dotSize = 3, double dotSpacing = 2, QWidget* parent = nullptr);

    void setLevels(const std::vector<float>& levels);
    const std::vector<float>& levels() const { return levels_; }

    // How many dots of a column a level lights (rounded, halves away from zero; 0…rows).
    static int litDots(float level, int rows);
    // The centre of the dot in column `column`, row `row` (0 at the top), in widget coordinates.
    QPointF dotCenter(int column, int row) const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<float> levels_;
    int rows_;
    double dotSize_;
    double dotSpacing_;
};

} // namespace tolvo
