// Where a test build of the program attaches its probe to the windowed tray.
// The program itself has no probe: its maker stays null, and the tray makes
// nothing. A test build links a library of the tests that sets the maker
// before main; the tray calls it once its main dialog is up and drops what it
// made when the main dialog closes for good.
#pragma once

#include <functional>
#include <memory>

namespace hya::notifier {

class MainDialog;

// What a maker made; its destructor stops it.
class TrayProbe {
 public:
  virtual ~TrayProbe() = default;
};

// dialog gives the main dialog, or null once it is closing for good (UI thread).
using TrayProbeMaker = std::unique_ptr<TrayProbe> (*)(std::function<MainDialog*()> dialog);

void SetTrayProbeMaker(TrayProbeMaker maker);

}  // namespace hya::notifier
