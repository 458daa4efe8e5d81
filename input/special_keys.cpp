#include "input/special_keys.h"

#include "input/viewer_input.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <vector>

namespace krv {
namespace {

constexpr int kButtonSide = 40;
constexpr int kScrollMaxHeight = 300;
constexpr int kLatchCheckMs = 150;

constexpr ViewerKey kCtrl{0xA2, false};
constexpr ViewerKey kAlt{0xA4, false};
constexpr ViewerKey kShift{0xA0, false};
constexpr ViewerKey kWin{0x5B, true};

ViewerKey key(int vk)
{
    return {vk, false};
}
ViewerKey extendedKey(int vk)
{
    return {vk, true};
}

struct Labelled {
    char const* label;
    ViewerKey key;
};

// The panel asks for the width its widest row of keys needs with every key as wide as its
// label. Its keys and its scroll area ignore their own widths (so that the keys of a row share
// it equally), and would leave the panel no width at all beside the picture.
class SpecialKeysPanel : public QWidget {
public:
    explicit SpecialKeysPanel(QWidget* parent) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    }

    // The scroll area and the rows of keys in it, once they are built.
    void setContent(QScrollArea* scroll, std::vector<QLayout*> rows)
    {
        scroll_ = scroll;
        rows_ = std::move(rows);
        // A key whose label or style changes lays out the content again; the panel follows.
        scroll_->widget()->installEventFilter(this);
        updateGeometry();
    }

    QSize sizeHint() const override { return {neededWidth(), QWidget::sizeHint().height()}; }
    QSize minimumSizeHint() const override { return {neededWidth(), QWidget::minimumSizeHint().height()}; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QWidget::eventFilter(watched, event);
    }

private:
    // A key is as wide as its label with the button's margins, and never narrower than the
    // panel's square keys.
    static int keyWidth(QPushButton const* key)
    {
        QStyle const* style = key->style();
        int const margins = 2 * (style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, key) +
                                 style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, key));
        return std::max(key->minimumWidth(), key->fontMetrics().horizontalAdvance(key->text()) + margins);
    }

    // A grid gives each of its columns the width of its widest key; a plain row sets its keys
    // side by side.
    static int rowWidth(QLayout const* row)
    {
        int widest = 0;
        int sum = 0;
        int keys = 0;
        for (int i = 0; i < row->count(); ++i) {
            if (auto const* key = qobject_cast<QPushButton const*>(row->itemAt(i)->widget())) {
                widest = std::max(widest, keyWidth(key));
                sum += keyWidth(key);
                ++keys;
            }
        }
        if (keys == 0)
            return 0;
        if (auto const* grid = qobject_cast<QGridLayout const*>(row)) {
            int const columns = grid->columnCount();
            return columns * widest + (columns - 1) * grid->horizontalSpacing();
        }
        return sum + (keys - 1) * row->spacing();
    }

    int neededWidth() const
    {
        if (scroll_ == nullptr)
            return QWidget::sizeHint().width();
        int content = 0;
        for (QLayout const* row : rows_)
            content = std::max(content, rowWidth(row));
        QMargins const inner = scroll_->widget()->layout()->contentsMargins();
        QMargins const outer = layout()->contentsMargins();
        return content + inner.left() + inner.right() + 2 * scroll_->frameWidth() +
               scroll_->verticalScrollBar()->sizeHint().width() + outer.left() + outer.right();
    }

    QScrollArea* scroll_ = nullptr;
    std::vector<QLayout*> rows_;
};

// The panel's state, owned by the panel widget.
class SpecialKeys : public QObject {
public:
    SpecialKeys(ViewerInput* input, SpecialKeysPanel* panel) : QObject(panel), input_(input), panel_(panel) {}

    QPushButton* makeButton(QString const& label)
    {
        auto* button = new QPushButton(label);
        button->setFocusPolicy(Qt::NoFocus);
        button->setMinimumSize(kButtonSide, kButtonSide);
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        return button;
    }

    QGridLayout* makeGrid(int columns)
    {
        auto* grid = new QGridLayout;
        rows_.push_back(grid);
        grid->setSpacing(3);
        grid->setProperty("columns", columns);
        for (int column = 0; column < columns; ++column)
            grid->setColumnStretch(column, 1);
        return grid;
    }

    static void place(QGridLayout* grid, QWidget* widget)
    {
        int const columns = grid->property("columns").toInt();
        int const index = grid->count();
        grid->addWidget(widget, index / columns, index % columns);
    }

    void uncheckLatches()
    {
        for (QPushButton* latch : latches_)
            latch->setChecked(false);
    }

    // A single key takes the checked latches in their order as its modifiers.
    QPushButton* keyButton(QString const& label, ViewerKey pressed)
    {
        QPushButton* button = makeButton(label);
        connect(button, &QPushButton::clicked, this, [this, pressed] {
            QList<ViewerKey> keys;
            for (std::size_t i = 0; i < latches_.size(); ++i) {
                if (latches_[i]->isChecked())
                    keys << kLatchKeys[i];
            }
            keys << pressed;
            uncheckLatches();
            sendChord(keys);
        });
        return button;
    }

    void addKey(QGridLayout* grid, QString const& label, ViewerKey pressed) { place(grid, keyButton(label, pressed)); }

    // A shortcut sends its own keys; latches do not combine with it.
    void addShortcut(QGridLayout* grid, QString const& label, QList<ViewerKey> const& keys)
    {
        QPushButton* button = makeButton(label);
        connect(button, &QPushButton::clicked, this, [this, keys] {
            uncheckLatches();
            sendChord(keys);
        });
        place(grid, button);
    }

    void sendChord(QList<ViewerKey> const& keys)
    {
        if (input_)
            input_->chord(keys);
    }

    void releaseRemote()
    {
        if (input_)
            input_->releaseRemote();
    }

    void chooseTouch(int which)
    {
        touch_[which]->setChecked(true);
        touch_[1 - which]->setChecked(false);
        releaseRemote();
        if (input_)
            input_->touchButton = which == 0 ? 1 : 2;
    }

    QWidget* build();

private:
    static constexpr std::array<ViewerKey, 4> kLatchKeys{kCtrl, kAlt, kShift, kWin};

    QPointer<ViewerInput> input_;
    SpecialKeysPanel* panel_;
    std::vector<QLayout*> rows_;
    std::array<QPushButton*, 4> latches_{};
    std::array<QPushButton*, 2> touch_{};
};

QWidget* SpecialKeys::build()
{
    auto* outer = new QVBoxLayout(panel_);
    outer->setContentsMargins(2, 2, 2, 2);
    outer->setSpacing(3);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setMaximumHeight(kScrollMaxHeight);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumWidth(0);
    scroll->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    outer->addWidget(scroll);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(2, 2, 2, 2);
    column->setSpacing(3);

    QGridLayout* latches = makeGrid(5);
    char const* const latchLabels[] = {"Ctrl", "Alt", "Shift", "Win"};
    for (std::size_t i = 0; i < latches_.size(); ++i) {
        latches_[i] = makeButton(QString::fromLatin1(latchLabels[i]));
        latches_[i]->setCheckable(true);
        place(latches, latches_[i]);
    }
    QPushButton* reset = makeButton(QStringLiteral("Сброс"));
    connect(reset, &QPushButton::clicked, this, [this] {
        uncheckLatches();
        releaseRemote();
    });
    place(latches, reset);
    column->addLayout(latches);

    QGridLayout* editing = makeGrid(3);
    addShortcut(editing, QStringLiteral("Ctrl+C"), {kCtrl, key(0x43)});
    addShortcut(editing, QStringLiteral("Ctrl+V"), {kCtrl, key(0x56)});
    addShortcut(editing, QStringLiteral("Ctrl+X"), {kCtrl, key(0x58)});
    addShortcut(editing, QStringLiteral("Ctrl+Z"), {kCtrl, key(0x5A)});
    addShortcut(editing, QStringLiteral("Ctrl+A"), {kCtrl, key(0x41)});
    column->addLayout(editing);

    QGridLayout* system = makeGrid(2);
    addShortcut(system, QStringLiteral("Alt+Tab"), {kAlt, key(0x09)});
    addShortcut(system, QStringLiteral("Ctrl+Shift+Esc"), {kCtrl, kShift, key(0x1B)});
    addShortcut(system, QStringLiteral("Ctrl+Alt+T"), {kCtrl, kAlt, key(0x54)});
    addShortcut(system, QStringLiteral("Alt+F4"), {kAlt, key(0x73)});
    QPushButton* secureAttention = makeButton(QStringLiteral("Ctrl+Alt+Del"));
    connect(secureAttention, &QPushButton::clicked, this, [this] {
        uncheckLatches();
        releaseRemote();
        // The host's system keeps this combination to itself; nothing of it is sent.
        QMessageBox::information(panel_->parentWidget(), QStringLiteral("Ctrl+Alt+Del"),
                                 QStringLiteral("Windows защищает эту комбинацию (SAS). В текущей версии Korvane "
                                                "она недоступна. Для диспетчера задач используйте Ctrl+Shift+Esc."),
                                 QMessageBox::Ok);
    });
    place(system, secureAttention);
    column->addLayout(system);

    QGridLayout* keys = makeGrid(5);
    for (Labelled const& entry :
         {Labelled{"Esc", key(0x1B)}, Labelled{"Tab", key(0x09)}, Labelled{"←", extendedKey(0x25)},
          Labelled{"↑", extendedKey(0x26)}, Labelled{"↓", extendedKey(0x28)}, Labelled{"→", extendedKey(0x27)},
          Labelled{"Enter", key(0x0D)}, Labelled{"⌫", key(0x08)}, Labelled{"Del", extendedKey(0x2E)}})
        addKey(keys, QString::fromUtf8(entry.label), entry.key);
    column->addLayout(keys);

    QGridLayout* navigation = makeGrid(4);
    for (Labelled const& entry :
         {Labelled{"Home", extendedKey(0x24)}, Labelled{"End", extendedKey(0x23)}, Labelled{"PgUp", extendedKey(0x21)},
          Labelled{"PgDn", extendedKey(0x22)}, Labelled{"Ins", extendedKey(0x2D)}, Labelled{"PrtSc", extendedKey(0x2C)},
          Labelled{"Caps", key(0x14)}})
        addKey(navigation, QString::fromUtf8(entry.label), entry.key);
    addShortcut(navigation, QStringLiteral("Win+Space"), {kWin, key(0x20)});
    column->addLayout(navigation);

    for (int first : {1, 7}) {
        QGridLayout* functions = makeGrid(6);
        for (int number = first; number < first + 6; ++number)
            addKey(functions, QStringLiteral("F%1").arg(number), key(0x70 + number - 1));
        column->addLayout(functions);
    }

    QGridLayout* touch = makeGrid(2);
    touch_[0] = makeButton(QStringLiteral("Касание: ЛКМ"));
    touch_[1] = makeButton(QStringLiteral("Касание: ПКМ"));
    for (int which : {0, 1}) {
        touch_[which]->setCheckable(true);
        connect(touch_[which], &QPushButton::clicked, this, [this, which] { chooseTouch(which); });
        place(touch, touch_[which]);
    }
    touch_[0]->setChecked(true);
    QPushButton* lettersToggle = makeButton(QStringLiteral("Буквы / цифры"));
    lettersToggle->setCheckable(true);
    place(touch, lettersToggle);
    column->addLayout(touch);

    auto* letters = new QWidget;
    auto* lettersColumn = new QVBoxLayout(letters);
    lettersColumn->setContentsMargins(0, 0, 0, 0);
    lettersColumn->setSpacing(2);
    for (char const* row : {"1234567890", "QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"}) {
        QGridLayout* grid = makeGrid(5);
        for (char const* c = row; *c; ++c)
            addKey(grid, QString(QLatin1Char(*c)), key(*c));
        lettersColumn->addLayout(grid);
    }
    QGridLayout* punctuation = makeGrid(5);
    for (Labelled const& entry :
         {Labelled{"`", key(0xC0)}, Labelled{"-", key(0xBD)}, Labelled{"=", key(0xBB)}, Labelled{"[", key(0xDB)},
          Labelled{"]", key(0xDD)}, Labelled{"\\", key(0xDC)}, Labelled{";", key(0xBA)}, Labelled{"'", key(0xDE)},
          Labelled{",", key(0xBC)}, Labelled{".", key(0xBE)}, Labelled{"/", key(0xBF)}})
        addKey(punctuation, QString::fromUtf8(entry.label), entry.key);
    lettersColumn->addLayout(punctuation);
    auto* editRow = new QHBoxLayout;
    rows_.push_back(editRow);
    for (Labelled const& entry :
         {Labelled{"Пробел", key(0x20)}, Labelled{"Enter", key(0x0D)}, Labelled{"Backspace", key(0x08)}}) {
        editRow->addWidget(keyButton(QString::fromUtf8(entry.label), entry.key));
    }
    lettersColumn->addLayout(editRow);
    letters->setVisible(false);
    connect(lettersToggle, &QPushButton::toggled, letters, &QWidget::setVisible);
    column->addWidget(letters);

    auto* note = new QLabel(QStringLiteral("Модификаторы действуют на следующую клавишу. Раскладка — на удалённом ПК. "
                                           "Ctrl+C/V используют его буфер обмена."));
    note->setWordWrap(true);
    column->addWidget(note);
    scroll->setWidget(content);
    panel_->setContent(scroll, rows_);

    // A hidden or disabled panel keeps no latch for a later key.
    auto* latchTimer = new QTimer(panel_);
    latchTimer->setInterval(kLatchCheckMs);
    connect(latchTimer, &QTimer::timeout, this, [this] {
        if (!panel_->isVisible() || !panel_->isEnabled())
            uncheckLatches();
    });
    latchTimer->start();
    return panel_;
}

} // namespace

QWidget* createSpecialKeys(ViewerInput* input, QWidget* parent)
{
    auto* panel = new SpecialKeysPanel(parent);
    auto* keys = new SpecialKeys(input, panel);
    return keys->build();
}

} // namespace krv
