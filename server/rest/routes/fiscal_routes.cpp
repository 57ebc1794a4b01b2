/*
 * Exposes fiscal sales, refunds, shifts, outbox upkeep and the binding of the fiscal drive as HTTP
 * handlers, translating JSON into service calls and their results back into JSON. Each handler
 * asks the tax-integration gate first. Sale and refund then check the fiscal block and share one
 * receipt reader, which hands back either a receipt or a finished refusal. Contragent data fetched
 * by one handler is kept in the configuration, where status and refund read it. The drive binding
 * goes through a fixed order of key-store and drive steps, guarded by a busy flag that the
 * requests share.
 */
#include "server/rest/routes/fiscal_routes.h"

#include "core/rules/money.h"
#include "core/utils/logger.h"
#include "fiscal_client/core/json_text_form.h"
#include "fiscal_client/fds/fds_client.h"
#include "fiscal_client/fds/fds_secret_store.h"
#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "fiscal_client/shift_manager.h"
#include "server/core/json_fields.h"
#include "server/core/ports/fiscal_block.h"
#include "server/core/ports/fiscal_outbox_access.h"
#include "server/core/ports/fiscal_sales.h"
#include "server/rest/api_exception.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <utility>
#include <variant>

namespace kelmor {

namespace {

using FiscalSourcesPtr = std::shared_ptr<const FiscalRouteSources>;

constexpr const char* kStatusWords = "status majburiy: PENDING | FAILED | SUCCESS | ALL";
constexpr const char* kOnlyFailedPurge =
    "Faqat FAILED yozuvlarni o'chirish mumkin: PENDING cheklar hali fiskallashtirilishi kerak, "
    "SUCCESS cheklar esa qaytarish uchun kerak";

// Changes a to z and leaves other bytes alone, independent of the locale.
std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

HttpResponse plain(int status, const OrderedJson& body) {
    return jsonResponse(status, body);
}

HttpResponse error(int status, const char* text) {
    return plain(status, OrderedJson{{"error", text}});
}

// An absent text is sent as an explicit null, so the key stays in the answer.
OrderedJson textOrNull(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Without a callback the gate counts as closed. With one, the setting is asked again for each
// request, so a change takes effect without rebuilding the router.
QCoro::Task<bool> gateOpen(const FiscalRouteSources& s) {
    if (!s.taxIntegrationEnabled) co_return false;
    co_return co_await s.taxIntegrationEnabled();
}

HttpResponse featureDisabled() {
    return error(403, "feature_disabled");
}

// An empty text is an empty object, and so is JSON that is not an object; text that is not
// JSON is refused like every unreadable body.
OrderedJson decodeBody(const HttpRequest& request) {
    if (request.body.empty()) return OrderedJson::object();
    OrderedJson value = readBodyValue(request);
    return value.is_object() ? value : OrderedJson::object();
}

// Folds a missing value into "", which suits the required fields: their callers refuse both with
// one test for emptiness.
std::string textForm(const OrderedJson& object, std::string_view key) {
    return textFormAt(object, key).value_or("");
}

// A number or null (the default); anything else is a malformed request, and so is a sum no
// money decision could take.
double numberAt(const OrderedJson& object, std::string_view key, double fallback) {
    const OrderedJson* value = memberAt(object, key);
    if (!value) return fallback;
    if (!value->is_number()) {
        throw ApiException::badRequest(std::string(key) + " must be a number");
    }
    const double number = value->get<double>();
    if (!isMoneyAmount(number)) {
        throw ApiException::badRequest(std::string(key) + " is out of range");
    }
    return number;
}

// An exception from the reader becomes a bad request carrying its text, rather than escaping as it
// is. No value is passed through as none, and the caller picks the default.
std::optional<std::int64_t> integerAt(const OrderedJson& object, std::string_view key) {
    try {
        return bodyTruncatedInteger(object, key);
    } catch (const std::exception& e) {
        throw ApiException::badRequest(e.what());
    }
}

// Builds a cart line without refusing missing fields: texts become "", prices and discounts 0,
// quantity 1. Fields read with textFormAt or a bare integerAt stay optional, so the service can
// tell "not given" from an empty or zero value. Numbers that are malformed or out of range throw a
// bad request from the helpers.
SaleCartItem cartItemFromJson(const OrderedJson& line) {
    SaleCartItem item;
    item.productId = textForm(line, "productId");
    item.productName = textForm(line, "productName");
    item.mxik = textForm(line, "mxik");
    item.packageCode = textForm(line, "packageCode");
    // 12 applies when no value was given; an explicit 0 stays 0.
    item.vatPercent = integerAt(line, "vatPercent").value_or(12);
    item.unitPrice = numberAt(line, "unitPrice", 0);
    item.quantity = numberAt(line, "quantity", 1);
    item.discount = numberAt(line, "discount", 0);
    item.loyaltyPaid = numberAt(line, "loyaltyPaid", 0);
    item.barcode = textFormAt(line, "barcode");
    item.markCode = textFormAt(line, "markCode");
    item.isBottling = isTrueAt(line, "isBottling");
    item.noCheckMark = isTrueAt(line, "noCheckMark");
    item.fixedPortionMl = integerAt(line, "fixedPortionMl");
    item.withoutVat = isTrueAt(line, "withoutVat");
    item.commitentTin = textFormAt(line, "commitentTin");
    item.soliqOwnerType = integerAt(line, "soliqOwnerType");
    return item;
}

// A missing payment, or one that is not an object, gives a default SalePayment instead of a
// refusal.
SalePayment paymentFromJson(const OrderedJson& body) {
    const OrderedJson* payment = memberAt(body, "payment");
    if (!payment || !payment->is_object()) return {};
    return SalePayment{.cash = numberAt(*payment, "cash", 0),
                       .card = numberAt(*payment, "card", 0)};
}

// What a sale and a refund both need; refused in this order.
struct Receipt {
    std::string paymentId;
    std::string cashierName;
    std::vector<SaleCartItem> items;
    SalePayment payment;
};

// Failures leave in two ways. Missing required fields come back as a ready 400 response, which the
// caller must return, while malformed numbers throw ApiException. The first problem found is the
// one reported: a body with neither paymentId nor items is told about paymentId.
std::variant<Receipt, HttpResponse> readReceipt(const OrderedJson& body) {
    Receipt r;
    r.paymentId = textForm(body, "paymentId");
    if (r.paymentId.empty()) return error(400, "paymentId majburiy");
    r.cashierName = textForm(body, "cashierName");
    if (r.cashierName.empty()) return error(400, "cashierName majburiy");
    const OrderedJson* items = memberAt(body, "items");
    if (!items || !items->is_array() || items->empty()) return error(400, "items bo'sh");
    // Elements that are not objects are left out; a cart of nothing else is the service's to
    // refuse.
    for (const OrderedJson& line : *items) {
        if (line.is_object()) r.items.push_back(cartItemFromJson(line));
    }
    r.payment = paymentFromJson(body);
    return r;
}

OrderedJson receiptObject(const RahmatReceiptResult& receipt) {
    OrderedJson out = OrderedJson::object();
    out["success"] = true;
    out["receiptId"] = receipt.receiptId;
    out["fiscalSign"] = receipt.fiscalSign;
    out["receiptSeq"] = receipt.receiptSeq;
    out["qrCodeUrl"] = receipt.qrCodeUrl;
    out["dateTime"] = receipt.dateTime;
    out["terminalId"] = receipt.terminalId;
    return out;
}

// Success needs both the ok flag and a receipt. An ok result without a receipt has nothing to show
// and is answered 502 like a failure, with `fallback` as the text when the service gave no
// message.
HttpResponse saleAnswer(const SaleResult& result, const char* fallback) {
    if (result.ok && result.receipt) return jsonOk(receiptObject(*result.receipt));
    return plain(502,
                 OrderedJson{{"success", false}, {"error", result.message.value_or(fallback)}});
}

// Refused with 423 while fiscal sales are blocked, before the body is read.
std::optional<HttpResponse> blocked(const FiscalRouteSources& s) {
    // Passes 0 as the pending count instead of reading the outbox, unlike the status route, which
    // passes the real count.
    const FiscalBlockStatus status = s.blockState->status(0);
    if (!status.blocked) return std::nullopt;
    return plain(423,
                 OrderedJson{{"error", "fiscal_blocked"},
                             {"reason", status.reason ? OrderedJson(std::string(
                                                            fiscalBlockReasonWire(*status.reason)))
                                                      : OrderedJson(nullptr)}});
}

QCoro::Task<HttpResponse> sale(FiscalSourcesPtr s, HttpRequest request) {
    if (!co_await gateOpen(*s)) co_return featureDisabled();
    if (auto refusal = blocked(*s)) co_return std::move(*refusal);
    const OrderedJson body = decodeBody(request);
    std::variant<Receipt, HttpResponse> read = readReceipt(body);
    if (auto* refusal = std::get_if<HttpResponse>(&read)) co_return std::move(*refusal);
    // Refers into `read`, which lives in the coroutine frame until the handler ends, so the parts
    // moved out below need no copy.
    Receipt& r = std::get<Receipt>(read);
    const double serviceCharge = numberAt(body, "serviceCharge", 0);
    const double roomCharge = numberAt(body, "roomCharge", 0);
    const double deliveryFee = numberAt(body, "deliveryFee", 0);
    std::optional<std::string> queueNumber = textFormAt(body, "queueNumber");
    const std::shared_ptr<FiscalSales> sales = s->sales;
    // deliveryFee, roomCharge and serviceCharge are neighbouring doubles, passed in the reverse of
    // the order they are read above. The compiler would accept a swap without a word, so keep the
    // order in step with submitSale.
    auto submitting = sales->submitSale(std::move(r.cashierName), std::move(r.items), r.payment,
                                        std::move(r.paymentId), std::move(queueNumber), deliveryFee,
                                        roomCharge, serviceCharge);
    const SaleResult result = co_await std::move(submitting);
    co_return saleAnswer(result, "Chek yuborilmadi");
}

// The whole text has to be a decimal integer that fits: "42" gives 42, while "42a", "" and a
// number too large for 64 bits give 0.
std::int64_t decimalOrZero(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    return ec == std::errc() && ptr == end && !text->empty() ? value : 0;
}

// A stored empty text counts as missing, just like no value.
bool absent(const std::optional<std::string>& text) {
    return !text || text->empty();
}

// Submits a refund, which must name the sale it reverses. The caller can describe the original
// receipt itself in refundInfo, which is used as sent without a look at the outbox. Otherwise
// originalPaymentId is looked up there, and the terminal, sequence, time and sign are taken from
// the stored sale. The gate, block and receipt checks are those of a sale, in the same order.
QCoro::Task<HttpResponse> refund(FiscalSourcesPtr s, HttpRequest request) {
    if (!co_await gateOpen(*s)) co_return featureDisabled();
    if (auto refusal = blocked(*s)) co_return std::move(*refusal);
    const OrderedJson body = decodeBody(request);
    std::variant<Receipt, HttpResponse> read = readReceipt(body);
    if (auto* refusal = std::get_if<HttpResponse>(&read)) co_return std::move(*refusal);
    Receipt& r = std::get<Receipt>(read);

    RahmatRefundInfo original;
    const OrderedJson* info = memberAt(body, "refundInfo");
    // A refundInfo that is not an object is treated as not given, so the request falls through to
    // originalPaymentId.
    if (info && info->is_object()) {
        original.terminalId = textForm(*info, "terminalId");
        original.receiptSeq = integerAt(*info, "receiptSeq").value_or(0);
        original.dateTime = textForm(*info, "dateTime");
        original.fiscalSign = textForm(*info, "fiscalSign");
    } else {
        const std::string originalPaymentId = textForm(body, "originalPaymentId");
        if (originalPaymentId.empty()) {
            co_return error(400, "refundInfo yoki originalPaymentId majburiy");
        }
        const std::shared_ptr<FiscalOutboxAccess> outbox = s->outbox;
        auto finding = outbox->findSale(originalPaymentId);
        const std::optional<FiscalSaleRecord> sale = co_await std::move(finding);
        // A record without a fiscal sign or sequence number has no registered receipt to refund,
        // so it is answered like one that was not found. The check also makes the later
        // dereference of fiscalSign valid.
        if (!sale || absent(sale->fiscalSign) || absent(sale->receiptSeq)) {
            co_return error(404, "Asl fiskal chek topilmadi (outbox'da yo'q yoki yuborilmagan)");
        }
        // The terminal the sale was registered under; the fiscal terminal id receipts carry when
        // that was not kept. Never the module's own serial: the module would not find the sale.
        if (!absent(sale->terminalId)) {
            original.terminalId = *sale->terminalId;
        } else if (const auto& known = s->config->contragents()) {
            original.terminalId = known->moduleGnkTerminalId;
        }
        original.receiptSeq = decimalOrZero(sale->receiptSeq);
        // The outbox path takes the receipt's time from the record's createdAt, put into the
        // digits-only form.
        original.dateTime = compactFiscalDateTime(sale->createdAt);
        original.fiscalSign = *sale->fiscalSign;
    }
    // Read from the top level of the body on both paths. It is a separate field from
    // originalPaymentId and may be absent.
    std::optional<std::string> originalSaleId = textFormAt(body, "originalReceiptSaleId");
    const std::shared_ptr<FiscalSales> sales = s->sales;
    auto submitting =
        sales->submitRefund(std::move(r.cashierName), std::move(r.items), std::move(originalSaleId),
                            r.payment, std::move(r.paymentId), std::move(original));
    const SaleResult result = co_await std::move(submitting);
    co_return saleAnswer(result, "Qaytarish chek yuborilmadi");
}

// Opens a shift in the name of a cashier. There is no check of the fiscal block here, unlike sale
// and refund, so a shift can be opened while sales are refused.
QCoro::Task<HttpResponse> shiftOpen(FiscalSourcesPtr s, HttpRequest request) {
    if (!co_await gateOpen(*s)) co_return featureDisabled();
    std::string cashierName = textForm(decodeBody(request), "cashierName");
    if (cashierName.empty()) co_return error(400, "cashierName majburiy");
    const std::shared_ptr<ShiftManager> shifts = s->shifts;
    auto opening = shifts->openShift(std::move(cashierName));
    const RahmatResponse<RahmatShiftInfo> answer = co_await std::move(opening);
    // A success without data counts as a failure, because the shift is dereferenced right below.
    if (!answer.success || !answer.data) {
        co_return plain(502, OrderedJson{{"error", "Smena ochilmadi"},
                                         {"message", textOrNull(answer.message)}});
    }
    const RahmatShiftInfo& shift = *answer.data;
    co_return jsonOk(OrderedJson{{"shiftId", shift.shiftId},
                                 {"terminalId", shift.terminalId},
                                 {"openTime", shift.openTime},
                                 {"fiscalSn", shift.fiscalSn}});
}

QCoro::Task<HttpResponse> shiftClose(FiscalSourcesPtr s, HttpRequest request) {
    if (!co_await gateOpen(*s)) co_return featureDisabled();
    std::string cashierName = textForm(decodeBody(request), "cashierName");
    if (cashierName.empty()) co_return error(400, "cashierName majburiy");
    const std::shared_ptr<ShiftManager> shifts = s->shifts;
    auto closing = shifts->closeShift(std::move(cashierName));
    const RahmatResponse<RahmatShiftInfo> answer = co_await std::move(closing);
    if (!answer.success || !answer.data) {
        co_return plain(502, OrderedJson{{"error", "Smena yopilmadi"},
                                         {"message", textOrNull(answer.message)}});
    }
    // The report number, totals and counts come from the answer to the close call itself; no
    // second request is made for them.
    const RahmatShiftInfo& z = *answer.data;
    OrderedJson out = OrderedJson::object();
    out["shiftId"] = z.shiftId;
    out["closeTime"] = z.closeTime;
    out["zReportNumber"] = z.zReportNumber;
    out["terminalId"] = z.terminalId;
    out["fiscalSn"] = z.fiscalSn;
    out["saleCash"] = z.saleCash;
    out["saleCard"] = z.saleCard;
    out["refundCash"] = z.refundCash;
    out["refundCard"] = z.refundCard;
    out["saleCount"] = z.saleCount;
    out["refundCount"] = z.refundCount;
    co_return jsonOk(out);
}

// Gathers the state of the outbox, block, shift and module into one answer. Unknown parts are sent
// as null, so the page can still be drawn before a shift is open or the contragent data has been
// fetched.
QCoro::Task<HttpResponse> status(FiscalSourcesPtr s, HttpRequest) {
    if (!co_await gateOpen(*s)) co_return featureDisabled();
    const std::shared_ptr<FiscalOutboxAccess> outbox = s->outbox;
    auto counting = outbox->stats();
    const FiscalOutboxStats counts = co_await std::move(counting);
    // The outbox is counted first because the block state takes the pending count. Nothing below
    // suspends, so the references to the current shift and the module identity are not held across
    // a co_await, where another request could change them.
    const FiscalBlockStatus block = s->blockState->status(counts.pending);
    const auto& shift = s->shifts->currentShift();
    const auto& identity = s->config->contragents();
    OrderedJson out = OrderedJson::object();
    out["shiftOpen"] = shift.has_value();
    out["shiftId"] = shift ? OrderedJson(shift->shiftId) : OrderedJson(nullptr);
    // This is moduleTerminalId. The refund fallback uses moduleGnkTerminalId, a different field of
    // the same data, so the two must not be interchanged.
    out["terminalId"] = identity ? OrderedJson(identity->moduleTerminalId) : OrderedJson(nullptr);
    out["fiscalUrl"] = s->config->fiscalUrl();
    out["localVkSerial"] = textOrNull(s->localVkSerial);
    out["pendingCount"] = counts.pending;
    out["failedCount"] = counts.failed;
    out["fiscalMandatory"] = s->blockState->mandatory();
    out["blocked"] = block.blocked;
    out["blockReason"] = block.reason
                             ? OrderedJson(std::string(fiscalBlockReasonWire(*block.reason)))
                             : OrderedJson(nullptr);
    out["blockClearable"] = textOrNull(block.clearable);
    out["blockedAt"] = block.at ? OrderedJson(block.at->toIsoString()) : OrderedJson(nullptr);
    out["blockError"] = textOrNull(block.error);
    out["warning"] = textOrNull(block.warning);
    // The jobs given up in doubt, which only the operator sends again.
    out["inDoubtCount"] = counts.inDoubt;
    co_return jsonOk(out);
}

// Clears the manual block and reports success without looking at whether one was set, so a
// repeated call gets the same answer. It does not ask for the block state afterwards; the status
// route shows whether something still blocks.
QCoro::Task<HttpResponse> unblock(FiscalSourcesPtr s, HttpRequest) {
    if (!co_await gateOpen(*s)) co_return featureDisabled();
    const std::shared_ptr<FiscalBlockGate> state = s->blockState;
    co_await state->clearManualBlock();
    co_return jsonOk(OrderedJson{{"cleared", true}});
}

QCoro::Task<HttpResponse> contragents(FiscalSourcesPtr s, HttpRequest request) {
    if (!co_await gateOpen(*s)) co_return featureDisabled();
    // The value has to be exactly "1"; "true" or an empty value does not ask for a refresh.
    const bool refresh = request.queryParam("refresh") == "1";
    const std::shared_ptr<RahmatClient> client = s->rahmatClient;
    const std::shared_ptr<FiscalConfigService> config = s->config;
    auto asking = client->getContragents(refresh);
    const RahmatResponse<RahmatContragentInfo> answer = co_await std::move(asking);
    if (!answer.success || !answer.data) {
        co_return plain(502, OrderedJson{{"error", "MK Fiskal javob bermadi"},
                                         {"message", textOrNull(answer.message)}});
    }
    const RahmatContragentInfo& info = *answer.data;
    // Kept before answering, since status and the refund fallback read the identity from the
    // configuration. A failed call returned earlier and leaves the previous data in place.
    config->setContragents(info);
    OrderedJson out = OrderedJson::object();
    out["moduleId"] = info.moduleId;
    out["moduleName"] = info.moduleName;
    out["moduleGnkId"] = info.moduleGnkId;
    out["moduleGnkTerminalId"] = info.moduleGnkTerminalId;
    out["moduleTerminalId"] = info.moduleTerminalId;
    out["contragentName"] = textOrNull(info.contragentName);
    out["tinOrPinfl"] = textOrNull(info.tinOrPinfl);
    out["tradepointName"] = textOrNull(info.tradepointName);
    out["tradepointAddress"] = textOrNull(info.tradepointAddress);
    co_return jsonOk(out);
}

// Without a cloud sign-in the LAN serves every path to anyone: pairing the fiscal drive is left
// to this machine's own callers.
HttpResponse localOnly() {
    return error(403, "local_only");
}

// Deleting receipts is the operator's, at this machine: a terminal has no cause to.
QCoro::Task<HttpResponse> purge(FiscalSourcesPtr s, HttpRequest request) {
    if (!co_await gateOpen(*s)) co_return featureDisabled();
    if (!request.peerIsLoopback) co_return localOnly();
    // The word is accepted in any letter case: "failed" becomes "FAILED", and that form goes to
    // the outbox and into the answer. A missing status becomes "" and is refused as an unknown
    // word with 400, while a known word other than FAILED gets 409.
    const std::string word = upperAscii(request.queryParam("status").value_or(""));
    if (word != "PENDING" && word != "FAILED" && word != "SUCCESS" && word != "ALL") {
        co_return error(400, kStatusWords);
    }
    // Only jobs that failed for good may go: a pending sale must still reach the module, and a
    // registered one is what its refund is found by. The window offers the same.
    if (word != "FAILED") co_return error(409, kOnlyFailedPurge);
    const std::shared_ptr<FiscalOutboxAccess> outbox = s->outbox;
    auto deleting = outbox->deleteByStatus(word);
    const std::int64_t removed = co_await std::move(deleting);
    co_return jsonOk(OrderedJson{{"removed", removed}, {"status", word}});
}

HttpResponse fdsNotConfigured() {
    return error(503, "FDS provideri sozlanmagan");
}

// Both parts are needed: the client talks to the drive and the store keeps its key. Handlers test
// this before they dereference either.
bool fdsConfigured(const FiscalRouteSources& s) {
    return s.fdsClient && s.fdsSecrets;
}

const Logger kFdsRouteLog{"fiscal_routes"};

// The drive's state for the status page: an answer the client could not read counts as no
// answer, so that the page still shows what is known.
template <class T>
QCoro::Task<FdsResponse<T>> fdsReadOrFailure(QCoro::Task<FdsResponse<T>> call, const char* label) {
    std::string error;
    try {
        // An exception from the call surfaces at this co_await, which is why it sits inside the
        // try. An answer that merely reports failure is returned unchanged, with its own message.
        FdsResponse<T> answer = co_await std::move(call);
        co_return answer;
    } catch (const std::exception& unreadable) {
        error = unreadable.what();
    }
    kFdsRouteLog.warning(std::string(label) + " javobi o'qilmadi: " + error);
    // The answer carries the label as its message; the exception's text goes to the log alone.
    co_return FdsResponse<T>{.success = false, .message = std::string(label)};
}

// Reports on the drive by combining its module info, its fiscal memory and the fingerprint of the
// key. An unreachable drive is a 200 with available=false rather than an error status. The two
// drive reads fail independently, so one of them can be missing while the other is still shown.
QCoro::Task<HttpResponse> fdsStatus(FiscalSourcesPtr s, HttpRequest) {
    if (!co_await gateOpen(*s)) co_return featureDisabled();
    if (!fdsConfigured(*s)) co_return fdsNotConfigured();
    const std::shared_ptr<FdsClient> client = s->fdsClient;
    const std::shared_ptr<FdsSecretStore> secrets = s->fdsSecrets;
    auto finding = client->ensureFactoryId();
    const std::optional<std::string> factoryId = co_await std::move(finding);
    if (!factoryId) {
        co_return jsonOk(OrderedJson{{"available", false},
                                     {"message", "FDS javob bermadi yoki fiskal modul ulanmagan"}});
    }
    auto askingInfo = fdsReadOrFailure(client->getInfo(*factoryId), "GetInfo");
    const FdsResponse<FdsFiscalModuleInfo> info = co_await std::move(askingInfo);
    auto askingMemory =
        fdsReadOrFailure(client->getFiscalMemoryInfo(*factoryId), "FiscalMemoryInfo");
    const FdsResponse<FdsFiscalMemoryInfo> memory = co_await std::move(askingMemory);
    auto printing = secrets->fingerprint();
    const std::optional<std::string> fingerprint = co_await std::move(printing);
    // Null when the read brought no data. The fields below test the pointer and fall back to null
    // or false.
    const FdsFiscalModuleInfo* module = info.data ? &*info.data : nullptr;
    const FdsFiscalMemoryInfo* fiscalMemory = memory.data ? &*memory.data : nullptr;
    OrderedJson out = OrderedJson::object();
    out["available"] = info.success;
    out["factoryId"] = *factoryId;
    out["terminalId"] = module ? OrderedJson(module->terminalId) : OrderedJson(nullptr);
    out["appletVersion"] = module ? OrderedJson(module->appletVersion) : OrderedJson(nullptr);
    // False means either "not locked" or "not known"; `available` tells whether the module info
    // was read. The same holds for the two flags that follow.
    out["locked"] = module && module->locked;
    out["posLocked"] = module && module->posLocked;
    out["posAuth"] = module && module->posAuth;
    out["hasSecretKey"] = client->hasSecretKey();
    out["secretKeyFingerprint"] = textOrNull(fingerprint);
    out["receiptsPendingToOfd"] =
        fiscalMemory ? OrderedJson(fiscalMemory->receiptsCount) : OrderedJson(nullptr);
    out["firstUnacknowledgedReceiptTime"] =
        fiscalMemory ? OrderedJson(fiscalMemory->firstUnacknowledgedReceiptTime)
                     : OrderedJson(nullptr);
    // Speaks for the module info alone. A failed memory read shows up as null in the receipt
    // fields.
    out["message"] = info.success ? OrderedJson(nullptr) : textOrNull(info.message);
    co_return jsonOk(out);
}

HttpResponse keyStoreFailed(const std::string& why) {
    return plain(502, OrderedJson{{"error", "key_store_failed"},
                                  {"message", "FDS kaliti xavfsiz xotiraga yozilmadi: " + why}});
}

// What a step of the secure storage failed with; "" when it succeeded.
QCoro::Task<std::string> storageFailure(QCoro::Task<void> step) {
    std::string error;
    try {
        co_await std::move(step);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    co_return error;
}

// The lock request went out and no answer came: the drive may hold the key or not.
bool lockMayHaveReachedDrive(const FdsResponse<FdsNoData>& locked) {
    // An answered refusal is definite, and a request that was not delivered changed nothing. The
    // remaining failures leave the drive's state open.
    return !locked.success && locked.outcome != FiscalCallOutcome::answered &&
           locked.outcome != FiscalCallOutcome::notDelivered;
}

// Whether the drive holds `key`, asked after a lock whose answer was lost: its state says
// whether it is bound at all, and the same key sent again is taken by a drive bound to it and
// refused by one bound to another. None while the drive does not answer.
QCoro::Task<std::optional<bool>> driveHoldsKey(std::shared_ptr<FdsClient> client,
                                               std::string factoryId, std::string key) {
    auto askingInfo = fdsReadOrFailure(client->getInfo(factoryId), "GetInfo");
    const FdsResponse<FdsFiscalModuleInfo> info = co_await std::move(askingInfo);
    if (!info.success || !info.data) co_return std::nullopt;
    // An unbound drive shows that the lost lock did not take, so no second lock is sent. Repeating
    // it here could bind the drive after all.
    if (!info.data->posLocked) co_return false;
    auto locking = client->lockPos(std::move(factoryId), std::move(key));
    const FdsResponse<FdsNoData> again = co_await std::move(locking);
    if (again.success) co_return true;
    // The drive was bound and turned this key down, so it holds another one. If this second answer
    // is lost as well, the result stays unknown.
    if (again.outcome == FiscalCallOutcome::answered) co_return false;
    co_return std::nullopt;
}

// Binds the drive to this POS. The new key is kept as pending before the drive learns it and
// becomes the stored key only after the binding, so that no step leaves the drive bound to a
// key that no store holds. A pending key is dropped only once the drive is known not to hold
// it; a later binding first tries that key again. One binding at a time: two would overwrite
// each other's pending key.
QCoro::Task<HttpResponse> fdsLock(FiscalSourcesPtr s, HttpRequest request) {
    if (!co_await gateOpen(*s)) co_return featureDisabled();
    if (!request.peerIsLoopback) co_return localOnly();
    if (!fdsConfigured(*s)) co_return fdsNotConfigured();
    // No suspension lies between this test and setting the flag, so two requests on one thread
    // cannot both pass. The flag is a plain bool and counts on the handlers sharing a thread.
    if (*s->fdsLockBusy) {
        co_return plain(409, OrderedJson{{"error", "lock_in_progress"},
                                         {"message", "FDS bog'lash allaqachon bajarilmoqda"}});
    }
    *s->fdsLockBusy = true;
    // Frees the flag on every way out, be it a co_return or an exception. It is created after the
    // busy test, so a request refused there does not clear the flag of the one still running. Its
    // own shared pointer keeps the bool alive.
    struct Release {
        std::shared_ptr<bool> busy;
        ~Release() { *busy = false; }
    } release{s->fdsLockBusy};

    const std::shared_ptr<FdsClient> client = s->fdsClient;
    const std::shared_ptr<FdsSecretStore> secrets = s->fdsSecrets;
    auto finding = client->ensureFactoryId();
    const std::optional<std::string> factoryId = co_await std::move(finding);
    if (!factoryId || factoryId->empty()) {
        co_return plain(502, OrderedJson{{"error", "Fiskal modul topilmadi"},
                                         {"message", "FDS ishga tushganini va FM ulanganini "
                                                     "tekshiring"}});
    }
    // This state is read once, before the lock is sent. Later branches that look at posLocked or
    // posAuth judge the drive as it was before this attempt.
    auto askingInfo = fdsReadOrFailure(client->getInfo(*factoryId), "GetInfo");
    const FdsResponse<FdsFiscalModuleInfo> info = co_await std::move(askingInfo);
    if (!info.success || !info.data) {
        co_return plain(502, OrderedJson{{"error", "FM holati o'qilmadi"},
                                         {"message", textOrNull(info.message)}});
    }
    // A key an earlier binding left pending may be the one the drive is bound to.
    auto readingPending = secrets->readPendingSecretKey();
    const std::optional<std::string> pending = co_await std::move(readingPending);
    const auto lockedByAnother = [] {
        return plain(409, OrderedJson{{"error", "pos_locked_by_another"},
                                      {"message", "Fiskal modul boshqa POS ga bog'langan. Uni "
                                                  "OFD kabinetidan unlock qilib, keyin qayta "
                                                  "urinib ko'ring."}});
    };
    // Bound, but not to this POS, and no pending key is left to try: a lock could not succeed.
    // With a pending key the handler goes on, because that key may be the right one.
    if (!pending && info.data->posLocked && !info.data->posAuth) co_return lockedByAnother();
    auto readingStored = secrets->readSecretKey();
    const std::optional<std::string> stored = co_await std::move(readingStored);
    // Already bound with a stored key, so nothing is sent to the drive. A pending key rules this
    // shortcut out: it first has to be settled by a lock, even if the drive reports posAuth.
    if (!pending && stored && !stored->empty() && info.data->posAuth) {
        // Fills in the stored key when the client has none and leaves a key it already holds
        // alone.
        if (!client->hasSecretKey()) client->adoptSecretKey(*stored);
        co_return jsonOk(
            OrderedJson{{"alreadyLocked", true},
                        {"factoryId", *factoryId},
                        {"secretKeyFingerprint", FdsSecretStore::fingerprintOf(*stored)}});
    }

    // A pending key is used again rather than replaced. If an earlier lock took effect but its
    // answer was lost, the drive would refuse a fresh key and accept this one.
    const std::string key = pending ? *pending : FdsSecretStore::generateSecretKey();
    // A new key must be written down before lockPos sends it. If the write fails, the handler
    // stops while the drive is still untouched.
    if (!pending) {
        auto keepingPending = storageFailure(secrets->writePendingSecretKey(key));
        const std::string pendingError = co_await std::move(keepingPending);
        if (!pendingError.empty()) {
            kFdsRouteLog.warning("FDS kaliti saqlanmadi, bog'lanmadi: " + pendingError);
            co_return keyStoreFailed(pendingError);
        }
    }
    auto locking = client->lockPos(*factoryId, key);
    const FdsResponse<FdsNoData> locked = co_await std::move(locking);
    // Whether the drive holds the key, when that is known.
    std::optional<bool> held = locked.success ? std::optional<bool>(true) : std::nullopt;
    // An answered refusal settles the question: the drive did not take this key.
    if (!locked.success && locked.outcome == FiscalCallOutcome::answered) held = false;
    // Nothing of a lock that was never sent reached the drive; a key pending from before may
    // still be the one it holds.
    if (!locked.success && locked.outcome == FiscalCallOutcome::notDelivered && !pending)
        held = false;
    // Asks the drive just for the doubtful outcomes. An older pending key whose lock was not
    // delivered skips this, so `held` stays empty and the key is kept.
    if (lockMayHaveReachedDrive(locked)) {
        kFdsRouteLog.warning("FDS bog'lash javobi kelmadi — kalit (" +
                             FdsSecretStore::fingerprintOf(key) + ") saqlanib, FM so'raladi");
        auto asking = driveHoldsKey(client, *factoryId, key);
        held = co_await std::move(asking);
    }
    // Still unknown, so the pending key must stay. The next call finds it, sends the same key
    // again and so learns the answer: accepted means it is stored, refused means it is dropped.
    if (!held) {
        kFdsRouteLog.warning("FM qaysi kalitga bog'langani noma'lum — kalit (" +
                             FdsSecretStore::fingerprintOf(key) + ") pending holida qoldi");
        co_return plain(502, OrderedJson{{"error", "lock_unknown"},
                                         {"message", "FDS bog'lash natijasi noma'lum: kalit "
                                                     "saqlab qolindi, qayta urinib ko'ring"}});
    }
    // The drive is known not to hold the key, so it can go. A failed removal is logged and does
    // not change the answer: the leftover key is simply the first one tried by the next binding.
    if (!*held) {
        auto dropping = storageFailure(secrets->removePendingSecretKey());
        const std::string removalError = co_await std::move(dropping);
        if (!removalError.empty()) {
            kFdsRouteLog.warning("pending FDS kaliti o'chirilmadi: " + removalError);
        }
        // The drive is bound to a key this POS never had.
        if (pending && info.data->posLocked) co_return lockedByAnother();
        co_return plain(
            502, OrderedJson{{"error", "lock_failed"}, {"message", textOrNull(locked.message)}});
    }
    // Reached once the drive is known to hold the key. If storing fails the answer is 502 although
    // the drive is bound; a retry that finds the key still pending sends it again, the drive
    // accepts it, and storing gets another chance.
    auto storing = storageFailure(secrets->storeBoundKey(key, *factoryId));
    const std::string storeError = co_await std::move(storing);
    if (!storeError.empty()) {
        // The client holds the key for this run, and the pending key for the next one.
        kFdsRouteLog.severe("FM bog'landi, lekin kalit saqlanmadi: " + storeError);
        co_return keyStoreFailed(storeError);
    }
    co_return jsonOk(OrderedJson{{"alreadyLocked", false},
                                 {"factoryId", *factoryId},
                                 {"secretKeyFingerprint", FdsSecretStore::fingerprintOf(key)}});
}

}  // namespace

// Writes the local time as digits without separators, padding each part after the year to two: 7
// March 2031, 09:05:02 becomes 20310307090502. Without the padding, parts of one digit would shift
// the ones behind them.
std::string compactFiscalDateTime(const DateTime& localTime) {
    const DateTimeFields f = fieldsOf(localTime.toLocal());
    // A four-digit year needs 14 characters and the ending zero. snprintf keeps within the buffer
    // whatever the fields hold.
    char out[40];
    std::snprintf(out, sizeof out, "%d%02d%02d%02d%02d%02d", f.year, f.month, f.day, f.hour,
                  f.minute, f.second);
    return out;
}

// Wires the handlers to full paths, so the router is meant for the root. The handlers share one
// set of sources, and with it one busy flag for binding the drive.
Router buildFiscalRouter(FiscalRouteSources sources) {
    // Has to come before the sources become const below, and fdsLock dereferences the flag without
    // a test. A caller that passes its own flag can share it between several routers.
    if (!sources.fdsLockBusy) sources.fdsLockBusy = std::make_shared<bool>(false);
    const FiscalSourcesPtr shared = std::make_shared<const FiscalRouteSources>(std::move(sources));
    // Adapts a plain handler function to Handler by binding the shared sources. Each request
    // passes its own shared pointer into the coroutine, so the sources outlive a suspended handler
    // even if the router is destroyed.
    auto route =
        [shared](QCoro::Task<HttpResponse> (*handler)(FiscalSourcesPtr, HttpRequest)) -> Handler {
        return
            [shared, handler](HttpRequest request) { return handler(shared, std::move(request)); };
    };
    Router router;
    router.get("/local/fiscal/status", route(&status));
    router.post("/local/fiscal/unblock", route(&unblock));
    router.del("/local/fiscal/outbox", route(&purge));
    router.get("/local/fiscal/contragents", route(&contragents));
    router.get("/local/fiscal/fds/status", route(&fdsStatus));
    router.post("/local/fiscal/fds/lock", route(&fdsLock));
    router.post("/local/fiscal/shift/open", route(&shiftOpen));
    router.post("/local/fiscal/shift/close", route(&shiftClose));
    router.post("/local/fiscal/sale", route(&sale));
    router.post("/local/fiscal/refund", route(&refund));
    return router;
}

}  // namespace kelmor
