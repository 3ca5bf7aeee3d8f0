/*
 * Renders the built-in SVG into an icon with a small reader for `svg`, `rect` and `line` elements.
 * ProgramIcon loads the file once and has Draw parse it anew for each size, so shapes are redrawn
 * rather than scaled from one picture. Other elements draw nothing themselves but still pass their
 * style on to their children. If the resource cannot be opened, the icon is null.
 */
#include "icon.h"

#include <QColor>
#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QXmlStreamReader>

#include <vector>

namespace {

// Qt reads SVG only through its svg module, which the program does without:
// the icon is made of rounded rectangles and lines, which are drawn here
// from the very file that is installed.
struct Style {
  // Stays invalid until a `fill` is given; rectangles then use black, the SVG default.
  QColor fill;
  QColor stroke;
  double stroke_width = 1;
  bool round_caps = false;
};

double Number(const QXmlStreamAttributes& a, const char* name) {
  return a.value(QLatin1String(name)).toDouble();
}

// Attributes that are absent leave the parent's value in `style`, which is how a group's colours
// reach its shapes.
void Inherit(Style& style, const QXmlStreamAttributes& a) {
  if (a.hasAttribute("fill")) style.fill = QColor(a.value("fill").toString());
  if (a.hasAttribute("stroke")) style.stroke = QColor(a.value("stroke").toString());
  if (a.hasAttribute("stroke-width")) style.stroke_width = Number(a, "stroke-width");
  if (a.hasAttribute("stroke-linecap")) style.round_caps = a.value("stroke-linecap") == u"round";
}

QPixmap Draw(const QByteArray& svg, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QXmlStreamReader xml(svg);
  // The bottom entry holds the defaults and is not popped, so back() is valid throughout.
  std::vector<Style> styles{Style{}};
  while (!xml.atEnd()) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::EndElement) {
      if (styles.size() > 1) styles.pop_back();
      continue;
    }
    if (token != QXmlStreamReader::StartElement) continue;
    const QXmlStreamAttributes a = xml.attributes();
    Style style = styles.back();
    Inherit(style, a);
    // Pushed for every start element, drawn or not, because each end element pops one.
    styles.push_back(style);
    const auto name = xml.name();
    if (name == u"svg") {
      const QStringList box = a.value("viewBox").toString().split(' ');
      // Maps drawing units to pixels: a 64-unit box at size 16 scales by 0.25, so shapes keep
      // their file coordinates.
      if (box.size() == 4) p.scale(size / box[2].toDouble(), size / box[3].toDouble());
    } else if (name == u"rect") {
      p.setPen(Qt::NoPen);
      p.setBrush(style.fill.isValid() ? style.fill : QColor(Qt::black));
      const double r = Number(a, "rx");
      p.drawRoundedRect(QRectF(Number(a, "x"), Number(a, "y"), Number(a, "width"),
                               Number(a, "height")),
                        r, r);
    } else if (name == u"line") {
      QPen pen(style.stroke, style.stroke_width);
      pen.setCapStyle(style.round_caps ? Qt::RoundCap : Qt::FlatCap);
      p.setPen(pen);
      p.drawLine(QPointF(Number(a, "x1"), Number(a, "y1")),
                 QPointF(Number(a, "x2"), Number(a, "y2")));
    }
  }
  return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
  QFile file(":/quorvane/quorvane.svg");
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray svg = file.readAll();
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64}) icon.addPixmap(Draw(svg, size));
  return icon;
}
