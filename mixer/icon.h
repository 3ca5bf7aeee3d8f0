// The program's icon: the one installed beside its desktop entry, built in.
#pragma once

#include <QIcon>

// Drawn at the sizes task bars and title bars ask for.
QIcon ProgramIcon();
