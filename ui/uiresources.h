#pragma once

#include <QString>

// The compiled-in images, style sheets and fonts of the window and its dialogs. They live in a
// static library, whose resource initialiser no linker keeps unless it is called.
namespace UiResources {

// Registers the resources and the fonts once per process; later calls do nothing.
void init();

// A style sheet from the resources, read as Latin-1 up to the first NUL byte.
QString styleSheet(const QString &resourcePath);

} // namespace UiResources
