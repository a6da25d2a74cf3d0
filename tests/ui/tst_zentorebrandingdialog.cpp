/*
 * Checks the announcement dialog without a translator: first its fixed look and texts, then the
 * two ways to leave it. waysOut() runs once for the button and once for the Escape key, and
 * compares the dialog's result with the row's expected one.
 */
#include "zentorebrandingdialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

class TestZentoRebrandingDialog final : public QObject
{
    Q_OBJECT

private slots:
    void content();
    void waysOut_data();
    void waysOut();
};

void TestZentoRebrandingDialog::content()
{
    ZentoRebrandingDialog dialog(nullptr);
    QCOMPARE(dialog.size(), QSize(400, 215));
    QVERIFY(dialog.windowTitle().isEmpty());
    // No title bar and so no close button: the button is the way out.
    QVERIFY(!(dialog.windowFlags() & Qt::WindowTitleHint));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowCloseButtonHint));
    // Without this flag Qt would add the default title bar hints to a dialog that asks for none.
    QVERIFY(dialog.windowFlags() & Qt::CustomizeWindowHint);

    auto *title = dialog.findChild<QLabel *>(QStringLiteral("labelTitle"));
    QCOMPARE(title->text(), QStringLiteral("Korvo View has been updated"));
    auto *text = dialog.findChild<QLabel *>(QStringLiteral("labelText"));
    QCOMPARE(text->textFormat(), Qt::RichText);
    // Lets the label open the link itself, so no code has to handle the click.
    QVERIFY(text->openExternalLinks());
    QVERIFY(text->wordWrap());
    QVERIFY(text->text().contains(
        QStringLiteral("href=\"https://www.zento.example/blog/korvo-view-is-now-zento\"")));

    auto *box = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->button(QDialogButtonBox::Ok)->text(), QStringLiteral("Okay"));
}

void TestZentoRebrandingDialog::waysOut_data()
{
    QTest::addColumn<bool>("escape");
    QTest::addColumn<int>("result");

    // The button accepts and Escape rejects, so a caller can tell the two apart.
    QTest::newRow("Okay") << false << int(QDialog::Accepted);
    QTest::newRow("Escape") << true << int(QDialog::Rejected);
}

void TestZentoRebrandingDialog::waysOut()
{
    QFETCH(bool, escape);
    QFETCH(int, result);

    ZentoRebrandingDialog dialog(nullptr);
    // Has to be connected before the dialog can close, or the signal would be missed.
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    // Key and mouse events are sent only once the window is really on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    if (escape) {
        QTest::keyClick(&dialog, Qt::Key_Escape);
    } else {
        auto *box = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        QTest::mouseClick(box->button(QDialogButtonBox::Ok), Qt::LeftButton);
    }
    // Exactly one signal: closing must not be reported twice.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(dialog.result(), result);
    QVERIFY(!dialog.isVisible());
}

QTEST_MAIN(TestZentoRebrandingDialog)
#include "tst_zentorebrandingdialog.moc"
