/*
 * Shows the KDS groups as cards and, unless the cloud manages them, lets the operator add, edit,
 * delete and bind them. Watches deliver the groups, the managed flag and the products; each
 * delivery replaces the kept copy and redraws what depends on it. A write does not touch the list
 * itself: the change shows when the watch delivers new groups. New groups, new products and a
 * closed binding dialog each start a lookup of the products bound to no group, and only the latest
 * lookup may fill the warning banner. The editor checks its input and keeps the result for the
 * section to read after it closes.
 */
#include "server/ui/kds_groups_section.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/group_list.h"
#include "server/ui/section_feeds.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

const Logger kKdsGroupsLog{"kds_groups_section"};

const QString kKdsColorError = QStringLiteral("Noto'g'ri rang: #RRGGBB formatida kiriting");

// Keeps the alpha, which QColor::name() would drop: red with alpha 128 gives "rgba(255,0,0,128)".
QString kdsCssRgba(const QColor& colour) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

// A radius of half the side turns the square into a circle: 16 px gets 8 px.
QLabel* kdsColourDot(const QColor& colour, int size) {
    auto* dot = new QLabel;
    dot->setFixedSize(size, size);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;")
                           .arg(kdsCssRgba(colour))
                           .arg(size / 2));
    return dot;
}

// The style is bound to the object name, which keeps the border and background off the labels
// inside, since a QLabel is a QFrame too. A banner renamed later would lose its style.
QFrame* kdsBanner(const QString& name, const QColor& background, const QColor& border) {
    auto* banner = new QFrame;
    banner->setObjectName(name);
    banner->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; "
                                         "border-radius: 10px; }")
                              .arg(name, background.name(), border.name()));
    return banner;
}

}  // namespace

// Reads the digits as one ARGB number: "#80E53935" gives 0x80E53935, alpha first. It is looser
// than isKdsColorText(), so a half-typed text can already have a preview. There is no colour for
// an empty text, for more than sixteen digits or for a character that is not a hex digit.
std::optional<QColor> kdsDisplayColor(const QString& text) {
    QString digits = text;
    const qsizetype hash = digits.indexOf(QLatin1Char('#'));
    if (hash >= 0) digits.remove(hash, 1);
    // Sixteen hex digits fill the 64 bits of `value`; one more would push the first one out.
    if (digits.isEmpty() || digits.size() > 16) return std::nullopt;
    quint64 value = 0;
    for (const QChar c : digits) {
        const int digit = QStringLiteral("0123456789abcdef").indexOf(c.toLower());
        if (digit < 0) return std::nullopt;
        value = (value << 4) | static_cast<quint64>(digit);
    }
    // Only the last eight digits count when there are more.
    quint32 argb = static_cast<quint32>(value & 0xFFFFFFFFu);
    // Seven characters is the length of "#RRGGBB", which names no alpha, so it is made opaque:
    // 0x00E53935 becomes 0xFFE53935.
    if (text.size() == 7) argb |= 0xFF000000u;
    return QColor::fromRgba(argb);
}

// The rule for what may be saved: the hash is required, with exactly six or eight digits after it.
// "#FFF" fails here, although kdsDisplayColor() gives a colour for it.
bool isKdsColorText(const QString& text) {
    static const QRegularExpression kForm(QStringLiteral("^#([0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})$"));
    return kForm.match(text).hasMatch();
}

// The order is shared with the editor's buttons: button i stands for colour i. The upper case
// matters as well, because the editor compares these texts with the field as written.
const std::vector<QString>& kdsSwatches() {
    static const std::vector<QString> kSwatches = {"#E53935", "#D81B60", "#8E24AA", "#3949AB",
                                                   "#1E88E5", "#00ACC1", "#43A047", "#FB8C00",
                                                   "#F4511E", "#6D4C41", "#546E7A", "#757575"};
    return kSwatches;
}

// ---- the editor ----

KdsGroupEditorDialog::KdsGroupEditorDialog(std::optional<KdsGroupEntry> existing,
                                           const ServerLocalizations& texts, QWidget* parent)
    : QDialog(parent) {
    setObjectName("kdsGroupEditor");
    const QString title = existing ? QStringLiteral("KDS guruhini tahrirlash")
                                   : QStringLiteral("KDS guruhi qo'shish");
    const GroupEditorFrame frame = groupEditorFrame(this, title, 420, 8);
    QVBoxLayout* column = frame.column;
    QWidget* form = frame.form;
    QVBoxLayout* fields = frame.fields;
    const GroupNameField name =
        addGroupNameField(fields, uiText(texts, "kds.name"),
                          existing ? QString::fromStdString(existing->name) : QString(),
                          uiText(texts, "kds.nameRequired"));
    name_ = name.field;
    nameError_ = name.error;
    name_->setPlaceholderText(QStringLiteral("Mas. \"Oshxona\", \"Bar\", \"Sushi\""));

    fields->addSpacing(4);
    fields->addWidget(new QLabel(QStringLiteral("Rang (ixtiyoriy)")));
    auto* swatchRow = new QHBoxLayout;
    swatchRow->setSpacing(4);
    // The buttons are stored in the order of kdsSwatches(), since ringedSwatch() and showColor()
    // pair the two by index.
    for (const QString& hex : kdsSwatches()) {
        auto* swatch = new QToolButton;
        swatch->setObjectName(QStringLiteral("swatch") + hex.mid(1));
        swatch->setFixedSize(28, 28);
        swatches_.push_back(swatch);
        swatchRow->addWidget(swatch);
        // `color_` is created further down, but this runs only on a click, after the constructor
        // is done. Setting a different text raises textChanged, which redraws the preview and the
        // rings.
        connect(swatch, &QToolButton::clicked, this, [this, hex] { color_->setText(hex); });
    }
    clear_ = new QToolButton;
    clear_->setObjectName("clearColor");
    clear_->setFixedSize(28, 28);
    clear_->setIcon(materialIcon("clear", palette::secondaryText()));
    clear_->setText(QStringLiteral("×"));
    clear_->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 14px; "
                                         "background: white; }")
                              .arg(palette::divider().name()));
    swatchRow->addWidget(clear_);
    swatchRow->addStretch(1);
    fields->addLayout(swatchRow);
    connect(clear_, &QToolButton::clicked, this, [this] { color_->clear(); });

    fields->addWidget(new QLabel(QStringLiteral("Hex rang kodi")));
    auto* colourRow = new QHBoxLayout;
    preview_ = new QLabel;
    preview_->setObjectName("colorPreview");
    preview_->setFixedSize(24, 24);
    colourRow->addWidget(preview_);
    // A stored colour goes in as it is, readable or not; save() is where it gets checked.
    color_ = new QLineEdit(existing && existing->color ? QString::fromStdString(*existing->color)
                                                       : QString());
    color_->setObjectName("color");
    color_->setPlaceholderText(QStringLiteral("#E53935"));
    colourRow->addWidget(color_, 1);
    fields->addLayout(colourRow);
    colorError_ = new QLabel(kKdsColorError);
    colorError_->setObjectName("colorError");
    colorError_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::error().name()));
    colorError_->hide();
    fields->addWidget(colorError_);
    fields->addStretch(1);
    // groupEditorFrame() left the form unplaced. It has to go in before the buttons to stand above
    // them.
    column->addWidget(form, 1);
    // Connected after the starting text is set, so that text is drawn by the explicit showColor()
    // at the end, when the widgets are all there.
    connect(color_, &QLineEdit::textChanged, this, [this] { showColor(); });

    QPushButton* save =
        groupFilledButton(uiText(texts, existing ? "kds.save" : "kds.create"), "check");
    addGroupEditorButtons(this, column, uiText(texts, "kds.cancel"), save);
    // The local button hides the method of the same name, hence `this->`.
    connect(save, &QPushButton::clicked, this, [this] { this->save(); });
    showColor();
}

// Null for an index outside the swatches, negative ones included.
QToolButton* KdsGroupEditorDialog::swatch(int index) const {
    return index >= 0 && index < static_cast<int>(swatches_.size()) ? swatches_[index] : nullptr;
}

// Compares the field untrimmed and by letter case, the same test that showColor() draws the ring
// by: "#E53935" finds the first swatch, "#e53935" finds none.
QToolButton* KdsGroupEditorDialog::ringedSwatch() const {
    for (std::size_t i = 0; i < swatches_.size(); ++i)
        if (kdsSwatches()[i] == color_->text()) return swatches_[i];
    return nullptr;
}

// The preview reads the trimmed text and turns transparent when it gives no colour. The rings use
// the text as typed, so at most one swatch has a ring, and a colour outside the palette leaves
// them all plain.
void KdsGroupEditorDialog::showColor() {
    const std::optional<QColor> shown = kdsDisplayColor(color_->text().trimmed());
    preview_->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; "
                                           "border-radius: 12px;")
                                .arg(shown ? kdsCssRgba(*shown) : QStringLiteral("transparent"),
                                     palette::divider().name()));
    for (std::size_t i = 0; i < swatches_.size(); ++i) {
        const QString& hex = kdsSwatches()[i];
        const bool ringed = hex == color_->text();
        swatches_[i]->setStyleSheet(
            QStringLiteral("QToolButton { background: %1; border-radius: 14px; border: %2; }")
                .arg(hex, ringed ? QStringLiteral("2px solid %1").arg(palette::primary().name())
                                 : QStringLiteral("none")));
    }
}

// Both fields are checked before leaving, so a blank name together with "#12345" shows both error
// lines at once. On false the dialog stays open and `data_` is untouched.
bool KdsGroupEditorDialog::save() {
    const QString name = name_->text().trimmed();
    const QString colour = color_->text().trimmed();
    const bool nameOk = !name.isEmpty();
    const bool colourOk = colour.isEmpty() || isKdsColorText(colour);
    nameError_->setVisible(!nameOk);
    colorError_->setVisible(!colourOk);
    if (!nameOk || !colourOk) return false;
    // Stored before accept(), because showEditor() reads it once the dialog has closed. An empty
    // colour field is kept as no colour, not as an empty string.
    data_ = KdsGroupData{.name = name.toStdString(),
                         .color =
                             colour.isEmpty() ? std::nullopt : std::optional(colour.toStdString())};
    accept();
    return true;
}

// ---- the section ----

KdsGroupsSection::KdsGroupsSection(KdsGroupsSources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)) {
    setObjectName("KdsGroupsSection");
    // A page with the margin and the scrolling of every section.
    QVBoxLayout* column = scrollingColumn(this);
    column->setSpacing(12);
    auto* top = new QHBoxLayout;
    top->addWidget(groupScreenTitle(QStringLiteral("KDS guruhlar")), 1);
    add_ = groupFilledButton(QStringLiteral("Guruh qo'shish"), "add");
    add_->setObjectName("addGroup");
    top->addWidget(add_);
    column->addLayout(top);
    // The returned task is dropped and the coroutine runs on by itself, so it can outlive the
    // section. That is why the coroutines below hold the section in a QPointer and test it after a
    // wait.
    connect(add_, &QPushButton::clicked, this, [this] { showEditor(std::nullopt); });

    auto* cloud = kdsBanner("cloudBanner", QColor(0xE3, 0xF0, 0xFD), QColor(0x90, 0xC2, 0xF5));
    auto* cloudRow = new QHBoxLayout(cloud);
    cloudRow->setContentsMargins(14, 12, 14, 12);
    auto* cloudIcon = new QLabel;
    cloudIcon->setPixmap(materialIcon("cloud_done", palette::information()).pixmap(24, 24));
    cloudRow->addWidget(cloudIcon, 0, Qt::AlignTop);
    auto* cloudTexts = new QVBoxLayout;
    auto* cloudTitle = new QLabel(QStringLiteral("Guruhlar back-office'dan boshqariladi"));
    QFont bold = cloudTitle->font();
    bold.setWeight(QFont::Bold);
    cloudTitle->setFont(bold);
    cloudTexts->addWidget(cloudTitle);
    auto* cloudBody = new QLabel(QStringLiteral(
        "Oshxona > Sozlamalar bo'limida guruh yarating va unga taomlarni biriktiring. Bu "
        "yerdagi ro'yxat har sinxronizatsiyada bulutnikiga tenglashtiriladi, shuning uchun "
        "mahalliy tahrir o'chirilgan."));
    cloudBody->setWordWrap(true);
    cloudTexts->addWidget(cloudBody);
    cloudRow->addLayout(cloudTexts, 1);
    cloudBanner_ = cloud;
    cloud->hide();
    column->addWidget(cloud);

    auto* amber = kdsBanner("unboundBanner", QColor(0xFF, 0xF4, 0xD6), QColor(0xF2, 0xC0, 0x4C));
    auto* amberRow = new QHBoxLayout(amber);
    amberRow->setContentsMargins(14, 12, 14, 12);
    auto* amberIcon = new QLabel;
    amberIcon->setPixmap(materialIcon("warning", palette::cloudUnreachable()).pixmap(24, 24));
    amberRow->addWidget(amberIcon, 0, Qt::AlignTop);
    auto* amberTexts = new QVBoxLayout;
    unboundTitle_ = new QLabel;
    unboundTitle_->setFont(bold);
    unboundTitle_->setWordWrap(true);
    amberTexts->addWidget(unboundTitle_);
    unboundText_ = new QLabel;
    unboundText_->setObjectName("unboundNames");
    unboundText_->setWordWrap(true);
    // Product names are data: as plain text, a name with markup in it is shown as written and not
    // taken for rich text.
    unboundText_->setTextFormat(Qt::PlainText);
    amberTexts->addWidget(unboundText_);
    QLabel* note = italicLabel(
        QStringLiteral("Bu mahsulotlar buyurtmada bo'lsa, hech qaysi KDS monitorida ko'rinmaydi."));
    note->setWordWrap(true);
    amberTexts->addWidget(note);
    amberRow->addLayout(amberTexts, 1);
    unboundBanner_ = amber;
    amber->hide();
    column->addWidget(amber);

    list_ = new QVBoxLayout;
    list_->setSpacing(12);
    column->addLayout(list_);
    column->addStretch(1);
    // Needs the add button, the cloud banner and the list made above. No groups have been
    // delivered yet, so this draws the waiting state.
    showGroups();

    // The watches start last, because their callbacks draw into the widgets above. Each one is
    // optional: without watchGroups, for instance, the list stays in its waiting state.
    if (sources_.watchCloudManaged)
        sources_.watchCloudManaged(this, [this](bool managed) {
            cloudManaged_ = managed;
            showGroups();
        });
    if (sources_.watchGroups)
        sources_.watchGroups(this, [this](std::vector<KdsGroupEntry> groups) {
            groups_ = std::move(groups);
            showGroups();
            // A group gone takes its bindings with it.
            checkUnbound();
        });
    // The cards show nothing of the products, so a new product list only renews the banner.
    if (sources_.catalog.products)
        sources_.catalog.products(this, [this](std::vector<Product> products) {
            products_ = std::move(products);
            checkUnbound();
        });
}

// A card takes its texts while it is built, so the cards are built anew instead of being
// relabelled. The texts come from the sources, not from the argument.
void KdsGroupsSection::retext(const ServerLocalizations&) {
    showGroups();
}

// The pointer lasts only until the next showGroups(), which deletes the cards and makes new ones.
SectionCard* KdsGroupsSection::card(const std::string& groupId) const {
    return findGroupCard(this, groupId);
}

// Redraws the whole list from `groups_` and `cloudManaged_`. Any change to either has to be
// followed by this call, since the cards themselves depend on the flag too.
void KdsGroupsSection::showGroups() {
    add_->setVisible(!cloudManaged_);
    cloudBanner_->setVisible(cloudManaged_);
    const ServerLocalizations& t = sources_.texts();
    // Both callbacks run before showGroupCards() returns, so `t` may be held by reference in the
    // first.
    showGroupCards(
        list_, groups_,
        [&t] {
            return emptyGroupsCard(
                uiText(t, "kds.empty"), materialIcon("monitor", palette::primary()),
                QStringLiteral("Hozircha KDS guruhlari yo'q. Ularni back-office > Oshxona > "
                               "Sozlamalar bo'limida yarating — keyingi sinxronizatsiyada bu "
                               "yerga tushadi."));
        },
        [this](const auto& group) { return groupCard(group); });
}

// Builds one card from the group and the current managed flag. Under cloud management the bind,
// edit and delete buttons are not created at all, so a change of the flag needs new cards.
QWidget* KdsGroupsSection::groupCard(const KdsGroupEntry& group) {
    const ServerLocalizations& t = sources_.texts();
    auto* trailing = new QWidget;
    QHBoxLayout* actions = groupCardActions(trailing, 4);
    // The dot needs a readable colour, while the row below prints the stored text whatever it is:
    // "red" gives no dot but still shows as "red". A missing or empty colour gives no dot and a
    // dash.
    const std::optional<QColor> colour = group.color && !group.color->empty()
                                             ? kdsDisplayColor(QString::fromStdString(*group.color))
                                             : std::nullopt;
    if (colour) {
        QLabel* dot = kdsColourDot(*colour, 16);
        dot->setObjectName("colorDot");
        actions->addWidget(dot);
    }
    if (!group.active) {
        // A display that follows this group shows nothing of it: said at a glance, in grey.
        auto* inactive = new StatusBadge(QStringLiteral("NOFAOL"), palette::inactive());
        inactive->setObjectName("inactiveBadge");
        actions->addWidget(inactive);
    }
    auto* order =
        new StatusBadge(QStringLiteral("#%1").arg(group.displayOrder), palette::information());
    order->setObjectName("displayOrder");
    actions->addWidget(order);
    if (!cloudManaged_) {
        auto* bind = groupCardAction("bind", "link", palette::primary(), uiText(t, "kds.bind"),
                                     QStringLiteral("⛓"));
        auto* edit = groupCardAction("edit", "edit", palette::primary(), uiText(t, "kds.edit"),
                                     QStringLiteral("✎"));
        auto* remove = groupCardAction("delete", "delete", palette::error(),
                                       uiText(t, "kds.delete"), QStringLiteral("✕"));
        actions->addWidget(bind);
        actions->addWidget(edit);
        actions->addWidget(remove);
        // Each handler has its own copy of the group, so it does not depend on `groups_`, which
        // the next delivery replaces.
        connect(bind, &QToolButton::clicked, this, [this, group] { bindProducts(group); });
        connect(edit, &QToolButton::clicked, this, [this, group] { showEditor(group); });
        connect(remove, &QToolButton::clicked, this, [this, group] { confirmDelete(group); });
    }
    // The qualifier is needed because the member function of the same name hides the free one.
    return ui::groupCard(
        group.id, QString::fromStdString(group.name),
        materialIcon("monitor", group.active ? palette::primary() : palette::inactive()),
        {{"color", QStringLiteral("Rang"),
          group.color && !group.color->empty() ? QString::fromStdString(*group.color)
                                               : QStringLiteral("—")},
         {"active", QStringLiteral("Faol"),
          group.active ? QStringLiteral("Ha") : QStringLiteral("Yo'q")},
         {"id", QStringLiteral("ID"), QString::fromStdString(group.id), true}},
        trailing);
}

// Finds the products that no group has and puts their names in the banner. It does nothing until a
// product list has come, so a delivery of groups that arrives first starts no lookup; the products
// start it later.
QCoro::Task<void> KdsGroupsSection::checkUnbound() {
    if (!products_ || !sources_.boundProducts) co_return;
    QPointer<KdsGroupsSection> self(this);
    // Numbers the run. With runs 1 and 2 both waiting, run 1 finds `checkRun_` at 2 when it
    // resumes and leaves without touching the banner, whichever of them finishes first.
    const int run = ++checkRun_;
    // Hides the banner for the length of the lookup, so names from an earlier list do not stand
    // there meanwhile.
    checking_ = true;
    showUnbound();
    std::vector<std::string> ids;
    for (const Product& product : *products_)
        ids.push_back(product.id);
    // The list and the callable are copied into the frame, because `products_` may be replaced and
    // the section destroyed during the wait.
    const std::vector<Product> products = *products_;
    auto lookup = sources_.boundProducts;
    std::optional<std::set<std::string>> bound;
    try {
        auto looking = lookup(ids);
        bound = co_await std::move(looking);
    } catch (const std::exception& e) {
        // `bound` stays without a value, which is different from a lookup that succeeds with an
        // empty set: in that case all the products count as unbound.
        kKdsGroupsLog.warning("the unbound products could not be looked up", e.what());
    }
    // A newer check (a newer list) wins; a failed one leaves the banner hidden.
    if (!self || run != checkRun_ || !bound) co_return;
    // No wait follows, so the section stays valid to the end. With products A, B and C and only B
    // bound, A and C are kept, in the order of the product list.
    unbound_.clear();
    for (const Product& product : products)
        if (!bound->contains(product.id)) unbound_.push_back(product.name);
    checking_ = false;
    showUnbound();
}

// A failed lookup leaves `checking_` set, so the banner stays hidden until a later one succeeds.
// The texts are renewed only when the banner is to be shown.
void KdsGroupsSection::showUnbound() {
    const bool shown = !checking_ && !unbound_.empty() && products_ && !products_->empty();
    if (shown) {
        unboundTitle_->setText(
            QStringLiteral("KDS guruhga biriktirilmagan mahsulotlar (%1 ta)").arg(unbound_.size()));
        QStringList names;
        for (const std::string& name : unbound_)
            names << QString::fromStdString(name);
        unboundText_->setText(names.join(", "));
    }
    unboundBanner_->setVisible(shown);
}

// Adds a group when `existing` is empty and edits it otherwise. The entry is taken by value, since
// the card whose button was clicked may be deleted while the editor is open.
QCoro::Task<void> KdsGroupsSection::showEditor(std::optional<KdsGroupEntry> existing) {
    QPointer<KdsGroupsSection> self(this);
    // The dialog belongs to the window, not to the section, so either can go without the other.
    // After the wait both are tested: the data is missing after a cancel, and the section may have
    // been destroyed.
    auto editing = awaitGroupEditor(new KdsGroupEditorDialog(existing, sources_.texts(), window()),
                                    [](KdsGroupEditorDialog& editor) { return editor.data(); });
    const std::optional<KdsGroupData> data = co_await std::move(editing);
    if (!data || !self) co_return;
    KdsGroupEntry entry;
    // An edit keeps the id and the display order. A new group gets a random UUID without braces
    // and the order 0.
    entry.id =
        existing ? existing->id : QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    entry.name = data->name;
    entry.color = data->color;
    entry.displayOrder = existing ? existing->displayOrder : 0;
    // An inactive group stays inactive: the editor changes name and colour only.
    entry.active = existing ? existing->active : true;
    // The callable and the entry are copied into the lambda, so the write does not need the
    // section; `this` is passed only to show the notice, and writeGroup() holds it as a guarded
    // pointer.
    QCoro::Task<void> writing = writeGroup(
        this, [save = sources_.saveGroup, entry] { return save(entry); }, sources_.texts,
        [name = QString::fromStdString(entry.name)](const ServerLocalizations&) {
            return QStringLiteral("Guruh \"%1\" saqlandi").arg(name);
        },
        "kds.error", kKdsGroupsLog, "a KDS group could not be saved");
    co_await std::move(writing);
}

QCoro::Task<void> KdsGroupsSection::confirmDelete(KdsGroupEntry group) {
    QPointer<KdsGroupsSection> self(this);
    // This reference is used only before the wait. The notice gets its texts through the function
    // handed to writeGroup().
    const ServerLocalizations& t = sources_.texts();
    const QString name = QString::fromStdString(group.name);
    auto asking = askYesNo(window(), QStringLiteral("\"%1\" o'chirilsinmi?").arg(name),
                           QStringLiteral("Guruh va unga biriktirilgan barcha mahsulot "
                                          "bog'lanishlari olib tashlanadi."),
                           uiText(t, "kds.delete"), uiText(t, "kds.cancel"), YesKind::destructive);
    const bool yes = co_await std::move(asking);
    // A yes that arrives after the section has gone deletes nothing.
    if (!yes || !self) co_return;
    QCoro::Task<void> writing = writeGroup(
        this, [remove = sources_.removeGroup, id = group.id] { return remove(id); }, sources_.texts,
        [name](const ServerLocalizations&) {
            return QStringLiteral("Guruh \"%1\" o'chirildi").arg(name);
        },
        "kds.error", kKdsGroupsLog, "a KDS group could not be deleted");
    co_await std::move(writing);
}

// Opens nothing when the sources offer no bindings.
QCoro::Task<void> KdsGroupsSection::bindProducts(KdsGroupEntry group) {
    if (!sources_.bindings) co_return;
    QPointer<KdsGroupsSection> self(this);
    // `group` lives in this coroutine's frame, so the name passed by reference stays valid while
    // the dialog is open.
    co_await bindGroupProducts(window(), group.name, sources_.bindings(group.id), sources_.catalog,
                               sources_.texts);
    // What was bound or unbound there shows in the banner at once.
    if (self) self->checkUnbound();
}

}  // namespace kelmor::ui
