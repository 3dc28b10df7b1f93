// Labels: the font of the label's definition, control characters, label
// origins and direction.
#include <strings.h>

#include "engine/input/hpgl/hpgl.h"
#include "engine/input/hpgl/hpgl_internal.h"
#include "platform/gdi/objects.h"

namespace tessara::hpgl {

namespace {

// The face a typeface asks for first, and the one tried when the font
// obtained is not that face.
std::string typeface_face(int32_t typeface) {
  // Only the low 12 bits of the typeface number choose the face. An unlisted typeface gives an
  // empty name, which label_font replaces with Courier New.
  switch (typeface & 0xFFF) {
    case 0: return "Courier New";
    case 4: return "Helvetica";
    case 5: return "CG Times";
    case 6: return "Gothic";
    case 7: return "Script";
    case 8: return "Prestige";
    case 52: return "Univers";
    case 218: return "Arial";
    case 517: return "Times New Roman";
    default: return "";
  }
}

// Several typefaces share one common face (4, 52 and 218 all fall back to Arial). An unlisted
// typeface returns the face that was asked for, so choose_font accepts whatever it obtained rather
// than retrying.
std::string fallback_face(int32_t typeface, const std::string& asked) {
  switch (typeface & 0xFFF) {
    case 0: return "Courier New";
    case 4: case 52: case 218: return "Arial";
    case 5: case 517: return "Times New Roman";
    case 6: return "Gothic";
    case 7: return "Script";
    case 8: return "Prestige";
    default: return asked;
  }
}

// Case-insensitive, so an obtained "arial" matches an asked "Arial".
bool same_face(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

// Proportional fonts are sized from point height, fixed fonts from pitch. Nonzero
// charWidth/charHeight override either. The label direction is returned through `angle` in radians
// for placing text.
gdi::LogFont hpgl_interpreter::label_font(int which, double& angle) {
  const HpglState& s = state_;
  const font_def& f = s.fonts[size_t(which)];
  gdi::LogFont lf;
  // Stroke weight 0 is a regular face, 3 bold: in steps of 100 from 400.
  lf.weight = std::clamp(400 + f.weight * 100, 100, 900);
  lf.italic = f.style == 1;
  lf.pitch_and_family = f.spacing == 1 ? gdi::pitch_family::variable_pitch : gdi::pitch_family::fixed_pitch;
  if (f.spacing == 1) {
    // Points to device units: 12 pt at 300 dpi gives 50. The value is negated so the font is
    // matched by character height.
    lf.height = -rnd(s.resY * f.height / 72);
  } else {
    // The cell height is 5/3 of the pitch spacing. At 10 characters per inch and 300 dpi, the
    // height is 1/10*5/3*300 = 50 and the width is 30.
    lf.height = -rnd(1 / f.pitch * 5 / 3 * s.resY);
    lf.width = rnd(s.resX / f.pitch);
  }
  int32_t tenths = 0;
  // The default direction (run 1, rise 0) leaves text horizontal. atan only covers -90..90
  // degrees, so a negative run adds 180 degrees: run -1, rise 0 gives 1800 tenths.
  if (s.labelRun != 1 || s.labelRise != 0) {
    // Straight up or down is handled here so the division below never divides by zero.
    if (s.labelRun == 0)
      tenths = s.labelRise >= 0 ? 900 : 2700;
    else
      tenths = rnd(std::atan(s.labelRise / s.labelRun) / kRad * 10) + (s.labelRun < 0 ? 1800 : 0);
  }
  // Both values are in tenths of a degree, so the characters turn with the baseline.
  lf.escapement = lf.orientation = tenths;
  angle = tenths / 10.0 * kRad;
  // Sizes are in centimetres (2.54 per inch). A width of 0.254 cm at 300 dpi is 30 units, times
  // 1.6 gives 48.
  if (s.charWidth != 0) lf.width = rnd(s.charWidth / 2.54 * s.resX * 1.6);
  if (s.charHeight != 0) lf.height = -rnd(s.charHeight / 2.54 * s.resY * 83 / 65);
  // A font with an id is only logged; the label still uses the typeface's face.
  if (f.id >= 0) log_error("Soft font not found");
  const std::string first = typeface_face(f.typeface);
  lf.face_name = first.empty() ? "Courier New" : first;
  return lf;
}

// The text is split into runs at moving control characters. Each printable run becomes a text
// draw_op, and the pen advances by that run's extent along the label direction.
void hpgl_interpreter::label(std::string raw) {
  HpglState& s = state_;
  if (!page_ready()) return;
  // Restored at the end so the label leaves the pen state as it found it.
  const bool down = s.penDown;
  const bool wide = s.labelMode == 1 || s.labelMode == 3;
  // In modes 1 and 3 each byte pair is one character, high byte first: 0x00 0x41 gives 'A'. A
  // trailing odd byte is dropped.
  std::u16string text16;
  if (wide)
    for (size_t i = 0; i + 1 < raw.size(); i += 2) text16 += char16_t(uint8_t(raw[i]) << 8 | uint8_t(raw[i + 1]));

  // SO switches to font slot 1 and SI to slot 0, both within the label.
  int which = s.currentFont;
  gdi::LogFont lf;
  double a = 0;
  gdi::Handle font{}, old{};
  gdi::TextMetric tm;
  // Makes the label's font and measures with it on the job's context.
  auto choose_font = [&] {
    lf = label_font(which, a);
    const int32_t typeface = s.fonts[size_t(which)].typeface;
    const std::string asked = lf.face_name;
    // The asked face is tried first, then the fallback face, at most two tries.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const gdi::Handle made = job_.CreateFontIndirect(lf);
      if (!made) break;
      const gdi::Handle previous = job_.SelectObject(job_.DC, made);
      // Only the first displaced font is kept, so the end restores the context's original font
      // even after SO/SI switches.
      if (!old) old = previous;
      if (font) gdi::delete_object(font);
      font = made;
      const std::string obtained = job_.GetTextFace(job_.DC);
      if (same_face(obtained, lf.face_name)) break;
      // Whatever face was obtained is accepted once no other face is left to try. It is logged
      // when it differs from the face asked for.
      if (attempt == 1 || same_face(fallback_face(typeface, asked), lf.face_name)) {
        if (!same_face(obtained, asked)) job::JobDebugLog(job_, "Font used: " + obtained);
        break;
      }
      lf.face_name = fallback_face(typeface, asked);
    }
    job_.GetTextMetrics(job_.DC, tm);
  };
  choose_font();

  const gdi::ColorRef pen_colour = s.pens[size_t(s.currentPen)].color;
  // Character fill: outlines in the edge pen's colour (mode 1), filled in
  // the pen's colour (modes 2 and 3).
  gdi::ColorRef colour = pen_colour;
  // Mode 1 uses the edge pen's colour, or the current pen's colour when no edge pen is set
  // (negative).
  if (s.charFillMode == 1) colour = s.pens[size_t(s.edgePen < 0 ? s.currentPen : s.edgePen)].color;

  // The same body serves std::string and std::u16string.
  auto draw = [&](auto& text) {
    using string = std::remove_cvref_t<decltype(text)>;
    size_t at = 0;
    while (at <= text.size()) {
      // Control characters that neither print nor move are dropped.
      string run;
      size_t i = at;
      for (; i < text.size(); ++i) {
        // The mask keeps signed narrow characters above 127 from becoming huge code points.
        const uint32_t c = uint32_t(text[i]) & (sizeof(text[i]) == 1 ? 0xFF : 0xFFFF);
        // BS and HT end a run but are then skipped without moving the pen. LF, CR, SO and SI are
        // handled below.
        if (c == 8 || c == 9 || c == 10 || c == 13 || c == 14 || c == 15) break;
        if (c < 32 && c != 27) continue;
        run += text[i];
      }
      const gdi::Point start = device(s.penPos);
      if (!run.empty()) {
        gdi::Size extent;
        if constexpr (sizeof(text[0]) == 1)
          job_.GetTextExtentPoint32A(job_.DC, run, extent);
        else
          job_.GetTextExtentPoint32W(job_.DC, run, extent);
        // A quarter of the font height, the gap used by origins 11 to 19.
        const int32_t q = rnd(std::abs(lf.height) / 4.0);
        double h = 0, v = tm.ascent;
        // h shifts the text back along the baseline. Origins 4-6 and 14-16 centre the text, 7-9
        // end at the point, and 11-13 and 17-19 move it a further q.
        switch (s.labelOrigin) {
          case 0: case 1: case 2: case 3: case 21: break;
          case 4: case 5: case 6: case 14: case 15: case 16: h = extent.cx / 2.0; break;
          case 7: case 8: case 9: h = extent.cx; break;
          case 11: case 12: case 13: h = -q; break;
          case 17: case 18: case 19: h = extent.cx + q; break;
          default: log_error("LO=" + std::to_string(s.labelOrigin));
        }
        // v is how far the top of the text sits above the point. The ascent puts the baseline on
        // the point, and 0 hangs the text below it.
        switch (s.labelOrigin) {
          case 2: case 5: case 8: case 12: case 15: case 18: v = tm.ascent / 2.0; break;
          case 11: case 14: case 17: v = tm.ascent + q; break;
          case 13: case 16: case 19: v = -q; break;
          case 3: case 6: case 9: v = 0; break;
          default: break;
        }
        draw_op op;
        op.kind = draw_op::text;
        op.font = lf;
        op.brush.color = colour;
        // Rotates (h, v) by the label angle with device y pointing down. At angle 0 this gives x =
        // start.x - h and y = start.y - v.
        op.x = start.x - rnd(std::cos(a) * h) - rnd(std::sin(a) * v);
        op.y = start.y + rnd(std::sin(a) * h) - rnd(std::cos(a) * v);
        if constexpr (sizeof(text[0]) == 1) {
          op.text8 = run;
        } else {
          op.text16 = run;
          op.wide = true;
        }
        emit(std::move(op));
        s.penPos = user(rnd(start.x + std::cos(a) * extent.cx), rnd(start.y - std::sin(a) * extent.cx));
      }
      if (i >= text.size()) break;
      const uint32_t c = uint32_t(text[i]);
      // LF drops one line height across the direction and makes that the new carriage-return
      // point.
      if (c == 10) {
        const gdi::Point p = device(s.penPos);
        s.penPos = user(p.x + rnd(std::sin(a) * tm.height), p.y + rnd(std::cos(a) * tm.height));
        s.crPoint = s.penPos;
      } else if (c == 13) {
        s.penPos = s.crPoint;
      } else if (c == 14 || c == 15) {
        which = c == 14 ? 1 : 0;
        choose_font();
      }
      at = i + 1;
    }
  };
  if (wide)
    draw(text16);
  else
    draw(raw);
  if (old) job_.SelectObject(job_.DC, old);
  if (font) gdi::delete_object(font);
  s.penDown = down;
  // Cleared so pending vertices are not joined to lines drawn after the label.
  s.polyline.clear();
}

}  // namespace tessara::hpgl
