// A bare Qt WebEngine window for checking the test harness itself: it loads the address given as
// its last argument and shows it, so the harness's own tests can drive a real web engine over the
// remote-debugging protocol, and a real tray icon over X, independently of the client.
//   tavrix_e2e_webview [--tray] URL
// Prints "LOADED ok|failed URL" after each main-frame load and "TRAY <reason>" when the tray icon
// (with --tray) is activated.
#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 2) {
    QTextStream(stderr) << "usage: tavrix_e2e_webview [--tray] URL\n";
    return 2;
  }
  QWebEngineView view;
  view.setWindowTitle(QStringLiteral("harness webview"));
  QObject::connect(view.page(), &QWebEnginePage::loadingChanged, [](const QWebEngineLoadingInfo& info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) return;
    QTextStream(stdout) << "LOADED "
                        << (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus ? "ok " : "failed ")
                        << info.url().toString() << Qt::endl;
  });

  QSystemTrayIcon tray;
  if (args.contains(QStringLiteral("--tray"))) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter(&pixmap).fillRect(4, 4, 24, 24, QColor(0x2a, 0x7a, 0xe2));
    tray.setIcon(QIcon(pixmap));
    tray.setToolTip(QStringLiteral("harness tray"));
    QObject::connect(&tray, &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason reason) {
      QTextStream(stdout) << "TRAY " << static_cast<int>(reason) << Qt::endl;
    });
    tray.show();
    QTextStream(stdout) << "TRAY available " << (QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0) << Qt::endl;
  }

  view.resize(1024, 700);
  view.load(QUrl(args.last()));
  view.show();
  return app.exec();
}
