#pragma once
// Small widgets of the local console: named images drawn at an opacity, clickable areas, the
// short notice (toast) and the dialogs that never block the window.

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>

class QMessageBox;

namespace calv::pontiva {

// Copies the image of that name from the program's image list into `pixmap`; a name the
// list does not hold clears it and gives false.
bool GetImagefromList(QPixmap& pixmap, const QString& name);

// An image of the image list, shown scaled into the widget at an opacity, optionally tinted.
class TImage : public QWidget {
 public:
  explicit TImage(QWidget* parent = nullptr);
  // Shows the named image; false (and nothing shown) when the list has no such name.
  bool SetImage(const QString& name);
  const QString& ImageName() const { return name_; }
  void SetOpacity(double opacity);
  double Opacity() const { return opacity_; }
  void SetTint(const QColor& tint);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  QPixmap pixmap_;
  double opacity_ = 1.0;
  QColor tint_;
};

// Calls `onClick` when the widget is clicked with the left button (press and release inside
// it), whatever its class.
void OnClick(QWidget* widget, std::function<void()> onClick);

// A tile or menu row: an area holding an image and a label, clickable as a whole.
class TTile : public QFrame {
 public:
  // A vertical tile has its image above its label.
  TTile(const QString& name, const QString& imageName, const QString& text, QWidget* parent, bool vertical = false);
  TImage* Image() const { return image_; }
  QLabel* Label() const { return label_; }

 private:
  TImage* image_;
  QLabel* label_;
};

// A short notice for two seconds, on a strip of its own at the foot of the window: the
// strip keeps its place while empty, so a notice never lies over a tile, a list or a log.
class TToast : public QLabel {
 public:
  static constexpr int kDurationMs = 2000;
  explicit TToast(QWidget* parent);
  void Show(const QString& text);
  // The texts shown so far, oldest first (the last 100), for whoever checks what the
  // operator was told.
  const QStringList& History() const { return history_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // One line: a text longer than the strip is cut with "..." (the tooltip holds it whole).
  void Fit();
  QString full_;
  QTimer timer_;
  QStringList history_;
};

// Message dialogs that return at once and report their answer later: an OK dialog, and a
// Yes/No question with No as the default that acts on Yes only.
class TDialogService {
 public:
  explicit TDialogService(QWidget* parent) : parent_(parent) {}
  // `detail` (when not empty) is offered behind the dialog's "Show Details..." button.
  void ShowMessage(const QString& text, std::function<void()> onClose = {}, const QString& detail = {});
  void Ask(const QString& text, std::function<void()> onYes, std::function<void()> onNo);

 private:
  QWidget* parent_;
};

}  // namespace calv::pontiva
