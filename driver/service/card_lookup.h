// `--card NAME`: card files by name from the installed data directory.
#pragma once

#include <string>
#include <vector>

namespace velgor::driver {

// The directories searched for NAME.json, in order: the one beside the
// program (<bindir>/../share/velgor/cards, so a moved tree still finds its
// cards; in the build tree, build/share/velgor/cards), then the one the
// program was installed with.
std::vector<std::string> card_directories();

// The card file `--card arg` means: `arg` itself when it has a '/' or names
// an existing file, else `arg`.json (or `arg` when it ends in .json) in the
// first card directory that holds it. Throws CardError naming the
// directories and the cards they hold when there is none.
std::string find_card_file(const std::string& arg);

}  // namespace velgor::driver
