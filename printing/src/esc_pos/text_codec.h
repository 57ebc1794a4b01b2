// The printer's encoding name decides two things: the code table selected with ESC t and the
// bytes the document's text is sent as. Every code table gets one byte per character: what the
// table cannot show is folded to a near letter where one is agreed, else sent as "?", so that
// no character ever arrives as the stray bytes of another encoding. Control characters other
// than line feed, carriage return and tab never pass: in ESC/POS they start commands.
#pragma once

#include <QByteArray>

#include <string_view>

namespace kelmor {

class TextCodec {
public:
    // Lower-cased, with "-", "_" and blanks removed: "cp866", "ibm866", "dos866" give CP866
    // (table 17); "cp1251", "windows1251", "win1251" Windows-1251 (46); "cp858" (19);
    // "cp1252", "windows1252", "win1252" Windows-1252 (32); "cp437", "latin1", "ascii" PC437
    // (0); any other name, "utf8" included, CP866.
    static TextCodec forEncoding(std::string_view encoding);

    // The ESC t table number.
    int codeTable() const;

    // UTF-8 text (bytes that are not UTF-8 count as unknown characters) as the table's bytes.
    // The typographic apostrophes become the ASCII one first (Uzbek o' and g').
    QByteArray encode(std::string_view utf8Text) const;
    void encodeInto(QByteArray& out, std::string_view utf8Text) const;

    enum class Charset { cp866, cp1251, cp858, cp1252, cp437 };
    Charset charset() const { return charset_; }

private:
    explicit TextCodec(Charset charset) : charset_(charset) {}
    Charset charset_;
};

// TextCodec::forEncoding(encoding).codeTable().
int escposCodeTable(std::string_view encoding);
// TextCodec::forEncoding(encoding).encode(utf8Text).
QByteArray encodeForCodepage(std::string_view utf8Text, std::string_view encoding);

}  // namespace kelmor
