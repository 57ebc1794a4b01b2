/*
 * Draws one card for the signed-in profile and one for the branch, from three watched values:
 * configuration, session and branch list. Each callback stores the new value and rebuilds the
 * cards that depend on it, so pointers to rows and buttons are good only until the next drawing. A
 * branch change runs as a coroutine from the picker through changeBranch to the notice and the
 * pull. It does not write the section's stored values itself: the cards follow when the watches
 * report new ones.
 */
#include "server/ui/organization_section.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/branch_picker_dialog.h"
#include "server/ui/card_body.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

const Logger kOrganizationLog{"organization_section"};

// The texts used until retext() brings others. The static object lives as long as the program, so
// the section can keep a plain pointer to it.
const ServerLocalizations& organizationDefaultTexts() {
    static const ServerLocalizationsUz uz;
    return uz;
}

QString orgText(const std::string& text) {
    return QString::fromStdString(text);
}

// The object name "row." + key is what row() searches for, so a key changed here must be changed
// for its callers too.
KvRow* organizationRow(QVBoxLayout* body, const QString& key, const QString& label,
                       const QString& value, bool monospace = false) {
    auto* row = new KvRow(label, value, monospace);
    row->setObjectName("row." + key);
    body->addWidget(row);
    return row;
}

// The stretch after the badge takes the spare width, so the badge keeps its own size at the left
// edge.
void organizationBadge(QVBoxLayout* body, const QString& name, const QString& text,
                       const QColor& colour) {
    auto* badge = new StatusBadge(text, colour);
    badge->setObjectName(name);
    auto* line = new QHBoxLayout;
    line->addWidget(badge);
    line->addStretch(1);
    body->addLayout(line);
}

QLabel* organizationTitle(const QString& text, const QString& name) {
    auto* title = new QLabel(text);
    title->setObjectName(name);
    title->setTextFormat(Qt::PlainText);
    QFont f = title->font();
    f.setPointSizeF(f.pointSizeF() * 1.2);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    return title;
}

// Searches depth first through what the layout holds now and returns the first match, or null. The
// step into nested layouts is needed because the sign-in button sits in a line layout of its own
// inside the card body. Spacers are neither widget nor layout and are passed over.
template <typename T> T* findInLayout(QLayout* layout, const QString& name) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (auto* w = item->widget()) {
            // findChild looks at descendants only, so the widget itself is tested first, for both
            // type and name.
            if (auto* hit = qobject_cast<T*>(w); hit && w->objectName() == name) return hit;
            if (auto* inner = w->findChild<T*>(name)) return inner;
        } else if (item->layout()) {
            if (auto* hit = findInLayout<T>(item->layout(), name)) return hit;
        }
    }
    return nullptr;
}

}  // namespace

// The cards and their layouts are built before any watch is started, so a callback that arrives
// during the subscription already has somewhere to draw.
OrganizationSection::OrganizationSection(OrganizationSources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)), texts_(&organizationDefaultTexts()) {
    setObjectName("OrganizationSection");
    QVBoxLayout* column = scrollingSectionColumn(this, "OrganizationPage");

    QWidget* orgBody = cardBodyColumn("organizationBody");
    // The cast is unchecked: it relies on cardBodyColumn giving its widget a QVBoxLayout.
    orgBody_ = static_cast<QVBoxLayout*>(orgBody->layout());
    orgCard_ = new SectionCard({}, materialIcon("business", palette::primary()), orgBody);
    column->addWidget(orgCard_);

    QWidget* branchBody = cardBodyColumn("branchBody");
    branchBody_ = static_cast<QVBoxLayout*>(branchBody->layout());
    auto* trailing = new QWidget;
    trailing_ = new QHBoxLayout(trailing);
    trailing_->setContentsMargins(0, 0, 0, 0);
    branchCard_ =
        new SectionCard({}, materialIcon("store", palette::primary()), branchBody, trailing);
    column->addWidget(branchCard_);
    column->addStretch(1);

    // A watch that was not supplied is skipped, and its stored value then keeps its initial state.
    if (sources_.config) {
        sources_.config(this, [this](const Followed<ServerConfig>& config) {
            config_ = config;
            renderBranch();
        });
    }
    // The session redraws the branch card as well, because the profile's branch id stands in when
    // the configuration has none.
    if (sources_.session) {
        sources_.session(this, [this](const SessionState& session) {
            session_ = session;
            renderOrganization();
            renderBranch();
        });
    }
    if (sources_.branches) {
        sources_.branches(this, [this](const Followed<OrderedJson>& branches) {
            branches_ = branches;
            renderBranch();
        });
    }
    // The cards were created with empty titles; this sets them and draws both bodies even if no
    // watch has reported yet.
    retext(*texts_);
}

// Only the address of the texts is kept, so the object must outlive its use here. Both cards are
// redrawn because their labels were fixed when the widgets were made.
void OrganizationSection::retext(const ServerLocalizations& texts) {
    texts_ = &texts;
    orgCard_->setTitle(uiText(texts, "org.title"));
    branchCard_->setTitle(uiText(texts, "branch.title"));
    renderOrganization();
    renderBranch();
}

QPushButton* OrganizationSection::changeButton() const {
    return findInLayout<QPushButton>(trailing_, "changeBranch");
}

QPushButton* OrganizationSection::reloginButton() const {
    return findInLayout<QPushButton>(orgBody_, "relogin");
}

// The organisation card is searched first. Both cards can have a "phone" row, so that key gives
// the user's phone when it is shown and the branch's phone otherwise.
KvRow* OrganizationSection::row(const QString& key) const {
    for (QLayout* body : {static_cast<QLayout*>(orgBody_), static_cast<QLayout*>(branchBody_)}) {
        if (auto* hit = findInLayout<KvRow>(body, "row." + key)) return hit;
    }
    return nullptr;
}

// Appends to the organisation card without clearing it; renderOrganization() has emptied the body
// just before.
void OrganizationSection::reloginPrompt(const QString& message) {
    const ServerLocalizations& texts = *texts_;
    auto* box = new QFrame;
    box->setObjectName("reloginBox");
    QColor tint = palette::attention();
    // The #reloginBox selector keeps the border and background off the labels inside. %1, %2 and
    // %3 each occur twice, and one arg() call fills both places, so three calls colour the fill at
    // 0.12 and the border at 0.4 opacity.
    box->setStyleSheet(QStringLiteral("#reloginBox { background: rgba(%1,%2,%3,0.12); border: 1px "
                                      "solid rgba(%1,%2,%3,0.4); border-radius: 8px; }")
                           .arg(tint.red())
                           .arg(tint.green())
                           .arg(tint.blue()));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 10);
    auto* icon = new QLabel;
    icon->setPixmap(materialIcon("warning", palette::attention()).pixmap(20, 20));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* text = new QLabel(message);
    text->setObjectName("reloginMessage");
    text->setWordWrap(true);
    // The message can carry error text, which plain format shows as it is instead of reading it as
    // markup.
    text->setTextFormat(Qt::PlainText);
    row->addWidget(text, 1);
    orgBody_->addWidget(box);
    orgBody_->addSpacing(12);
    auto* button =
        new QPushButton(materialIcon("login", Qt::white), uiText(texts, "relogin.action"));
    button->setObjectName("relogin");
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: "
                                         "none; border-radius: 8px; padding: 8px 16px; }")
                              .arg(palette::primary().name()));
    // Nobody signed in: the login screen. A session that failed to build is built again from
    // what is stored. Neither signs anything out or wipes anything.
    const bool signedOut = session_.isReady() && !session_.value;
    // signedOut is fixed when the button is drawn; a new session state redraws the card with a new
    // button. Signed out with a listener on the signal, a click emits it. Signed out without a
    // listener, or after a failed session, it calls reloadSession if there is one.
    connect(button, &QPushButton::clicked, this, [this, signedOut] {
        if (signedOut && receivers(SIGNAL(signInRequested())) > 0) {
            emit signInRequested();
        } else if (sources_.reloadSession) {
            sources_.reloadSession();
        }
    });
    auto* line = new QHBoxLayout;
    line->addStretch(1);
    line->addWidget(button);
    orgBody_->addLayout(line);
}

// Clears the body, then draws exactly one of four things: a spinner while pending, the prompt with
// the error, the prompt for no session, or the profile. The value is read only after the first two
// states are ruled out.
void OrganizationSection::renderOrganization() {
    const ServerLocalizations& texts = *texts_;
    clearCardLayout(orgBody_);
    if (session_.state == SessionState::State::pending) {
        orgBody_->addWidget(loadingSpinner());
        return;
    }
    if (session_.state == SessionState::State::failed) {
        reloginPrompt("Auth: " + shownError(*texts_, session_.error));
        return;
    }
    if (!session_.value) {
        reloginPrompt(uiText(texts, "org.noSession"));
        return;
    }
    const ProfileDto& profile = *session_.value;
    // A missing name and an empty one are treated alike: both show the "org.noName" text.
    const bool named = profile.organizationName && !profile.organizationName->empty();
    orgBody_->addWidget(
        organizationTitle(named ? orgText(*profile.organizationName) : uiText(texts, "org.noName"),
                          "organizationName"));
    orgBody_->addSpacing(12);
    organizationRow(orgBody_, "user", uiText(texts, "org.user"), orgText(profile.fullName));
    organizationRow(orgBody_, "role", uiText(texts, "org.role"),
                    orgText(systemRoleLabel(profile.roleName, profile.roleDisplayName, texts)));
    if (profile.email && !profile.email->empty())
        organizationRow(orgBody_, "email", "Email", orgText(*profile.email));
    if (profile.phone && !profile.phone->empty())
        organizationRow(orgBody_, "phone", uiText(texts, "common.phone"), orgText(*profile.phone));
}

// Settles the change button first and the card body second. The body has many early returns, and
// none of them may leave an outdated button in the header.
void OrganizationSection::renderBranch() {
    const ServerLocalizations& texts = *texts_;
    clearCardLayout(trailing_);
    // The size counts only for a ready list that is an array. One branch gives no button, two give
    // one.
    const bool listed = branches_.isReady() && branches_.value.is_array();
    if (listed && branches_.value.size() >= 2) {
        auto* change = new QPushButton(materialIcon("swap_horiz", palette::primary()),
                                       uiText(texts, "branch.change"));
        change->setObjectName("changeBranch");
        change->setFlat(true);
        change->setCursor(Qt::PointingHandCursor);
        change->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; }")
                                  .arg(palette::primary().name()));
        connect(change, &QPushButton::clicked, this, [this] { showBranchPicker(); });
        trailing_->addWidget(change);
    }
    clearCardLayout(branchBody_);
    if (config_.state == Followed<ServerConfig>::State::pending) {
        branchBody_->addWidget(loadingSpinner());
        return;
    }
    if (config_.state == Followed<ServerConfig>::State::failed) {
        organizationBadge(
            branchBody_, "branchBadge",
            fill(uiText(texts, "common.error"), "error", shownError(texts, config_.error)),
            palette::error());
        return;
    }
    // The configured branch wins and the profile's is the fallback. With no branch in the
    // configuration and "b7" in the profile, id becomes "b7"; with "a1" configured, the profile is
    // not consulted. A missing value becomes empty text, so missing and empty take the same path.
    std::string id = config_.value.branchId.value_or("");
    if (id.empty() && session_.isReady() && session_.value)
        id = session_.value->branchId.value_or("");
    if (id.empty()) {
        organizationBadge(branchBody_, "branchBadge", uiText(texts, "branch.none"),
                          palette::attention());
        return;
    }
    const QString shownId = orgText(id);
    // From here the id is known, so it is shown even while the list that would give its name is
    // pending or cannot be matched.
    if (branches_.state == Followed<OrderedJson>::State::pending) {
        organizationRow(branchBody_, "branchId", "Filial ID", shownId, true);
        branchBody_->addSpacing(8);
        organizationBadge(branchBody_, "branchBadge", uiText(texts, "branch.loading"),
                          palette::attention());
        return;
    }
    if (branches_.state == Followed<OrderedJson>::State::failed) {
        organizationBadge(
            branchBody_, "branchBadge",
            fill(uiText(texts, "branch.error"), "error", shownError(texts, branches_.error)),
            palette::error());
        return;
    }
    // Points into branches_.value, so it is good only within this call; a new list would leave it
    // dangling.
    const OrderedJson* found = nullptr;
    if (branches_.value.is_array()) {
        for (const OrderedJson& branch : branches_.value) {
            // The first entry with this id is taken. A list that is not an array skips the search
            // and ends in the "branch.notCached" badge, as an unknown id does.
            if (branchField(branch, "id") == id) {
                found = &branch;
                break;
            }
        }
    }
    if (!found) {
        organizationRow(branchBody_, "branchId", "Filial ID", shownId, true);
        branchBody_->addSpacing(8);
        organizationBadge(branchBody_, "branchBadge", uiText(texts, "branch.notCached"),
                          palette::attention());
        return;
    }
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* icon = new QLabel;
    icon->setPixmap(materialIcon("store", palette::primary()).pixmap(22, 22));
    header->addWidget(icon);
    const std::string name = branchField(*found, "name");
    header->addWidget(organizationTitle(
        name.empty() ? uiText(texts, "branch.unnamed") : orgText(name), "branchName"));
    const bool active = branchActive(*found);
    auto* badge = new StatusBadge(uiText(texts, active ? "branch.active" : "branch.inactive"),
                                  active ? palette::running() : palette::inactive());
    badge->setObjectName("activeBadge");
    header->addWidget(badge);
    header->addStretch(1);
    branchBody_->addLayout(header);
    branchBody_->addSpacing(12);
    const std::string address = branchField(*found, "address");
    // Address and phone get a row only when they have text, so row() returns null for an absent
    // address.
    if (!address.empty()) organizationRow(branchBody_, "address", "Manzil", orgText(address));
    const std::string phone = branchField(*found, "phone");
    if (!phone.empty())
        organizationRow(branchBody_, "phone", uiText(texts, "common.phone"), orgText(phone));
    organizationRow(branchBody_, "branchId", "Filial ID", shownId, true);
}

// Runs picker, change, notice and pull in that order. The section may be destroyed at either
// co_await, so self is tested before members are used again.
QCoro::Task<void> OrganizationSection::showBranchPicker() {
    QPointer<OrganizationSection> self(this);
    if (!branches_.isReady() || !config_.isReady()) co_return;
    // A copy, because branches_ can be replaced while the dialog is open. The picker, the change
    // and the final notice all work from this same list.
    const OrderedJson branches = branches_.value;
    // Taken from the configuration alone, without the profile fallback that the card uses. If the
    // card shows "b7" only through the profile, current is empty, and choosing "b7" still goes
    // through changeBranch.
    const std::string current = config_.value.branchId.value_or("");
    const ServerLocalizations& texts = *texts_;
    const std::optional<std::string> chosen =
        co_await BranchPickerDialog::pick(window(), branches, current, false, texts);
    // Ends quietly when the section is gone, the picker returned no choice, or the choice equals
    // the configured branch.
    if (!self || !chosen || *chosen == current) co_return;
    // Copied into the coroutine's frame, so the actions stay usable after the await even if the
    // section and its sources_ are gone.
    BranchActions actions = sources_.branch;
    std::optional<std::string> failure;
    BranchChange outcome = BranchChange::cancelled;
    // Whatever is thrown is turned into text here, so it does not leave the coroutine and is
    // reported below.
    try {
        outcome = co_await changeBranch(QPointer<QWidget>(this), actions, current, *chosen,
                                        branches, texts);
    } catch (...) {
        failure = currentExceptionText();
    }
    if (failure) {
        // Nothing is pulled after a failed change: the stored branch is still the old one.
        kOrganizationLog.warning("the branch could not be changed", *failure);
        // The log line above is written in any case; the notice needs the section for its window
        // and its current texts.
        if (self)
            showNotice(self->window(), fill(uiText(*self->texts_, "common.error"), "error",
                                            shownError(*self->texts_, *failure)));
        co_return;
    }
    // Any outcome other than changed ends here, with neither notice nor pull.
    if (outcome != BranchChange::changed) co_return;
    if (!self) co_return;
    showNotice(self->window(), fill(uiText(*self->texts_, "branch.selected"), "name",
                                    orgText(branchDisplayName(branches, *chosen))));
    // The zero timer starts the pull from the event loop, after this coroutine has moved on. Its
    // context is the window rather than the section, so showing another section does not cancel
    // it, while destroying the window does.
    if (actions.startBootstrapPull)
        QTimer::singleShot(0, self->window(), actions.startBootstrapPull);
}

}  // namespace kelmor::ui
