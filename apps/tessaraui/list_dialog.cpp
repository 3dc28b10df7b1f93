// The list windows' shared shape.
#include "apps/tessaraui/list_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tessara::ui {

ListDialog::ListDialog(QWidget* parent, const QString& title, const QString& caption, const char* list_name)
    : QDialog(parent) {
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(caption));
  list_ = new QListWidget;
  list_->setObjectName(list_name);
  layout->addWidget(list_);
  row_ = new QHBoxLayout;
  layout->addLayout(row_);
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
    buttons_follow();
    current_changed(row);
  });
}

QPushButton* ListDialog::add_button(const char* name, const char* text, Action run, bool needs_row) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  b->setAutoDefault(false);
  row_->addWidget(b);
  connect(b, &QPushButton::clicked, this, [run = std::move(run)] { run(); });
  if (needs_row) {
    row_buttons_.push_back(b);
    b->setEnabled(current_row() >= 0);
  }
  return b;
}

void ListDialog::on_open(Action open) {
  connect(list_, &QListWidget::itemDoubleClicked, this, [open = std::move(open)] { open(); });
}

void ListDialog::fill_list(const QStringList& rows, const QString& selected) {
  {
    const QSignalBlocker quiet(list_);
    list_->clear();
    list_->addItems(rows);
    list_->setCurrentRow(-1);
    for (int i = 0; i < list_->count(); ++i)
      if (list_->item(i)->text() == selected) list_->setCurrentRow(i);
  }
  buttons_follow();
}

int ListDialog::current_row() const { return list_->currentRow(); }

QString ListDialog::row_text(int row) const { return row < 0 ? QString() : list_->item(row)->text(); }

void ListDialog::buttons_follow() {
  const bool on = current_row() >= 0;
  for (QPushButton* b : row_buttons_) b->setEnabled(on);
}

}  // namespace tessara::ui
