#include "management/form_helpers.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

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
  combo->lineEdit()->setMaxLength(kMaxText);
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
  edit->setMaxLength(kMaxText);
  return edit;
}

void NumbersOnly(QLineEdit* field, int digits, bool sign) {
  const QString pattern = QStringLiteral("%1\\d{0,%2}").arg(sign ? QStringLiteral("[+-]?") : QString()).arg(digits);
  field->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), field));
  field->setMaxLength(digits + (sign ? 1 : 0));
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

QDateEdit* DatePicker(QWidget* parent, const char* name) {
  auto* picker = new QDateEdit(parent);
  picker->setObjectName(QString::fromLatin1(name));
  picker->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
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
