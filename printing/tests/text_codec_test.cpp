/*
 * Checks how an encoding name selects a printer code table and which bytes a text becomes in that
 * table. A name goes through escposCodeTable or TextCodec::forEncoding; encodeForCodepage takes
 * the name and the text in one call, and encodeInto appends to a buffer with a codec already
 * chosen. Two rules run through the tables: a character yields one byte, with "?" where the table
 * offers nothing, and text can never put a command byte into the print stream.
 */
#include "printing/src/esc_pos/text_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmor {
namespace {

// Turns bytes into text such as "CF F0", so a failed comparison shows readable bytes.
std::string spacedHex(const QByteArray& bytes) {
    return bytes.toHex(' ').toUpper().toStdString();
}

TEST(TextCodec, CodeTableOfEncodingNames) {
    struct Case {
        const char* name;
        int table;
    };
    // Case, spaces, dashes and underscores do not matter, so "Win 1251" and "windows_1252" are
    // found. The rest of the name has to match in full: "cp 1251x" is unknown and gets 17, the
    // table of cp866, just as the empty name does.
    const Case cases[] = {
        {"cp866", 17},        {"CP-866", 17},   {"IBM866", 17},
        {"dos_866", 17},      {"cp1251", 46},   {"Win 1251", 46},
        {"Windows-1251", 46}, {"cp858", 19},    {"CP 858", 19},
        {"windows_1252", 32}, {"cp1252", 32},   {"WIN1252", 32},
        {"cp437", 0},         {"latin1", 0},    {"Latin-1", 0},
        {"ASCII", 0},         {"utf-8", 17},    {"", 17},
        {"koi8-r", 17},       {"cp 1251x", 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escposCodeTable(c.name), c.table);
        // The codec has to report the same table number as the free function, or the printer would
        // be switched to one table and sent the bytes of another.
        EXPECT_EQ(TextCodec::forEncoding(c.name).codeTable(), c.table);
    }
}

TEST(TextCodec, CyrillicTablesMapTheAlphabetAndTheAgreedExtras) {
    struct Case {
        const char* text;
        const char* cp1251;
        const char* cp866;
    };
    // "п" and "р" are neighbours in Unicode, and in cp1251 too (EF, F0), but cp866 jumps from AF
    // to E0 between them, so one fixed offset does not work there. Among the extras, letters such
    // as "Ғ" take the byte of a similar Russian letter: C3 is "Г" in cp1251.
    const Case cases[] = {
        // Range ends of the Russian alphabet.
        {"А", "C0", "80"},
        {"п", "EF", "AF"},
        {"р", "F0", "E0"},
        {"я", "FF", "EF"},
        {"Привет", "CF F0 E8 E2 E5 F2", "8F E0 A8 A2 A5 E2"},
        // The agreed extras, row by row.
        {"«", "AB", "3F"},
        {"»", "BB", "3F"},
        {"×", "78", "78"},
        {"Ё", "A8", "F0"},
        {"Ў", "D3", "93"},
        {"ё", "B8", "F1"},
        {"ў", "F3", "E3"},
        {"Ғ", "C3", "83"},
        {"ғ", "E3", "A3"},
        {"Қ", "CA", "8A"},
        {"қ", "EA", "AA"},
        {"Ң", "CD", "8D"},
        {"ң", "ED", "AD"},
        {"Ҳ", "D5", "95"},
        {"ҳ", "F5", "E5"},
        {"–", "96", "3F"},
        {"—", "97", "3F"},
        {"№ 5", "B9 20 35", "3F 20 35"},
        {"─", "2D", "2D"},
        // Neither table has these: one "?" per code point, also outside the BMP.
        {"é", "3F", "3F"},
        {"€", "3F", "3F"},
        {"😀x", "3F 78", "3F 78"},
        {"Є", "3F", "3F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(spacedHex(encodeForCodepage(c.text, "cp1251")), c.cp1251);
        EXPECT_EQ(spacedHex(encodeForCodepage(c.text, "cp866")), c.cp866);
    }
}

TEST(TextCodec, UnlistedNamesPrintCp866) {
    for (const char* name : {"utf-8", "", "UTF8"}) {
        SCOPED_TRACE(name);
        // The sample tells the tables apart: "№" is "?" in cp866 but B9 in cp1251, and "Ғ" is 83
        // against C3.
        EXPECT_EQ(spacedHex(encodeForCodepage("Ғ № Привет", name)),
                  spacedHex(encodeForCodepage("Ғ № Привет", "cp866")));
    }
}

// Sending UTF-8 to a single-byte table prints two wrong characters for every accented letter;
// each table gets its own byte or "?".
TEST(TextCodec, LatinTablesSendOneByteOfTheirOwnPerCharacter) {
    struct Case {
        const char* text;
        const char* cp437;
        const char* cp858;
        const char* cp1252;
    };
    // The same character can be an own byte, a substitute or "?" depending on the table: "×" is 9E
    // in cp858 but the letter x in cp437, and the box line is C4 in both of those but a hyphen in
    // cp1252. Cyrillic letters get no Latin look-alike.
    const Case cases[] = {
        {"é", "82", "82", "E9"},
        {"Ñ", "A5", "A5", "D1"},
        {"€", "3F", "D5", "80"},
        {"«»", "AE AF", "AE AF", "AB BB"},
        {"×", "78", "9E", "D7"},
        {"─", "C4", "C4", "2D"},
        {"ß", "E1", "E1", "DF"},
        {"Я", "3F", "3F", "3F"},
        {"Ғ", "3F", "3F", "3F"},
        {"Café 5", "43 61 66 82 20 35", "43 61 66 82 20 35", "43 61 66 E9 20 35"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(spacedHex(encodeForCodepage(c.text, "cp437")), c.cp437);
        // latin1 shares table 0 with cp437 and so must give its bytes: "é" is 82 here, not the E9
        // of ISO 8859-1.
        EXPECT_EQ(spacedHex(encodeForCodepage(c.text, "latin1")), c.cp437);
        EXPECT_EQ(spacedHex(encodeForCodepage(c.text, "cp858")), c.cp858);
        EXPECT_EQ(spacedHex(encodeForCodepage(c.text, "windows1252")), c.cp1252);
    }
}

TEST(TextCodec, EveryTableFoldsApostrophesAndBlocksCommandBytes) {
    struct Case {
        // A std::string and not a C string, because one case contains a zero byte.
        std::string text;
        const char* expected;
    };
    // Line feed, carriage return and tab pass; other control bytes and DEL become "?", while the
    // letters after them stay as ordinary text. Malformed UTF-8 costs one "?" per byte here, so
    // the encoded surrogate ED A0 80 gives three, and reading resumes at the next valid character,
    // as "Z" shows.
    const Case cases[] = {
        {"Oʻzbekiston", "4F 27 7A 62 65 6B 69 73 74 6F 6E"},
        {"gʼ ‘a’ 5′", "67 27 20 27 61 27 20 35 27"},
        // ESC p 0 would open the cash drawer, GS V 0 cut the paper.
        {std::string("a\x1Bp\x00", 4) + "\x1DV\n\r\tb", "61 3F 70 3F 3F 56 0A 0D 09 62"},
        {"x\x7Fy", "78 3F 79"},
        // Broken UTF-8: a cut-off sequence, an overlong slash, a stray continuation byte.
        {"\xD0", "3F"},
        {"\xC0\xAF!", "3F 3F 21"},
        {"\x80Z", "3F 5A"},
        {"\xED\xA0\x80", "3F 3F 3F"},
    };
    // The expected bytes are plain ASCII, which these tables share, so one list serves every name.
    for (const char* encoding : {"cp866", "cp1251", "cp437", "cp858", "cp1252", "utf-8"}) {
        for (const Case& c : cases) {
            // Shows the expected hex and not the text, which holds raw control bytes.
            SCOPED_TRACE(std::string(encoding) + ": " + c.expected);
            EXPECT_EQ(spacedHex(encodeForCodepage(c.text, encoding)), c.expected);
        }
    }
}

TEST(TextCodec, EncodeIntoAppends) {
    const TextCodec codec = TextCodec::forEncoding("cp866");
    // The buffer already holds a printer command. Its control bytes must survive, because the
    // replacement by "?" applies to the text being added and not to what the caller put there
    // before.
    QByteArray out("\x1B\x61\x01", 3);
    codec.encodeInto(out, "Чек");
    EXPECT_EQ(spacedHex(out), "1B 61 01 97 A5 AA");
}

}  // namespace
}  // namespace kelmor
