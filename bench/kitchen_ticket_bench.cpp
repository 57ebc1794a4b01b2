// The renderers on the kitchen's busiest document: a fire ticket of twenty lines with variants,
// modifiers and notes, in ESC/POS at 48 columns (what a kitchen printer gets) and in plain text;
// and on the cashier's: a fiscal receipt of twenty lines with combos, weighed goods, VAT lines,
// totals, payments and the fiscal block. Copying the ticket's JSON into a job is the floor,
// since the dispatcher does that per job. And the one picture conversion of a header logo: a
// 1000 x 500 PNG made into the logo raster, beside decoding the same PNG alone.
#include "printing/src/logo/logo_raster.h"
#include "printing/src/render/esc_pos_renderer.h"
#include "printing/src/render/plain_text_renderer.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

using namespace kelmor;

// Times print rendering and logo conversion on inputs built in memory, so nothing is read from
// disk or sent to a device. Two payload builders make fixed JSON, two small wrappers turn it into
// print jobs, and a drawing helper encodes a PNG. Each benchmark prepares its input before the
// state loop, which keeps that setup out of the measured time, and passes each result to
// DoNotOptimize so the work cannot be dropped. The benchmarks share no mutable state and can run
// in any order or alone.
OrderedJson firePayload() {
    OrderedJson items = OrderedJson::array();
    for (int i = 0; i < 20; ++i) {
        OrderedJson line = {{"productName", i % 2 == 0 ? "Лағмон" : "Shashlik (qo'y)"},
                            {"quantity", 1 + i % 3},
                            {"variant", "Katta"},
                            {"modifiers", {"Achchiq", "Piyozsiz"}},
                            {"note", "Tezroq"}};
        if (i % 5 == 0) line["weight"] = 0.35;
        if (i % 4 == 0) line["takeaway"] = true;
        items.push_back(std::move(line));
    }
    return {{"stationName", "Oshxona"},
            {"orderNumber", 47},
            {"orderTypeLabel", "Zalda"},
            {"orderType", "dineIn"},
            {"placeName", "Asosiy zal -> Stol 4"},
            {"waiterName", "Dilshod"},
            {"printedAt", "2025-03-05T14:07:12.345678"},
            {"items", std::move(items)},
            {"message", "Mehmonlar shoshilmoqda"}};
}

PrintJob fireJob() {
    return PrintJob{
        .id = "j", .type = PrintJobType::kitchenTicket, .payload = PrintPayload(firePayload())};
}

void BM_CopyTicketIntoJob(benchmark::State& state) {
    const OrderedJson payload = firePayload();
    for (auto _ : state) {
        // The payload is const and reused by each pass. The job dies at the end of the loop body,
        // so the time includes its destruction as well as its construction.
        PrintJob job{
            .id = "j", .type = PrintJobType::kitchenTicket, .payload = PrintPayload(payload)};
        benchmark::DoNotOptimize(job);
    }
}
BENCHMARK(BM_CopyTicketIntoJob);

void BM_RenderFireTicketEscPos(benchmark::State& state) {
    const PrintJob job = fireJob();
    // One renderer serves all passes, so its construction is not measured. The Cyrillic product
    // name contains ғ, a letter cp866 has no code for, so the text is not limited to what the code
    // page covers.
    const EscPosRenderer renderer("cp866", 48);
    for (auto _ : state) {
        QByteArray bytes = renderer.render(job, nullptr);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RenderFireTicketEscPos);

void BM_RenderFireTicketPlainText(benchmark::State& state) {
    const PrintJob job = fireJob();
    // Takes 32 where the ESC/POS benchmark takes 48, so the two times do not compare the output
    // formats alone.
    const PlainTextRenderer renderer(32);
    for (auto _ : state) {
        QByteArray bytes = renderer.render(job, nullptr);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RenderFireTicketPlainText);

OrderedJson receiptPayload() {
    OrderedJson items = OrderedJson::array();
    for (int i = 0; i < 20; ++i) {
        // The total repeats the quantity expression and the two must change together: i = 2 gives
        // quantity 3 and 105000.
        OrderedJson line = {{"productName", i % 2 == 0 ? "Лағмон" : "Shashlik (qo'y)"},
                            {"quantity", 1 + i % 3},
                            {"unitPrice", 35000},
                            {"totalPrice", 35000 * (1 + i % 3)},
                            {"variant", "Katta"},
                            {"modifiers", {"Achchiq"}},
                            {"mxik", "10901001001000000"},
                            {"vatPercent", 12}};
        if (i % 5 == 0) {
            line["weight"] = 0.35;
            line["measure"] = "kg";
            line["orderedQuantity"] = 2;
            line["weighedAt"] = "2025-03-05T09:05:00";
        }
        if (i % 4 == 0) line["takeaway"] = true;
        if (i % 7 == 1) {
            line["comboInstanceId"] = "c" + std::to_string(i / 7);
            line["comboName"] = "Tushlik";
        }
        items.push_back(std::move(line));
    }
    // The sums are literals that agree with each other: 1085000 - 50000 + 103500 = 1138500, the
    // service charge is 10 percent of the discounted 1035000, and the payments less change give
    // 1000000 + 140000 - 1500 = 1138500. Change them as a set.
    return {{"shopName", "Bahor oshxonasi"},
            {"shopAddress", "Toshkent, Chilonzor 9-kvartal"},
            {"shopInn", "305123456"},
            {"orderNo", 1024},
            {"placeName", "Asosiy zal -> Stol 4"},
            {"waiterName", "Dilshod"},
            {"cashierName", "Malika"},
            {"printedAt", "2025-03-05T14:07:12.345678"},
            {"items", std::move(items)},
            {"subtotal", 1085000},
            {"discount", 50000},
            {"serviceCharge", 103500},
            {"serviceChargePercent", 10},
            {"total", 1138500},
            {"payments",
             {{{"methodLabel", "Naqd"}, {"amount", 1000000}, {"change", 1500}},
              {{"methodLabel", "Karta"}, {"amount", 140000}}}},
            {"queueTicket", 24},
            {"fiscal",
             {{"terminalId", "UZ210317000001"},
              {"receiptSeq", "1187"},
              {"sign", "803415226904"},
              {"dateTime", "2025-03-05T14:07:12"}}},
            {"footer", {"Xaridingiz uchun rahmat"}},
            {"qr", {{"data", "https://ofd.soliq.uz/check?t=UZ210317000001&r=1187"}}}};
}

PrintJob receiptJob() {
    return PrintJob{
        .id = "r", .type = PrintJobType::receipt, .payload = PrintPayload(receiptPayload())};
}

void BM_RenderReceiptEscPos(benchmark::State& state) {
    const PrintJob job = receiptJob();
    const EscPosRenderer renderer("cp866", 48);
    for (auto _ : state) {
        QByteArray bytes = renderer.render(job, nullptr);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RenderReceiptEscPos);

void BM_RenderReceiptPlainText(benchmark::State& state) {
    const PrintJob job = receiptJob();
    const PlainTextRenderer renderer(32);
    for (auto _ : state) {
        QByteArray bytes = renderer.render(job, nullptr);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RenderReceiptPlainText);

QByteArray logoPng() {
    QImage image(1000, 500, QImage::Format_ARGB32);
    // A new QImage has uninitialized pixels, so the fill must come before the drawing.
    image.fill(Qt::white);
    {
        // The inner scope destroys the painter, which ends painting before the image is saved
        // below.
        QPainter painter(&image);
        painter.setBrush(Qt::black);
        painter.drawEllipse(QRect(100, 50, 800, 400));
    }
    QByteArray bytes;
    // The buffer writes straight into the byte array and only points to it, so the array is
    // declared first and outlives it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void BM_DecodeLogoPng(benchmark::State& state) {
    const QByteArray png = logoPng();
    for (auto _ : state) {
        QImage image = QImage::fromData(png);
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_DecodeLogoPng)->Unit(benchmark::kMillisecond);

void BM_BuildLogoBits(benchmark::State& state) {
    const QByteArray png = logoPng();
    for (auto _ : state) {
        // Gets the same bytes as BM_DecodeLogoPng, so the gap between the two times is roughly the
        // work beyond decoding.
        auto raster = buildLogoBits(png);
        benchmark::DoNotOptimize(raster);
    }
}
BENCHMARK(BM_BuildLogoBits)->Unit(benchmark::kMillisecond);

}  // namespace
