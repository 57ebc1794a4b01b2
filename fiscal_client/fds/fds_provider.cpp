/*
 * Takes a fiscal receipt through the drive in two steps joined by a token: prepare maps the
 * receipt to a request and obtains a TXID, and commit registers that TXID, so prepare must come
 * first. A failed registration gets one repair and one more attempt. After a registration, commit
 * asks for one flush of unsent receipts, while flushToOfd repeats such flushes until none are left
 * or its limit is reached. Failures found here are thrown as FdsProviderException, whose text and
 * refusal flag isPermanentError uses to separate hopeless refusals from those worth retrying.
 */
#include "fiscal_client/fds/fds_provider.h"

#include "core/utils/logger.h"
#include "fiscal_client/fds/fds_client.h"
#include "fiscal_client/fds/fds_receipt_mapper.h"

#include <array>
#include <exception>
#include <utility>

namespace kelmor {

namespace {

const Logger kFdsProviderLog{"fds_provider"};

constexpr const char* kNoDrive = "FM topilmadi (FiscalDrive/List bo'sh)";

// Tested first: a drive that wants its clock synchronised, its receipts flushed or a fresh
// authentication may take the same receipt afterwards.
constexpr std::array<std::string_view, 4> kFdsTransientMarkers{"9091", "datetime_sync",
                                                               "send_all_receipts", "authfail"};
// Both marker lists must stay in lower case, because the text is lowered before the search.
constexpr std::array<std::string_view, 7> kFdsPermanentMarkers{
    "spic_not_found", "spic_invalid", "invalid_package_code", "package_code_not_found",
    "invalid_label",  "invalid_mark", "invalid_vat"};

// Changes only A to Z, whatever the locale, so the bytes of non-ASCII UTF-8 letters in a message
// stay intact.
std::string lowerAsciiText(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool containsAny(const std::string& text, const auto& markers) {
    // A plain substring search: a marker is found anywhere in the message, whatever prefix or
    // detail surrounds it.
    for (const std::string_view marker : markers) {
        if (text.find(marker) != std::string::npos) return true;
    }
    return false;
}

// Only an answered call counts as a refusal. An undelivered request says nothing about the
// receipt, so its error must not become permanent.
bool refusedByDrive(FiscalCallOutcome outcome) {
    return outcome == FiscalCallOutcome::answered;
}

}  // namespace

FdsProvider::FdsProvider(std::shared_ptr<FdsClient> client, std::string version,
                         SerialSource serial, LocationSource location)
    : client_(std::move(client)), version_(std::move(version)), serial_(std::move(serial)),
      location_(std::move(location)) {}

QCoro::Task<std::string> FdsProvider::requireFactoryId() {
    auto finding = client_->ensureFactoryId();
    const std::optional<std::string> id = co_await std::move(finding);
    if (!id || id->empty()) {
        // Nothing was sent for the receipt and the refusal flag is false, so isPermanentError
        // leaves it open to a retry once a drive is connected.
        throw FdsProviderException(kNoDrive, FiscalCallOutcome::notDelivered, false);
    }
    co_return *id;
}

QCoro::Task<FiscalSubmission> FdsProvider::prepare(FiscalReceipt receipt) {
    auto requiring = requireFactoryId();
    const std::string factoryId = co_await std::move(requiring);
    // The receipt's own location wins. The source is tested first because calling an empty
    // std::function throws, and the value goes into the receipt itself so that the submission
    // carries the same location as the request.
    if (!receipt.location && location_) receipt.location = location_();
    const FdsReceiptRequest request = FdsReceiptMapper::toRequest(version_, receipt, serial());
    auto asking = client_->getTxId(factoryId, request);
    const FdsResponse<std::string> txid = co_await std::move(asking);
    // A success with an empty id is handled as a failure, since commit would refuse an empty token
    // anyway.
    if (txid.success && txid.data && !txid.data->empty()) {
        kFdsProviderLog.fine("prepare: TXID=" + *txid.data);
        co_return FiscalSubmission{.token = *txid.data, .receipt = std::move(receipt)};
    }
    // The drive's own text is kept in the message because isPermanentText searches it for markers.
    throw FdsProviderException("GetTXID xato: " + txid.message.value_or(""), txid.outcome,
                               refusedByDrive(txid.outcome));
}

QCoro::Task<FiscalResult> FdsProvider::commit(FiscalSubmission submission) {
    if (!submission.token || submission.token->empty()) {
        throw FdsProviderException("FDS commit uchun TXID shart \u2014 prepare bajarilmagan",
                                   FiscalCallOutcome::notDelivered, false);
    }
    const std::string token = *submission.token;
    auto requiring = requireFactoryId();
    const std::string factoryId = co_await std::move(requiring);
    auto registering = client_->registerTxId(factoryId, token);
    FdsResponse<FdsReceiptResult> registered = co_await std::move(registering);
    // Any failure leads to a repair, whatever its outcome. The second attempt uses the same token,
    // so no new TXID is requested for the receipt.
    if (!registered.success) {
        const std::string lower = lowerAsciiText(registered.message.value_or(""));
        std::string repairError;
        try {
            // Only the clock markers select the clock sync; every other failure, "authfail" and an
            // empty message included, takes the flush.
            if (lower.find("9091") != std::string::npos ||
                lower.find("datetime_sync") != std::string::npos) {
                kFdsProviderLog.info("RegisterTXID 9091 \u2014 FM soatini OFD bilan sinxronlaymiz");
                auto syncingClock = client_->syncState(factoryId);
                co_await std::move(syncingClock);
            } else {
                kFdsProviderLog.info(
                    "RegisterTXID xato \u2014 yuborilmagan cheklarni flush qilamiz");
                auto flushingFirst = client_->syncReceipts(factoryId);
                co_await std::move(flushingFirst);
            }
        } catch (const std::exception& repairFailure) {
            // What the repair came to is not looked at; the registration says.
            repairError = repairFailure.what();
        }
        if (!repairError.empty()) kFdsProviderLog.fine("repair xato: " + repairError);
        // Stands after the try block because C++ forbids co_await inside a handler. Its answer
        // replaces the first, so an error thrown below describes the second attempt.
        auto registeringAgain = client_->registerTxId(factoryId, token);
        registered = co_await std::move(registeringAgain);
    }
    if (!registered.success || !registered.data) {
        throw FdsProviderException(registered.message.value_or("RegisterTXID xato"),
                                   registered.outcome, refusedByDrive(registered.outcome));
    }
    const FdsReceiptResult result = *registered.data;
    std::string flushError;
    // The receipt is already registered, so an exception from this flush is only logged; letting
    // it out would report a registered receipt as failed.
    try {
        auto flushingAfter = client_->syncReceipts(factoryId);
        co_await std::move(flushingAfter);
    } catch (const std::exception& flushFailure) {
        flushError = flushFailure.what();
    }
    if (!flushError.empty()) {
        kFdsProviderLog.warning("register dan keyin OFD flush yiqildi: " + flushError);
    }
    // Nothing printable or reportable was registered: never a result, and worth another try
    // under the same TXID.
    if (result.fiscalSign.empty() || result.receiptSeq <= 0) {
        // The drive did answer, but the refusal flag is set to false by hand so that
        // isPermanentError never gives up on this receipt.
        throw FdsProviderException("RegisterTXID: javobda fiskal belgi yoki chek raqami yo'q",
                                   FiscalCallOutcome::answered, false);
    }
    co_return FiscalResult{.fiscalSign = result.fiscalSign,
                           .receiptSeq = std::to_string(result.receiptSeq),
                           .qrUrl = result.qrCodeUrl,
                           .terminalId = result.terminalId};
}

QCoro::Task<void> FdsProvider::flushToOfd() {
    auto finding = client_->ensureFactoryId();
    const std::optional<std::string> factoryId = co_await std::move(finding);
    // Unlike prepare and commit, a missing drive is no error here: the flush simply ends.
    if (!factoryId || factoryId->empty()) co_return;
    // With 32 receipts to a batch, 70 waiting ones could go as 32, 32 and 6, and a fourth answer
    // of 0 ends the loop. The limit keeps one call from running on while the count never reaches
    // 0.
    for (int batch = 1; batch <= kMaxFlushBatches; ++batch) {
        auto flushing = client_->syncReceipts(*factoryId);
        const FdsResponse<FdsSyncResult> sent = co_await std::move(flushing);
        if (!sent.success) {
            kFdsProviderLog.warning("OFD flush xato: " + sent.message.value_or(""));
            co_return;
        }
        // A success without data counts as 0 and ends the loop.
        const std::int64_t count = sent.data ? sent.data->successfulsCount : 0;
        if (count == 0) co_return;
        kFdsProviderLog.fine("OFD flush batch " + std::to_string(batch) + ": " +
                             std::to_string(count) + " ta chek yuborildi");
    }
    kFdsProviderLog.warning(
        "OFD flush 10 batch dan keyin ham tugamadi \u2014 keyingi sweep davom ettiradi");
}

bool FdsProvider::isPermanentError(const std::exception& error) const {
    // The pointer form of dynamic_cast gives null for an unrelated exception, such as a
    // DecodingError from the client, which is therefore not permanent.
    const auto* failed = dynamic_cast<const FiscalProviderError*>(&error);
    return failed && failed->refusedByModule() && isPermanentText(failed->what());
}

bool FdsProvider::isPermanentText(std::string_view text) {
    const std::string lower = lowerAsciiText(text);
    // Order matters: "INVALID_VAT, AUTHFAIL" holds a marker of both kinds and must stay retryable,
    // while "INVALID_VAT" alone is permanent. A text with no known marker is not permanent.
    if (containsAny(lower, kFdsTransientMarkers)) return false;
    return containsAny(lower, kFdsPermanentMarkers);
}

}  // namespace kelmor
