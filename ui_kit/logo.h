// The product's symbol and written name, drawn from the vector artwork of this package.
#pragma once

#include <QString>
#include <QWidget>

namespace kelmor::ui {

enum class KelmorWordmarkVariant { gradient, white, dark };

// "KelmorWordmarkVariant.gradient" and so on.
QString toString(KelmorWordmarkVariant variant);

// The wordmark artwork is 742.4375 wide for 184 high.
constexpr double kWordmarkAspect = 742.4375 / 184.0;

class KelmorMark : public QWidget {
    Q_OBJECT
public:
    explicit KelmorMark(int size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class KelmorWordmark : public QWidget {
    Q_OBJECT
public:
    KelmorWordmark(int size, KelmorWordmarkVariant variant, QWidget* parent = nullptr);
    KelmorWordmarkVariant variant() const { return variant_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    KelmorWordmarkVariant variant_;
};

}  // namespace kelmor::ui
