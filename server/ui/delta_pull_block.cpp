/*
 * Turns one snapshot of the delta pull into a status badge and a few rows in a layout the caller
 * owns. It keeps no state, so callers run it again whenever the snapshot or the language changes.
 */
#include "server/ui/delta_pull_block.h"

#include "server/ui/section.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QVBoxLayout>

namespace kelmor::ui {

void fillDeltaPullBlock(QVBoxLayout* body, const Face<DeltaPullView>& state,
                        const ServerLocalizations& texts) {
    clearLayout(body);
    auto* badge = new StatusBadge(QString(), palette::inactive());
    badge->setObjectName("deltaPullBadge");
    body->addWidget(badge, 0, Qt::AlignLeft);
    if (state.isLoading()) {
        badge->setText(QStringLiteral("Init..."));
        badge->setColour(palette::attention());
        return;
    }
    // This error means the snapshot itself could not be had, so no rows follow; a failed pull
    // arrives inside a loaded snapshot as lastError.
    if (state.isError()) {
        badge->setText(errorText(texts, state.error));
        badge->setColour(palette::error());
        return;
    }
    const DeltaPullView& pull = state.value;
    // Paused is tested first, so a pull that is both paused and running shows as paused.
    if (pull.paused) {
        badge->setText(uiText(texts, "watch.pull.paused"));
        badge->setColour(palette::inactive());
    } else if (pull.running) {
        badge->setText(uiText(texts, "watch.pull.running"));
        badge->setColour(palette::attention());
    } else {
        badge->setText(QStringLiteral("Idle"));
        badge->setColour(palette::running());
    }
    body->addWidget(new KvRow(QStringLiteral("Last attempt"), timeText(pull.lastAttemptAt)));
    body->addWidget(new KvRow(QStringLiteral("Last success"), timeText(pull.lastSuccessAt)));
    // An absent and an empty reason are treated alike and leave the row out.
    if (pull.skipReason && !pull.skipReason->empty())
        body->addWidget(
            new KvRow(QStringLiteral("Skip reason"), QString::fromStdString(*pull.skipReason)));
    if (pull.lastError && !pull.lastError->empty())
        body->addWidget(
            new KvRow(uiText(texts, "watch.lastError"), shownError(texts, *pull.lastError)));
}

}  // namespace kelmor::ui
