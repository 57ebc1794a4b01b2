// The fake FDS fiscal-drive service as a program of its own, for tests that run the real
// server as a process:
//   kelmor_fake_fds --port P
// It prints "kelmor_fake_fds listening on 127.0.0.1:<port>" once it listens (so --port 0 tells
// the port it got) and runs until it is stopped; tests drive it through its control paths.
#include "tests/support/fake_fds.h"

#include <QCoreApplication>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string_view>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    long long port = -1;
    if (argc == 3 && std::string_view(argv[1]) == "--port") {
        const std::string_view text = argv[2];
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
            port = -1;
    }
    if (port < 0) {
        std::fprintf(stderr, "usage: kelmor_fake_fds --port P (0..65535)\n");
        return 2;
    }
    try {
        kelmor::test::FakeFds fake(static_cast<quint16>(port));
        std::printf("kelmor_fake_fds listening on 127.0.0.1:%u\n",
                    static_cast<unsigned>(fake.port()));
        std::fflush(stdout);
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelmor_fake_fds: %s\n", e.what());
        return 1;
    }
}
