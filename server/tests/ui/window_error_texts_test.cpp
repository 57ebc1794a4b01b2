// What lower layers say reaches the operator in the window's language: the cloud client's,
// the sockets' and the platform's own words become a sentence the operator can act on, in each
// of the four languages, with the original kept as detail; a text the window does not know
// stays as it is, and a secret in it stays hidden.
#include "server/l10n/server_localizations.h"
#include "server/ui/section.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelmor::ui {
namespace {

TEST(WindowErrorTexts, LowerLayersWordsAreToldInEachLanguage) {
    struct Case {
        const char* raw;
        const char* uz;
        const char* uzCyrl;
        const char* ru;
        const char* en;
    };
    const Case cases[] = {
        {"AuthException(401): Login failed: Unauthorized",
         "Cloud kirishni rad etdi: login yoki parol noto'g'ri, yoki sessiya tugagan",
         "Cloud киришни рад этди: логин ёки парол нотўғри, ёки сессия тугаган",
         "Cloud отказал во входе: неверный логин или пароль, либо сессия истекла",
         "The cloud refused the sign-in: wrong e-mail or password, or the session has expired"},
        {"no cloud session: the outbox waits until the server is signed in again",
         "Server cloud'ga kirmagan — \"Cloud'ga login\" tugmasini bosing",
         "Сервер cloud'га кирмаган — \"Cloud'га login\" тугмасини босинг",
         "Сервер не вошёл в cloud — нажмите «Войти в cloud»",
         "The server is not signed in to the cloud — press \"Log in to cloud\""},
        {"versions request failed: 401", "Versiyalar ro'yxatini cloud'dan olib bo'lmadi",
         "Версиялар рўйхатини cloud'дан олиб бўлмади", "Не удалось получить список версий из cloud",
         "Could not get the list of versions from the cloud"},
        {"0.0.0.0:29720 band yoki ochib bo'lmaydi: The bound address is already in use",
         "Port band: uni boshqa dastur ishlatmoqda", "Порт банд: уни бошқа дастур ишлатмоқда",
         "Порт занят другой программой", "The port is taken by another program"},
        {"Connection refused", "Ulanish rad etildi: xizmat ishlamayapti yoki manzil noto'g'ri",
         "Уланиш рад этилди: хизмат ишламаяпти ёки манзил нотўғри",
         "Соединение отклонено: служба не запущена или адрес неверен",
         "Connection refused: the service is not running or the address is wrong"},
    };
    const ServerLocalizationsUz uz;
    const ServerLocalizationsUzCyrl uzCyrl;
    const ServerLocalizationsRu ru;
    const ServerLocalizationsEn en;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const QString detail = QStringLiteral(" (") + QString::fromUtf8(c.raw) + ")";
        EXPECT_EQ(shownError(uz, c.raw), QString::fromUtf8(c.uz) + detail);
        EXPECT_EQ(shownError(uzCyrl, c.raw), QString::fromUtf8(c.uzCyrl) + detail);
        EXPECT_EQ(shownError(ru, c.raw), QString::fromUtf8(c.ru) + detail);
        EXPECT_EQ(shownError(en, c.raw), QString::fromUtf8(c.en) + detail);
    }
}

TEST(WindowErrorTexts, AnUnknownTextStaysAsItIsWithItsSecretsHidden) {
    const ServerLocalizationsUz uz;
    EXPECT_EQ(shownError(uz, "MXIK noto'g'ri"), "MXIK noto'g'ri");
    const QString withToken =
        shownError(uz, "Connection refused for Bearer eyJhbGciOiJIUzI1NiJ9.e30.abc");
    EXPECT_FALSE(withToken.contains("eyJhbGciOiJIUzI1NiJ9")) << withToken.toStdString();
    EXPECT_TRUE(withToken.startsWith("Ulanish rad etildi")) << withToken.toStdString();
}

}  // namespace
}  // namespace kelmor::ui
