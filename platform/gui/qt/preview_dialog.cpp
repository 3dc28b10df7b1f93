// The print preview: the page the engine paints at the window's scale, the
// page geometry fields beside it, line drags on the page, and ink written
// on it with the mouse or a pen.
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTabletEvent>
#include <QWidget>

#include <cmath>
#include <vector>

#include "platform/gui/qt/form_view.h"
#include "platform/gui/qt/gui_common.h"

namespace tessara_qt {

namespace {

// Indexes into the preview's ink array: editing_mode 1 means the eraser, eraser_mode 0 erases
// whole strokes and 1 erases points within a circle of eraser_width, and ink_color holds a value
// in the layout read by colour_of.
enum ink_item { ink_enabled, ink_page1_only, ink_color, ink_width, eraser_width, eraser_mode, editing_mode };

// One ink line, kept in ink units of 2540 per inch of paper, so it stays put on the sheet when the
// window is resized and is handed to the engine unchanged.
struct stroke {
  unsigned color = 0x0000FF;
  // Pen width in ink units; at 100 pixels per inch it draws 53 * 100 / 2540, about 2.1 pixels
  // wide.
  int width = 53;
  std::vector<QPoint> points;  // ink units from the sheet's top left
};

// A COLORREF (0x00BBGGRR) as a colour.
QColor colour_of(unsigned c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

// The pen colour menu's entries; an entry shows checked only when the ink colour equals its value
// exactly.
const std::pair<const char*, unsigned> kPenColours[] = {
    {"Black", 0x000000},      {"Blue", 0x800000},        {"Green", 0x008000},       {"Cyan", 0x808000},
    {"Red", 0x000080},        {"Magenta", 0x800080},     {"Brown", 0x008080},       {"Light gray", 0xC0C0C0},
    {"Dark gray", 0x808080},  {"Light blue", 0xFF0000},  {"Light green", 0x00FF00}, {"Light cyan", 0xFFFF00},
    {"Light red", 0x0000FF},  {"Light magenta", 0xFF00FF}, {"Yellow", 0x00FFFF},    {"White", 0xFFFFFF}};

class page_widget : public QWidget {
 public:
  page_widget(tessara_gui_preview* p, QWidget* parent) : QWidget(parent), p_(p) {
    setObjectName("page");
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TabletTracking);
    setContextMenuPolicy(Qt::DefaultContextMenu);
  }
  // Finished strokes in drawing order; preview_dialog passes each to the engine only when the
  // dialog is accepted.
  std::vector<stroke> strokes;
  std::function<void()> changed;  // the fields may show new values

  // Drops the cached page image so the next paint asks the engine to draw again; update alone
  // would only redraw the cached image, so call this whenever geometry or a setting may have
  // changed.
  void repaint_page() {
    image_ = QImage();
    update();
  }
  // Pixels per inch of the page window.
  double zoom() const {
    if (p_->paper_width <= 0 || p_->paper_height <= 0) return 0;
    // The smaller ratio keeps the whole sheet in view: a 400 by 600 window on 8.5 by 11 inch paper
    // gives min(47.1, 54.5), about 47.1 pixels per inch.
    return std::min(width() / p_->paper_width, height() / p_->paper_height);
  }
  QMenu* make_menu(QPoint at);

 protected:
  void paintEvent(QPaintEvent*) override {
    // The engine is called only when the cached image is missing or of another size; ink and drag
    // lines are drawn over it on every paint, so strokes never cause an engine redraw.
    if (image_.size() != size()) {
      image_ = QImage(size(), QImage::Format_RGB32);
      image_.fill(Qt::white);
      // The engine writes straight into the image's pixels, with the row stride given in bytes.
      p_->paint(p_->context, reinterpret_cast<unsigned*>(image_.bits()), image_.width(), image_.height(),
                int(image_.bytesPerLine()));
    }
    QPainter painter(this);
    painter.drawImage(0, 0, image_);
    painter.setRenderHint(QPainter::Antialiasing);
    // Ink is clipped to the sheet so strokes stop at the paper's edge instead of running into the
    // window's margin.
    painter.setClipRect(0, 0, int(std::lround(p_->paper_width * zoom())), int(std::lround(p_->paper_height * zoom())));
    for (const stroke& s : strokes) draw_stroke(painter, s);
    if (inking_) draw_stroke(painter, current_);
    if (drag_kind_ > 0 && drag_at_ >= 0) {
      // The line dragged and the grid lines that move with it, inverted
      // against the page (yellow on white shows blue).
      int lines[512];
      // The engine may return up to 512 line positions in window pixels; with no guides callback
      // or no lines, only the dragged line itself is shown.
      int n = p_->guides ? p_->guides(p_->context, drag_kind_, drag_at_, width(), height(), lines, 512) : 0;
      if (n <= 0) {
        lines[0] = drag_at_;
        n = 1;
      }
      painter.setRenderHint(QPainter::Antialiasing, false);
      painter.setClipping(false);
      // XOR keeps each line visible against whatever the page holds beneath it.
      painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
      painter.setPen(QPen(QColor(255, 255, 0), 1));
      for (int i = 0; i < n; ++i) {
        if (horizontal(drag_kind_)) painter.drawLine(0, lines[i], width(), lines[i]);
        else painter.drawLine(lines[i], 0, lines[i], height());
      }
    }
  }
  void mousePressEvent(QMouseEvent* e) override {
    const QPoint at = e->position().toPoint();
    // Kept for every button so finish_stroke can tell which button began the latest press.
    last_button_ = e->button();
    if (e->button() != Qt::LeftButton) return;  // a right button writes nothing; its menu opens
    // A line under the pointer wins over ink: a positive kind from hit starts a line drag, which
    // then takes every move until release.
    const int kind = p_->hit(p_->context, at.x(), at.y(), width(), height());
    if (kind > 0) {
      drag_kind_ = kind;
      // Horizontal lines follow y and vertical lines x; drag_at_ is in window pixels.
      drag_at_ = horizontal(kind) ? at.y() : at.x();
      update();
      return;
    }
    if (!p_->ink[ink_enabled] || !on_sheet(at)) return;
    if (p_->ink[editing_mode] == 1) {
      erase_at(at);
      erasing_ = true;
      return;
    }
    start_stroke(at);
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    const QPoint at = e->position().toPoint();
    if (drag_kind_ > 0) {
      drag_at_ = horizontal(drag_kind_) ? at.y() : at.x();
      // The last argument 0 marks an intermediate move; the release sends 1 with the final
      // position.
      p_->drag(p_->context, drag_kind_, at.x(), at.y(), width(), height(), 0);
      if (changed) changed();
      update();
      return;
    }
    // With no left button held a move only sets the cursor; a horizontal line gets the vertical
    // resize cursor because it moves up and down.
    if (!(e->buttons() & Qt::LeftButton)) {
      const int kind = p_->hit(p_->context, at.x(), at.y(), width(), height());
      setCursor(kind == 0 ? Qt::ArrowCursor : horizontal(kind) ? Qt::SizeVerCursor : Qt::SizeHorCursor);
      return;
    }
    if (erasing_) erase_at(at);
    else if (inking_) add_point(at);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    const QPoint at = e->position().toPoint();
    if (drag_kind_ > 0) {
      // The final call lets the engine settle the new geometry; the page image is then discarded
      // since it still shows the old layout.
      p_->drag(p_->context, drag_kind_, at.x(), at.y(), width(), height(), 1);
      drag_kind_ = 0;
      drag_at_ = -1;
      if (changed) changed();
      repaint_page();
      return;
    }
    // Both states are cleared on any left release; finish_stroke does nothing when no stroke was
    // begun.
    erasing_ = false;
    finish_stroke();
  }
  // A pen: its tip writes, its eraser end erases, whatever the menu says.
  void tabletEvent(QTabletEvent* e) override {
    const QPoint at = e->position().toPoint();
    // The eraser end is known by its pointer type, so it erases even when the menu has the pen set
    // to write.
    const bool eraser = e->pointerType() == QPointingDevice::PointerType::Eraser;
    switch (e->type()) {
      case QEvent::TabletPress:
        if (!p_->ink[ink_enabled] || !on_sheet(at)) break;
        if (eraser || p_->ink[editing_mode] == 1) {
          erasing_ = true;
          erase_at(at);
        } else {
          start_stroke(at);
        }
        break;
      case QEvent::TabletMove:
        if (erasing_) erase_at(at);
        else if (inking_) add_point(at);
        break;
      case QEvent::TabletRelease:
        erasing_ = false;
        finish_stroke();
        break;
      default:
        break;
    }
    // Accepting the tablet event stops Qt from also delivering a mouse event made from it, which
    // would start a second stroke or erase twice.
    e->accept();
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    // make_menu returns a new menu; the unique_ptr deletes it once exec returns.
    std::unique_ptr<QMenu> menu(make_menu(e->pos()));
    menu->exec(e->globalPos());
  }

 private:
  // Drag kinds 2, 4, 5 and 7 are horizontal lines; every other positive kind is treated as
  // vertical.
  static bool horizontal(int kind) { return kind == 2 || kind == 4 || kind == 5 || kind == 7; }
  bool on_sheet(QPoint at) const {
    // Upper bounds are strict: a point exactly at the sheet's right or bottom pixel edge is off
    // the sheet.
    return at.x() >= 0 && at.y() >= 0 && at.x() < p_->paper_width * zoom() && at.y() < p_->paper_height * zoom();
  }
  // Window pixels to ink units, held to the sheet.
  QPoint to_ink(QPoint at) const {
    const double z = zoom();
    // With no paper size every point maps to the origin.
    if (z <= 0) return {};
    const double x = std::clamp(at.x() / z, 0.0, p_->paper_width), y = std::clamp(at.y() / z, 0.0, p_->paper_height);
    // At 100 pixels per inch, window point (150, 200) becomes (1.5, 2.0) inches and so ink point
    // (3810, 5080); points past the sheet are first clamped to its edge.
    return QPoint(int(std::lround(x * 2540)), int(std::lround(y * 2540)));
  }
  QPointF to_window(QPoint ink) const { return QPointF(ink.x() * zoom() / 2540.0, ink.y() * zoom() / 2540.0); }
  void draw_stroke(QPainter& painter, const stroke& s) const {
    // Width scales with the zoom but never drops below one pixel, so thin pens stay visible in a
    // small window.
    QPen pen(colour_of(s.color), std::max(1.0, s.width * zoom() / 2540.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // A single point has no path to stroke, so it is drawn as a round dot of the pen's width.
    if (s.points.size() == 1) {
      painter.drawPoint(to_window(s.points[0]));
      return;
    }
    QPainterPath path(to_window(s.points[0]));
    for (std::size_t i = 1; i < s.points.size(); ++i) path.lineTo(to_window(s.points[i]));
    painter.drawPath(path);
  }
  void start_stroke(QPoint at) {
    inking_ = true;
    // Colour and width are taken when the stroke starts, so a menu change affects only later
    // strokes.
    current_ = stroke{unsigned(p_->ink[ink_color]), p_->ink[ink_width], {to_ink(at)}};
    update();
  }
  void add_point(QPoint at) {
    const QPoint p = to_ink(at);
    // Moves that round to the same ink point as the last one add nothing.
    if (current_.points.empty() || current_.points.back() != p) current_.points.push_back(p);
    update();
  }
  void finish_stroke() {
    if (!inking_) return;
    inking_ = false;
    // A stroke begun with the right button is no stroke.
    if (last_button_ != Qt::RightButton && !current_.points.empty()) strokes.push_back(current_);
    current_ = stroke{};
    update();
  }
  // The point eraser takes the points under it (a stroke may fall in two);
  // the stroke eraser whole strokes.
  void erase_at(QPoint at) {
    // Distance is measured in ink units, so the eraser covers the same paper area at any zoom.
    const QPoint c = to_ink(at);
    // eraser_width is a diameter: Wide, 636, gives a radius of 318 ink units, about 12.5 pixels at
    // 100 pixels per inch; a width below 1 is taken as 1.
    const double r = std::max(1, p_->ink[eraser_width]) / 2.0;
    auto near = [&](QPoint q) { return std::hypot(double(q.x() - c.x()), double(q.y() - c.y())) <= r; };
    std::vector<stroke> kept;
    for (stroke& s : strokes) {
      if (p_->ink[eraser_mode] == 0) {
        // Stroke mode keeps a stroke only when none of its stored points lies inside the circle;
        // only points are tested, not the segments between them.
        if (std::none_of(s.points.begin(), s.points.end(), near)) kept.push_back(std::move(s));
        continue;
      }
      // Point mode splits a stroke where points are erased: points A B C D with B under the eraser
      // leave two strokes, A alone and C D, each with the original colour and width.
      stroke part{s.color, s.width, {}};
      for (QPoint q : s.points) {
        if (!near(q)) {
          part.points.push_back(q);
        } else if (!part.points.empty()) {
          kept.push_back(part);
          part.points.clear();
        }
      }
      if (!part.points.empty()) kept.push_back(std::move(part));
    }
    // Strokes are rebuilt rather than edited in place, as one stroke may become several.
    strokes = std::move(kept);
    update();
  }

  tessara_gui_preview* p_;
  QImage image_;
  stroke current_;
  bool inking_ = false, erasing_ = false;
  Qt::MouseButton last_button_ = Qt::NoButton;
  int drag_kind_ = 0, drag_at_ = -1;
};

QMenu* page_widget::make_menu(QPoint at) {
  // The menu is parented to the page and handed to the caller to delete; its actions capture this
  // and the click point, so they must run while the page exists.
  auto* menu = new QMenu(this);
  auto add = [&](const QString& text, bool checkable, bool checked, bool enabled, auto action) {
    QAction* a = menu->addAction(text);
    a->setCheckable(checkable);
    a->setChecked(checked);
    a->setEnabled(enabled);
    QObject::connect(a, &QAction::triggered, this, action);
    return a;
  };
  add("Copy", false, false, true, [this] {
    QApplication::clipboard()->setImage(grab().toImage());
  });
  // The engine is asked with a negated width whether labels can start at the click point, which
  // enables the entry; the action repeats the call with the real width and repaints only on a
  // nonzero result.
  add("Start labels here", false, false, p_->command(p_->context, 9001, at.x(), at.y(), -width(), height()) != 0,
      [this, at] {
        if (p_->command(p_->context, 9001, at.x(), at.y(), width(), height())) repaint_page();
      });
  menu->addSeparator();
  const bool ink = p_->ink[ink_enabled] != 0;
  // Turning ink off keeps the strokes; it only stops new writing and disables the other ink
  // entries.
  add("Allow ink markup", true, ink, true, [this] { p_->ink[ink_enabled] = !p_->ink[ink_enabled]; });
  add("Clear ink", false, false, ink, [this] {
    strokes.clear();
    update();
  });
  QMenu* colours = menu->addMenu("Pen colour");
  colours->setEnabled(ink);
  for (const auto& [name, value] : kPenColours) {
    QAction* a = colours->addAction(name);
    a->setCheckable(true);
    a->setChecked(unsigned(p_->ink[ink_color]) == value);
    const unsigned v = value;
    QObject::connect(a, &QAction::triggered, this, [this, v] { p_->ink[ink_color] = int(v); });
  }
  add("Use as eraser", true, p_->ink[editing_mode] == 1, ink, [this] { p_->ink[editing_mode] = 1 - p_->ink[editing_mode]; });
  QMenu* eraser = menu->addMenu("&Eraser style");
  eraser->setEnabled(ink);
  // Picking a size also switches the eraser to point mode; sizes are diameters in ink units.
  for (auto [name, width] : {std::pair{"Wide", 636}, {"Medium", 424}, {"Small", 212}}) {
    QAction* a = eraser->addAction(name);
    a->setCheckable(true);
    // A size shows checked only in point mode and Stroke only in stroke mode, so at most one entry
    // is checked.
    a->setChecked(p_->ink[eraser_mode] == 1 && p_->ink[eraser_width] == width);
    QObject::connect(a, &QAction::triggered, this, [this, w = width] {
      p_->ink[eraser_width] = w;
      p_->ink[eraser_mode] = 1;
    });
  }
  QAction* whole = eraser->addAction("Stroke");
  whole->setCheckable(true);
  whole->setChecked(p_->ink[eraser_mode] == 0);
  QObject::connect(whole, &QAction::triggered, this, [this] { p_->ink[eraser_mode] = 0; });
  add("Print ink on first page only", true, p_->ink[ink_page1_only] != 0, ink,
      [this] { p_->ink[ink_page1_only] = !p_->ink[ink_page1_only]; });
  // Placement of the overlay and of the report on the page is not adjusted
  // here: the entries are shown, and do nothing.
  menu->addSeparator();
  add("Adjust overlay placement", false, false, false, [] {});
  add("Adjust report placement", false, false, false, [] {});
  return menu;
}

// Keeps the page window at the paper's proportions inside its area.
class page_area : public QWidget {
 public:
  // The page becomes this widget's child here, so it is deleted with the area.
  page_area(page_widget* page, tessara_gui_preview* p, QWidget* parent) : QWidget(parent), page_(page), p_(p) {
    page_->setParent(this);
    setMinimumSize(200, 200);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // Without a paper size the page keeps its earlier geometry.
    if (p_->paper_width <= 0 || p_->paper_height <= 0) return;
    const double zoom = std::min(width() / p_->paper_width, height() / p_->paper_height);
    // The page sits at the top left at the largest size with the paper's proportions, so its zoom
    // equals the one computed here.
    page_->setGeometry(0, 0, int(std::lround(p_->paper_width * zoom)), int(std::lround(p_->paper_height * zoom)));
    page_->repaint_page();
  }

 private:
  page_widget* page_;
  tessara_gui_preview* p_;
};

// The menu entry of that text (sub-menus included).
QAction* find_action(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    // Sub-menus are searched first, depth first; texts are compared exactly, so an entry such as
    // "&Eraser style" must be named with its ampersand.
    if (a->menu())
      if (QAction* inner = find_action(a->menu(), text)) return inner;
    if (a->text() == text) return a;
  }
  return nullptr;
}

// The stored placement, kept on a screen that is there.
void place(QDialog& dialog, const int* placement) {
  // placement holds maximized, x, y, width and height; an x of -32768 or a non-positive size means
  // nothing is stored, and the dialog only grows to at least 916 by 646.
  if (placement[1] == -32768 || placement[3] <= 0 || placement[4] <= 0) {
    dialog.resize(std::max(dialog.width(), 916), std::max(dialog.height(), 646));
    return;
  }
  QRect r(placement[1], placement[2], std::max(placement[3], 916), std::max(placement[4], 646));
  // The screen is chosen by a point a quarter into the window, so a window mostly on one screen
  // stays there.
  QScreen* screen = QGuiApplication::screenAt(QPoint(r.x() + r.width() / 4, r.y() + r.height() / 4));
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect bounds = screen ? screen->availableGeometry() : r;
  // On a screen whose right edge is 1919, a 916-wide window at x 1500 ends at 2415 and moves to x
  // 1002; the left and top checks run after, so a window larger than the screen keeps its top left
  // visible.
  if (r.right() >= bounds.right()) r.moveLeft(bounds.right() - r.width() - 1);
  if (r.left() <= bounds.left()) r.moveLeft(bounds.left() + 1);
  if (r.bottom() >= bounds.bottom()) r.moveTop(bounds.bottom() - r.height() - 1);
  if (r.top() <= bounds.top()) r.moveTop(bounds.top() + 1);
  dialog.setGeometry(r);
  // The stored rectangle is set before maximizing, so it is the size the dialog returns to.
  if (placement[0]) dialog.setWindowState(Qt::WindowMaximized);
}

}  // namespace

int preview_dialog(tessara_gui_preview* p, char* why, int why_size) {
  // Every callback but guides is required; paintEvent copes with guides missing.
  if (!p || !p->paint || !p->hit || !p->drag || !p->command || !p->stroke || !p->fields.get) return TESSARA_GUI_UNAVAILABLE;
  app_scope app(why, why_size);
  if (!app) return TESSARA_GUI_UNAVAILABLE;

  QDialog dialog;
  dialog.setWindowTitle("Print Preview");
  dialog.setSizeGripEnabled(true);
  // Created without a parent; page_area adopts it on the next line.
  auto* page = new page_widget(p, nullptr);
  auto* area = new page_area(page, p, &dialog);
  auto* column = new QVBoxLayout;
  // Builds the geometry fields into column; fields is a local, so the changed callback below holds
  // a reference valid only while this function runs.
  form_view fields(&p->fields, &dialog, column, false);
  column->addStretch();
  auto* layout = new QHBoxLayout(&dialog);
  layout->addWidget(area, 1);
  layout->addLayout(column);
  page->changed = [&fields] { fields.refresh(); };
  // A field applied, a box ticked or Test Print: the page is drawn anew.
  for (QWidget* w : dialog.findChildren<QWidget*>())
    if (auto* edit = qobject_cast<QLineEdit*>(w))
      QObject::connect(edit, &QLineEdit::editingFinished, page, [page] { page->repaint_page(); });
  // Any button found here, check boxes included, redraws the page when clicked.
  for (QWidget* w : dialog.findChildren<QWidget*>())
    if (auto* box = qobject_cast<QAbstractButton*>(w)) QObject::connect(box, &QAbstractButton::clicked, page, [page] {
        page->repaint_page();
      });

  // The script's "menu=page,x,y,text" picks an entry of the page's menu.
  script::get().custom = [page](QDialog*, const QString& name, const QString& value) {
    // Returns true for the steps it consumes and false for any other name.
    if (name == "repaint") {
      // repaint=N: the page drawn anew N times, timed (for the benchmark).
      const int n = std::max(1, value.toInt());
      QElapsedTimer timer;
      timer.start();
      // Each paint drawn into a picture of the window, exposed or not.
      for (int i = 0; i < n; ++i) {
        // Each pass discards the image and grab renders the widget off screen, so the engine draws
        // every time even when the window is hidden.
        page->repaint_page();
        (void)page->grab();
      }
      say(QString("repaint %1x%2: %3 ms per paint")
              .arg(page->width())
              .arg(page->height())
              .arg(double(timer.nsecsElapsed()) / 1e6 / n, 0, 'f', 2));
      return true;
    }
    if (name != "menu") return false;
    const QStringList parts = value.split(',');
    // A step with fewer than four parts is consumed and ignored; the first part is never read.
    if (parts.size() < 4) return true;
    std::unique_ptr<QMenu> menu(page->make_menu(QPoint(parts[1].toInt(), parts[2].toInt())));
    // Parts after the third are joined back, so an entry's text may contain commas.
    if (QAction* a = find_action(menu.get(), parts.mid(3).join(','))) a->trigger();
    else say("no menu entry " + parts.mid(3).join(','));
    return true;
  };
  place(dialog, p->placement);
  script::get().drive(&dialog);
  const int answer = dialog.exec();
  // Cleared so later script steps cannot reach this page after it is gone.
  script::get().custom = nullptr;

  // The placement is saved even on cancel; normalGeometry gives the unmaximized rectangle so a
  // maximized dialog reopens at its earlier size.
  const QRect normal = dialog.normalGeometry();
  p->placement[0] = dialog.isMaximized() ? 1 : 0;
  p->placement[1] = normal.x();
  p->placement[2] = normal.y();
  p->placement[3] = normal.width();
  p->placement[4] = normal.height();
  if (answer != QDialog::Accepted) return TESSARA_GUI_CANCELLED;
  // Each stroke goes out as interleaved x, y ink units with its point count; xy lives only through
  // the stroke call.
  for (const stroke& s : page->strokes) {
    std::vector<int> xy;
    for (QPoint q : s.points) {
      xy.push_back(q.x());
      xy.push_back(q.y());
    }
    tessara_gui_stroke out{s.color, s.width, xy.data(), int(s.points.size())};
    p->stroke(p->context, &out);
  }
  return TESSARA_GUI_OK;
}

}  // namespace tessara_qt
