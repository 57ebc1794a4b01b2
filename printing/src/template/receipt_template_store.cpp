/*
 * Keeps each template as JSON text in the preferences store, under a key that load, save and reset
 * all build through templateKey, so the three agree on the entry of a type. Save takes the type
 * from the template itself, so a template cannot land under another type's key.
 */
#include "printing/src/template/receipt_template_store.h"

#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"
#include "platform/preferences.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

namespace kelmor {

PersistentReceiptTemplateStore::PersistentReceiptTemplateStore(
    std::shared_ptr<Preferences> preferences)
    : preferences_(std::move(preferences)) {}

QCoro::Task<std::optional<ReceiptTemplate>>
PersistentReceiptTemplateStore::load(PrintJobType type) {
    const std::optional<std::string> text = preferences_->getString(templateKey(type));
    if (!text) co_return std::nullopt;
    const OrderedJson json = parseJsonOrDiscarded(*text);
    // Text that is not JSON ends here too, since a discarded parse result is not an object.
    if (!json.is_object()) co_return std::nullopt;
    try {
        co_return ReceiptTemplate::fromJson(json);
    } catch (const std::exception&) {
        // A damaged entry counts as none stored: printing falls back to the catalogue.
        co_return std::nullopt;
    }
}

QCoro::Task<void> PersistentReceiptTemplateStore::save(ReceiptTemplate receiptTemplate) {
    std::string key = templateKey(receiptTemplate.type);
    co_await preferences_->setString(std::move(key), encodeJson(receiptTemplate.toJson()));
}

QCoro::Task<void> PersistentReceiptTemplateStore::reset(PrintJobType type) {
    co_await preferences_->remove(templateKey(type));
}

std::string PersistentReceiptTemplateStore::templateKey(PrintJobType type) {
    // Renaming a member of the type changes its key, and entries stored under the old name are
    // then no longer found.
    return "receipt_template:" + std::string(enumName(type));
}

}  // namespace kelmor
