/*
 * Shows which clients are connected to the LAN server and the limits it runs under, as widgets
 * rebuilt from watched data. Each watch callback stores the newest face in a member and then calls
 * a draw method, which empties its card body and fills it again from that member, so no tile or
 * row is updated in place. A language change takes the same route: retext sets the localised card
 * titles and runs the draw methods over the stored faces. The constructors create the card bodies
 * before they subscribe, because the draw methods write into them.
 */
#include "server/ui/connections_section.h"

#include "server/l10n/server_localizations.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

// Hands back two things: the widget through the reference, for a SectionCard, and its layout as
// the result, which the section keeps for redrawing. A second call with the same variable
// overwrites the pointer, so the card for the first body has to be built before that call.
QVBoxLayout* connectionsCardBody(QWidget*& body) {
    body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return layout;
}

// The match is exact and case-sensitive. Paired spellings share an icon, so "pos" looks like
// "cashier" and "kds" like "kitchen"; anything else, an empty role included, gets the generic
// device icon.
QString connectionRoleIcon(const std::string& role) {
    if (role == "cashier" || role == "pos") return QStringLiteral("point_of_sale");
    if (role == "kitchen" || role == "kds") return QStringLiteral("kitchen");
    if (role == "cfd") return QStringLiteral("tv");
    if (role == "waiter") return QStringLiteral("restaurant");
    return QStringLiteral("devices_other");
}

QProgressBar* connectionsSpinner() {
    auto* spinner = new QProgressBar;
    // A range of 0 to 0 puts QProgressBar into its busy animation, as there is no progress to
    // measure while a face is loading.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumHeight(6);
    return spinner;
}

QLabel* connectionsErrorLabel(const ServerLocalizations& texts, const std::string& error) {
    auto* label = new QLabel(errorText(texts, error));
    label->setObjectName("connectionsError");
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(palette::error().name()));
    return label;
}

// Lays the tile out on a three-column grid: the avatar beside the first two rows, the names in the
// middle, the badge and connect time on the right, and the ids in a third row under the last two
// columns.
QWidget* connectionTile(const ServerLocalizations& texts, const ClientConnection& c) {
    auto* tile = new QFrame;
    tile->setObjectName("connectionTile");
    // The selector names this one frame by its object name. QLabel is a QFrame too, so a bare
    // QFrame rule would also draw the border around the labels inside.
    tile->setStyleSheet(QStringLiteral("QFrame#connectionTile { border: 1px solid %1; "
                                       "border-radius: 8px; background: #FAFBFC; }")
                            .arg(palette::divider().name()));
    auto* grid = new QGridLayout(tile);
    grid->setContentsMargins(12, 10, 12, 10);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(2);

    auto* avatar = new QLabel;
    avatar->setFixedSize(40, 40);
    avatar->setAlignment(Qt::AlignCenter);
    avatar->setPixmap(materialIcon(connectionRoleIcon(c.role), palette::primary()).pixmap(22, 22));
    // A radius of 20 is half the fixed side of 40, which turns the square label into a circle;
    // change the two together.
    avatar->setStyleSheet(QStringLiteral("background: #DCE8FB; border-radius: 20px;"));
    grid->addWidget(avatar, 0, 0, 2, 1, Qt::AlignTop);

    const QString role = roleTitle(texts, c.role);
    const QString address = QString::fromStdString(c.remoteAddress);
    // An employee name that is absent or empty moves the role up into the title and leaves the
    // address alone below. With a name, the title is the name and the subtitle reads role, bullet,
    // address.
    const bool named = c.employeeName && !c.employeeName->empty();
    auto* title = new QLabel(named ? QString::fromStdString(*c.employeeName) : role);
    title->setObjectName("tileTitle");
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    grid->addWidget(title, 0, 1);
    auto* subtitle = new QLabel(named ? role + QStringLiteral(" • ") + address : address);
    subtitle->setObjectName("tileSubtitle");
    subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
    grid->addWidget(subtitle, 1, 1);

    auto* online = new StatusBadge(QStringLiteral("online"), palette::running());
    online->setObjectName("tileOnline");
    grid->addWidget(online, 0, 2, Qt::AlignRight);
    auto* time = new QLabel(clockText(c.connectedAt));
    time->setObjectName("tileTime");
    time->setStyleSheet(QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
    grid->addWidget(time, 1, 2, Qt::AlignRight);

    const QString device = QString::fromStdString(c.deviceId);
    // Both values go into one arg call, which replaces the two markers in a single pass, so a
    // percent sign followed by a digit inside an employee id is not taken for a marker. Employee 7
    // on device T1 gives "employee:7 • device:T1"; without an employee id only the device part
    // remains.
    const QString id = c.employeeId && !c.employeeId->empty()
                           ? QStringLiteral("employee:%1 • device:%2")
                                 .arg(QString::fromStdString(*c.employeeId), device)
                           : QStringLiteral("device:") + device;
    auto* idRow = new QHBoxLayout;
    idRow->setSpacing(6);
    auto* print = new QLabel;
    print->setPixmap(materialIcon("fingerprint", palette::secondaryText()).pixmap(14, 14));
    idRow->addWidget(print);
    auto* idText = new QLabel(id);
    idText->setObjectName("tileIds");
    idText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono(QStringLiteral("monospace"));
    // The hint lets Qt choose another fixed-width font where no family called "monospace" is
    // installed.
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSizeF(idText->font().pointSizeF() * 0.9);
    idText->setFont(mono);
    idRow->addWidget(idText, 1);
    grid->addLayout(idRow, 2, 1, 1, 2);
    // Only the middle column stretches, so spare width goes to the names and the badge and time
    // stay at the right edge.
    grid->setColumnStretch(1, 1);
    return tile;
}

}  // namespace

// Converts to local time before splitting into fields, then pads each field to two digits in base
// 10, so hour 9, minute 5 and second 3 keep their leading zeros.
QString clockText(const DateTime& at) {
    const DateTimeFields f = fieldsOf(at.toLocal());
    return QStringLiteral("%1:%2:%3")
        .arg(f.hour, 2, 10, QLatin1Char('0'))
        .arg(f.minute, 2, 10, QLatin1Char('0'))
        .arg(f.second, 2, 10, QLatin1Char('0'));
}

// A known role becomes part of a text key, such as "watch.role.kds" for "kds". The list keeps
// other roles from being looked up as keys, so a new role needs an entry here as well as its text.
QString roleTitle(const ServerLocalizations& texts, const std::string& role) {
    // Every kind a terminal may name in its "/ws" address: the README's "pos" and "kds" too.
    if (role == "cashier" || role == "kitchen" || role == "cfd" || role == "waiter" ||
        role == "pos" || role == "kds")
        return uiText(texts, "watch.role." + role);
    return QString::fromStdString(role);
}

// The card and badge exist before the watch is set up, so a watch that delivers its first face
// during the call already finds them in place.
ConnectionsSection::ConnectionsSection(ConnectionsSources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)) {
    setObjectName("ConnectionsSection");
    QVBoxLayout* column = scrollingColumn(this);
    QWidget* body = nullptr;
    body_ = connectionsCardBody(body);
    badge_ = new StatusBadge(QString(), palette::inactive());
    badge_->setObjectName("connectionCount");
    card_ = new SectionCard(QString(), materialIcon("devices", palette::primary()), body, badge_);
    column->addWidget(card_);
    column->addStretch(1);
    if (sources_.connections)
        sources_.connections(this, [this](const Face<ConnectionList>& face) {
            list_ = face;
            draw(texts());
        });
    // Sets the card title, which was created empty, and draws whatever list_ holds at this point,
    // even when no connection source was supplied.
    retext(texts());
}

// Returns a reference, so the fallback is a static object that outlives the call. It serves only
// when no text source was supplied.
const ServerLocalizations& ConnectionsSection::texts() const {
    static const ServerLocalizationsUz kFallback;
    return sources_.texts ? sources_.texts() : kFallback;
}

void ConnectionsSection::retext(const ServerLocalizations& texts) {
    card_->setTitle(uiText(texts, "watch.connections.title"));
    draw(texts);
}

// Runs for a new list and for a language change alike. The badge is set before the state checks
// because it stays visible in the loading, error and empty states too.
void ConnectionsSection::draw(const ServerLocalizations& texts) {
    clearLayout(body_);
    // Loading and error count as 0, so the badge takes the inactive colour then; three connections
    // give 3 in the running colour.
    const int count = list_.isData() ? static_cast<int>(list_.value.size()) : 0;
    badge_->setText(
        fill(uiText(texts, "watch.connections.count"), "count", QString::number(count)));
    badge_->setColour(count > 0 ? palette::running() : palette::inactive());
    if (list_.isLoading()) {
        body_->addWidget(connectionsSpinner());
        return;
    }
    if (list_.isError()) {
        body_->addWidget(connectionsErrorLabel(texts, list_.error));
        return;
    }
    // The value is read as a list only here, after loading and error have returned. An empty list
    // is a normal result and gets its own text instead of a blank card.
    if (list_.value.empty()) {
        QLabel* empty = italicLabel(uiText(texts, "watch.connections.empty"));
        empty->setObjectName("connectionsEmpty");
        body_->addWidget(empty);
        return;
    }
    for (const ClientConnection& c : list_.value)
        body_->addWidget(connectionTile(texts, c));
}

// One body pointer serves three cards in turn, so each card is built from it before the next
// connectionsCardBody call replaces it. Only the lifecycle card is kept in a member, as its title
// is the only localised one.
LimitationsSection::LimitationsSection(LimitationsSources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)) {
    setObjectName("LimitationsSection");
    QVBoxLayout* column = scrollingColumn(this);
    QWidget* body = nullptr;
    rateBody_ = connectionsCardBody(body);
    column->addWidget(new SectionCard(QStringLiteral("Rate limit"),
                                      materialIcon("speed", palette::primary()), body));
    concurrencyBody_ = connectionsCardBody(body);
    column->addWidget(new SectionCard(QStringLiteral("Concurrency"),
                                      materialIcon("group", palette::primary()), body));
    lifecycleBody_ = connectionsCardBody(body);
    lifecycleCard_ = new SectionCard(QString(), materialIcon("schedule", palette::primary()), body);
    column->addWidget(lifecycleCard_);
    column->addStretch(1);
    // The two watches redraw separate cards: the connection list touches only concurrency and the
    // configuration only lifecycle.
    if (sources_.connections)
        sources_.connections(this, [this](const Face<ConnectionList>& face) {
            list_ = face;
            drawConcurrency(texts());
        });
    if (sources_.config)
        sources_.config(this, [this](const Face<ServerConfig>& face) {
            config_ = face;
            drawLifecycle(texts());
        });
    retext(texts());
}

const ServerLocalizations& LimitationsSection::texts() const {
    static const ServerLocalizationsUz kFallback;
    return sources_.texts ? sources_.texts() : kFallback;
}

void LimitationsSection::retext(const ServerLocalizations& texts) {
    lifecycleCard_->setTitle(uiText(texts, "watch.limits.lifecycle"));
    drawRate(texts);
    drawConcurrency(texts);
    drawLifecycle(texts);
}

// The limiter figures come from sources_ and have no watch, so this card is redrawn only by
// retext.
void LimitationsSection::drawRate(const ServerLocalizations& texts) {
    clearLayout(rateBody_);
    auto* capacity = new KvRow(QStringLiteral("Bucket capacity"),
                               fill(uiText(texts, "watch.limits.capacity"), "count",
                                    QString::number(sources_.bucketCapacity)));
    capacity->setObjectName("bucketCapacity");
    rateBody_->addWidget(capacity);
    // QString::number prints a double in its short form, so 10.0 reads "10 req/sec" and 2.5 reads
    // "2.5 req/sec".
    auto* refill =
        new KvRow(QStringLiteral("Refill rate"),
                  QString::number(sources_.refillPerSecond) + QStringLiteral(" req/sec"));
    refill->setObjectName("refillRate");
    rateBody_->addWidget(refill);
    rateBody_->addWidget(
        new KvRow(QStringLiteral("Scope"), QStringLiteral("per-deviceId / per-IP")));
}

// The row is present in every state and only its value changes: the list size, the error text, or
// an ellipsis while loading, so an unknown count is not mistaken for 0.
void LimitationsSection::drawConcurrency(const ServerLocalizations& texts) {
    clearLayout(concurrencyBody_);
    QString current;
    if (list_.isData())
        current = QString::number(list_.value.size());
    else if (list_.isError())
        current = errorText(texts, list_.error);
    else
        current = QStringLiteral("…");
    auto* row = new KvRow(uiText(texts, "watch.limits.current"), current);
    row->setObjectName("currentlyConnected");
    concurrencyBody_->addWidget(row);
    concurrencyBody_->addWidget(new KvRow(uiText(texts, "watch.limits.recommended"),
                                          uiText(texts, "watch.limits.recommendedValue")));
}

// The configuration value is read only after the loading and error cases have returned.
void LimitationsSection::drawLifecycle(const ServerLocalizations& texts) {
    clearLayout(lifecycleBody_);
    if (config_.isLoading()) {
        lifecycleBody_->addWidget(connectionsSpinner());
        return;
    }
    if (config_.isError()) {
        lifecycleBody_->addWidget(connectionsErrorLabel(texts, config_.error));
        return;
    }
    const ServerConfig& c = config_.value;
    // Taking std::chrono::seconds lets coarser durations convert implicitly, so an interval of 2
    // minutes reads "120s".
    auto seconds = [](std::chrono::seconds s) {
        return QString::number(static_cast<qlonglong>(s.count())) + QStringLiteral("s");
    };
    lifecycleBody_->addWidget(
        new KvRow(QStringLiteral("Outbox drain"), seconds(c.outboxDrainInterval)));
    lifecycleBody_->addWidget(
        new KvRow(QStringLiteral("Cloud delta pull"), seconds(c.cloudPullInterval)));
    lifecycleBody_->addWidget(
        new KvRow(QStringLiteral("WS heartbeat"), seconds(c.wsHeartbeatInterval)));
    lifecycleBody_->addWidget(new KvRow(QStringLiteral("Lock TTL"), seconds(c.lockTtl)));
    // The cast to hours drops any part hour: 86400 seconds reads "24h".
    lifecycleBody_->addWidget(
        new KvRow(QStringLiteral("Idempotency TTL"),
                  QString::number(static_cast<qlonglong>(
                      std::chrono::duration_cast<std::chrono::hours>(c.idempotencyTtl).count())) +
                      QStringLiteral("h")));
}

}  // namespace kelmor::ui
