// Text encoding on the print path: every line of every ticket goes through the code-page
// encoder. A 48-column receipt of 40 lines, Uzbek and Russian text mixed, against a plain copy
// of the same bytes as the floor.
#include "printing/src/esc_pos/esc_pos_qr_code.h"
#include "printing/src/esc_pos/text_codec.h"

#include <benchmark/benchmark.h>

#include <string>

namespace kelmor {
namespace {

std::string receiptText() {
    std::string text;
    for (int i = 0; i < 10; ++i) {
        text += "Oʻzbekiston milliy taomi — palov ×2      48 000\n";
        text += "Плов узбекский, порция № 5             24 000\n";
        text += "Qovurilgan goʻsht (Ғиждувон)           31 500\n";
        text += "────────────────────────────────────────────────\n";
    }
    return text;
}

void BM_EncodeReceipt(benchmark::State& state, const char* encoding) {
    const std::string text = receiptText();
    const TextCodec codec = TextCodec::forEncoding(encoding);
    for (auto _ : state) {
        QByteArray bytes = codec.encode(text);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_EncodeReceipt, cp866, "cp866");
BENCHMARK_CAPTURE(BM_EncodeReceipt, cp1251, "cp1251");
BENCHMARK_CAPTURE(BM_EncodeReceipt, cp1252, "cp1252");
BENCHMARK_CAPTURE(BM_EncodeReceipt, cp437, "cp437");

// The floor: the same UTF-8 bytes copied into a byte array.
void BM_CopyReceiptBytes(benchmark::State& state) {
    const std::string text = receiptText();
    for (auto _ : state) {
        QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyReceiptBytes);

void BM_QrCodeBuild(benchmark::State& state) {
    const std::string url =
        "https://ofd.soliq.uz/check?t=UZ210317000001&r=12345&c=20250305140712&s=1";
    for (auto _ : state) {
        QByteArray bytes = EscPosQrCode::build(url, 6);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_QrCodeBuild);

}  // namespace
}  // namespace kelmor
