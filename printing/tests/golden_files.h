// Expected documents checked in beside the tests: printer bytes as readable hex (printable ASCII
// runs quoted, one printed line per file line) and plain text as it is. Run a test with
// KELMOR_UPDATE_GOLDEN=1 to write what it renders instead of comparing; review the diff.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelmor::test {

inline std::string sourcePath(const std::string& relative) {
    return std::string(KELMOR_SOURCE_DIR) + "/" + relative;
}

inline QByteArray readSource(const std::string& relative) {
    QFile file(QString::fromStdString(sourcePath(relative)));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + relative);
    return file.readAll();
}

// Printer bytes for reading: every ESC/POS command in hex, runs of printable text quoted (" and
// \ escaped by \), a line break after each line feed (0A), and a raster image one row a line.
inline std::string toGoldenHex(const QByteArray& bytes) {
    std::string out;
    bool lineStart = true;
    const auto at = [&](qsizetype i) -> int {
        return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : -1;
    };
    const auto hexByte = [&](qsizetype i) {
        if (!lineStart) out += ' ';
        lineStart = false;
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", at(i));
        out += hex;
    };
    const auto newLine = [&] {
        out += '\n';
        lineStart = true;
    };
    const auto hexRun = [&](qsizetype& i, qsizetype count) {
        for (const qsizetype end = std::min(i + count, bytes.size()); i < end; ++i)
            hexByte(i);
    };
    qsizetype i = 0;
    while (i < bytes.size()) {
        const int b = at(i);
        if (b == 0x1B || b == 0x1C || b == 0x1D) {
            const int c = at(i + 1);
            if (b == 0x1D && c == 0x76) {  // GS v 0 m xL xH yL yH, then the rows
                const qsizetype rowBytes = at(i + 4) + at(i + 5) * 256;
                const qsizetype rows = at(i + 6) + at(i + 7) * 256;
                hexRun(i, 8);
                for (qsizetype row = 0; row < rows && rowBytes > 0; ++row) {
                    newLine();
                    hexRun(i, rowBytes);
                }
                newLine();
            } else if (b == 0x1D && c == 0x28) {  // GS ( k pL pH cn fn ...
                const qsizetype length = at(i + 3) + at(i + 4) * 256;
                const bool store = at(i + 6) == 0x50;
                hexRun(i, store ? 8 : 5 + length);
                // The stored data follows as text.
            } else if (b == 0x1D && c == 0x6B) {  // GS k m n, then the data as text
                hexRun(i, 4);
            } else if (b == 0x1B && c == 0x70) {  // ESC p m t1 t2
                hexRun(i, 5);
            } else if (b == 0x1D && c == 0x56 && at(i + 2) == 0x41) {  // GS V A n
                hexRun(i, 4);
            } else if ((b == 0x1B && c == 0x40) || b == 0x1C) {  // ESC @, FS .
                hexRun(i, 2);
            } else {  // ESC x n, GS x n
                hexRun(i, 3);
            }
            continue;
        }
        if (b >= 0x20 && b < 0x7F) {
            if (!lineStart) out += ' ';
            lineStart = false;
            out += '"';
            for (; at(i) >= 0x20 && at(i) < 0x7F; ++i) {
                if (bytes[i] == '"' || bytes[i] == '\\') out += '\\';
                out += bytes[i];
            }
            out += '"';
            continue;
        }
        hexByte(i);
        ++i;
        if (b == 0x0A) newLine();
    }
    if (!lineStart) newLine();
    return out;
}

// The bytes of a golden hex text; "#" starts a comment up to the end of the line.
inline QByteArray fromGoldenHex(std::string_view text) {
    QByteArray out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
                out += text[i];
            }
            ++i;
        } else {
            out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

inline bool updatingGolden() {
    return !qEnvironmentVariableIsEmpty("KELMOR_UPDATE_GOLDEN");
}

inline void writeSource(const std::string& relative, const std::string& content) {
    QFile file(QString::fromStdString(sourcePath(relative)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << relative;
    file.write(content.data(), static_cast<qint64>(content.size()));
}

// Compares plain text with the checked-in file, or writes the file when updating.
inline void expectGoldenText(const std::string& relative, const std::string& actual) {
    if (updatingGolden()) return writeSource(relative, actual);
    EXPECT_EQ(actual, readSource(relative).toStdString()) << "golden file " << relative;
}

// Compares printer bytes with the checked-in hex file (a failure shows both as hex lines), or
// writes the file, headed by `comment`, when updating.
inline void expectGoldenBytes(const std::string& relative, const QByteArray& actual,
                              const std::string& comment) {
    if (updatingGolden()) return writeSource(relative, "# " + comment + "\n" + toGoldenHex(actual));
    const QByteArray expected = fromGoldenHex(readSource(relative).toStdString());
    if (actual != expected) {
        EXPECT_EQ(toGoldenHex(actual), toGoldenHex(expected)) << "golden file " << relative;
    }
}

}  // namespace kelmor::test
