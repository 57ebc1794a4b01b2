// The fake Rahmat fiscal module as a program of its own, for tests that run the real server as
// a process and for the kill -9 runs:
//   kelmor_fake_rahmat --port P --journal F [--latency-ms N] [--latency-max-ms M] [--seed S]
//                      [--serial 1]
// With --latency-max-ms each answer waits a time drawn between N and M ms; with --serial 1 it
// takes one operation at a time, as a real module does. It prints "kelmor_fake_rahmat listening on
// 127.0.0.1:<port>" once it listens (so --port 0 tells the port it got) and runs until it is
// stopped.
#include "tests/support/fake_rahmat.h"

#include <QCoreApplication>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "kelmor_fake_rahmat: %s\nusage: kelmor_fake_rahmat --port P --journal F "
                 "[--latency-ms N] [--latency-max-ms M] [--seed S] [--serial 1]\n",
                 why);
    return 2;
}

bool readNumber(std::string_view text, long long max, long long& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= 0 && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    kelmor::test::FakeRahmatOptions options;
    bool havePort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage("a value is missing");
        const std::string_view value = argv[++i];
        long long number = 0;
        if (arg == "--port") {
            if (!readNumber(value, 65535, number)) return usage("--port takes 0..65535");
            options.port = static_cast<quint16>(number);
            havePort = true;
        } else if (arg == "--journal") {
            options.journalPath = std::string(value);
        } else if (arg == "--latency-ms") {
            if (!readNumber(value, 600000, number)) return usage("--latency-ms takes 0..600000");
            options.latency = std::chrono::milliseconds(number);
        } else if (arg == "--latency-max-ms") {
            if (!readNumber(value, 600000, number))
                return usage("--latency-max-ms takes 0..600000");
            options.latencyMax = std::chrono::milliseconds(number);
        } else if (arg == "--seed") {
            if (!readNumber(value, 4294967295LL, number))
                return usage("--seed takes 0..4294967295");
            options.seed = static_cast<unsigned>(number);
        } else if (arg == "--serial") {
            if (!readNumber(value, 1, number)) return usage("--serial takes 0 or 1");
            options.serial = number == 1;
        } else {
            return usage("unknown argument");
        }
    }
    if (!havePort || options.journalPath.empty()) return usage("--port and --journal are needed");
    try {
        kelmor::test::FakeRahmat fake(options);
        std::printf("kelmor_fake_rahmat listening on 127.0.0.1:%u\n",
                    static_cast<unsigned>(fake.port()));
        std::fflush(stdout);
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelmor_fake_rahmat: %s\n", e.what());
        return 1;
    }
}
