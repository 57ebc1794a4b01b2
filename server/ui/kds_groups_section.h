// The KDS groups screen: the kitchen stations that kitchen displays filter orders by, their
// colours and product bindings, and which products no station shows. When the cloud defines
// the stations the list mirrors them and is read-only here.
#pragma once

#include "server/features/kitchen/kds_group_store.h"
#include "server/ui/product_binding_dialog.h"
#include "server/ui/section.h"

#include <QColor>
#include <QCoroTask>
#include <QDialog>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kelmor::ui {

class SectionCard;

using KdsGroupEntry = ::kelmor::KdsGroup;

struct KdsGroupsSources {
    std::function<const ServerLocalizations&()> texts;
    // Every group row now and after each change, until the context dies.
    std::function<void(const QObject*, std::function<void(std::vector<KdsGroupEntry>)>)>
        watchGroups;
    // Whether the cloud defines kitchen stations (at least one active, not deleted), now and
    // after each change.
    std::function<void(const QObject*, std::function<void(bool)>)> watchCloudManaged;
    CatalogWatch catalog;
    // Of the given products, those bound to a KDS group that exists.
    std::function<QCoro::Task<std::set<std::string>>(std::vector<std::string> productIds)>
        boundProducts;
    std::function<QCoro::Task<void>(KdsGroupEntry)> saveGroup;
    // Removes the group and its product bindings together.
    std::function<QCoro::Task<void>(std::string groupId)> removeGroup;
    std::function<ProductBindingStore(std::string groupId)> bindings;
};

// A stored colour as the cards draw it: "#RRGGBB" opaque, any other hex number as 0xAARRGGBB
// (so six digits without "#" are fully transparent); none when the text is not hexadecimal.
std::optional<QColor> kdsDisplayColor(const QString& text);
// What the editor accepts: "#RRGGBB" or "#AARRGGBB".
bool isKdsColorText(const QString& text);

// The twelve swatches of the editor, in order.
const std::vector<QString>& kdsSwatches();

struct KdsGroupData {
    std::string name;
    std::optional<std::string> color;
};

class KdsGroupEditorDialog : public QDialog {
    Q_OBJECT
public:
    KdsGroupEditorDialog(std::optional<KdsGroupEntry> existing, const ServerLocalizations& texts,
                         QWidget* parent = nullptr);

    const std::optional<KdsGroupData>& data() const { return data_; }
    bool save();

    QLineEdit* nameField() const { return name_; }
    QLineEdit* colorField() const { return color_; }
    QLabel* nameError() const { return nameError_; }
    QLabel* colorError() const { return colorError_; }
    // The swatch drawn with the ring, none when the field matches none.
    QToolButton* ringedSwatch() const;
    QToolButton* swatch(int index) const;
    QToolButton* clearSwatch() const { return clear_; }
    QLabel* preview() const { return preview_; }

private:
    void showColor();

    std::optional<KdsGroupData> data_;
    QLineEdit* name_;
    QLineEdit* color_;
    QLabel* nameError_;
    QLabel* colorError_;
    QLabel* preview_;
    std::vector<QToolButton*> swatches_;
    QToolButton* clear_;
};

class KdsGroupsSection : public Section {
    Q_OBJECT
public:
    explicit KdsGroupsSection(KdsGroupsSources sources, QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;

    bool cloudManaged() const { return cloudManaged_; }
    SectionCard* card(const std::string& groupId) const;
    QPushButton* addButton() const { return add_; }
    QWidget* cloudBanner() const { return cloudBanner_; }
    QWidget* unboundBanner() const { return unboundBanner_; }
    QLabel* unboundText() const { return unboundText_; }
    // The names the unbound-products banner lists (shown only when not empty).
    const std::vector<std::string>& unbound() const { return unbound_; }

    QCoro::Task<void> showEditor(std::optional<KdsGroupEntry> existing);
    QCoro::Task<void> confirmDelete(KdsGroupEntry group);
    QCoro::Task<void> bindProducts(KdsGroupEntry group);

private:
    void showGroups();
    QWidget* groupCard(const KdsGroupEntry& group);
    QCoro::Task<void> checkUnbound();
    void showUnbound();

    KdsGroupsSources sources_;
    std::optional<std::vector<KdsGroupEntry>> groups_;
    std::optional<std::vector<Product>> products_;
    bool cloudManaged_ = false;
    bool checking_ = true;
    int checkRun_ = 0;
    std::vector<std::string> unbound_;
    QPushButton* add_;
    QWidget* cloudBanner_;
    QWidget* unboundBanner_;
    QLabel* unboundTitle_;
    QLabel* unboundText_;
    QVBoxLayout* list_;
};

}  // namespace kelmor::ui
