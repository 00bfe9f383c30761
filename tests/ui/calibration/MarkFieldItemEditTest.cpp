// The mark editor on its own: what a loaded point shows, which edits reach the caller's record,
// the property table's edge cases, positions that are no number, and numbers under a German
// locale.
#include "calibration/MarkFieldItemEdit.h"
#include "support/UiHost.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

namespace {

using travine::test::PromptRecorder;
using Travine::MarkFieldItem;

// Drives one MarkFieldItemEdit through its own widgets and compares what writeMarkItem gives back
// with the record that setMarkItem loaded. Sample supplies that record, Retype sends real key
// presses so that the input validators take part, and Same judges the outcome field by field. The
// table of edits applies each expected change to a copy of the loaded record, so a field that
// changes by accident fails too. The confirm and locale tests also set text directly, which skips
// the validators and leaves the decision to the confirm button.
MarkFieldItem Sample() {
    MarkFieldItem p;
    p.ID = 7;
    p.PointID = 3;
    p.IdealU = -40.25;
    p.IdealV = 40.5;
    p.RealU = -40.125;
    p.RealV = 40.75;
    p.SizeU = 2.5f;
    p.SizeV = 3.25f;
    p.Resolution = 256;
    p.Attribute = "MS*";
    p.Comment = "Mark3";
    p.Options = "opt";
    p.MarkType = 1;
    p.FilePath = "/marks/a.bmp";
    p.LayerID = 12;
    p.Area = 0.5;
    p.DoseFactor = 1.25;
    p.ShowType = -18014398509481984LL;
    p.Selected = 1;
    return p;
}

// Floating-point fields are compared exactly. That works because Sample's values are exact in
// binary and need at most six decimals, so the trip through the editor's text returns them
// unchanged. A field added to the record must be added here as well, or its loss goes unnoticed.
bool Same(const MarkFieldItem& a, const MarkFieldItem& b) {
    return a.ID == b.ID && a.PointID == b.PointID && a.IdealU == b.IdealU && a.IdealV == b.IdealV &&
           a.RealU == b.RealU && a.RealV == b.RealV && a.SizeU == b.SizeU && a.SizeV == b.SizeV &&
           a.Resolution == b.Resolution && a.Attribute == b.Attribute && a.Comment == b.Comment &&
           a.Options == b.Options && a.MarkType == b.MarkType && a.FilePath == b.FilePath && a.LayerID == b.LayerID &&
           a.Area == b.Area && a.DoseFactor == b.DoseFactor && a.ShowType == b.ShowType && a.Selected == b.Selected;
}

class MarkFieldItemEditTest : public ::testing::Test {
public:

    QLineEdit* edit(const char* name) { return dialog.findChild<QLineEdit*>(QLatin1String(name)); }
    // Null for RowType, whose editor is a combo box; use type() for that row.
    QLineEdit* cell(int row) { return qobject_cast<QLineEdit*>(dialog.rowEditor(row)); }
    QComboBox* type() { return qobject_cast<QComboBox*>(dialog.rowEditor(MarkFieldItemEdit::RowType)); }
    // Types into a line edit as the user does (the validator sees every key).
    static void Retype(QLineEdit* e, const QString& text) {
        // The old text is removed first, so the validator judges the new text from an empty field.
        // With an empty text no further key is sent and the field stays empty.
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, text);
    }
    MarkFieldItem written() {
        // Starts from a fresh record instead of the loaded one, so fields without a widget can
        // only match if the dialog itself kept them.
        MarkFieldItem out;
        dialog.writeMarkItem(out);
        return out;
    }

    // The application exists before the dialog member is built.
    bool application = (travine::test::EnsureUiApplication(), true);
    // Declared before the dialog, so it is in place while the dialog is built and, as members are
    // destroyed in reverse order, until the dialog is gone.
    PromptRecorder prompts{[](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); }};
    MarkFieldItemEdit dialog;
};

TEST_F(MarkFieldItemEditTest, ALoadedPointShowsItsFieldsAndComesBackWhole) {
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("新建标记"));
    EXPECT_EQ(edit("lineEditU")->text(), "0.000000");
    EXPECT_EQ(type()->currentIndex(), -1);

    const MarkFieldItem p = Sample();
    dialog.setMarkItem(p);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("修改标记"));
    EXPECT_EQ(edit("lineEditMarkID")->text(), "7");
    EXPECT_EQ(edit("lineEditProperty")->text(), "MS*");
    // U and V show the real position, X and Y the ideal one. The sample gives the two pairs
    // different values (-40.125 against -40.25), so a swapped pair is caught.
    EXPECT_EQ(edit("lineEditU")->text(), "-40.125000");
    EXPECT_EQ(edit("lineEditV")->text(), "40.750000");
    EXPECT_EQ(edit("lineEditX")->text(), "-40.250000");
    EXPECT_EQ(edit("lineEditY")->text(), "40.500000");
    EXPECT_EQ(cell(MarkFieldItemEdit::RowOptions)->text(), "opt");
    EXPECT_EQ(type()->currentText(), QStringLiteral("刻写场标记"));
    EXPECT_EQ(cell(MarkFieldItemEdit::RowSizeU)->text(), "2.500000");
    EXPECT_EQ(cell(MarkFieldItemEdit::RowSizeV)->text(), "3.250000");
    EXPECT_EQ(cell(MarkFieldItemEdit::RowFile)->text(), "/marks/a.bmp");
    EXPECT_EQ(cell(MarkFieldItemEdit::RowLayer)->text(), "12");
    EXPECT_EQ(cell(MarkFieldItemEdit::RowArea)->text(), "0.500000");
    const QAbstractItemModel* model = dialog.tableView()->model();
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "Field ");
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "Value");
    EXPECT_EQ(model->rowCount(), 7);
    EXPECT_EQ(model->index(6, 0).data().toString(), "Area");

    // Untouched, every field comes back as loaded, the ones the dialog does not show too.
    EXPECT_TRUE(Same(written(), p));
}

TEST_F(MarkFieldItemEditTest, EditsReachTheRecordTheyBelongTo) {
    const MarkFieldItem p = Sample();
    struct Case {
        const char* name;
        std::function<void(MarkFieldItemEdit*, MarkFieldItemEditTest*)> change;
        std::function<void(MarkFieldItem&)> expect;  // applied to the loaded record
    };
    const Case cases[] = {
        {"table cells only; positions stay",
         [](MarkFieldItemEdit*, MarkFieldItemEditTest* t) {
             Retype(t->cell(MarkFieldItemEdit::RowOptions), "new");
             Retype(t->cell(MarkFieldItemEdit::RowSizeU), "4.75");
             Retype(t->cell(MarkFieldItemEdit::RowSizeV), "");
             Retype(t->cell(MarkFieldItemEdit::RowFile), "/marks/b.bmp");
             Retype(t->cell(MarkFieldItemEdit::RowLayer), "42");
             // An exponent passes the validator: 1.5e2 is read as 150.
             Retype(t->cell(MarkFieldItemEdit::RowArea), "1.5e2");
         },
         [](MarkFieldItem& r) {
             r.Options = "new";
             r.SizeU = 4.75f;
             r.SizeV = 0.0f;  // an empty cell reads 0
             r.FilePath = "/marks/b.bmp";
             r.LayerID = 42;
             r.Area = 150.0;
         }},
        {"grid: kind and positions; the id is shown only",
         [](MarkFieldItemEdit*, MarkFieldItemEditTest* t) {
             Retype(t->edit("lineEditMarkID"), "99");
             Retype(t->edit("lineEditProperty"), "ME");
             Retype(t->edit("lineEditU"), "1.5");
             Retype(t->edit("lineEditV"), "-2");
             Retype(t->edit("lineEditX"), "");
             Retype(t->edit("lineEditY"), "1e3");
         },
         [](MarkFieldItem& r) {
             r.Attribute = "ME";
             r.RealU = 1.5;
             r.RealV = -2.0;
             r.IdealU = 0.0;
             r.IdealV = 1000.0;
         }},
        {"type picked", [](MarkFieldItemEdit*, MarkFieldItemEditTest* t) { t->type()->setCurrentIndex(1); },
         [](MarkFieldItem& r) { r.MarkType = 2; }},
        {"the file button does nothing",
         [](MarkFieldItemEdit* d, MarkFieldItemEditTest*) {
             auto* button = d->findChild<QPushButton*>(QStringLiteral("pushButtonSelectFile"));
             // A failed ASSERT leaves only this lambda, which keeps the click off a null button;
             // the loop below still goes on to its comparison.
             ASSERT_NE(button, nullptr);
             QTest::mouseClick(button, Qt::LeftButton);
         },
         [](MarkFieldItem&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one dialog, so each loads the record again to drop the edits of the case
        // before.
        dialog.setMarkItem(p);
        c.change(&dialog, this);
        MarkFieldItem expected = p;
        c.expect(expected);
        EXPECT_TRUE(Same(written(), expected));
    }
    // Checked once after the loop: the record covers all cases, so a prompt raised by any of them
    // shows up here.
    EXPECT_TRUE(prompts.requests().empty());
}

TEST_F(MarkFieldItemEditTest, TypeAndSizesKeepWhatTheRecordCanHold) {
    // A type the list does not offer opens with none selected and stays unless one is picked.
    MarkFieldItem p = Sample();
    // The list's index 0 stands for type 1 and index 1 for type 2, so 3 has no entry. An
    // unselected list must not overwrite it on writing.
    p.MarkType = 3;
    dialog.setMarkItem(p);
    EXPECT_EQ(type()->currentIndex(), -1);
    Retype(cell(MarkFieldItemEdit::RowOptions), "x");
    EXPECT_EQ(written().MarkType, 3);
    type()->setCurrentIndex(0);
    EXPECT_EQ(written().MarkType, 1);

    // Sizes are floats: more digits than a float holds reopen with the float's value.
    dialog.setMarkItem(Sample());
    Retype(cell(MarkFieldItemEdit::RowSizeU), "1234567.891");
    const MarkFieldItem stored = written();
    // Between 2^20 and 2^21 neighbouring floats are 0.125 apart, so 1234567.891 is stored as
    // 1234567.875, the nearest one.
    EXPECT_EQ(stored.SizeU, 1234567.875f);
    dialog.setMarkItem(stored);
    EXPECT_EQ(cell(MarkFieldItemEdit::RowSizeU)->text(), "1234567.875000");
}

TEST_F(MarkFieldItemEditTest, ConfirmRefusesPositionsThatAreNoNumber) {
    for (const char* field : {"lineEditU", "lineEditV", "lineEditX", "lineEditY"}) {
        // These fail in different ways: a comma as separator, plain letters, two words that many
        // number parsers accept as doubles, and an exponent beyond the range of a double.
        for (const char* text : {"1,5", "abc", "inf", "nan", "1e999"}) {
            SCOPED_TRACE(std::string(field) + " = " + text);
            // The recorder keeps adding up, so it is emptied each round for the comparison with
            // exactly one box to hold.
            PromptService::instance().clearRecord();
            dialog.setMarkItem(Sample());
            QSignalSpy finished(&dialog, &QDialog::finished);
            // setText does not ask the validator, so text that typing might not get into the field
            // still reaches the confirm check.
            edit(field)->setText(QString::fromLatin1(text));
            QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("pushButtonConfirm")), Qt::LeftButton);
            EXPECT_EQ(prompts.messageBoxes(), std::vector<std::string>{"提示/参数不正确"});
            EXPECT_EQ(finished.count(), 0);
            EXPECT_NE(dialog.result(), QDialog::Accepted);
        }
    }
    // An empty position reads 0 and is taken.
    PromptService::instance().clearRecord();
    dialog.setMarkItem(Sample());
    edit("lineEditU")->clear();
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("pushButtonConfirm")), Qt::LeftButton);
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_TRUE(prompts.messageBoxes().empty());
    EXPECT_EQ(written().RealU, 0.0);
}

TEST_F(MarkFieldItemEditTest, NumbersReadTheSameUnderAGermanLocale) {
    travine::test::LocaleGuard german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok()) << "de_DE.UTF-8 cannot be set";
    // Holds Qt's default locale for the restore below. Only EXPECT checks may stand in between: a
    // failing ASSERT would return early and leave German set for later tests.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The fixture's dialog was built before the switch. Qt widgets and validators take the default
    // locale when they are constructed, so the test needs a dialog of its own.
    MarkFieldItemEdit local;
    MarkFieldItem p = Sample();
    p.SizeU = 1234.5f;
    local.setMarkItem(p);
    auto* sizeU = qobject_cast<QLineEdit*>(local.rowEditor(MarkFieldItemEdit::RowSizeU));
    auto* area = qobject_cast<QLineEdit*>(local.rowEditor(MarkFieldItemEdit::RowArea));
    // Above a thousand on purpose: German formatting would give a decimal comma and could add a
    // group separator, as in 1.234,500000.
    EXPECT_EQ(sizeU->text(), "1234.500000");
    Retype(sizeU, "1.5");
    Retype(area, "2,5");  // the comma is no decimal separator here and is not taken
    local.findChild<QLineEdit*>(QStringLiteral("lineEditU"))->setText("1.5");
    QSignalSpy accepted(&local, &QDialog::accepted);
    QTest::mouseClick(local.findChild<QPushButton*>(QStringLiteral("pushButtonConfirm")), Qt::LeftButton);
    MarkFieldItem out;
    local.writeMarkItem(out);
    QLocale::setDefault(previous);
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(out.SizeU, 1.5f);
    // Only the comma key is refused; the digits around it are kept, so "2,5" leaves 25.
    EXPECT_EQ(out.Area, 25.0);
    EXPECT_EQ(out.RealU, 1.5);
}

}  // namespace
