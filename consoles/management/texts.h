#pragma once
// The small text operations every window of the management program shares, and the exact
// text forms it writes (time stamps, dates, connection-info strings, version). Pure: no
// widget, no database.

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTime>

#include <array>
#include <optional>
#include <stdexcept>

namespace calv::mgmt {

// A failure of an operator's action that is not the database's: a text that is not a number
// or a time, a list item that is not there. Shown like a database error.
class ActionError : public std::runtime_error {
 public:
  explicit ActionError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The identifier of a list item "<id> - <name>": the text before the first "-" (all of it
// when there is none), without surrounding blanks.
QString IDPlantaSeleccionada(const QString& item);

// Every character other than 0-9, A-Z and a-z becomes "_", one for one (a character outside
// the basic plane counts as one).
QString CleanChars(const QString& text);

// Only the digits 0-9, in order.
QString onlyNumbers(const QString& text);

// Whether the text holds a character that breaks or moves a line where it is written or
// shown: the control characters (line breaks, tabs, NUL, DEL...) and the line and paragraph
// separators.
bool HoldsControlCharacter(const QString& text);
// The text with each such character as "_", one for one, so that it stays on one line.
QString OnOneLine(const QString& text);

// The pieces of a connection-info string split at "," and ":": empty pieces are dropped,
// leading line breaks skipped, and a stretch between single or double quotes is not split
// (the quotes stay in the piece).
QStringList SplitConxParams(const QString& params);

// The link kinds the connection editor offers.
inline constexpr const char* kTipoTcpIp = "TCP/IP";
inline constexpr const char* kTipoGsm = "GSM";

// `tipo_conx` written for a type text: "9" for "GSM", "1" for anything else.
QString TipoConxFor(const QString& typeText);

struct GsmSettings {
  QString port, speed, bits, parity, telephone;
};

// `conx_params` for a type text: "<ip>:<port>" for TCP/IP, the ten modem fields for GSM,
// empty for any other text.
QString BuildConxParams(const QString& typeText, const QString& ip, const QString& port, const GsmSettings& gsm);
// The most fields a modem string has, separated by ",".
inline constexpr int kModemFields = 10;
// The fields a stored modem string has, separated by ",", empty ones counted.
int ModemFieldCount(const QString& stored);
// Whether a stored string has more fields than a modem string only because its dial command
// holds a "," (a pause): its eighth field is a dial command and its last two are whole numbers,
// the automatic dial and the time-out. Only such a string can be written anew with certainty.
bool DialCommandSplit(const QString& stored);
// The dial command of a stored GSM string as the service reads it: its eighth field, empty
// fields counted; empty when the string has none.
QString StoredDialCommand(const QString& stored);
// The telephone number the connection editor shows for a stored GSM string: the digits its
// dial command dials (DialedDigits); empty when the string has none, or has more fields than
// a modem string (its dial command holding a "," the service reads as the end of it, so that
// what follows is taken for the automatic dial and the time-out).
QString StoredTelephone(const QString& stored);
// The GSM string of an edited connection: of the five fields the form shows, those the
// operator changed are put into the string the connection held, and everything else stays
// as stored, byte for byte: stop bits, flow control, modem initialisation, automatic dial,
// modem time-out, and the dial command unless its number changed (EditedDialField). A string
// with more fields than a modem string, its dial command split by a "," (DialCommandSplit), is written with ten:
// the fields before the dial command, the dial command anew, and its last two fields. Any other
// string that is not a whole modem string gives the new connection's one.
QString EditedGsmParams(const QString& stored, const GsmSettings& gsm);
// The dial command an edited GSM connection is written with for the number `telephone`: the
// stored one while the number is the one it dials, else that command edited to the number
// (EditedDialCommand); "ATDT " and the number when the stored string is not a whole modem
// string (or has more fields than one).
QString EditedDialField(const QString& stored, const QString& telephone);

// The dial command `dial` with the number it dials (DialedDigits) changed to `digits`; the
// command's words, settings before the dial included ("ATX3DT "), stay as they are.
// A number edited in place, where the digits the operator kept at both ends are at least as
// many as those changed, keeps every character that is not a digit: the command ("ATDT ",
// "ATD"), waits ("W"), pauses (","), "*", "#" and blanks. The kept digits stay where they are;
// the changed ones take the places of the old ones in order, extra ones following the last,
// and old places left over going.
// Any other number (typed anew, another number altogether) is the operator's as typed after
// the command's words (DialCommandWords): the stored waits and symbols have no place in it.
// An empty command gives "ATDT " and the digits.
QString EditedDialCommand(const QString& command, const QString& digits);
// The words of a dial command before its number: "AT", the settings before the dial ("X3",
// "&D2"), the dial "D" with its "T" or "P", and the blanks after it (" ATDT ", "ATX3DT ",
// "ATD"); without such words, what stands before the first digit.
QString DialCommandWords(const QString& dial);
// The digits a dial command dials: those after its words ("ATX3DT 9W912" dials 9912).
QString DialedDigits(const QString& dial);

// A time of day "h:mm" or "h:mm:ss" (one or two digits each, blanks around allowed).
std::optional<QTime> ParseTimeOfDay(const QString& text);
// The same, or ActionError "'<text>' is not a valid time".
QTime StrToTime(const QString& text);
// A whole number (optional sign, decimal digits), or ActionError "'<text>' is not a valid integer value".
qint64 StrToInt(const QString& text);

// The days a connection recovers backwards, kept within 1..90.
int ClampReadDays(qint64 days);

// Plant change mark: "dd-MM-yyyy hh:mm:ss".
QString PlantTimestamp(const QDateTime& now);
// Meter reading-period dates: "dd/MM/yyyy".
QString MeterDate(const QDate& date);
// The day a typed text names, day first: "15/03/2026", "5/3/2026" (with "/", "-" or "."
// between the parts) or "15032026"; nothing when it names no day there is ("31/02/2026").
std::optional<QDate> TypedDay(const QString& text);
// Readings query bound: "yyyy-MM-dd 00:00:00".
QString QueryBound(const QDate& date);
// File-name stamp: "yyyymmdd_hhnnss".
QString FileStamp(const QDateTime& now);

// The status sentence for a readings database that does not exist (yet: the service makes it
// when it first stores readings).
QString NoReadingsDatabase(const QString& path);

// " Ver " and the four parts of the program's version, for the window title.
QString GetAppVersion();

// Widths of the meter grid's 11 columns for a grid of the given outer width: fixed shares of
// it, each rounded to the nearest pixel with halves to the even neighbour.
std::array<int, 11> MeterGridColumnWidths(int outerWidth);

// The path with its file extension replaced (or added when it has none).
QString ChangeFileExt(const QString& path, const QString& ext);

}  // namespace calv::mgmt
