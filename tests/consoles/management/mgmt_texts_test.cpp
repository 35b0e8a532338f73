// The text operations of the management program: list identifiers, cleaned names, digits,
// connection-info strings, hours, day limits, column shares, settings-file names.
#include <QTest>

#include "management/db_access.h"
#include "management/readings_window.h"
#include "management/texts.h"

using namespace calv::mgmt;

class TextsTest : public QObject {
  Q_OBJECT

 private slots:
  // The id is the trimmed text before the first dash: "3 - Planta-Sur" gives "3", text without a
  // dash is only trimmed, and "-x" gives "" because nothing comes before the dash.
  void idOfListItem_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("id");
    QTest::newRow("id and name") << "12 - Norte" << "12";
    QTest::newRow("name holding a dash") << "3 - Planta-Sur" << "3";
    QTest::newRow("no dash") << "  7  " << "7";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("dash first") << "-x" << "";
  }
  void idOfListItem() {
    QFETCH(QString, item);
    QFETCH(QString, id);
    QCOMPARE(IDPlantaSeleccionada(item), id);
  }

  // Every character that is not a plain ASCII letter or digit becomes one "_"; a character outside
  // the basic plane is two UTF-16 units but still one "_", so "a😀z" (QString length 4) gives
  // "a_z".
  void cleanCharsKeepsLength_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("clean");
    QTest::newRow("plain") << "Norte01" << "Norte01";
    QTest::newRow("blank dash brackets") << "Planta Norte-1 (b)" << "Planta_Norte_1__b_";
    QTest::newRow("accents") << QString::fromUtf8("Año Señal") << "A_o_Se_al";
    QTest::newRow("quote") << "a\"b" << "a_b";
    QTest::newRow("outside the basic plane") << QString::fromUtf8("a\xF0\x9F\x98\x80z") << "a_z";
  }
  void cleanCharsKeepsLength() {
    QFETCH(QString, text);
    QFETCH(QString, clean);
    QCOMPARE(CleanChars(text), clean);
  }

  // Every character but a digit is dropped, so text with no digits gives an empty string.
  void onlyNumbersOfADialString() {
    QCOMPARE(onlyNumbers("ATDT 612 345-678"), QString("612345678"));
    QCOMPARE(onlyNumbers("abc"), QString());
  }

  // Pieces split at ",", ":" and line breaks; empty pieces are dropped, blanks inside a piece
  // stay, and a quoted part keeps its separators and its quotes.
  void splitConxParams_data() {
    QTest::addColumn<QString>("params");
    QTest::addColumn<QStringList>("pieces");
    QTest::newRow("host and port") << "10.1.1.1:4001" << QStringList{"10.1.1.1", "4001"};
    QTest::newRow("modem") << "COM3,14400,8,E,1,2,AT&FE0,ATDT 612345678,1,60"
                           << QStringList{"COM3", "14400", "8", "E", "1", "2", "AT&FE0", "ATDT 612345678", "1", "60"};
    QTest::newRow("empty pieces dropped") << "a,,b::c," << QStringList{"a", "b", "c"};
    QTest::newRow("blanks kept") << " a , b" << QStringList{" a ", " b"};
    QTest::newRow("single quotes hold separators") << "'x,y':z" << QStringList{"'x,y'", "z"};
    QTest::newRow("double quotes hold separators") << "\"h:1\",2" << QStringList{"\"h:1\"", "2"};
    QTest::newRow("line breaks split") << "a\r\nb" << QStringList{"a", "b"};
    QTest::newRow("nothing") << "" << QStringList{};
    QTest::newRow("separators only") << ",:," << QStringList{};
  }
  void splitConxParams() {
    QFETCH(QString, params);
    QFETCH(QStringList, pieces);
    QCOMPARE(SplitConxParams(params), pieces);
  }

  void buildConxParams() {
    const GsmSettings gsm{"COM3", "14400", "8", "E", "612345678"};
    // TCP/IP gives host:port; GSM gives ten fields, the form's four, then "1,2,AT&FE0", "ATDT "
    // with the number, and "1,60"; any other type gives an empty string, while TipoConxFor gives
    // "9" for GSM and "1" for everything else.
    QCOMPARE(BuildConxParams("TCP/IP", "10.1.1.1", "4001", gsm), QString("10.1.1.1:4001"));
    QCOMPARE(BuildConxParams("GSM", "", "", gsm), QString("COM3,14400,8,E,1,2,AT&FE0,ATDT 612345678,1,60"));
    QCOMPARE(BuildConxParams("Radio", "10.1.1.1", "4001", gsm), QString());
    QCOMPARE(TipoConxFor("TCP/IP"), QString("1"));
    QCOMPARE(TipoConxFor("GSM"), QString("9"));
    QCOMPARE(TipoConxFor("Radio"), QString("1"));
  }

  // An edited modem link keeps the settings the form does not show and the fields the operator
  // left as they were; a string that is not a whole modem string (the link was TCP/IP) is
  // replaced by a new one.
  void editedGsmParams_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("written");
    // Worked example: the form's COM3, 14400, 8 and E replace COM1, 9600, 7 and N, and its number
    // replaces 555 after "ATDP "; the fields "2,0,ATZ&C1" and "0,90" stay as stored.
    QTest::newRow("own modem settings kept") << "COM1,9600,7,N,2,0,ATZ&C1,ATDP 555,0,90"
                                             << "COM3,14400,8,E,2,0,ATZ&C1,ATDP 612345678,0,90";
    // A dial command with no digits gets the number added straight after "ATD", with no blank
    // between them.
    QTest::newRow("dial command without a number") << "COM1,9600,7,N,1,2,AT&FE0,ATD,1,60"
                                                   << "COM3,14400,8,E,1,2,AT&FE0,ATD612345678,1,60";
    // " COM3 " and the dial field match the form once trimmed, so their stored bytes, blanks
    // included, are kept; only N becomes E.
    QTest::newRow("unchanged fields keep their bytes") << " COM3 ,14400,8,N,1,2,AT&FE0, ATDT 612345678 ,1,60"
                                                       << " COM3 ,14400,8,E,1,2,AT&FE0, ATDT 612345678 ,1,60";
    // A stored string of eight fields is written back with eight; "1,60" is not added.
    QTest::newRow("no automatic dial or time-out") << "COM1,9600,7,N,1,2,AT&FE0,ATDT 612345678"
                                                   << "COM3,14400,8,E,1,2,AT&FE0,ATDT 612345678";
    // A host:port, a four-field string or an empty string is replaced by the same ten-field string
    // BuildConxParams makes for GSM.
    QTest::newRow("was a TCP/IP link") << "10.1.1.1:4001" << "COM3,14400,8,E,1,2,AT&FE0,ATDT 612345678,1,60";
    QTest::newRow("too few pieces") << "COM1,9600,7,N" << "COM3,14400,8,E,1,2,AT&FE0,ATDT 612345678,1,60";
    QTest::newRow("empty") << "" << "COM3,14400,8,E,1,2,AT&FE0,ATDT 612345678,1,60";
  }
  void editedGsmParams() {
    QFETCH(QString, stored);
    QFETCH(QString, written);
    // The settings list is given in the same order as the GsmSettings in buildConxParams, with the
    // number last.
    QCOMPARE(EditedGsmParams(stored, {"COM3", "14400", "8", "E", "612345678"}), written);
  }

  // The operator edits the digits "Telefono" shows. Edited in place (at least as many digits
  // kept at the ends as changed), every other character of the stored dial command stays and
  // only the digits change; another number is written as typed after the command's words.
  void editedDialCommand_data() {
    QTest::addColumn<QString>("dial");
    QTest::addColumn<QString>("digits");
    QTest::addColumn<QString>("written");
    QTest::addColumn<bool>("inPlace");  // every character but the digits stays
    // Rule traced: "9912345678" edited to "9912300000" keeps five digits at the front and changes
    // five, so the edit is in place ("ATDT 9W912300000"); "9912000000" keeps four and changes six,
    // so it is rewritten as "ATDT 9912000000" and the W goes.
    QTest::newRow("last digit, wait W") << "ATDT 9W912345678" << "9912345679" << "ATDT 9W912345679" << true;
    QTest::newRow("outside-line digit, wait W") << "ATDT 9W912345678" << "0912345678" << "ATDT 0W912345678" << true;
    QTest::newRow("star and hash") << "ATD*99#" << "98" << "ATD*98#" << true;
    QTest::newRow("pauses") << "ATDP 0,,123" << "0,,124" << "ATDP 0,,124" << true;
    QTest::newRow("pauses, digit before them") << "ATDT 9,,912345678" << "8912345678" << "ATDT 8,,912345678" << true;
    QTest::newRow("blanks") << " ATDT 91 234 56 78 " << "912345679" << " ATDT 91 234 56 79 " << true;
    QTest::newRow("blanks, middle digits") << " ATDT 91 234 56 78 " << "910005678" << " ATDT 91 000 56 78 " << true;
    QTest::newRow("digit added at the end") << "ATDT 9W912345678" << "99123456789" << "ATDT 9W9123456789" << true;
    QTest::newRow("digit added in the middle") << "ATD*99#" << "989" << "ATD*989#" << true;
    QTest::newRow("digit added in front") << "ATDT W912" << "0912" << "ATDT W0912" << true;
    QTest::newRow("last digit taken away") << "ATDT 9W912345678" << "991234567" << "ATDT 9W91234567" << true;
    QTest::newRow("digit taken away after the wait") << "ATDT 9W912345678" << "912345678" << "ATDT 9W12345678"
                                                     << true;
    QTest::newRow("as many digits changed as kept") << "ATDT 9W912345678" << "9912300000" << "ATDT 9W912300000"
                                                    << true;
    QTest::newRow("more digits changed than kept") << "ATDT 9W912345678" << "9912000000" << "ATDT 9912000000"
                                                   << false;
    // With no digit kept at either end, the old number and its W go, and the command words "ATDT "
    // stay.
    QTest::newRow("another number, shorter") << "ATDT 9W912345679" << "600111222" << "ATDT 600111222" << false;
    QTest::newRow("another number, first digit the same") << "ATDT 9W912345678" << "900111222" << "ATDT 900111222"
                                                          << false;
    QTest::newRow("another number, as long") << "ATDT 9W912345678" << "6001112223" << "ATDT 6001112223" << false;
    // The command words here are "ATD", so the new number follows with no blank, and "*" and "#"
    // go with the old number.
    QTest::newRow("another number for star and hash") << "ATD*99#" << "12345" << "ATD12345" << false;
    // Settings before the dial ("ATX3") stay with the command words; their digit is not part of
    // the number, so the in-place edit further down changes only the dialled digits.
    QTest::newRow("other settings before the dial") << "ATX3DT 9W912" << "600" << "ATX3DT 600" << false;
    QTest::newRow("settings before the dial, last digit") << "ATX3DT 9W912345678" << "9912345679"
                                                          << "ATX3DT 9W912345679" << true;
    QTest::newRow("a setting holding a D before the dial") << "AT&D2DT 9W912" << "9913" << "AT&D2DT 9W913" << true;
    // Lower-case command words are recognised and kept as they were typed.
    QTest::newRow("lower case command") << "atdp 9w912" << "600" << "atdp 600" << false;
    QTest::newRow("no command words") << "9W912" << "600" << "600" << false;
    QTest::newRow("command without a number") << "ATD" << "612345678" << "ATD612345678" << true;
    QTest::newRow("command and blank without a number") << "ATDT " << "612345678" << "ATDT 612345678" << true;
    // An empty dial command gets "ATDT " in front of the number.
    QTest::newRow("empty") << "" << "612345678" << "ATDT 612345678" << false;
  }
  void editedDialCommand() {
    QFETCH(QString, dial);
    QFETCH(QString, digits);
    QFETCH(QString, written);
    QFETCH(bool, inPlace);
    // The table gives the digits with the stored pauses for readability.
    QCOMPARE(EditedDialCommand(dial, onlyNumbers(digits)), written);
    // The helper keeps every character but the digits; equal results prove that only digits
    // changed, including in the rows where a digit is added or taken away.
    auto others = [](const QString& s) {
      QString out;
      for (const QChar c : s) {
        if (!c.isDigit()) out += c;
      }
      return out;
    };
    // In place, only digits change: every other character stays, in its order.
    if (inPlace) QCOMPARE(others(written), others(dial));
  }

  // The number "Telefono" shows is what the dial command dials: the digits after its words,
  // not those of the settings before the dial; a string whose dial command a "," split shows
  // none.
  void storedTelephone_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    // The W is dropped, and the digits on both sides of it are shown in order.
    QTest::newRow("wait W") << "COM3,14400,8,E,1,2,AT&FE0,ATDT 9W912345678,1,60" << "9912345678";
    QTest::newRow("settings before the dial") << "COM3,14400,8,E,1,2,AT&FE0,ATX3DT 9W912345678,1,60"
                                              << "9912345678";
    QTest::newRow("a setting holding a D") << "COM3,14400,8,E,1,2,AT&FE0,AT&D2DT 612,1,60" << "612";
    QTest::newRow("no command words") << "COM3,14400,8,E,1,2,AT&FE0,612345678,1,60" << "612345678";
    QTest::newRow("a pause splitting the dial command") << "COM3,14400,8,E,1,2,AT&FE0,ATDW0,912345678,1,60" << "";
    QTest::newRow("no dial command") << "COM3,14400,8,E" << "";
  }
  void storedTelephone() {
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QCOMPARE(StoredTelephone(stored), shown);
  }

  // The whole modem string: the changed number reaches the dial command, nothing else moves. A
  // string whose dial command a "," split is written with ten fields: those before the dial
  // command and its last two stay.
  void editedGsmParamsNumber() {
    const QString stored = "COM3,14400,8,E,1,2,AT&FE0,ATDT 9W912345678,1,60";
    QCOMPARE(StoredTelephone(stored), QString("9912345678"));
    // The stored string has twelve fields because of the "," in "ATDW0,,912345678"; it is written
    // as ten: the form's four, then "1,1,ATZ" as stored, then "ATDT " with the new number, then
    // the last two fields "0,90".
    QCOMPARE(EditedGsmParams("COM1,9600,7,N,1,1,ATZ,ATDW0,,912345678,0,90", {"COM3", "14400", "8", "E", "0912345678"}),
             QString("COM3,14400,8,E,1,1,ATZ,ATDT 0912345678,0,90"));
    QCOMPARE(EditedGsmParams(stored, {"COM3", "14400", "8", "E", "9912345679"}),
             QString("COM3,14400,8,E,1,2,AT&FE0,ATDT 9W912345679,1,60"));
    QCOMPARE(EditedGsmParams("COM3,14400,8,E,1,2,AT&FE0,ATD*99#,1,60", {"COM3", "14400", "8", "E", "98"}),
             QString("COM3,14400,8,E,1,2,AT&FE0,ATD*98#,1,60"));
  }

  // Hours are 0 to 23 and minutes 0 to 59, and seconds are optional; blanks around the text are
  // allowed, but a tab or a line break is not.
  void timeOfDay_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QTime>("time");
    QTest::newRow("midnight") << "00:00" << true << QTime(0, 0);
    QTest::newRow("no leading zero") << "9:05" << true << QTime(9, 5);
    QTest::newRow("seconds") << "23:59:59" << true << QTime(23, 59, 59);
    QTest::newRow("hour 24") << "24:00" << false << QTime();
    QTest::newRow("minute 60") << "10:60" << false << QTime();
    QTest::newRow("hour alone") << "7" << false << QTime();
    QTest::newRow("blanks around") << " 7:30 " << true << QTime(7, 30);
    QTest::newRow("tab after") << "07:30\t" << false << QTime();
    QTest::newRow("line break after") << "07:30\n" << false << QTime();
    QTest::newRow("text") << "ab" << false << QTime();
    QTest::newRow("empty") << "" << false << QTime();
  }
  void timeOfDay() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QTime, time);
    const auto t = ParseTimeOfDay(text);
    QCOMPARE(t.has_value(), valid);
    if (valid) QCOMPARE(*t, time);
  }

  // The integer text must be all digits after an optional minus, with no blank, decimal point or
  // line break; "99999999999" is refused as too large, and every refusal throws ActionError.
  void wholeNumbersAndDayLimits() {
    QCOMPARE(StrToInt("10"), 10);
    QCOMPARE(StrToInt("-3"), -3);
    for (const char* bad : {"", "x", "1.5", " 5", "5\n", "99999999999"}) {
      QVERIFY_THROWS_EXCEPTION(ActionError, StrToInt(bad));
    }
    // Read days are clamped to the range 1 to 90: -5 and 0 give 1, while 91 and 1000 give 90.
    const std::pair<qint64, int> days[] = {{-5, 1}, {0, 1}, {1, 1}, {10, 10}, {90, 90}, {91, 90}, {1000, 90}};
    for (const auto& [in, out] : days) QCOMPARE(ClampReadDays(in), out);
  }

  // Stored dates read as the service loads them, in every form it reads; a text that names no
  // day is told apart from day 0 written as such.
  void storedDates_data() {
    // An integer counts days from 30/12/1899, so 46023 gives 01/01/2026; an empty text and NULL
    // also read as 30/12/1899, while text naming no day gives no date at all.
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QDate>("date");  // invalid: names no day
    QTest::newRow("day first") << QVariant("15/01/2026") << QDate(2026, 1, 15);
    QTest::newRow("day first, short") << QVariant("5/3/2026") << QDate(2026, 3, 5);
    QTest::newRow("day first with time") << QVariant("15/01/2026 00:00:00") << QDate(2026, 1, 15);
    QTest::newRow("ISO date and time") << QVariant("2026-01-01 00:00:00") << QDate(2026, 1, 1);
    QTest::newRow("ISO date") << QVariant("2026-01-15") << QDate(2026, 1, 15);
    QTest::newRow("ISO with T") << QVariant("2026-01-15T10:00:00") << QDate(2026, 1, 15);
    QTest::newRow("day number") << QVariant(qint64{46023}) << QDate(2026, 1, 1);
    QTest::newRow("day 0 written") << QVariant("30/12/1899") << QDate(1899, 12, 30);
    QTest::newRow("empty") << QVariant("") << QDate(1899, 12, 30);
    QTest::newRow("NULL") << QVariant() << QDate(1899, 12, 30);
    QTest::newRow("no such day") << QVariant("31/02/2026") << QDate();
    QTest::newRow("words") << QVariant("soon") << QDate();
  }
  void storedDates() {
    QFETCH(QVariant, stored);
    QFETCH(QDate, date);
    calv::db::Value v;
    // A string or a 64-bit integer fills the value; the NULL row matches neither branch and leaves
    // v as default-made.
    if (stored.typeId() == QMetaType::QString) v = stored.toString().toStdString();
    if (stored.typeId() == QMetaType::LongLong) v = int64_t{stored.toLongLong()};
    const calv::db::Row row(std::make_shared<const calv::db::Columns>(std::vector<std::string>{"fecha_inicio"}),
                            std::vector<calv::db::Value>{v});
    const std::optional<QDate> read = StoredDate(row, "fecha_inicio");
    QCOMPARE(read.has_value(), date.isValid());
    // ServiceDate never returns an invalid date: where StoredDate gives none, it falls back to
    // 30/12/1899.
    QCOMPARE(ServiceDate(row, "fecha_inicio"), date.isValid() ? date : QDate(1899, 12, 30));
    if (read) QCOMPARE(*read, date);
  }

  // A date typed day first, with or without separators; what names no day there is gives
  // nothing, never another day.
  void typedDays_data() {
    // The day comes first, with "/", "-" or "." between the parts, or eight digits with no
    // separator; the year must have four digits and not be 0, and the day must exist in that month
    // and year.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QDate>("day");  // invalid: none
    QTest::newRow("with /") << "15/03/2026" << QDate(2026, 3, 15);
    QTest::newRow("with -") << "15-03-2026" << QDate(2026, 3, 15);
    QTest::newRow("with .") << "15.03.2026" << QDate(2026, 3, 15);
    QTest::newRow("one digit day and month") << "5/3/2026" << QDate(2026, 3, 5);
    QTest::newRow("without separators") << "15032026" << QDate(2026, 3, 15);
    QTest::newRow("blanks around") << " 15/03/2026 " << QDate(2026, 3, 15);
    QTest::newRow("29th of a leap February") << "29/02/2024" << QDate(2024, 2, 29);
    QTest::newRow("day the month lacks") << "31/02/2026" << QDate();
    QTest::newRow("day the month lacks, without separators") << "31022026" << QDate();
    QTest::newRow("29th of February, no leap year") << "29/02/2026" << QDate();
    QTest::newRow("month 13") << "01/13/2026" << QDate();
    QTest::newRow("year 0") << "31/01/0000" << QDate();
    // A two-digit year, a missing year and a seven-digit string all give no date rather than a
    // guessed one.
    QTest::newRow("two-digit year") << "15/03/26" << QDate();
    QTest::newRow("no year") << "15/03" << QDate();
    QTest::newRow("a day alone") << "5" << QDate();
    QTest::newRow("seven digits") << "1503202" << QDate();
    QTest::newRow("line break after") << "15/03/2026\n" << QDate();
    QTest::newRow("empty") << "" << QDate();
  }
  void typedDays() {
    QFETCH(QString, typed);
    QFETCH(QDate, day);
    const std::optional<QDate> read = TypedDay(typed);
    QCOMPARE(read.has_value(), day.isValid());
    if (read) QCOMPARE(*read, day);
  }

  void formats() {
    // The expected strings show each format: PlantTimestamp is dd-MM-yyyy HH:mm:ss, MeterDate is
    // dd/MM/yyyy, QueryBound is the date at 00:00:00 in yyyy-MM-dd form, and FileStamp is
    // yyyyMMdd_HHmmss on a 24-hour clock, so 17:08:09 gives 170809.
    const QDateTime t(QDate(2026, 3, 4), QTime(7, 8, 9));
    QCOMPARE(PlantTimestamp(t), QString("04-03-2026 07:08:09"));
    QCOMPARE(MeterDate(t.date()), QString("04/03/2026"));
    QCOMPARE(QueryBound(t.date()), QString("2026-03-04 00:00:00"));
    QCOMPARE(FileStamp(QDateTime(QDate(2026, 3, 4), QTime(17, 8, 9))), QString("20260304_170809"));
  }

  // Shares of the grid's width; a half goes to the even neighbour.
  void meterGridColumnWidths() {
    // At 800 each share shows: 40 is 5%, 160 is 20%, 56 is 7% and 72 is 9%; at 10 the first
    // column's 5% is 0.5 and rounds to 0, at 30 it is 1.5 and rounds to 2, and at 50 the 9% column
    // (4.5) and the 7% column (3.5) both round to 4.
    QCOMPARE(MeterGridColumnWidths(800), (std::array<int, 11>{40, 160, 56, 72, 40, 40, 56, 56, 56, 56, 160}));
    QCOMPARE(MeterGridColumnWidths(10)[0], 0);   // 0.5
    QCOMPARE(MeterGridColumnWidths(30)[0], 2);   // 1.5
    QCOMPARE(MeterGridColumnWidths(50)[3], 4);   // 4.5
    QCOMPARE(MeterGridColumnWidths(50)[2], 4);   // 3.5
  }

  void settingsFileOfTheProgram() {
    // The dot in the directory "x.y" is not taken as an extension, and a name that starts with a
    // dot keeps its whole name and gets ".ini" added.
    QCOMPARE(ChangeFileExt("/opt/x.y/Calvastro3Console", ".ini"), QString("/opt/x.y/Calvastro3Console.ini"));
    QCOMPARE(ChangeFileExt("/opt/app/prog.bin", ".ini"), QString("/opt/app/prog.ini"));
    QCOMPARE(ChangeFileExt("/opt/app/.hidden", ".ini"), QString("/opt/app/.hidden.ini"));
  }

  void csvText() {
    const QByteArray bytes = ReadingsCsv("ES01", {{"a", "", "c"}, {"1", "2", "3"}});
    // The layout is the "CUPS: " line, a blank line, then one line per row with a "," after each
    // cell, lines joined by "\r\n" and no line break after the last; with no rows, only the first
    // line is written.
    QCOMPARE(bytes, QByteArray("CUPS: ES01\r\n\r\na,,c,\r\n1,2,3,"));
    QCOMPARE(ReadingsCsv("", {}), QByteArray("CUPS: \r\n"));
    // No line is split: a line break, a tab or another control character is written as "_".
    QCOMPARE(ReadingsCsv("ES\r\n\x01\t01", {{"a\nb", QString("c") + QChar(0x2028)}}),
             QByteArray("CUPS: ES____01\r\n\r\na_b,c_,"));
    // The parts are joined by "_" and ".csv" is added.
    QCOMPARE(ReadingsCsvName("Contador_A", "1", "Diario", "20260310_123456"),
             QString("Contador_A_1_Diario_20260310_123456.csv"));
    // Blanks and a backslash fit in a file name, but "../x" and a NUL character do not.
    QVERIFY(FitsInFileName("a b\\c"));
    QVERIFY(!FitsInFileName("../x"));
    QVERIFY(!FitsInFileName(QString("a") + QChar(0) + "b"));
  }
};

QTEST_GUILESS_MAIN(TextsTest)
#include "mgmt_texts_test.moc"
