// The one look of every window: the style sheet in a dark or a light colour set, and helpers that
// give labels and buttons the "role" property on which the sheet's rules select.
#pragma once

#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace krvui {

// The template with every colour token replaced by the value of the dark or the light set.
QString sheet(bool dark);

// Sets the "role" property (empty for a null role) and restyles the widget at once.
void role(QWidget* widget, char const* role);

// A new label without parent; the role is set when not null (no restyle: it is not shown yet).
QLabel* label(QString const& text, char const* role);
// A small grey note: a label with the role "muted".
QLabel* mutedLabel(QString const& text);

// Registers the program's resources (the icon ":/app/Korvane.png"); safe to call again.
void loadResources();

// Sets the role as role() does, a minimum height of 38 pixels and the pointing-hand cursor.
void button(QPushButton* button, char const* role);

} // namespace krvui
