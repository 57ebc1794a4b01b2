// The building blocks every section of the monitoring window is drawn with: a titled card, a
// label/value row, a status badge, a pill and a banner. They show what they are given and read
// no service.
#pragma once

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QString>
#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace kelmor::ui {

// A titled card: icon, title and an optional trailing view in the header, a divider, the body.
class SectionCard : public QFrame {
    Q_OBJECT
public:
    SectionCard(const QString& title, const QIcon& icon, QWidget* body, QWidget* trailing = nullptr,
                int innerSpacing = 20, bool expand = false, QWidget* parent = nullptr);

    QString title() const;
    void setTitle(const QString& title);
    QWidget* body() const { return body_; }
    QLabel* titleLabel() const { return title_; }

private:
    QLabel* title_;
    QWidget* body_;
};

// One line of a card: the label in a fixed column, the value selectable and wrapping.
class KvRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLabelWidth = 180;

    KvRow(const QString& label, const QString& value, bool monospace = false,
          QWidget* parent = nullptr);

    void setLabel(const QString& label);
    void setValue(const QString& value);
    QLabel* labelView() const { return label_; }
    QLabel* valueView() const { return value_; }

private:
    QLabel* label_;
    QLabel* value_;
};

// A small pill in a colour with a dot (or an icon) and a short text, cut with "…" when narrow.
class StatusBadge : public QWidget {
    Q_OBJECT
public:
    StatusBadge(const QString& text, const QColor& colour, const QIcon& icon = QIcon(),
                QWidget* parent = nullptr);

    QString text() const { return text_; }
    QColor colour() const { return colour_; }
    void setText(const QString& text);
    void setColour(const QColor& colour);
    // The text as drawn at the current width, and the font it is drawn in.
    QString shownText() const;
    QFont textFont() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int leadWidth() const;  // the dot or icon and the gap after it

    QString text_;
    QColor colour_;
    QIcon icon_;
};

// A filled pill of the app bar: the text in white on the colour.
class Pill : public QLabel {
    Q_OBJECT
public:
    Pill(const QString& text, const QColor& colour, QWidget* parent = nullptr);
    void setColour(const QColor& colour);
};

// A full-width band across a section telling something the operator should know.
class Banner : public QFrame {
    Q_OBJECT
public:
    Banner(const QString& text, const QColor& colour, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;
    void setColour(const QColor& colour);

private:
    QLabel* text_;
};

// A label in italics: the hints and "nothing here yet" texts of the sections.
QLabel* italicLabel(const QString& text = QString());

// One checkable segment of a row of choices (put them in an exclusive QButtonGroup).
QPushButton* segmentButton(const QString& text, const QString& name, int verticalPadding = 6);

// The card a list of groups shows while it has none: the title, its icon and a hint.
SectionCard* emptyGroupsCard(const QString& title, const QIcon& icon, const QString& hint);

}  // namespace kelmor::ui
