// pontiva-screenshot: opens Pontiva on the offscreen platform against a running service,
// follows the live logs of one of its entries and saves the window as a PNG picture.
//
//   pontiva-screenshot [--port P] [--entry NAME] [--tab N] [--lines N] --out FILE
//
// The window is driven through its own widgets, as an operator would: CONECTAR on the
// start page, CONECTAR on the instance list, the entry in the plant list, CONSULTAR.
// Exit status: 0 saved, 1 bad usage, 2 the service did not answer as expected.

#include <QApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <cstdio>
#include <string>

#include "main_form.h"

namespace {

struct Options {
  int port = 8088;
  QString entry;  // empty: the first of the list (the service's own entry)
  int tab = 1;
  int lines = 12;
  QString out;
};

constexpr int kGuardMs = 60000;

int Fail(const char* what) {
  std::fprintf(stderr, "pontiva-screenshot: %s\n", what);
  return 2;
}

void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center()); }

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Options o;
  const QStringList args = QApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--port" && hasValue) {
      o.port = args[++i].toInt();
    } else if (a == "--entry" && hasValue) {
      o.entry = args[++i];
    } else if (a == "--tab" && hasValue) {
      o.tab = args[++i].toInt();
    } else if (a == "--lines" && hasValue) {
      o.lines = args[++i].toInt();
    } else if (a == "--out" && hasValue) {
      o.out = args[++i];
    } else {
      o.out.clear();
      break;
    }
  }
  if (o.out.isEmpty() || o.port < 1 || o.port > 65535) {
    std::fprintf(stderr, "usage: pontiva-screenshot [--port P] [--entry NAME] [--tab N] [--lines N] --out FILE\n");
    return 1;
  }

  calv::pontiva::TMainFormOptions options;
  options.BuiltInInstance = QString("Local_ID:1 (Service) Localhost:%1").arg(o.port);
  // Nothing of the operator's own folders is touched.
  options.DataFolder = QDir::temp().filePath("pontiva-screenshot");
  calv::pontiva::TMainForm form(options);
  form.resize(1000, 640);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return Fail("the window did not show");

  Click(form.findChild<QWidget*>("LyTabMenu0"));
  if (!QTest::qWaitFor([&] { return form.RdapList->count() > 0; }, kGuardMs)) return Fail("no instance list");
  Click(form.findChild<QWidget*>("LyConnect1"));
  if (!QTest::qWaitFor([&] { return form.CurrentPage() == form.TabClientList && form.RecMainForm->isEnabled(); },
                       kGuardMs) ||
      form.ClientList->count() == 0) {
    return Fail("no plant list from the service");
  }
  QListWidgetItem* item = form.ClientList->item(0);
  if (!o.entry.isEmpty()) {
    const auto found = form.ClientList->findItems(o.entry, Qt::MatchExactly);
    if (found.isEmpty()) return Fail("no such entry in the plant list");
    item = found.first();
  }
  QTest::mouseClick(form.ClientList->viewport(), Qt::LeftButton, Qt::NoModifier,
                    form.ClientList->visualItemRect(item).center());
  Click(form.findChild<QWidget*>("LyClientOpen"));
  if (!QTest::qWaitFor([&] { return form.CurrentPage() == form.TabConsole; }, kGuardMs)) {
    return Fail("the entry's consoles did not open");
  }
  const int tab = std::min(o.tab, form.TabConsoleMain->count() - 1);
  form.TabConsoleMain->setCurrentIndex(tab);
  auto* memo = form.Lrx.at(static_cast<std::size_t>(tab)).M;
  // The notice of the request fades before the picture is taken.
  if (!QTest::qWaitFor([&] {
        return memo->blockCount() >= o.lines && form.LbTime->text().contains(':') && !form.FMXToast->isVisible();
      }, kGuardMs)) {
    return Fail("too few log lines arrived");
  }
  if (!form.grab().save(o.out, "PNG")) return Fail("the picture could not be written");
  std::printf("saved %s\n", qPrintable(o.out));
  return 0;
}
