/*
 * Shows the catalogue as blocks of tick boxes and writes a group's product bindings through the
 * store as boxes are clicked. The two catalogue watches fill products_ and categories_, and
 * rebuild turns them into widgets; loadBound separately fills bound_, and either may finish first.
 * bound_ mirrors what the store holds and is changed only after a read or write has succeeded;
 * refreshStates copies it into the boxes and counts. The coroutines outlive the click that starts
 * them, so they hold a guarded pointer and check it before touching the dialog again after an
 * await.
 */
#include "server/ui/product_binding_dialog.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/section.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace kelmor::ui {

namespace {

const Logger kBindingDialogLog{"product_binding_dialog"};

// The object name that ties a block's widget to its category: rebuild sets it, and categoryBox and
// categoryCount search for it. Id "7" gives "category-7".
QString bindingBlockName(const std::string& categoryId) {
    return QString::fromStdString("category-" + categoryId);
}

}  // namespace

// One pass groups the products, then a sort orders the blocks. A category without products gets no
// block, because blocks are created from products only.
std::vector<CategoryBlock> categoryBlocks(const std::vector<Product>& products,
                                          const std::vector<Category>& categories) {
    // Holds pointers into `categories`, which outlives this function's use of them. If an id
    // occurs twice, emplace keeps the first category.
    std::map<std::string, const Category*, std::less<>> byId;
    for (const Category& category : categories)
        byId.emplace(category.id, &category);
    std::vector<CategoryBlock> blocks;
    std::map<std::string, std::size_t, std::less<>> blockOf;
    for (const Product& product : products) {
        // blocks.size() is the index the new block will get, and emplace ignores it when the
        // category already has one. Products of categories A, B, A give A index 0 and B index 1,
        // and the third product joins block 0. Indexes stay right while the vector grows, where
        // pointers to blocks would not.
        auto [at, added] = blockOf.emplace(product.categoryId, blocks.size());
        if (added) {
            const auto found = byId.find(product.categoryId);
            blocks.push_back({.categoryId = product.categoryId,
                              .title = found == byId.end()
                                           ? QStringLiteral("—")
                                           : QString::fromStdString(found->second->name),
                              .products = {}});
        }
        blocks[at->second].products.push_back(product);
    }
    // A missing category and a category without a sort order share one key, so their blocks are
    // mixed by first appearance, not kept apart.
    auto key = [&byId](const CategoryBlock& block) {
        const auto found = byId.find(block.categoryId);
        if (found == byId.end() || !found->second->sortOrder) return kUnsortedCategoryKey;
        return *found->second->sortOrder;
    };
    // Has to be stable: blocks with equal keys keep the order in which their first products came.
    // It also runs after the grouping, since it makes the indexes in blockOf stale.
    std::stable_sort(
        blocks.begin(), blocks.end(),
        [&key](const CategoryBlock& a, const CategoryBlock& b) { return key(a) < key(b); });
    return blocks;
}

ProductBindingDialog::ProductBindingDialog(const QString& groupName, ProductBindingStore store,
                                           CatalogWatch catalog,
                                           std::function<const ServerLocalizations&()> texts,
                                           QWidget* parent)
    : QDialog(parent), store_(std::move(store)), texts_(std::move(texts)), groupName_(groupName),
      title_(new QLabel), count_(new QLabel), body_(new QWidget), bodyLayout_(nullptr) {
    setObjectName("productBindingDialog");
    resize(560, 640);
    // Goes through the member, because the parameter was moved from in the initialiser list.
    const ServerLocalizations& t = texts_();
    setWindowTitle(groupName + uiText(t, "binding.title"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    auto* header = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(materialIcon("link", palette::primary()).pixmap(22, 22));
    header->addWidget(icon);
    title_->setText(groupName + uiText(t, "binding.title"));
    title_->setTextFormat(Qt::PlainText);
    QFont bold = title_->font();
    bold.setWeight(QFont::DemiBold);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    title_->setFont(bold);
    header->addWidget(title_, 1);
    count_->setObjectName("boundCount");
    count_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
    header->addWidget(count_);
    auto* close = new QToolButton;
    close->setObjectName("close");
    close->setIcon(materialIcon("close", palette::secondaryText()));
    close->setText(QStringLiteral("×"));
    close->setAutoRaise(true);
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    header->addWidget(close);
    column->addLayout(header);
    auto* line = new QFrame;
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(palette::divider().name()));
    column->addWidget(line);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(body_);
    // bodyLayout_ is null up to here, and rebuild dereferences it, so the first rebuild and the
    // watches must come after this.
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(0, 8, 0, 8);
    column->addWidget(scroll, 1);
    // products_ has no value yet, so this first call shows the loading mark until the catalogue
    // arrives.
    rebuild();

    // Either watch may be left empty. `this` is the context object, which ends the callbacks when
    // the dialog is destroyed. The category callback may run before there are products; rebuild
    // then shows the loading mark again and keeps the categories for later.
    if (catalog.products)
        catalog.products(this, [this](std::vector<Product> products) {
            products_ = std::move(products);
            rebuild();
        });
    if (catalog.categories)
        catalog.categories(this, [this](std::vector<Category> categories) {
            categories_ = std::move(categories);
            rebuild();
        });
    // Started and not awaited: the constructor returns while the read runs, and the boxes stay
    // disabled until loaded_ is set.
    loadBound();
}

// Two steps, because the header boxes of the blocks share one object name: the block is found by
// its id first, then the box inside it.
QCheckBox* ProductBindingDialog::categoryBox(const std::string& categoryId) const {
    auto* block = body_->findChild<QWidget*>(bindingBlockName(categoryId));
    return block ? block->findChild<QCheckBox*>("categoryBox") : nullptr;
}

QLabel* ProductBindingDialog::categoryCount(const std::string& categoryId) const {
    auto* block = body_->findChild<QWidget*>(bindingBlockName(categoryId));
    return block ? block->findChild<QLabel*>("categoryCount") : nullptr;
}

// Product boxes carry their id in their own name, so one recursive search under body_ finds them,
// also in a collapsed block.
QCheckBox* ProductBindingDialog::productBox(const std::string& productId) const {
    return body_->findChild<QCheckBox*>(QString::fromStdString("product-" + productId));
}

QCoro::Task<void> ProductBindingDialog::loadBound() {
    QPointer<ProductBindingDialog> self(this);
    // A copy in the coroutine frame, so the function being run stays alive if the dialog is
    // destroyed during the read.
    auto read = store_.boundProductIds;
    std::vector<std::string> ids;
    try {
        auto reading = read();
        ids = co_await std::move(reading);
    } catch (const std::exception& e) {
        // Stays read-only: reopening reads again.
        kBindingDialogLog.warning("the bound products could not be read", e.what());
        co_return;
    }
    if (!self) co_return;
    // Replaces the whole set, so after a failed write this also corrects whatever the dialog held
    // before.
    bound_ = std::set<std::string>(ids.begin(), ids.end());
    loaded_ = true;
    refreshStates();
}

// Callers check that the dialog still exists before they call this. The reload matters most after
// a category write that stopped midway: if two of five products were written before the error, the
// stored two then show as bound.
QCoro::Task<void> ProductBindingDialog::writeFailed(std::string error) {
    kBindingDialogLog.warning("a product binding could not be written", error);
    showNotice(this, uiText(texts_(), "binding.error") + shownError(texts_(), error));
    auto reloading = loadBound();
    co_await std::move(reloading);
}

// Writes one binding, and changes bound_ only when the write has succeeded. Until then the box
// keeps showing the old state.
QCoro::Task<void> ProductBindingDialog::toggle(std::string productId, bool value) {
    QPointer<ProductBindingDialog> self(this);
    auto write = value ? store_.bind : store_.unbind;
    // Carries the error out of the handler, because co_await is not allowed inside a catch block.
    std::string failure;
    try {
        auto writing = write(productId);
        co_await std::move(writing);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!self) co_return;
    if (!failure.empty()) {
        auto reporting = writeFailed(std::move(failure));
        co_await std::move(reporting);
        co_return;
    }
    if (value)
        bound_.insert(productId);
    else
        bound_.erase(productId);
    refreshStates();
}

QCoro::Task<void> ProductBindingDialog::toggleCategory(std::vector<std::string> productIds,
                                                       bool value) {
    QPointer<ProductBindingDialog> self(this);
    auto write = value ? store_.bind : store_.unbind;
    // Only what changes is written, one statement per product.
    std::vector<std::string> changing;
    // Compared before the first write. With a and b bound out of a, b and c, binding the category
    // writes only c, and unbinding it writes only a and b.
    for (const std::string& id : productIds)
        if (bound_.contains(id) != value) changing.push_back(id);
    std::string failure;
    try {
        for (const std::string& id : changing) {
            auto writingOne = write(id);
            co_await std::move(writingOne);
            // Checked after each write: once the dialog is gone, the writes still left in the list
            // are not started.
            if (!self) co_return;
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!self) co_return;
    if (!failure.empty()) {
        auto reportingBlock = writeFailed(std::move(failure));
        co_await std::move(reportingBlock);
        co_return;
    }
    // Reached only when the whole list was written. Going over all the ids is harmless, since
    // inserting a present id or erasing an absent one changes nothing.
    for (const std::string& id : productIds) {
        if (value)
            bound_.insert(id);
        else
            bound_.erase(id);
    }
    refreshStates();
}

// Throws away the body's widgets and builds them again from products_ and categories_. It leaves
// bound_ alone, so ticks survive a catalogue change, but collapsed blocks open again.
void ProductBindingDialog::rebuild() {
    // takeAt returns null once the layout is empty. The stretch at the end has no widget, and
    // deleting null does nothing. Deleting a block's widget also deletes its boxes and their
    // connections.
    while (QLayoutItem* item = bodyLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const ServerLocalizations& t = texts_();
    if (!products_) {
        auto* loading = new QLabel(QStringLiteral("…"));
        loading->setObjectName("loading");
        loading->setAlignment(Qt::AlignCenter);
        bodyLayout_->addWidget(loading, 1);
        // The widgets of the old blocks are gone, so the list must not describe them any longer;
        // refreshStates then updates just the total.
        blocks_.clear();
        refreshStates();
        return;
    }
    // An empty catalogue that has arrived is told apart from one still awaited, which has no value
    // at all.
    if (products_->empty()) {
        QLabel* empty = italicLabel(uiText(t, "binding.empty"));
        empty->setObjectName("emptyCatalogue");
        empty->setAlignment(Qt::AlignCenter);
        bodyLayout_->addWidget(empty, 1);
        blocks_.clear();
        refreshStates();
        return;
    }
    blocks_ = categoryBlocks(*products_, categories_);
    for (const CategoryBlock& block : blocks_) {
        auto* blockView = new QWidget;
        blockView->setObjectName(bindingBlockName(block.categoryId));
        auto* blockColumn = new QVBoxLayout(blockView);
        blockColumn->setContentsMargins(0, 4, 0, 4);
        blockColumn->setSpacing(0);
        auto* head = new QHBoxLayout;
        auto* expand = new QToolButton;
        expand->setObjectName("expand");
        expand->setArrowType(Qt::DownArrow);
        expand->setAutoRaise(true);
        expand->setCheckable(true);
        expand->setChecked(true);
        head->addWidget(expand);
        auto* box = new QCheckBox;
        box->setObjectName("categoryBox");
        box->setTristate(true);
        head->addWidget(box);
        auto* title = new QLabel(block.title);
        title->setTextFormat(Qt::PlainText);
        QFont bold = title->font();
        bold.setWeight(QFont::Bold);
        title->setFont(bold);
        head->addWidget(title, 1);
        auto* count = new QLabel;
        count->setObjectName("categoryCount");
        head->addWidget(count);
        blockColumn->addLayout(head);
        auto* children = new QWidget;
        auto* childColumn = new QVBoxLayout(children);
        childColumn->setContentsMargins(40, 0, 0, 0);
        childColumn->setSpacing(2);
        std::vector<std::string> ids;
        for (const Product& product : block.products) {
            ids.push_back(product.id);
            auto* productBox = new QCheckBox(QString::fromStdString(product.name));
            productBox->setObjectName(QString::fromStdString("product-" + product.id));
            childColumn->addWidget(productBox);
            // clicked fires for the user's clicks and not for setChecked, so refreshStates can set
            // boxes without starting writes. The id is captured by value, as `product` belongs to
            // a list that the next rebuild replaces.
            connect(productBox, &QCheckBox::clicked, this, [this, id = product.id](bool checked) {
                refreshStates();  // shown as stored until the write is done
                toggle(id, checked);
            });
        }
        blockColumn->addWidget(children);
        connect(expand, &QToolButton::toggled, children, [expand, children](bool open) {
            expand->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            children->setVisible(open);
        });
        // The state Qt gives the three-state box on a click is ignored; the direction comes from
        // bound_. With 2 of 3 bound, `all` is false and the click binds the missing one; with 3 of
        // 3 it unbinds the three.
        connect(box, &QCheckBox::clicked, this, [this, ids] {
            bool all = !ids.empty();
            for (const std::string& id : ids)
                all = all && bound_.contains(id);
            refreshStates();
            toggleCategory(ids, !all);
        });
        bodyLayout_->addWidget(blockView);
    }
    bodyLayout_->addStretch(1);
    refreshStates();
}

void ProductBindingDialog::refreshStates() {
    // Counts the ids in bound_, including those without a product in the catalogue, so it can
    // exceed the sum of the block counts. Blank until the first read succeeds, to keep "not known"
    // apart from 0.
    count_->setText(loaded_ ? QString::number(bound_.size()) : QString());
    for (const CategoryBlock& block : blocks_) {
        int boundHere = 0;
        for (const Product& product : block.products) {
            const bool on = bound_.contains(product.id);
            boundHere += on ? 1 : 0;
            if (QCheckBox* box = productBox(product.id)) {
                box->setChecked(on);
                box->setEnabled(loaded_);
            }
        }
        const int total = static_cast<int>(block.products.size());
        if (QCheckBox* box = categoryBox(block.categoryId)) {
            // With 3 products, 3 bound gives a full tick, 1 or 2 the partial mark and 0 an empty
            // box; the label beside it reads for example "2 / 3".
            box->setCheckState(total > 0 && boundHere == total ? Qt::Checked
                               : boundHere > 0                 ? Qt::PartiallyChecked
                                                               : Qt::Unchecked);
            box->setEnabled(loaded_);
        }
        if (QLabel* count = categoryCount(block.categoryId))
            count->setText(QStringLiteral("%1 / %2").arg(boundHere).arg(total));
    }
}

}  // namespace kelmor::ui
