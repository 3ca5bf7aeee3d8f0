// Where a form put its controls, written to a file on request: the window
// system knows only the form's own window, while the check boxes and
// labels inside it are drawn by the program. A test (or a person chasing
// a drawing fault) compares what the screen shows with these places.
#pragma once

#include <QString>

class QWidget;

namespace forms {

// Each form appends its report to `path` whenever it is shown; an empty path
// (the default) turns the reports off.
void SetLayoutLog(const QString& path);

// Appends the report of `form`: a line
//   form 0xWINDOW "Caption" CLIENT_WIDTH CLIENT_HEIGHT
// then one line per visible control, its place in the client area:
//   control CLASS "Text" X Y WIDTH HEIGHT
void LogLayout(QWidget& form);

}  // namespace forms
