#include "platform/gui/qt/form_view.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "platform/gui/qt/gui_common.h"

namespace tessara_qt {

namespace {

QString q(const char* text) { return QString::fromUtf8(text ? text : ""); }

}  // namespace

form_view::form_view(tessara_gui_form* form, QDialog* dialog, QVBoxLayout* layout, bool fit)
    : form_(form), dialog_(dialog), layout_(layout), fit_(fit) {
  main_form_ = new QFormLayout;
  layout_->addLayout(main_form_);
  buttons_ = new QHBoxLayout;
  buttons_->addStretch();
  entries_.resize(std::size_t(form_->count));
  for (int i = 0; i < form_->count; ++i) {
    tessara_gui_control c{};
    form_->get(form_->context, i, &c);
    entry& e = entries_[std::size_t(i)];
    const QString caption = q(c.caption), name = q(c.name);
    QFormLayout* where = q(c.group).isEmpty() ? main_form_ : form_for(q(c.group));
    e.form = where;
    switch (c.kind) {
      case TESSARA_GUI_EDIT:
      case TESSARA_GUI_PASSWORD: {
        auto* edit = new QLineEdit(dialog_);
        if (c.kind == TESSARA_GUI_PASSWORD) edit->setEchoMode(QLineEdit::Password);
        if (c.max_length > 0) edit->setMaxLength(c.max_length);
        QObject::connect(edit, &QLineEdit::editingFinished, dialog_, [this, i] { event(i); });
        e.widget = edit;
        break;
      }
      case TESSARA_GUI_COMBO: {
        auto* combo = new QComboBox(dialog_);
        QObject::connect(combo, &QComboBox::currentIndexChanged, dialog_, [this, i] { event(i); });
        e.widget = combo;
        break;
      }
      case TESSARA_GUI_CHECK: {
        auto* check = new QCheckBox(caption, dialog_);
        QObject::connect(check, &QCheckBox::clicked, dialog_, [this, i] { event(i); });
        e.widget = check;
        break;
      }
      case TESSARA_GUI_RADIO: {
        auto* box = new QGroupBox(caption, dialog_);
        box->setLayout(new QVBoxLayout);
        e.widget = box;
        break;
      }
      case TESSARA_GUI_BROWSE: {
        auto* button = new QPushButton(caption, dialog_);
        button->setAutoDefault(false);
        const bool save = c.max_length == 1;
        QObject::connect(button, &QPushButton::clicked, dialog_, [this, i, save] { browse(i, save); });
        e.widget = button;
        break;
      }
      case TESSARA_GUI_BUTTON:
      case TESSARA_GUI_DEFAULT:
      case TESSARA_GUI_CANCEL: {
        auto* button = new QPushButton(caption, dialog_);
        button->setAutoDefault(false);
        if (c.kind == TESSARA_GUI_DEFAULT) button->setDefault(true);
        QObject::connect(button, &QPushButton::clicked, dialog_, [this, i] { event(i); });
        e.widget = button;
        break;
      }
      default:
        e.widget = plain_label(QString(), nullptr, dialog_);
        static_cast<QLabel*>(e.widget)->setWordWrap(true);
        break;
    }
    e.widget->setObjectName(name);
    e.row = e.widget;
    const bool button = c.kind == TESSARA_GUI_BUTTON || c.kind == TESSARA_GUI_DEFAULT ||
                        c.kind == TESSARA_GUI_CANCEL || c.kind == TESSARA_GUI_BROWSE;
    if (button && !q(c.beside).isEmpty()) {
      // Beside its control: both in one row.
      for (int j = 0; j < i; ++j) {
        entry& other = entries_[std::size_t(j)];
        if (other.widget->objectName() != q(c.beside)) continue;
        auto* pair = new QWidget(dialog_);
        auto* h = new QHBoxLayout(pair);
        h->setContentsMargins(0, 0, 0, 0);
        // The layout hands back the old row's item; it is ours to free.
        delete other.form->replaceWidget(other.row, pair);
        h->addWidget(other.row, 1);
        h->addWidget(e.widget);
        other.row = pair;
        e.row = e.widget;
        e.form = nullptr;
        break;
      }
    } else if (button) {
      buttons_->addWidget(e.widget);
      e.form = nullptr;
    } else if (c.kind == TESSARA_GUI_EDIT || c.kind == TESSARA_GUI_PASSWORD || c.kind == TESSARA_GUI_COMBO ||
               (c.kind == TESSARA_GUI_LABEL && !caption.isEmpty())) {
      e.label = plain_label(caption, nullptr, dialog_);
      where->addRow(e.label, e.widget);
    } else {
      where->addRow(e.widget);
    }
  }
  layout_->addLayout(buttons_);
  refresh();
}

QFormLayout* form_view::form_for(const QString& group) {
  for (auto& [caption, form] : groups_)
    if (caption == group) return form;
  auto* box = new QGroupBox(group, dialog_);
  auto* form = new QFormLayout(box);
  layout_->addWidget(box);
  groups_.emplace_back(group, form);
  return form;
}

void form_view::set_items(int index, const tessara_gui_control& c) {
  entry& e = entries_[std::size_t(index)];
  const QString items = q(c.items);
  if (items == e.items) return;
  e.items = items;
  const QStringList list = items.isEmpty() ? QStringList() : items.split('\n');
  if (auto* combo = qobject_cast<QComboBox*>(e.widget)) {
    combo->clear();
    combo->addItems(list);
  } else if (auto* box = qobject_cast<QGroupBox*>(e.widget)) {
    for (QRadioButton* r : box->findChildren<QRadioButton*>()) delete r;
    for (const QString& item : list) {
      auto* r = new QRadioButton(item, box);
      box->layout()->addWidget(r);
      QObject::connect(r, &QRadioButton::clicked, dialog_, [this, index] { event(index); });
    }
  }
}

void form_view::refresh() {
  refreshing_ = true;
  for (int i = 0; i < form_->count && std::size_t(i) < entries_.size(); ++i) {
    tessara_gui_control c{};
    form_->get(form_->context, i, &c);
    entry& e = entries_[std::size_t(i)];
    set_items(i, c);
    const QString text = q(c.text);
    if (auto* edit = qobject_cast<QLineEdit*>(e.widget)) {
      if (edit->text() != text) edit->setText(text);
    } else if (auto* combo = qobject_cast<QComboBox*>(e.widget)) {
      combo->setCurrentIndex(combo->findText(text, Qt::MatchExactly));
    } else if (auto* check = qobject_cast<QCheckBox*>(e.widget)) {
      check->setText(q(c.caption));
      check->setChecked(text == "1");
    } else if (auto* box = qobject_cast<QGroupBox*>(e.widget)) {
      box->setTitle(q(c.caption));
      for (QRadioButton* r : box->findChildren<QRadioButton*>()) r->setChecked(r->text() == text);
    } else if (auto* button = qobject_cast<QPushButton*>(e.widget)) {
      button->setText(q(c.caption));
    } else if (auto* label = qobject_cast<QLabel*>(e.widget)) {
      label->setText(text);
    }
    if (e.label) e.label->setText(q(c.caption));
    e.widget->setToolTip(q(c.hint));
    e.widget->setEnabled(c.enabled != 0);
    e.visible = c.visible != 0;
    if (e.form) {
      e.form->setRowVisible(e.row, c.visible != 0);
    } else {
      e.row->setVisible(c.visible != 0);
    }
  }
  // A group whose controls are all hidden hides with them.
  for (auto& [caption, form] : groups_) {
    bool any = false;
    for (const entry& e : entries_)
      if (e.form == form && e.visible) any = true;
    if (auto* box = qobject_cast<QGroupBox*>(form->parentWidget())) box->setVisible(any);
  }
  if (fit_) dialog_->adjustSize();
  refreshing_ = false;
}

QString form_view::text_of(int index) const {
  QWidget* w = entries_[std::size_t(index)].widget;
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
  if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText();
  if (auto* check = qobject_cast<QCheckBox*>(w)) return check->isChecked() ? "1" : "0";
  if (auto* box = qobject_cast<QGroupBox*>(w)) {
    for (QRadioButton* r : box->findChildren<QRadioButton*>())
      if (r->isChecked()) return r->text();
    return {};
  }
  return QString();
}

void form_view::put_all() {
  for (int i = 0; i < form_->count && std::size_t(i) < entries_.size(); ++i) {
    QWidget* w = entries_[std::size_t(i)].widget;
    if (qobject_cast<QLabel*>(w) || qobject_cast<QPushButton*>(w)) continue;
    form_->put(form_->context, i, text_of(i).toUtf8().constData());
  }
}

int form_view::event(int index) {
  if (refreshing_) return 0;
  put_all();
  int answer = form_->event(form_->context, index);
  refresh();
  if (answer == 1) dialog_->accept();
  if (answer == 2) dialog_->reject();
  return answer;
}

void form_view::browse(int index, bool save) {
  tessara_gui_control c{};
  form_->get(form_->context, index, &c);
  const QString filter = q(c.items).replace('\n', ";;");
  const QString name = save ? QFileDialog::getSaveFileName(dialog_, q(c.text), QString(), filter)
                            : QFileDialog::getOpenFileName(dialog_, q(c.text), QString(), filter);
  if (name.isEmpty()) return;
  for (std::size_t j = 0; j < entries_.size(); ++j) {
    auto* edit = qobject_cast<QLineEdit*>(entries_[j].widget);
    if (!edit || edit->objectName() != q(c.beside)) continue;
    edit->setText(name);
    event(int(j));
  }
}

QWidget* form_view::widget(const char* name) const {
  for (const entry& e : entries_)
    if (e.widget->objectName() == QLatin1String(name)) return e.widget;
  return nullptr;
}

int form_dialog(tessara_gui_form* form, char* why, int why_size) {
  if (!form || !form->get || !form->put || !form->event) return TESSARA_GUI_UNAVAILABLE;
  app_scope app(why, why_size);
  if (!app) return TESSARA_GUI_UNAVAILABLE;
  QDialog dialog;
  dialog.setWindowTitle(q(form->title));
  auto* layout = new QVBoxLayout(&dialog);
  form_view view(form, &dialog, layout);
  // Escape and the window's close button cancel, as the cancel button does.
  dialog.move(20, 20);
  script::get().drive(&dialog);
  return dialog.exec() == QDialog::Accepted ? TESSARA_GUI_OK : TESSARA_GUI_CANCELLED;
}

}  // namespace tessara_qt
