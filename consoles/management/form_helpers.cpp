/*
 * Builds and wires the widgets the editors are made of. Each text field made here, including the
 * combo's and the date picker's, goes through TakesWhole, and lists and date pickers get a
 * WheelGuard. TDatePicker keeps two dates besides its text. kept_, set only by setDate, is the
 * date the field falls back to. told_ is the last day sent through dateChanged, so each new day is
 * signalled once. The remaining helpers lay out scrolling bodies and read-only grids and read
 * identifiers back from a list's text.
 */
#include "management/form_helpers.h"

#include <QAbstractScrollArea>
#include <QCalendarWidget>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidgetAction>

#include <limits>
#include <utility>

#include "management/texts.h"

namespace calv::mgmt {

namespace {

// Hands a wheel turned over an unfocused field to the scroll area the field is on.
class WheelGuard : public QObject {
 public:
  using QObject::QObject;

  // Acts only on wheel events over a field without the focus: it finds the nearest scroll area
  // among the parents and resends the event to that area's viewport.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    auto* field = static_cast<QWidget*>(watched);
    // A focused field handles the wheel itself, so changing a value by wheel works once the
    // operator has clicked or tabbed into it.
    if (field->hasFocus()) return false;
    const auto* wheel = static_cast<QWheelEvent*>(event);
    for (QWidget* w = field->parentWidget(); w != nullptr; w = w->parentWidget()) {
      if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
        // The local position is recomputed from the global one, because the viewport expects its
        // own coordinates.
        QWheelEvent page(area->viewport()->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(),
                         wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                         wheel->phase(), wheel->inverted());
        QCoreApplication::sendEvent(area->viewport(), &page);
        // Only the innermost scroll area gets the event; with none among the parents, the event is
        // simply swallowed.
        break;
      }
    }
    // The field keeps its value in every case.
    return true;
  }
};

}  // namespace

TForm::~TForm() { DisconnectControls(this); }

void DisconnectControls(QWidget* window) {
  // Cuts every connection from any descendant to the window as receiver or context; connections to
  // other receivers stay.
  for (QObject* control : window->findChildren<QObject*>()) QObject::disconnect(control, nullptr, window, nullptr);
}

QComboBox* MakeCombo(QWidget* parent, const char* name, const QString& hint, const QStringList& items) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(QString::fromLatin1(name));
  // Editable, so an identifier can be typed, while NoInsert keeps Enter from adding the typed text
  // as a new item.
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  // Completing an item while the operator types would put characters into the text that were
  // never typed ("960" would read "9600").
  combo->setCompleter(nullptr);
  // A stored name of any length must not widen the window.
  combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo->setMinimumContentsLength(12);
  combo->addItems(items);
  combo->lineEdit()->setPlaceholderText(hint);
  // The inner line edit exists only because the combo was made editable above.
  TakesWhole(combo->lineEdit());
  WheelOnlyWithFocus(combo);
  // Runs after addItems, because adding items to an empty combo selects the first one; this leaves
  // no item chosen and the hint showing.
  ClearCombo(combo);
  return combo;
}

QComboBox* CaptionedCombo(QGroupBox* box, const QString& caption, const char* name, const QString& hint,
                          const QStringList& items) {
  QComboBox* combo = MakeCombo(box, name, hint, items);
  // The group gets a new layout here, so it must not already have one.
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(new QLabel(caption, box));
  layout->addWidget(combo);
  return combo;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text, const QString& hint) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setPlaceholderText(hint);
  TakesWhole(edit);
  return edit;
}

void TakesWhole(QLineEdit* field) {
  // The field's own length would drop keys past it, cut a paste, and, set anew, clear the
  // selection a paste was to replace; no validator drops a key or a paste either.
  field->setMaxLength(std::numeric_limits<int>::max());
  field->setValidator(nullptr);
}

QCheckBox* MakeCheck(QWidget* parent, const char* name, const QString& text) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(QString::fromLatin1(name));
  return box;
}

TDatePicker::TDatePicker(QWidget* parent) : QWidget(parent), edit_(new QLineEdit(this)) {
  edit_->setObjectName(QStringLiteral("DateText"));
  edit_->setPlaceholderText(QStringLiteral("dd/mm/aaaa"));
  TakesWhole(edit_);
  // This filter on the inner text gives the Up/Down stepping and the select-after-click.
  edit_->installEventFilter(this);
  auto* button = new QToolButton(this);
  button->setObjectName(QStringLiteral("DateCalendar"));
  button->setArrowType(Qt::DownArrow);
  // NoFocus leaves the focus in the text while the calendar is used, and Tab goes from the text
  // straight to the next field.
  button->setFocusPolicy(Qt::NoFocus);
  button->setPopupMode(QToolButton::InstantPopup);
  // Its arrow says there is a calendar; a second one for the menu would only repeat it.
  button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
  auto* menu = new QMenu(button);
  auto* calendar = new QCalendarWidget(menu);
  calendar->setObjectName(QStringLiteral("DateCalendarDays"));
  auto* action = new QWidgetAction(menu);
  action->setDefaultWidget(calendar);
  menu->addAction(action);
  button->setMenu(menu);
  // Each time it opens, the calendar shows date(): the typed day when the text names one, the kept
  // date otherwise.
  connect(menu, &QMenu::aboutToShow, this, [this, calendar] { calendar->setSelectedDate(date()); });
  // A single click or an activation picks a day alike: Show changes only the text, and textChanged
  // then lets Announce emit; kept_ is untouched.
  connect(calendar, &QCalendarWidget::clicked, this, [this, menu](const QDate& day) {
    menu->close();
    Show(day);
  });
  connect(calendar, &QCalendarWidget::activated, this, [this, menu](const QDate& day) {
    menu->close();
    Show(day);
  });
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(edit_, 1);
  layout->addWidget(button);
  // Focus given to the picker goes to its text.
  setFocusProxy(edit_);
  // Every text change, typed or set, runs Announce, which emits only for a day not yet told.
  connect(edit_, &QLineEdit::textChanged, this, [this] { Announce(); });
  // Left with a day, the text shows it as every date is shown.
  connect(edit_, &QLineEdit::editingFinished, this, [this] {
    // Only a text that names a day and is written differently is rewritten; the setText reaches
    // Announce, which stays silent because the day is unchanged.
    if (const auto day = TypedDay(edit_->text()); day && edit_->text() != MeterDate(*day)) {
      edit_->setText(MeterDate(*day));
    }
  });
}

// Worked out from the text on every call, so it never lags behind what is shown.
QDate TDatePicker::date() const { return TypedDay(edit_->text()).value_or(kept_); }

void TDatePicker::setDate(const QDate& date) {
  kept_ = date;
  edit_->setText(MeterDate(date));
  // Runs even when setText left the text as it was and emitted no textChanged; it still emits only
  // for a day different from told_.
  Announce();
}

QString TDatePicker::text() const { return edit_->text(); }

std::optional<QString> TDatePicker::TakeTypedNoDay() {
  // When the text names a day, nothing changes.
  if (TypedDay(edit_->text())) return std::nullopt;
  const QString typed = edit_->text().trimmed();
  // The kept date is what the caller goes on with: it is not told again.
  told_ = kept_;
  // The restored text passes through Announce, which finds kept_ already in told_ and emits
  // nothing.
  edit_->setText(MeterDate(kept_));
  // Trimmed, so a blank field gives an empty string, which CheckedDate reports as missing data.
  return typed;
}

void TDatePicker::Show(const QDate& date) {
  edit_->setText(MeterDate(date));
  // The whole shown day is left selected, so typing next replaces it.
  edit_->selectAll();
}

// Steps from date(), so with an unreadable text the step starts from the kept date; addDays
// crosses month and year ends.
void TDatePicker::StepDays(int days) { Show(date().addDays(days)); }

void TDatePicker::Announce() {
  const std::optional<QDate> day = TypedDay(edit_->text());
  // A text naming no day leaves told_ at the last real day, so retyping that day emits nothing.
  if (!day || *day == told_) return;
  told_ = *day;
  emit dateChanged(*day);
}

bool TDatePicker::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_) {
    switch (event->type()) {
      case QEvent::FocusIn:
        // Tab selects the whole text by itself; a click does once it is over.
        selectOnRelease_ = static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason;
        break;
      case QEvent::MouseButtonRelease:
        // std::exchange clears the flag on the first release, so later clicks only place the
        // cursor, and a drag that selected text keeps its selection.
        if (std::exchange(selectOnRelease_, false) && !edit_->hasSelectedText()) edit_->selectAll();
        break;
      case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
          StepDays(key == Qt::Key_Up ? 1 : -1);
          // The key is consumed, so the line edit never sees it.
          return true;
        }
        break;
      }
      default: break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TDatePicker::wheelEvent(QWheelEvent* event) {
  // One step per 120 units: a delta of 240 moves two days and -120 one day back; a smaller delta
  // gives 0 steps and goes to the base class, so it is not added up.
  const int steps = event->angleDelta().y() / 120;
  if (steps == 0) {
    QWidget::wheelEvent(event);
    return;
  }
  StepDays(steps);
  event->accept();
}

TDatePicker* DatePicker(QWidget* parent, const char* name) {
  auto* picker = new TDatePicker(parent);
  picker->setObjectName(QString::fromLatin1(name));
  // The focus is its text's, which Tab reaches; a wheel turned over the text or the button
  // reaches the picker.
  picker->installEventFilter(new WheelGuard(picker));
  return picker;
}

void WheelOnlyWithFocus(QWidget* field) {
  // StrongFocus leaves out focus by wheel, which QComboBox has by default, so a wheel can never
  // focus the field and get past the guard.
  field->setFocusPolicy(Qt::StrongFocus);
  field->installEventFilter(new WheelGuard(field));
}

// The window gets its top-level layout here, so it must have none; the caller sets a layout on the
// returned body.
QWidget* ScrollingBody(QWidget* window, QLayout* footer) {
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* area = new QScrollArea(window);
  area->setObjectName(QStringLiteral("ScrollArea"));
  // The body grows to the area's size and shrinks down to its own minimum size, below which scroll
  // bars appear.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(area);
  body->setObjectName(QStringLiteral("Body"));
  area->setWidget(body);
  outer->addWidget(area, 1);
  if (footer != nullptr) {
    // No top margin, because the scroll area already ends right above the footer.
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
  // The zero-delay timer runs applyWidths after the current resize has been handled; context
  // scopes both the connection and the timer.
  QObject::connect(grid->horizontalHeader(), &QHeaderView::sectionResized, context,
                   [context, applyWidths] { QTimer::singleShot(0, context, applyWidths); });
}

void EmptyCells(QTableWidget* grid) {
  for (int r = 0; r < grid->rowCount(); ++r) {
    // Replaces any items the cells held; the grid owns each new item.
    for (int c = 0; c < grid->columnCount(); ++c) grid->setItem(r, c, new QTableWidgetItem());
  }
}

// activated and textEdited fire only for the operator's picks and typing, unlike
// currentIndexChanged and textChanged, which setCurrentIndex or setEditText would also trigger.
void OnUserChange(QComboBox* combo, QObject* context, std::function<void()> fn) {
  QObject::connect(combo, &QComboBox::activated, context, [fn] { fn(); });
  QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, context, [fn] { fn(); });
}

void OnUserPick(QComboBox* combo, QObject* context, std::function<void()> fn) {
  QObject::connect(combo, &QComboBox::activated, context, [fn] { fn(); });
}

void ClearCombo(QComboBox* combo) {
  // Together these leave no current item and an empty text, so the placeholder hint shows.
  combo->setCurrentIndex(-1);
  combo->setEditText(QString());
}

QString ItemId(const QComboBox* combo) { return IDPlantaSeleccionada(combo->currentText()); }

QString RequiredItemId(const QComboBox* combo) {
  // An empty text throws ActionError, not FieldRefused; any non-empty text, even one naming no
  // item, goes on to ItemId.
  if (combo->currentText().isEmpty()) throw ActionError(QStringLiteral("List index out of bounds (0)"));
  return ItemId(combo);
}

}  // namespace calv::mgmt
