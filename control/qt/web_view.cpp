#include "control/qt/web_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "control/qt/smpp_clients_view.h"

namespace control {

namespace {

const char* ObjectName(WebPage::Control control) {
  // Indexed by the enum's value, so the order here must follow WebPage::Control. A control added
  // to the enum without a name leaves a null pointer at the end of the table, not a compile error,
  // and one inserted in the middle shifts the names after it.
  static const char* const kNames[WebPage::kControlCount] = {
      "webPort",      "webPortSsl",  "sslRedirect", "ipAddress",     "webMenu",      "webAuth",
      "smppEnable",   "smppPort",    "smppPortSsl", "allowedList",   "allowedEntry", "blockedList",
      "blockedEntry", "adminEnable", "adminUser",   "adminPassword", "adminIpList"};
  return kNames[control];
}

}  // namespace

// Creates the edit and, unless label is null, a QLabel in labels_; placing both in a layout is
// left to the caller. textEdited fires for the user's typing but not for setText, so text written
// by Refresh does not come back to the page.
QLineEdit* WebView::Field(WebPage::Control control, const char* label) {
  auto* edit = new QLineEdit(this);
  edit->setObjectName(ObjectName(control));
  widgets_[control] = edit;
  if (label) labels_[control] = new QLabel(label, this);
  connect(edit, &QLineEdit::textEdited, this,
          [this, control](const QString& text) { page_.SetText(control, text.toStdString()); });
  return edit;
}

QCheckBox* WebView::Box(WebPage::Control control, const char* label) {
  auto* box = new QCheckBox(label, this);
  box->setObjectName(ObjectName(control));
  widgets_[control] = box;
  // Unlike textEdited, toggled also fires when code changes the state, so Refresh relies on its
  // signal blocker here.
  connect(box, &QCheckBox::toggled, this,
          [this, control](bool on) { page_.SetChecked(control, on); });
  return box;
}

WebView::WebView(WebPage& page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName("webPage");
  auto* top = new QVBoxLayout(this);

  auto* ports = new QGridLayout;
  int row = 0;
  auto add_row = [&](WebPage::Control control, QWidget* field) {
    ports->addWidget(labels_[control], row, 0);
    ports->addWidget(field, row++, 1);
  };
  add_row(WebPage::kWebPort, Field(WebPage::kWebPort, "Port number for web interface:"));
  add_row(WebPage::kWebPortSsl, Field(WebPage::kWebPortSsl, "SSL port number for web interface:"));
  ports->addWidget(Box(WebPage::kSslRedirect, "SSL Redirect only"), row++, 1);
  auto* address = new QComboBox(this);
  address->setObjectName(ObjectName(WebPage::kIpAddress));
  widgets_[WebPage::kIpAddress] = address;
  labels_[WebPage::kIpAddress] = new QLabel("IP Address for web interface:", this);
  connect(address, &QComboBox::activated, this,
          [this](int index) { page_.SelectAddress(static_cast<size_t>(index)); });
  add_row(WebPage::kIpAddress, address);
  ports->addWidget(Box(WebPage::kWebMenu, "Enable menu driven web interface"), row++, 0, 1, 2);
  ports->addWidget(Box(WebPage::kWebAuth, "Require Authentication for web interface"), row++, 0, 1,
                   2);
  auto* smpp_line = new QHBoxLayout;
  smpp_line->addWidget(Box(WebPage::kSmppEnable, "Enable SMPP Server"));
  auto* options = new QPushButton("SMPP Options", this);
  options->setObjectName("smppOptions");
  connect(options, &QPushButton::clicked, this, [this] { ShowSmppServerOptionsDialog(this); });
  smpp_line->addWidget(options);
  ports->addLayout(smpp_line, row++, 0, 1, 2);
  add_row(WebPage::kSmppPort, Field(WebPage::kSmppPort, "Port number for SMPP Server:"));
  add_row(WebPage::kSmppPortSsl, Field(WebPage::kSmppPortSsl, "SSL port number for SMPP Server:"));
  top->addLayout(ports);

  auto* lists = new QGroupBox("IP Address Restrictions", this);
  auto* lists_grid = new QGridLayout(lists);
  for (WebPage::List which : {WebPage::kAllowed, WebPage::kBlocked}) {
    const int column = which == WebPage::kAllowed ? 0 : 1;
    const auto list_control =
        which == WebPage::kAllowed ? WebPage::kAllowedList : WebPage::kBlockedList;
    const auto entry_control =
        which == WebPage::kAllowed ? WebPage::kAllowedEntry : WebPage::kBlockedEntry;
    lists_grid->addWidget(new QLabel(which == WebPage::kAllowed ? "Allowed:" : "Blocked:", lists),
                          0, column);
    auto* list = new QListWidget(lists);
    list->setObjectName(ObjectName(list_control));
    widgets_[list_control] = list;
    lists_grid->addWidget(list, 1, column);
    auto* entry_line = new QHBoxLayout;
    QLineEdit* entry = Field(entry_control, nullptr);
    entry->setParent(lists);
    entry_line->addWidget(entry);
    auto* add = new QPushButton("Add", lists);
    add->setObjectName(which == WebPage::kAllowed ? "allowedAdd" : "blockedAdd");
    entry_line->addWidget(add);
    auto* remove = new QPushButton("Remove", lists);
    remove->setObjectName(which == WebPage::kAllowed ? "allowedRemove" : "blockedRemove");
    entry_line->addWidget(remove);
    lists_grid->addLayout(entry_line, 2, column);
    connect(add, &QPushButton::clicked, this, [this, which] { page_.AddToList(which); });
    connect(remove, &QPushButton::clicked, this, [this, which, list] {
      const int current = list->currentRow();
      if (current < 0) return;
      const size_t next = page_.RemoveFromList(which, static_cast<size_t>(current));
      if (next != std::string::npos) list->setCurrentRow(static_cast<int>(next));
    });
  }
  top->addWidget(lists);

  auto* admin = new QGroupBox(this);
  auto* admin_grid = new QGridLayout(admin);
  admin_grid->addWidget(Box(WebPage::kAdminEnable, "Enable Web Account Administration"), 0, 0, 1,
                        2);
  int admin_row = 1;
  const struct {
    WebPage::Control control;
    const char* label;
  } admin_fields[] = {{WebPage::kAdminUser, "Admin User Name:"},
                      {WebPage::kAdminPassword, "Admin Password:"},
                      {WebPage::kAdminIpList, "IP Address Restrictions:"}};
  for (const auto& f : admin_fields) {
    QLineEdit* edit = Field(f.control, f.label);
    admin_grid->addWidget(labels_[f.control], admin_row, 0);
    admin_grid->addWidget(edit, admin_row++, 1);
  }
  static_cast<QLineEdit*>(widgets_[WebPage::kAdminPassword])->setEchoMode(QLineEdit::Password);
  top->addWidget(admin);
  top->addStretch(1);

  page_.on_refresh = [this] { Refresh(); };
  page_.on_focus = [this](WebPage::Control control) {
    if (widgets_[control]) widgets_[control]->setFocus();
  };
  Refresh();
}

WebView::~WebView() {
  // The page outlives the view, and both hooks hold this.
  page_.on_refresh = nullptr;
  page_.on_focus = nullptr;
}

void WebView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  page_.Activated();
}

void WebView::Refresh() {
  for (int c = 0; c < WebPage::kControlCount; ++c) {
    const auto control = static_cast<WebPage::Control>(c);
    QWidget* w = widgets_[c];
    if (!w) continue;
    // Without it, setChecked would emit toggled and hand the page's own value back to SetChecked.
    const QSignalBlocker quiet(w);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      const QString text = QString::fromStdString(page_.text(control));
      // Rewriting equal text would still move the cursor to the end while the user types.
      if (edit->text() != text) edit->setText(text);
    } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
      box->setChecked(page_.checked(control));
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      if (combo->count() != static_cast<int>(page_.addresses().size())) {
        combo->clear();
        for (const std::string& a : page_.addresses()) combo->addItem(QString::fromStdString(a));
      }
      combo->setCurrentIndex(static_cast<int>(page_.address_index()));
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
      // Two controls are filed with a QListWidget, so whatever is not the allowed list is the
      // blocked one.
      const auto& entries =
          page_.list(control == WebPage::kAllowedList ? WebPage::kAllowed : WebPage::kBlocked);
      QStringList wanted;
      for (const std::string& e : entries) wanted << QString::fromStdString(e);
      QStringList shown;
      for (int i = 0; i < list->count(); ++i) shown << list->item(i)->text();
      if (shown != wanted) {
        // clear() loses the current row, so it is restored by number, not by text. If row 2 was
        // current and two entries remain, 2 < 2 fails and no row is restored.
        const int current = list->currentRow();
        list->clear();
        list->addItems(wanted);
        if (current >= 0 && current < list->count()) list->setCurrentRow(current);
      }
    }
    w->setVisible(page_.visible(control));
    w->setEnabled(page_.enabled(control));
    // Check boxes carry their own text and the address lists have fixed titles, so their slots are
    // null. Where there is a label, it is shown and greyed together with its control.
    if (labels_[c]) {
      labels_[c]->setVisible(page_.visible(control));
      labels_[c]->setEnabled(page_.enabled(control));
    }
  }
}

}  // namespace control
