#include "management/form_helpers.h"

#include <QAbstractScrollArea>
#include <QClipboard>
#include <QCoreApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <memory>
#include <utility>

#include "management/form_checks.h"
#include "management/texts.h"

namespace calv::mgmt {

namespace {

// Hands a wheel turned over an unfocused field to the scroll area the field is on.
class WheelGuard : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    auto* field = static_cast<QWidget*>(watched);
    if (field->hasFocus()) return false;
    const auto* wheel = static_cast<QWheelEvent*>(event);
    for (QWidget* w = field->parentWidget(); w != nullptr; w = w->parentWidget()) {
      if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
        QWheelEvent page(area->viewport()->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(),
                         wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                         wheel->phase(), wheel->inverted());
        QCoreApplication::sendEvent(area->viewport(), &page);
        break;
      }
    }
    // The field keeps its value in every case.
    return true;
  }
};

// Where a field keeps the most characters the operator can type into it.
constexpr const char* kCapProperty = "calvLengthCap";

// The field's length back to its cap, or to the text it holds when that is longer.
void FitLength(QLineEdit* field) {
  field->setMaxLength(std::max(field->property(kCapProperty).toInt(), static_cast<int>(field->text().size())));
}

// Makes room in a field for a text put in whole (pasted, dropped, composed), before the field
// takes it: the field would cut it to its length without a word. The room goes again once the
// insertion is handled, whether or not the field took it.
class RoomForInsertions : public QObject {
 public:
  RoomForInsertions(QObject* parent, QLineEdit* field) : QObject(parent), field_(field) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ContextMenu && watched == field_) {
      // The menu's "Paste" runs while the menu is up: the room lasts as long as the menu.
      const std::unique_ptr<QMenu> menu(field_->createStandardContextMenu());
      MakeRoom(QGuiApplication::clipboard()->text());
      menu->exec(static_cast<QContextMenuEvent*>(event)->globalPos());
      FitLength(field_);
      return true;
    }
    if (MakeRoom(Incoming(event))) {
      QTimer::singleShot(0, field_, [field = field_] { FitLength(field); });
    }
    return false;
  }

 private:
  bool MakeRoom(const QString& incoming) {
    const qsizetype room = field_->text().size() + incoming.size();
    if (incoming.isEmpty() || room <= field_->maxLength()) return false;
    field_->setMaxLength(static_cast<int>(room));
    return true;
  }

  static QString Incoming(QEvent* event) {
    switch (event->type()) {
      case QEvent::KeyPress: {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Paste)) return QGuiApplication::clipboard()->text();
        // A key typed at the cap is refused as typed; a key carrying a whole text is not.
        return key->text().size() > 1 ? key->text() : QString();
      }
      case QEvent::Drop: {
        const QMimeData* data = static_cast<QDropEvent*>(event)->mimeData();
        return data != nullptr ? data->text() : QString();
      }
      case QEvent::InputMethod: return static_cast<QInputMethodEvent*>(event)->commitString();
      // The selection pasted with the middle button.
      case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton) {
          return QGuiApplication::clipboard()->text(QClipboard::Selection);
        }
        return {};
      default: return {};
    }
  }

  QLineEdit* field_;
};

// Gives a field its cap, and room for whole insertions (into a list's text too: the list hands
// its keys to its text field directly). Once a text goes, the room it had goes with it.
void GuardInsertions(QLineEdit* field, QWidget* keysFrom, int cap) {
  const bool first = !field->property(kCapProperty).isValid();
  field->setProperty(kCapProperty, cap);
  field->setMaxLength(std::max(cap, static_cast<int>(field->text().size())));
  if (!first) return;
  auto* room = new RoomForInsertions(field, field);
  field->installEventFilter(room);
  if (keysFrom != field) keysFrom->installEventFilter(room);
  QObject::connect(field, &QLineEdit::textChanged, field, [field] { FitLength(field); });
}

// A typed day-month-year text, and whether it names a day there is.
struct TypedDate {
  bool whole = false;    // two-digit day and month, four-digit year
  bool exists = false;
  bool lone3 = false;    // day "3" alone in a month without a 30th: the start of 30 or 31
};

TypedDate ReadTyped(const QString& text) {
  static const QRegularExpression shape(QStringLiteral(R"(^\s*(\d{1,2})/(\d{2})/(\d{4})\s*$)"));
  const auto m = shape.match(text);
  TypedDate t;
  if (!m.hasMatch()) return t;
  const int year = m.captured(3).toInt();
  const int month = m.captured(2).toInt();
  if (m.captured(1).size() == 1) {
    t.lone3 = m.captured(1) == QLatin1String("3") && month >= 1 && month <= 12 &&
              QDate(year, month, 1).daysInMonth() < 30;
    return t;
  }
  t.whole = true;
  t.exists = QDate(year, month, m.captured(1).toInt()).isValid();
  return t;
}

}  // namespace

TForm::~TForm() { DisconnectControls(this); }

void DisconnectControls(QWidget* window) {
  for (QObject* control : window->findChildren<QObject*>()) QObject::disconnect(control, nullptr, window, nullptr);
}

QComboBox* MakeCombo(QWidget* parent, const char* name, const QString& hint, const QStringList& items) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(QString::fromLatin1(name));
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  // A stored name of any length must not widen the window.
  combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo->setMinimumContentsLength(12);
  combo->addItems(items);
  combo->lineEdit()->setPlaceholderText(hint);
  GuardInsertions(combo->lineEdit(), combo, kMaxText);
  WheelOnlyWithFocus(combo);
  ClearCombo(combo);
  return combo;
}

QComboBox* CaptionedCombo(QGroupBox* box, const QString& caption, const char* name, const QString& hint,
                          const QStringList& items) {
  QComboBox* combo = MakeCombo(box, name, hint, items);
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(new QLabel(caption, box));
  layout->addWidget(combo);
  return combo;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text, const QString& hint) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setPlaceholderText(hint);
  CapLength(edit, kMaxText);
  return edit;
}

void CapLength(QLineEdit* field, int characters) { GuardInsertions(field, field, characters); }

void NumbersOnly(QLineEdit* field, int digits, bool sign) {
  // Any number of digits: more than the field takes typed are refused when saved, not cut.
  const QString pattern = QStringLiteral("%1\\d*").arg(sign ? QStringLiteral("[+-]?") : QString());
  field->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), field));
  CapLength(field, digits + (sign ? 1 : 0));
}

void ShowStored(QLineEdit* field, const QString& value) {
  if (value.size() > field->maxLength()) field->setMaxLength(static_cast<int>(value.size()));
  field->setText(value);
}

QCheckBox* MakeCheck(QWidget* parent, const char* name, const QString& text) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(QString::fromLatin1(name));
  return box;
}

TDatePicker::TDatePicker(QWidget* parent) : QDateEdit(parent) {
  setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
  // A date taken (typed, picked or set) ends what was given up before it.
  connect(this, &QDateEdit::dateChanged, this, [this] { typedNoDay_.clear(); });
}

QValidator::State TDatePicker::validate(QString& input, int& pos) const {
  // The field's own reading would move a day the month lacks to the month's last day, and
  // take a "3" in February for the 3rd before the operator types the "1" of the 31st.
  const TypedDate typed = ReadTyped(input);
  if ((typed.whole && !typed.exists) || typed.lone3) return QValidator::Intermediate;
  return QDateEdit::validate(input, pos);
}

void TDatePicker::fixup(QString& input) const {
  // Given up as it is: the field goes back to the date it had.
  const TypedDate typed = ReadTyped(input);
  if (typed.whole && !typed.exists) return;
  QDateEdit::fixup(input);
}

void TDatePicker::KeepTypedNoDay() {
  const TypedDate typed = ReadTyped(text());
  if (typed.whole && !typed.exists) typedNoDay_ = text().trimmed();
}

QString TDatePicker::TakeTypedNoDay() {
  KeepTypedNoDay();
  return std::exchange(typedNoDay_, QString());
}

void TDatePicker::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Enter || key == Qt::Key_Return) {
    KeepTypedNoDay();
  } else if (key == Qt::Key_Backspace || key == Qt::Key_Delete ||
             (!event->text().isEmpty() && event->text()[0].isPrint())) {
    // Typing again: what was given up before is over. Moving about in the field is not.
    typedNoDay_.clear();
  }
  QDateEdit::keyPressEvent(event);
}

void TDatePicker::focusOutEvent(QFocusEvent* event) {
  KeepTypedNoDay();
  QDateEdit::focusOutEvent(event);
}

TDatePicker* DatePicker(QWidget* parent, const char* name) {
  auto* picker = new TDatePicker(parent);
  picker->setObjectName(QString::fromLatin1(name));
  picker->setCalendarPopup(true);
  WheelOnlyWithFocus(picker);
  return picker;
}

void WheelOnlyWithFocus(QWidget* field) {
  field->setFocusPolicy(Qt::StrongFocus);
  field->installEventFilter(new WheelGuard(field));
}

QWidget* ScrollingBody(QWidget* window, QLayout* footer) {
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* area = new QScrollArea(window);
  area->setObjectName(QStringLiteral("ScrollArea"));
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(area);
  body->setObjectName(QStringLiteral("Body"));
  area->setWidget(body);
  outer->addWidget(area, 1);
  if (footer != nullptr) {
    footer->setContentsMargins(9, 0, 9, 9);
    outer->addLayout(footer);
  }
  return body;
}

QString FlagText(const QCheckBox* box) { return box->isChecked() ? QStringLiteral("1") : QStringLiteral("0"); }

void SetUpReadOnlyGrid(QTableWidget* grid, QObject* context, std::function<void()> applyWidths) {
  grid->verticalHeader()->hide();
  grid->verticalHeader()->setDefaultSectionSize(20);
  grid->setWordWrap(false);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  grid->horizontalHeader()->setStyleSheet(
      QStringLiteral("QHeaderView::section { background-color: rgb(192,192,192); border: none; "
                     "border-right: 1px solid gray; border-bottom: 1px solid gray; padding: 2px; }"));
  QObject::connect(grid->horizontalHeader(), &QHeaderView::sectionResized, context,
                   [context, applyWidths] { QTimer::singleShot(0, context, applyWidths); });
}

void EmptyCells(QTableWidget* grid) {
  for (int r = 0; r < grid->rowCount(); ++r) {
    for (int c = 0; c < grid->columnCount(); ++c) grid->setItem(r, c, new QTableWidgetItem());
  }
}

void OnUserChange(QComboBox* combo, QObject* context, std::function<void()> fn) {
  QObject::connect(combo, &QComboBox::activated, context, [fn] { fn(); });
  QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, context, [fn] { fn(); });
}

void OnUserPick(QComboBox* combo, QObject* context, std::function<void()> fn) {
  QObject::connect(combo, &QComboBox::activated, context, [fn] { fn(); });
}

void ClearCombo(QComboBox* combo) {
  combo->setCurrentIndex(-1);
  combo->setEditText(QString());
}

QString ItemId(const QComboBox* combo) { return IDPlantaSeleccionada(combo->currentText()); }

QString RequiredItemId(const QComboBox* combo) {
  if (combo->currentText().isEmpty()) throw ActionError(QStringLiteral("List index out of bounds (0)"));
  return ItemId(combo);
}

}  // namespace calv::mgmt
