// The printer picker: the machine's queues as "lpstat -p" lists them (a fake lpstat first on
// PATH, or none at all), and what the dialog returns for a TCP printer and a system queue.
#include "server/ui/printer_picker_dialog.h"

#include "server/tests/ui/routing_screens_fixture.h"
#include "tests/support/temp_dir.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QUuid>
#include <gtest/gtest.h>

namespace kelmor::ui {
namespace {

using test::runTask;
using test::spinUntil;

// Puts a folder first on PATH (or alone on it) for the life of the object.
class PathOverride {
public:
    // The old PATH is saved in the initialiser, before the body overwrites it. With alone false
    // the folder goes in front, "folder:old", so its lpstat is found first and the other programs
    // stay reachable; with alone true nothing outside the folder is found by name.
    PathOverride(const QString& folder, bool alone) : saved_(qgetenv("PATH")) {
        qputenv("PATH", alone ? folder.toUtf8() : folder.toUtf8() + ":" + saved_);
    }
    // The environment belongs to the whole process, so without this the tests that run later would
    // search the temporary folder.
    ~PathOverride() { qputenv("PATH", saved_); }

private:
    QByteArray saved_;
};

// ASSERT_TRUE can be used here because the function returns void. A failure leaves this helper
// only, not the test that called it.
void writeFakeLpstat(const test::TempDir& dir) {
    QFile script(QString::fromStdString(dir.file("lpstat")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // For a first argument other than "-p" the script prints nothing and exits with 3, so the test
    // also fixes how lpstat is called. The scheduler line is noise to be skipped, while a disabled
    // printer still counts as a queue.
    script.write("#!/bin/sh\n"
                 "[ \"$1\" = \"-p\" ] || exit 3\n"
                 "echo 'printer Office_HP is idle.  enabled since Mon 01 Jan 2024'\n"
                 "echo 'scheduler is running'\n"
                 "echo 'printer Kitchen_1 disabled since Tue 02 Jan 2024 -'\n");
    // Closing comes before the script is run: it flushes the text, and Linux refuses to execute a
    // file that is still open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(PrinterPicker, LpstatLinesGiveTheQueueNamesInOrder) {
    struct Case {
        const char* name;
        const char* output;
        std::vector<std::string> queues;
    };
    // A queue is the word after "printer " at the very start of a line. In "printer \nprinter X
    // idle\n" the first line has no word there and is dropped, leaving X. " printer Y" starts with
    // a space and "printers Z" has an "s" where the space must be, so neither counts.
    const Case cases[] = {
        {"two printers and noise",
         "printer Office_HP is idle.\nsystem default destination: Office_HP\nprinter Bar is "
         "idle.\n",
         {"Office_HP", "Bar"}},
        {"the word alone with a space", "printer \nprinter X idle\n", {"X"}},
        {"not at the line's start", " printer Y idle\nprinters Z\n", {}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseLpstatQueues(QByteArray(c.output)), c.queues);
    }
}

TEST(PrinterPicker, AFakeLpstatOnPathFillsTheDropDownInOrder) {
    test::TempDir bin;
    writeFakeLpstat(bin);
    // PATH has to be changed before the picker is made, since nothing later in the test asks for
    // the listing. Declared earlier, it also stays in force until the picker is destroyed.
    PathOverride path(bin.qpath(), false);
    PrinterPickerDialog picker(
        std::nullopt, [] { return listSystemPrintQueues(); }, test::uzbekTexts());
    ASSERT_TRUE(spinUntil([&] { return !picker.loading(); }));
    EXPECT_EQ(picker.queues(), (std::vector<std::string>{"Office_HP", "Kitchen_1"}));
    ASSERT_EQ(picker.queueBox()->count(), 2);
    EXPECT_EQ(picker.queueBox()->itemText(0), "Office_HP");
    EXPECT_EQ(picker.queueBox()->itemText(1), "Kitchen_1");
    // Nothing chosen yet: the queue is required.
    EXPECT_FALSE(picker.save());
    EXPECT_EQ(picker.findChild<QLabel*>("queueError")->text(), "Printer tanlang");
    // Setting the index from code does not emit activated(), which Qt keeps for a choice made by
    // the user, so the signal is sent by hand to stand for that choice.
    picker.queueBox()->setCurrentIndex(1);
    emit picker.queueBox()->activated(1);
    ASSERT_TRUE(picker.save());
    ASSERT_TRUE(picker.chosen());
    EXPECT_EQ(picker.chosen()->name, "Kitchen_1");
    EXPECT_EQ(picker.chosen()->transport.settings,
              (PrinterTransportConfig{SystemPrinterTransport{.queue = "Kitchen_1"}}.settings));
}

TEST(PrinterPicker, WithoutLpstatTheListIsEmptyAndATcpPrinterIsSavedWithPort9100) {
    test::TempDir empty;
    // The empty folder is the whole PATH, so an lpstat installed on the machine isn't found
    // either. The picker must still finish loading, with no queues.
    PathOverride path(empty.qpath(), true);
    PrinterPickerDialog picker(
        std::nullopt, [] { return listSystemPrintQueues(); }, test::uzbekTexts());
    ASSERT_TRUE(spinUntil([&] { return !picker.loading(); }));
    EXPECT_TRUE(picker.queues().empty());
    EXPECT_EQ(picker.queueBox()->count(), 0);

    picker.tcpMode()->click();
    // The spaces around the host must be gone from both the name and the transport, and the
    // cleared port must become 9100.
    picker.hostField()->setText(" 10.0.0.7 ");
    picker.portField()->clear();
    ASSERT_TRUE(picker.save());
    const PrinterConfig& printer = *picker.chosen();
    EXPECT_EQ(printer.name, "TCP 10.0.0.7");
    EXPECT_EQ(printer.role, PrinterRole::kitchen);
    EXPECT_FALSE(printer.stationId);
    EXPECT_EQ(printer.encoding, "utf-8");
    EXPECT_EQ(printer.paperWidthMm, 80);
    const auto* tcp = std::get_if<TcpPrinterTransport>(&printer.transport.settings);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->host, "10.0.0.7");
    EXPECT_EQ(tcp->port, 9100);
    EXPECT_EQ(tcp->connectTimeout, std::chrono::milliseconds(4000));
    // A new printer gets an id of its own. fromString() returns the null UUID for text that isn't
    // a UUID, so this checks more than that the id is filled.
    EXPECT_FALSE(QUuid::fromString(QString::fromStdString(printer.id)).isNull());
}

TEST(PrinterPicker, TcpFieldsOutsideTheirRangeAreRefused) {
    struct Case {
        const char* host;
        const char* port;
        bool saved;
        const char* hostError;
        const char* portError;
    };
    // The cases sit at the edges: 0 is just below the port range, 65535 is its last value, and
    // 70000 would not fit in 16 bits. A host of spaces counts as empty. In each refused case only
    // the field at fault shows an error.
    const Case cases[] = {
        {"10.0.0.7", "70000", false, "", "Port 1..65535 oralig'ida bo'lsin"},
        {"10.0.0.7", "0", false, "", "Port 1..65535 oralig'ida bo'lsin"},
        {"  ", "9100", false, "Host", ""},
        {"10.0.0.7", "65535", true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + c.port);
        PrinterPickerDialog picker(
            std::nullopt,
            []() -> QCoro::Task<std::vector<std::string>> { co_return std::vector<std::string>{}; },
            test::uzbekTexts());
        // The test doesn't wait for the listing, as a TCP printer needs no queue.
        picker.tcpMode()->click();
        picker.hostField()->setText(c.host);
        picker.portField()->setText(c.port);
        EXPECT_EQ(picker.save(), c.saved);
        EXPECT_EQ(picker.chosen().has_value(), c.saved);
        auto* hostError = picker.findChild<QLabel*>("hostError");
        auto* portError = picker.findChild<QLabel*>("portError");
        // A hidden label may still hold a text, so it counts as empty unless it is shown.
        EXPECT_EQ(hostError->isVisibleTo(&picker) ? hostError->text() : QString(), c.hostError);
        EXPECT_EQ(portError->isVisibleTo(&picker) ? portError->text() : QString(), c.portError);
    }
}

TEST(PrinterPicker, AnEditedPrinterKeepsItsIdAndWhatThePickerDoesNotOffer) {
    // Each value is one that the picker can't simply hand back from its own defaults: a queue
    // missing from the list, an encoding other than "utf-8", and a paper width that is neither 58
    // nor 80.
    PrinterConfig existing{.id = "p-7",
                           .name = "Old",
                           .role = PrinterRole::receipt,
                           .transport = {SystemPrinterTransport{.queue = "Gone_Queue"}},
                           .encoding = "cp437",
                           .paperWidthMm = 76};
    PrinterPickerDialog picker(
        existing,
        []() -> QCoro::Task<std::vector<std::string>> {
            co_return std::vector<std::string>{"Office_HP"};
        },
        test::uzbekTexts());
    ASSERT_TRUE(spinUntil([&] { return !picker.loading(); }));
    // The stored queue is not listed: the drop-down shows nothing, the queue is kept.
    EXPECT_EQ(picker.queueBox()->currentIndex(), -1);
    EXPECT_EQ(picker.encodingBox()->count(), 6);
    EXPECT_EQ(picker.encodingBox()->currentText(), "cp437");
    // With a width of 76 neither button may be checked. Checking one would replace the stored
    // width on save.
    EXPECT_FALSE(picker.paper58()->isChecked());
    EXPECT_FALSE(picker.paper80()->isChecked());
    ASSERT_TRUE(picker.save());
    EXPECT_EQ(picker.chosen()->id, "p-7");
    // Name and role are not kept: "Old" becomes the name of the queue, and receipt becomes
    // kitchen.
    EXPECT_EQ(picker.chosen()->name, "Gone_Queue");
    EXPECT_EQ(picker.chosen()->role, PrinterRole::kitchen);
    EXPECT_EQ(picker.chosen()->encoding, "cp437");
    EXPECT_EQ(picker.chosen()->paperWidthMm, 76);
}

}  // namespace
}  // namespace kelmor::ui
