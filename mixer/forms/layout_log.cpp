/*
 * Appends a text report of a form and its visible controls to the file whose path is stored by
 * SetLayoutLog, opening and closing that file for each report.
 */
#include "forms/layout_log.h"

#include <QFile>
#include <QTextStream>
#include <QVariant>
#include <QWidget>

namespace forms {

namespace {

QString& LogPath() {
  static QString path;
  return path;
}

// Drops ampersands and turns inner double quotes into single ones, so a field ends at its closing
// quote.
QString Quoted(QString text) { return '"' + text.remove('&').replace('"', '\'') + '"'; }

}  // namespace

void SetLayoutLog(const QString& path) { LogPath() = path; }

void LogLayout(QWidget& form) {
  if (LogPath().isEmpty()) return;
  QFile file(LogPath());
  if (!file.open(QIODevice::Append | QIODevice::Text)) return;  // a diagnostic only
  QTextStream out(&file);
  out << "form 0x" << QString::number(form.winId(), 16) << ' ' << Quoted(form.windowTitle())
      << ' ' << form.width() << ' ' << form.height() << '\n';
  for (const QWidget* control : form.findChildren<QWidget*>()) {
    // Judged relative to the form, so controls count even while the form itself is hidden.
    if (control->isWindow() || !control->isVisibleTo(&form)) continue;
    const QPoint at = control->mapTo(&form, QPoint(0, 0));
    out << "control " << control->metaObject()->className() << ' '
        << Quoted(control->property("text").toString()) << ' ' << at.x() << ' ' << at.y() << ' '
        << control->width() << ' ' << control->height() << '\n';
  }
}

}  // namespace forms
