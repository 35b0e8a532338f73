/*
 * Loads named PNG images from the compiled-in resource list and builds small widgets on them.
 * TImage paints one image centred, fitted into a square and optionally tinted, and TTile lays a
 * TImage and a QLabel into a frame that clicks as a whole. OnClick turns a left press and release
 * on any widget into a callback through an event filter. TToast shows a one-line notice that hides
 * itself after kDurationMs. TDialogService opens message boxes with open(), so the call returns at
 * once and the answer arrives later through callbacks.
 */
#include "widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

// The image list is compiled into this library; a static library's resources are
// registered by hand, outside any namespace.
static void InitImageList() { Q_INIT_RESOURCE(pontiva); }

namespace calv::pontiva {

bool GetImagefromList(QPixmap& pixmap, const QString& name) {
  // The function-local static runs InitImageList once, on the first call, with C++11 thread-safe
  // initialisation; the comma expression only gives the static a value.
  static const bool registered = (InitImageList(), true);
  (void)registered;
  // An empty name fails without touching the resources, and any failed load resets pixmap to a
  // null pixmap, so a caller never keeps an earlier image by mistake.
  if (name.isEmpty() || !pixmap.load(":/images/" + name, "PNG")) {
    pixmap = QPixmap();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------

TImage::TImage(QWidget* parent) : QWidget(parent) {}

bool TImage::SetImage(const QString& name) {
  // The name is kept even when loading fails, so ImageName reports what was asked for rather than
  // what is shown.
  name_ = name;
  const bool found = GetImagefromList(pixmap_, name);
  // Repaints in both cases: after a failed load the pixmap is null, and paintEvent then draws
  // nothing.
  update();
  return found;
}

void TImage::SetOpacity(double opacity) {
  opacity_ = opacity;
  update();
}

void TImage::SetTint(const QColor& tint) {
  tint_ = tint;
  update();
}

void TImage::paintEvent(QPaintEvent*) {
  if (pixmap_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setOpacity(opacity_);
  // Fits the image into the largest centred square: a 100x60 widget gives side 60 and target (20,
  // 0, 60, 60), and drawPixmap scales the pixmap to that square.
  const int side = std::min(width(), height());
  const QRect target((width() - side) / 2, (height() - side) / 2, side, side);
  // A default-constructed, invalid QColor means no tint.
  if (!tint_.isValid()) {
    p.drawPixmap(target, pixmap_);
    return;
  }
  // Tints a copy so pixmap_ stays as loaded; SourceIn keeps each pixel's alpha and takes the
  // tint's colour, so the image's shape is recoloured.
  QPixmap tinted = pixmap_;
  QPainter t(&tinted);
  t.setCompositionMode(QPainter::CompositionMode_SourceIn);
  t.fillRect(tinted.rect(), tint_);
  // The painter on the copy must end before the copy is drawn.
  t.end();
  p.drawPixmap(target, tinted);
}

// ---------------------------------------------------------------------------------------

namespace {

// Turns a left press followed by a left release inside the watched widget into one onClick_ call;
// a release outside, another button or a disabled widget gives no call.
class ClickFilter : public QObject {
 public:
  ClickFilter(QObject* parent, std::function<void()> onClick) : QObject(parent), onClick_(std::move(onClick)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w == nullptr) return false;
    if (event->type() == QEvent::MouseButtonPress) {
      // Every press overwrites the flag, so a right press after a left press cancels the pending
      // click.
      pressed_ = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
    } else if (event->type() == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(event);
      // position() is relative to the widget, so it is tested against rect() and not against
      // geometry().
      const bool click = pressed_ && me->button() == Qt::LeftButton && w->rect().contains(me->position().toPoint());
      pressed_ = false;
      if (click && w->isEnabled()) {
        onClick_();
        // A handled release is consumed; presses and other releases still reach the widget.
        return true;
      }
    }
    return false;
  }

 private:
  std::function<void()> onClick_;
  bool pressed_ = false;
};

}  // namespace

void OnClick(QWidget* widget, std::function<void()> onClick) {
  // The filter is parented to the widget and is deleted along with it.
  widget->installEventFilter(new ClickFilter(widget, std::move(onClick)));
}

// ---------------------------------------------------------------------------------------

TTile::TTile(const QString& name, const QString& imageName, const QString& text, QWidget* parent, bool vertical)
    : QFrame(parent), image_(new TImage(this)), label_(new QLabel(text, this)) {
  setObjectName(name);
  setCursor(Qt::PointingHandCursor);
  if (!imageName.isEmpty()) image_->SetImage(imageName);
  // Mouse events pass through to the tile.
  image_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // With both children transparent to the mouse, presses reach the frame, where a filter installed
  // by OnClick can see them.
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  if (vertical) {
    // A vertical tile uses a 48x48 image; a horizontal one uses 32x32 and gives the label stretch
    // 1, so it takes the remaining width.
    image_->setFixedSize(48, 48);
    label_->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 8, 6, 8);
    layout->addWidget(image_, 0, Qt::AlignHCenter);
    layout->addWidget(label_);
  } else {
    image_->setFixedSize(32, 32);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->addWidget(image_);
    layout->addWidget(label_, 1);
  }
}

// ---------------------------------------------------------------------------------------

TToast::TToast(QWidget* parent) : QLabel(parent) {
  setObjectName("Toast");
  setAlignment(Qt::AlignCenter);
  setStyleSheet("QLabel { background: rgba(40, 40, 40, 220); color: white; border-radius: 6px; padding: 4px 14px; }");
  // The minimum height is one text line plus 10 px.
  setMinimumHeight(fontMetrics().height() + 10);
  // The Ignored width lets the strip shrink below its text, which Fit elides instead; keeping the
  // size while hidden holds the strip's place in the layout.
  QSizePolicy keep(QSizePolicy::Ignored, QSizePolicy::Fixed);
  keep.setRetainSizeWhenHidden(true);
  setSizePolicy(keep);
  hide();
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, this, &QWidget::hide);
}

void TToast::Show(const QString& text) {
  // The 101st notice drops the oldest, so history_ never grows past 100 texts.
  history_.append(text);
  if (history_.size() > 100) history_.removeFirst();
  full_ = text;
  setToolTip(text);
  Fit();
  show();
  // Restarting the single-shot timer gives a new notice the full 2000 ms even when the previous
  // one is still showing.
  timer_.start(kDurationMs);
}

void TToast::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  // Elides again at the new width, starting from full_, which stays whole.
  Fit();
}

void TToast::Fit() {
  // 28 px, twice the stylesheet's 14 px side padding, is taken off the width; when no room is
  // left, the whole text is set.
  const int room = contentsRect().width() - 28;
  setText(room > 0 ? fontMetrics().elidedText(full_, Qt::ElideRight, room) : full_);
}

// ---------------------------------------------------------------------------------------

void TDialogService::ShowMessage(const QString& text, std::function<void()> onClose, const QString& detail) {
  // The box is parented to parent_ and deletes itself on close; open() returns at once.
  auto* box = new QMessageBox(QMessageBox::NoIcon, parent_->windowTitle(), text, QMessageBox::Ok, parent_);
  box->setObjectName("MessageDialog");
  if (!detail.isEmpty()) box->setDetailedText(detail);
  box->setDefaultButton(QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // finished fires however the box closes, so onClose runs for OK, Escape or the window's close
  // button alike; an empty callback is skipped.
  QObject::connect(box, &QDialog::finished, box, [onClose = std::move(onClose)](int) {
    if (onClose) onClose();
  });
  box->open();
}

void TDialogService::Ask(const QString& text, std::function<void()> onYes, std::function<void()> onNo) {
  auto* box = new QMessageBox(QMessageBox::Question, parent_->windowTitle(), text, QMessageBox::Yes | QMessageBox::No,
                              parent_);
  box->setObjectName("ConfirmDialog");
  box->setDefaultButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QDialog::finished, box, [box, onYes = std::move(onYes), onNo = std::move(onNo)](int) {
    // Only a click on Yes calls onYes; No, Escape or closing the window leave clickedButton
    // different from Yes and go to onNo.
    if (box->clickedButton() == box->button(QMessageBox::Yes)) {
      if (onYes) onYes();
    } else if (onNo) {
      onNo();
    }
  });
  box->open();
}

}  // namespace calv::pontiva
